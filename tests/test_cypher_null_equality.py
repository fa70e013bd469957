"""Equality and IN over lists and maps that hold nulls, checked against a
plain Python model of three-valued equality: a null decides only when no
pair of elements is definitely different, and nothing is in the empty list.
Inside lists and maps, elements other than lists and maps keep their kind
(1 and 1.0 differ there), as the value semantics of the engine say."""

import random

from test_cypher_expressions import run_exprs

UNKNOWN = None


def equal(a, b, nested=False):
    """True, False or UNKNOWN: the model of `=`."""
    if a is None or b is None:
        return UNKNOWN
    if isinstance(a, list) and isinstance(b, list):
        return _all_pairs(list(zip(a, b)) if len(a) == len(b) else None)
    if isinstance(a, dict) and isinstance(b, dict):
        return _all_pairs([(a[k], b[k]) for k in a] if sorted(a) == sorted(b) else None)
    if isinstance(a, bool) or isinstance(b, bool):
        return type(a) is type(b) and a == b
    if nested and type(a) is not type(b):
        return False
    if isinstance(a, (int, float)) and isinstance(b, (int, float)):
        return a == b
    return type(a) is type(b) and a == b


def _all_pairs(pairs):
    if pairs is None:
        return False
    results = [equal(x, y, nested=True) for x, y in pairs]
    if False in results:
        return False
    return UNKNOWN if UNKNOWN in results else True


def member(x, items):
    if items is None:
        return UNKNOWN
    if not items:
        return False
    results = [equal(x, item) for item in items]
    if True in results:
        return True
    return UNKNOWN if UNKNOWN in results else False


def literal(value):
    if value is None:
        return "null"
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, str):
        return repr(value)
    if isinstance(value, list):
        return "[" + ", ".join(literal(v) for v in value) + "]"
    if isinstance(value, dict):
        return "{" + ", ".join(f"{k}: {literal(v)}" for k, v in value.items()) + "}"
    return repr(value)


def text(truth):
    return {True: "true", False: "false", UNKNOWN: "Null"}[truth]


# (expression, expected text), worked out by hand.
CASES = [
    ("[1, 2] = [1, null]", "Null"),
    ("[1, 2] <> [1, null]", "Null"),
    ("[1, 2] = [3, null]", "false"),
    ("[1] = [1, null]", "false"),
    ("[null] = [null]", "Null"),
    ("[[null]] = [[null]]", "Null"),
    ("[1, [2, null]] = [1, [3, null]]", "false"),
    ("{a: null} = {a: null}", "Null"),
    ("{a: 1, b: null} = {a: 2, b: null}", "false"),
    ("{a: null} = {b: null}", "false"),
    ("[1] = [1.0]", "false"),
    ("1 = 1.0", "true"),
    ("[1, 2] = [1, 2]", "true"),
    ("null IN []", "false"),
    ("[] IN []", "false"),
    ("null IN [1]", "Null"),
    ("null IN null", "Null"),
    ("[null] IN [[null]]", "Null"),
    ("[1, 2] IN [[null, 2], [1, 3]]", "Null"),
    ("[1, 2] IN [[null, 3], [1, 2]]", "true"),
    ("[1, 2] IN [[null, 3], [2, 2]]", "false"),
    ("2 IN [1, null]", "Null"),
    ("1 IN [null, 1]", "true"),
]


def evaluate(build_dir, expressions):
    results = run_exprs(build_dir, [("E", e) for e in expressions])
    return [r[2] if r[0] == "ok" else f"error: {r[1]}" for r in results]


def test_hand_worked_cases(build_dir):
    got = evaluate(build_dir, [e for e, _ in CASES])
    assert dict(zip((e for e, _ in CASES), got)) == dict(CASES)


def _sample(rng, depth=0):
    roll = rng.random()
    if roll < 0.25:
        return None
    if roll < 0.5:
        return rng.choice([1, 2, 1.0])
    if roll < 0.6:
        return rng.choice(["a", True])
    if depth < 2 and roll < 0.85:
        return [_sample(rng, depth + 1) for _ in range(rng.randint(0, 3))]
    if depth < 2:
        return {k: _sample(rng, depth + 1) for k in rng.sample(["a", "b"], rng.randint(0, 2))}
    return rng.choice([1, "a"])


def test_random_values_follow_the_model(build_dir):
    rng = random.Random(35)
    cases = []
    for _ in range(400):
        a, b = _sample(rng), _sample(rng)
        cases.append((f"{literal(a)} = {literal(b)}", text(equal(a, b))))
        items = [_sample(rng) for _ in range(rng.randint(0, 3))]
        cases.append((f"{literal(a)} IN {literal(items)}", text(member(a, items))))
    got = evaluate(build_dir, [e for e, _ in cases])
    wrong = [(e, want, g) for (e, want), g in zip(cases, got) if g != want]
    assert not wrong, wrong[:10]
