"""Expression scenarios of the openCypher TCK (../shared/tck/expressions)
evaluated by the expression evaluator, until the statement runner exists.

A scenario is taken when it needs no graph and no parameters and its query
is one RETURN clause (no DISTINCT, ORDER BY, SKIP or LIMIT) with one result
row. Its expected values are written in Cypher literal notation, so each
one is evaluated by the same driver and the two value keys are compared;
a scenario whose expected value is not a literal (nodes, paths) is left out.
A scenario that expects an error must fail to evaluate.

Where the evaluator deliberately differs from the TCK (its expressions
degrade to null where other engines raise type errors, integer overflow is
an error, ...) the scenario is listed below with the reason; a listed
scenario that starts to agree is reported, so the list stays exact. Every
compared scenario must end as recorded in tck_recorded/expressions.txt (see
tck_record.py to record it again after a fix).
"""

import re
import subprocess

import pytest

from tck_record import RECORD_HINT, agreeing_divergences, fail_on, settle, unlisted_failures, unrecorded_changes
from tck_support import Failure, feature_group, tck_dir


def _docstring(lines, i):
    body = []
    while lines[i].strip() != '"""':
        body.append(lines[i].strip())
        i += 1
    return " ".join(body), i + 1


def _row(line):
    return [cell.strip() for cell in line.strip().strip("|").split("|")]


def parse_feature(path):
    """Scenarios as dicts: key, query, error (or None), rows (or None),
    plus `usable` False when a step needs what the driver lacks."""
    lines = path.read_text(encoding="utf-8").split("\n")
    group = feature_group(path)
    out = []
    i = 0
    current = None
    examples = []

    def close():
        if current is None:
            return
        if not current["outline"]:
            out.append(current)
            return
        for n, ex in enumerate(examples):
            def fill(text):
                for k, v in ex.items():
                    text = text.replace(f"<{k}>", v)
                return text
            s = dict(current)
            s["key"] = (path.stem, f"{current['key'][1]}#{n + 1}")
            s["query"] = fill(current["query"] or "")
            s["rows"] = [[fill(c) for c in r] for r in current["rows"]] if current["rows"] else None
            out.append(s)

    while i < len(lines):
        stripped = lines[i].strip()
        m = re.match(r"Scenario( Outline)?:\s*(\[\d+\])?", stripped)
        if m:
            close()
            current = {"key": (path.stem, m.group(2) or stripped), "group": group, "outline": bool(m.group(1)),
                       "query": None, "error": None, "rows": None, "usable": True}
            examples = []
            i += 1
            continue
        if current is None:
            i += 1
            continue
        if stripped.startswith("Given") and stripped not in ("Given any graph",
                                                              "Given an empty graph"):
            current["usable"] = False
        elif stripped.startswith("And having executed") or stripped.startswith(
                "And parameters are") or "ignoring element order" in stripped:
            current["usable"] = False
        elif stripped == "When executing query:":
            current["query"], i = _docstring(lines, i + 2)
            continue
        elif stripped.startswith("Then the result should be") and stripped.endswith(":"):
            header = i + 1
            rows = []
            j = header + 1
            while j < len(lines) and lines[j].strip().startswith("|"):
                rows.append(_row(lines[j]))
                j += 1
            current["rows"] = rows
            i = j
            continue
        elif stripped.startswith("Then the result should be empty"):
            current["usable"] = False
        else:
            err = re.match(r"Then an? (\w+) should be raised at ([\w ]+?): (\w+)", stripped)
            if err:
                current["error"] = err.groups()
            elif stripped.startswith("Examples:"):
                i += 1
                header = _row(lines[i])
                i += 1
                while i < len(lines) and lines[i].strip().startswith("|"):
                    examples.append(dict(zip(header, _row(lines[i]))))
                    i += 1
                continue
        i += 1
    close()
    return out


def load():
    scenarios = []
    for path in sorted((tck_dir() / "expressions").rglob("*.feature")):
        # The temporal features exercise map constructors, times, durations
        # and truncation; this system's temporal functions are date() and
        # datetime() from text only.
        if path.parent.name == "temporal":
            continue
        scenarios.extend(parse_feature(path))
    return [s for s in scenarios
            if s["usable"] and s["query"] and re.match(r"(?is)\s*RETURN\b", s["query"])
            and (s["error"] or (s["rows"] is not None and len(s["rows"]) == 1))]


def run_driver(build_dir, lines):
    binary = build_dir / "src" / "query" / "cypher_expr_eval"
    payload = "".join(f"{mode}\t{text}\n" for mode, text in lines).encode()
    done = subprocess.run([str(binary)], input=payload, capture_output=True, check=True,
                          timeout=120)
    out = done.stdout.decode().split("\n")[:-1]
    assert len(out) == len(lines)
    return [line.split("\t") for line in out]


# Why the evaluator differs, by scenario.
_NON_BOOL_LOGIC = ("a non-boolean operand of AND, OR, XOR or NOT is unknown (null), not a "
                   "compile-time type error")
_IN_NON_LIST = "IN over a value that is not a list gives null, not a compile-time type error"
_UNORDERED_LISTS = "lists have no order: comparing two lists gives null"
_NAN_UNORDERED = "NaN is unordered: comparing it gives null, not false"
_NO_APPEND = "list + value is an error; only list + list concatenates"
_SINGLE_IGNORES_NULL = "single() counts the true results and ignores unknown ones"
_SIGNED_ZERO = "value keys keep the sign of zero: -0.0 and 0.0 are two groups"
_HEX_OCTAL = "integer literals are decimal only (the parser)"
_FLOAT_OVERFLOW = "a float literal beyond the double range reads as infinity (the parser)"
_PRECEDENCE = ("operator precedence of the parser: `^` binds tighter than unary minus (-3 ^ 2 "
               "is -(3 ^ 2)); comparisons, IN, IS NULL and the string predicates share one "
               "left-associative level (a = b IS NULL is (a = b) IS NULL) and comparisons do not "
               "chain (a < b = c is (a < b) = c)")


def _numbered(feature, scenario, numbers, reason):
    return {(feature, f"{scenario}#{n}"): reason for n in numbers}


DIFFERENCES = {
    **_numbered("Boolean1", "[8]", range(1, 24), _NON_BOOL_LOGIC),
    **_numbered("Boolean2", "[8]", range(1, 24), _NON_BOOL_LOGIC),
    **_numbered("Boolean4", "[4]", [*range(1, 27), 28, 33, 34, 37, 38, 39, 42, 43, 44, 46, 47,
                                    48, 49], _NON_BOOL_LOGIC),
    **_numbered("List5", "[42]", range(1, 6), _IN_NON_LIST),
    **_numbered("Comparison2", "[4]", [1, 2, 5], _UNORDERED_LISTS),
    **_numbered("Comparison2", "[5]", [1, 2, 3], _NAN_UNORDERED),
    ("List4", "[2]"): _NO_APPEND,
    **_numbered("Quantifier2", "[10]", [1, 2, 3, 4, 5, 7], _SINGLE_IGNORES_NULL),
    ("Literals5", "[9]"): _SIGNED_ZERO,
    ("Literals5", "[10]"): _SIGNED_ZERO,
    **{("Literals4", f"[{n}]"): _HEX_OCTAL for n in range(1, 8)},
    ("Literals7", "[5]"): _HEX_OCTAL,
    ("Literals7", "[6]"): _HEX_OCTAL,
    ("Literals7", "[14]"): _HEX_OCTAL,
    ("Literals8", "[9]"): _HEX_OCTAL,
    ("Literals8", "[10]"): _HEX_OCTAL,
    ("Literals5", "[27]"): _FLOAT_OVERFLOW,
    ("Precedence1", "[8]"): _PRECEDENCE,
    ("Precedence1", "[11]"): _PRECEDENCE,
    **_numbered("Precedence2", "[2]", [1, 2, 3], _PRECEDENCE),
    **_numbered("Precedence2", "[3]", [1, 2], _PRECEDENCE),
    ("Precedence2", "[4]"): _PRECEDENCE,
    **_numbered("Precedence4", "[1]", [1, 2, 3], _PRECEDENCE),
}


def parse_codes(build_dir, queries):
    """The parse diagnostic code of each query, or None where it parses:
    tells an error the parser raises from one the evaluator raises."""
    binary = build_dir / "src" / "query" / "cypher_parse_check"
    batch = "\n-----\n".join(queries) + "\n"
    out = subprocess.run([str(binary)], input=batch.encode("utf-8"), capture_output=True, check=True,
                         timeout=120).stdout.decode("utf-8").split("\n")[:-1]
    assert len(out) == len(queries)
    return [line.split(" ")[1] if line.startswith("ERR ") else None for line in out]


def _failure(s, got, want, code):
    """None when the evaluator's answer agrees with the scenario, else how
    it differs."""
    if s["error"]:
        if got[0] == "error":
            return None
        kind, phase, detail = s["error"]
        return Failure(f"no error; expected {kind} at {phase}: {detail}", f"got {got[1:]}")
    if got == want:
        return None
    if got[0] == "error":
        raised = f"parse error {code} (compile time)" if code else "evaluation error"
        return Failure(f"raises {raised}", got[1])
    return Failure("value differs", f"got {got[1:]} want {want[1:]}")


@pytest.fixture(scope="module")
def outcomes(build_dir):
    scenarios = load()
    lines = []
    index = []
    for s in scenarios:
        index.append(len(lines))
        lines.append(("R", s["query"]))
        if not s["error"]:
            lines.append(("R", "RETURN " + ", ".join(s["rows"][0])))
    results = run_driver(build_dir, lines)
    codes = parse_codes(build_dir, [s["query"] for s in scenarios])
    out = {}
    groups = {}
    for s, at, code in zip(scenarios, index, codes):
        got = results[at]
        want = None if s["error"] else results[at + 1]
        if want is not None and want[0] != "ok":
            continue  # the expected value is no literal: not comparable here
        if got[0] == "error" and got[1] == "unsupported statement":
            continue
        out[s["key"]] = _failure(s, got, want, code)
        groups[s["key"]] = s["group"]
    return settle("expressions", "test_cypher_expression_tck.py", out, groups)


def test_scenarios_agree_or_are_listed(outcomes):
    fail_on(unlisted_failures(outcomes, DIFFERENCES))


def test_listed_differences_still_differ(outcomes):
    fail_on(agreeing_divergences(outcomes, DIFFERENCES))


def test_scenarios_end_as_recorded(outcomes):
    # The exact set of agreeing scenarios, and for each listed one the way
    # it differs (a value, an error where a value was expected, or none).
    fail_on(unrecorded_changes("expressions", outcomes, DIFFERENCES), RECORD_HINT)
