"""The openCypher TCK scenarios run through the Cypher front end.

Every statement of the feature files under ../shared/tck is fed to the
`cypher_parse_check` driver in one batch. A statement must parse unless its
scenario expects a compile-time SyntaxError; such scenarios are compared with
our diagnostics where the failing rule is a grammar rule of ours. The
deliberate grammar differences, each with its reason, are data below. Every
scenario must end as recorded in tck_recorded/grammar.txt (see tck_record.py
to record it again after a fix).
"""

import dataclasses
import re
import subprocess

import pytest

from tck_record import RECORD_HINT, agreeing_divergences, fail_on, settle, unlisted_failures, unrecorded_changes
from tck_support import Failure, feature_group, tck_dir

# Compile-time SyntaxError details that a grammar rule of ours decides: the
# statement must fail to parse, with one of the listed diagnostic codes.
# Every other detail (unbound variables, wrong argument types, aggregation
# rules, ...) is decided after parsing, so those statements are not compared.
GRAMMAR_ERRORS = {
    "UnexpectedSyntax": {"UnexpectedToken", "UnexpectedEof", "ReservedKeyword"},
    "InvalidNumberLiteral": {"InvalidNumber", "UnexpectedToken"},
    "IntegerOverflow": {"InvalidNumber"},
    "InvalidUnicodeCharacter": {"InvalidEscape", "UnexpectedToken"},
    "InvalidRelationshipPattern": {"UnexpectedToken", "InvalidNumber"},
}

# Deliberate grammar differences: (feature file stem, scenario number) ->
# the reason our grammar differs. A listed scenario may fail to parse, or, for
# an expected syntax error, may parse; anything else listed here that starts
# to agree with the TCK is reported so the list stays exact.
_RESERVED = ("reserved words (END, CONTAINS, IN, NULL, ...) need backticks wherever a name is "
             "expected: labels, relationship types and map keys")
_HEX_OCTAL = "integer literals are decimal only: no hexadecimal (0x) or octal (0o) forms"
_PATTERN_VALUE = ("a parenthesised pattern is a pattern predicate wherever an expression is "
                  "allowed; refusing it as a value is left to the lowering")
_PATH_IN_COMPREHENSION = "a pattern comprehension has no path variable (`[p = (a)-->() | p]`)"

GRAMMAR_DIFFERENCES = {
    ("Create2", "[11]"): _RESERVED,
    ("Create2", "[12]"): _RESERVED,
    ("Match4", "[2]"): _RESERVED,
    ("Match4", "[3]"): _RESERVED,
    ("Unwind1", "[6]"): _RESERVED,
    ("With2", "[1]"): _RESERVED,
    ("With4", "[2]"): _RESERVED,
    ("WithSkipLimit2", "[2]"): _RESERVED,
    ("Map1", "[5]"): _RESERVED,
    ("Map2", "[5]"): _RESERVED,
    ("Path2", "[2]"): _RESERVED,
    ("Call5", "[8]"): "YIELD lists result names; `YIELD *` is not part of the grammar",
    ("Match5", "[11]"):
        "a literal range whose upper bound is below its lower bound is an InvalidNumber "
        "diagnostic, not an empty match",
    ("Match5", "[12]"):
        "a literal range whose upper bound is below its lower bound is an InvalidNumber "
        "diagnostic, not an empty match",
    ("Match5", "[13]"):
        "a literal range whose upper bound is below its lower bound is an InvalidNumber "
        "diagnostic, not an empty match",
    ("Match5", "[27]"):
        "arrows on both sides of a relationship (`<-[...]->`) are refused, not read as undirected",
    ("Set1", "[3]"):
        "a SET item starts with a variable name; a parenthesised variable `(n).name` is not "
        "accepted",
    ("Set1", "[4]"):
        "a SET item starts with a variable name; a parenthesised variable `(n).name` is not "
        "accepted",
    ("ExistentialSubquery2", "[2]"):
        "EXISTS { } holds one MATCH (patterns and an optional WHERE), closed at most by a RETURN "
        "of constants; not further clauses",
    ("Literals2", "[8]"):
        "there are no signed literals: -9223372036854775808 is a minus applied to a literal above "
        "the i64 range",
    ("Literals4", "[1]"): _HEX_OCTAL,
    ("Literals4", "[2]"): _HEX_OCTAL,
    ("Literals4", "[3]"): _HEX_OCTAL,
    ("Literals4", "[4]"): _HEX_OCTAL,
    ("Literals4", "[5]"): _HEX_OCTAL,
    ("Literals4", "[6]"): _HEX_OCTAL,
    ("Literals4", "[7]"): _HEX_OCTAL,
    ("Literals4", "[8]"): _HEX_OCTAL,
    ("Literals4", "[9]"): _HEX_OCTAL,
    ("Literals4", "[10]"): _HEX_OCTAL,
    ("Literals7", "[5]"): _HEX_OCTAL,
    ("Literals7", "[6]"): _HEX_OCTAL,
    ("Literals7", "[14]"): _HEX_OCTAL,
    ("Literals8", "[9]"): _HEX_OCTAL,
    ("Literals8", "[10]"): _HEX_OCTAL,
    ("Pattern1", "[22]"): _PATTERN_VALUE,
    ("Pattern1", "[23]"): _PATTERN_VALUE,
    ("Pattern1", "[24]"): _PATTERN_VALUE,
    ("Pattern2", "[1]"): _PATH_IN_COMPREHENSION,
    ("Pattern2", "[2]"): _PATH_IN_COMPREHENSION,
    ("Pattern2", "[3]"): _PATH_IN_COMPREHENSION,
    ("Pattern2", "[6]"): _PATH_IN_COMPREHENSION,
    ("Pattern2", "[8]"): _PATH_IN_COMPREHENSION,
    ("Pattern2", "[9]"): _PATH_IN_COMPREHENSION,
    ("Pattern2", "[10]"): _PATH_IN_COMPREHENSION,
    ("Pattern2", "[11]"): _PATH_IN_COMPREHENSION,
}


@dataclasses.dataclass
class Scenario:
    feature: str
    number: str
    name: str
    statements: list  # (role, text)
    error: tuple | None = None  # (kind, phase, detail)
    group: str = ""

    @property
    def key(self):
        return (self.feature, self.number)


def _docstring(lines, start):
    indent = len(lines[start]) - len(lines[start].lstrip())
    body = []
    i = start + 1
    while lines[i].strip() != '"""':
        line = lines[i]
        body.append(line[indent:] if line[:indent].strip() == "" else line.lstrip())
        i += 1
    return "\n".join(body), i + 1


def _table_row(line):
    return [cell.strip() for cell in line.strip().strip("|").split("|")]


def _parse_feature(path):
    lines = path.read_text(encoding="utf-8").split("\n")
    group = feature_group(path)
    scenarios = []
    current = None
    examples = []
    i = 0

    def close():
        if current is None:
            return
        if not current["outline"]:
            scenarios.append(Scenario(path.stem, current["number"], current["name"],
                                      current["statements"], current["error"], group))
            return
        for row in examples:
            def fill(text, row=row):
                for key, value in row.items():
                    text = text.replace(f"<{key}>", value)
                return text
            scenarios.append(Scenario(path.stem, current["number"], fill(current["name"]),
                                      [(role, fill(t)) for role, t in current["statements"]],
                                      current["error"], group))

    while i < len(lines):
        stripped = lines[i].strip()
        match = re.match(r"Scenario( Outline)?:\s*(.*)", stripped)
        if match:
            close()
            name = match.group(2)
            number = re.match(r"(\[\d+\])", name)
            current = {"outline": bool(match.group(1)), "name": name,
                       "number": number.group(1) if number else name,
                       "statements": [], "error": None}
            examples = []
            i += 1
            continue
        if current is not None:
            step = re.match(r"(When|And|Given) (executing query|having executed|"
                            r"executing control query):", stripped)
            error = re.match(r"Then an? (\w+) should be raised at ([\w ]+?): (\w+)", stripped)
            if step:
                text, i = _docstring(lines, i + 1)
                current["statements"].append((step.group(2), text))
                continue
            if error:
                current["error"] = error.groups()
            elif stripped.startswith("Examples:"):
                i += 1
                while i < len(lines) and not lines[i].strip().startswith("|"):
                    i += 1
                header = _table_row(lines[i])
                i += 1
                while i < len(lines) and lines[i].strip().startswith("|"):
                    examples.append(dict(zip(header, _table_row(lines[i]))))
                    i += 1
                continue
            elif stripped.startswith('"""'):
                _, i = _docstring(lines, i)
                continue
        i += 1
    close()
    return scenarios


def load_scenarios():
    scenarios = []
    for path in sorted(tck_dir().rglob("*.feature")):
        scenarios.extend(_parse_feature(path))
    return scenarios


def run_driver(binary, statements):
    batch = "\n-----\n".join(statements) + "\n"
    out = subprocess.run([str(binary)], input=batch.encode("utf-8"), capture_output=True,
                         check=True, timeout=120).stdout.decode("utf-8")
    lines = out.split("\n")[:-1]
    assert len(lines) == len(statements)
    return lines


def expectation(scenario, role):
    """'ok', 'err' or None (not compared) for one statement of a scenario."""
    if role != "executing query" or scenario.error is None:
        return "ok"
    kind, phase, detail = scenario.error
    if kind == "SyntaxError" and phase == "compile time":
        return "err" if detail in GRAMMAR_ERRORS else None
    return "ok"


_ROLES = {"executing query": "query", "having executed": "set-up", "executing control query": "control query"}


def _evaluate(scenario, results):
    """The problems of one scenario (empty when it agrees): (short form,
    what happened)."""
    problems = []
    for (role, text), line in zip(scenario.statements, results):
        want = expectation(scenario, role)
        code = line.split(" ")[1] if line.startswith("ERR ") else None
        if want == "ok" and code is not None:
            problems.append((f"{_ROLES[role]} does not parse: {code}", f"{text!r} -> {line}"))
        elif want == "err" and code not in GRAMMAR_ERRORS[scenario.error[2]]:
            parsed = "parses" if code is None else f"parse error {code}"
            problems.append((f"{parsed}; expected {scenario.error[2]}", f"{text!r} -> {line}"))
    return problems


@pytest.fixture(scope="module")
def tck_results(build_dir):
    binary = build_dir / "src" / "query" / "cypher_parse_check"
    scenarios = load_scenarios()
    statements = [text for s in scenarios for _, text in s.statements]
    lines = iter(run_driver(binary, statements))
    return [(s, [next(lines) for _ in s.statements]) for s in scenarios]


@pytest.fixture(scope="module")
def tck_outcomes(tck_results):
    """Scenario key -> None or its Failure; the examples of an outline share
    their scenario's key, which fails when any example does."""
    problems, groups = {}, {}
    for scenario, results in tck_results:
        problems.setdefault(scenario.key, []).extend(_evaluate(scenario, results))
        groups[scenario.key] = scenario.group
    outcomes = {key: Failure("; ".join(sorted({what for what, _ in found})), "; ".join(d for _, d in found))
                if found else None for key, found in problems.items()}
    return settle("grammar", "test_cypher_tck.py", outcomes, groups)


def test_tck_scenarios_agree_with_the_grammar(tck_outcomes):
    fail_on(unlisted_failures(tck_outcomes, GRAMMAR_DIFFERENCES))


def test_listed_grammar_differences_still_differ(tck_outcomes):
    fail_on(agreeing_divergences(tck_outcomes, GRAMMAR_DIFFERENCES))


def test_tck_scenarios_end_as_recorded(tck_outcomes):
    # Every scenario of the corpus, with the exact set that agrees and the
    # way each listed one differs (which statement fails, with which code).
    fail_on(unrecorded_changes("grammar", tck_outcomes, GRAMMAR_DIFFERENCES), RECORD_HINT)

