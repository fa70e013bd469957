"""Differential checks against a tiny Python reference on random rows: three-
valued logic, ORDER BY, aggregation and DISTINCT. The rows reach the engine as
a parameter and come back through rows(); the reference computes the same
from the Python values. Seeds are fixed, so every run checks the same cases."""

import random

import pytest

import velkor
from ternary_logic import and3 as _and, not3 as _not, or3 as _or, xor3 as _xor


@pytest.fixture(scope="module")
def client(tmp_path_factory):
    root = tmp_path_factory.mktemp("diff")
    return velkor.Client(f"file://{root}?ns=d")


@pytest.mark.parametrize("seed", range(3))
def test_three_valued_logic(client, seed):
    rng = random.Random(seed)
    pairs = [[rng.choice([True, False, None]), rng.choice([True, False, None])] for _ in range(60)]
    rows = client.cypher("UNWIND $rows AS r WITH r[0] AS a, r[1] AS b "
                         "RETURN a AND b AS x, a OR b AS o, a XOR b AS e, NOT a AS n, "
                         "(a AND b) IS NULL AS u", {"rows": pairs}).rows()
    expected = [{"x": _and(a, b), "o": _or(a, b), "e": _xor(a, b), "n": _not(a), "u": _and(a, b) is None}
                for a, b in pairs]
    assert rows == expected


@pytest.mark.parametrize("seed", range(4))
def test_order_by_numbers_then_nulls_and_stable_ties(client, seed):
    rng = random.Random(seed)
    values = [rng.choice([None, rng.randint(-9, 9), rng.randint(-9, 9) + 0.25]) for _ in range(80)]
    items = [[v, i] for i, v in enumerate(values)]
    for descending in (False, True):
        order = "DESC" if descending else "ASC"
        rows = client.cypher(f"UNWIND $items AS it RETURN it[0] AS v, it[1] AS i ORDER BY v {order}",
                             {"items": items}).rows()
        present = [it for it in items if it[0] is not None]
        present.sort(key=lambda it: it[0], reverse=descending)
        if descending:  # a stable descending sort keeps ties in input order
            present = sorted(present, key=lambda it: (-it[0], it[1]))
        expected = present + [it for it in items if it[0] is None]
        assert [[row["v"], row["i"]] for row in rows] == expected


def test_order_by_mixed_kinds_follows_the_global_order(client):
    # Kinds sort lists, strings, booleans, numbers (NaN last among them), in
    # that order, DESC reversing it; nulls are last both ways.
    values = ["b", 3, None, "a", 1, 2.5, "c", True, [1], float("nan"), False] * 20
    rows = client.cypher("UNWIND $v AS x RETURN x ORDER BY x", {"v": values}).rows()
    kinds = [[1]] * 20 + ["a"] * 20 + ["b"] * 20 + ["c"] * 20 + [False] * 20 + [True] * 20 + \
        [1] * 20 + [2.5] * 20 + [3] * 20 + [float("nan")] * 20
    assert [repr(row["x"]) for row in rows] == [repr(v) for v in kinds + [None] * 20]
    rows = client.cypher("UNWIND $v AS x RETURN x ORDER BY x DESC", {"v": values}).rows()
    assert [repr(row["x"]) for row in rows] == [repr(v) for v in kinds[::-1] + [None] * 20]


@pytest.mark.parametrize("seed", range(4))
def test_grouped_aggregation(client, seed):
    rng = random.Random(seed)
    rows_in = [[rng.choice(["x", "y", "z", None]), rng.choice([None, rng.randint(-20, 20)])] for _ in range(100)]
    rows = client.cypher("UNWIND $rows AS r WITH r[0] AS k, r[1] AS v "
                         "RETURN k, count(*) AS c, count(v) AS cv, sum(v) AS s, min(v) AS lo, max(v) AS hi, "
                         "count(DISTINCT v) AS d, collect(v) AS l", {"rows": rows_in}).rows()
    groups = {}
    for k, v in rows_in:
        groups.setdefault(k, []).append(v)
    expected = {}
    for k, vs in groups.items():
        present = [v for v in vs if v is not None]
        expected[k] = {"k": k, "c": len(vs), "cv": len(present), "s": sum(present) if present else None,
                       "lo": min(present) if present else None, "hi": max(present) if present else None,
                       "d": len(set(present)), "l": present}
    assert {row["k"]: row for row in rows} == expected


@pytest.mark.parametrize("seed", range(4))
def test_distinct_removes_every_duplicate(client, seed):
    rng = random.Random(seed)
    rows_in = [[rng.choice([1, 2, 2.0, "a", None]), rng.choice([True, False])] for _ in range(60)]
    rows = client.cypher("UNWIND $rows AS r RETURN DISTINCT r[0] AS a, r[1] AS b", {"rows": rows_in}).rows()
    seen = []
    for a, b in rows_in:
        key = (type(a).__name__, a, b)
        if key not in seen:
            seen.append(key)
    got = [(type(row["a"]).__name__, row["a"], row["b"]) for row in rows]
    assert sorted(got, key=repr) == sorted(seen, key=repr)
    assert len(got) == len(set(got))
