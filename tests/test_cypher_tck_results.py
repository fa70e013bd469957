"""The openCypher TCK's read-clause and expression scenarios, run end to end.

Each scenario of the features under clauses/ (the read clauses) and
expressions/ gets a fresh namespace; its graph set-up (literal CREATE
statements) is built with the Python write methods, its query runs through
`Client.cypher`, and the rows are compared with the expected table. A
scenario is left out (not run) when its set-up needs more than literal
CREATE patterns, its query writes (Cypher writes come later) or calls a
procedure, or it checks side effects. Scenarios that run but disagree, each
for a reason of its own, are listed in tck_divergences.py; every other
scenario that runs must pass, and every listed one must still disagree, so
the list stays exact.
"""

import dataclasses
import pathlib
import re
import uuid

import pytest

import velkor
from tck_divergences import DIVERGENCES
from tck_values import GraphBuilder, TckSyntax, canonical, parse_value, same, unordered_lists
from test_cypher_tck import _tck_dir

READ_CLAUSES = ["match", "match-where", "return", "return-orderby", "return-skip-limit", "union", "unwind",
                "with", "with-orderBy", "with-skip-limit", "with-where"]
WRITES = re.compile(r"\b(CREATE|MERGE|SET|DELETE|REMOVE|FOREACH|CALL)\b", re.IGNORECASE)


@dataclasses.dataclass
class Scenario:
    feature: str
    number: str
    name: str
    setup: list = dataclasses.field(default_factory=list)
    params: dict = dataclasses.field(default_factory=dict)
    query: str = ""
    expect: str = ""          # "rows", "ordered", "lists", "empty", "error"
    header: list = dataclasses.field(default_factory=list)
    rows: list = dataclasses.field(default_factory=list)
    skip: str = ""

    @property
    def key(self):
        return (self.feature, self.number)


def _cells(line):
    return [cell.strip() for cell in line.strip().strip("|").split("|")]


def _parse_feature(path):
    lines = path.read_text(encoding="utf-8").splitlines()
    scenarios, current, background, i = [], None, None, 0
    while i < len(lines):
        stripped = lines[i].strip()
        i += 1
        if stripped.startswith("Background"):
            current = background = Scenario(path.stem, "", "background")
            continue
        if stripped.startswith("Scenario"):
            match = re.match(r"Scenario( Outline)?:\s*(\[\d+\])?\s*(.*)", stripped)
            current = Scenario(path.stem, match.group(2) or "", match.group(3))
            if background is not None:  # the Background's steps come first
                current.setup = list(background.setup)
                current.skip = background.skip
            if match.group(1):
                current.skip = "scenario outline"
            scenarios.append(current)
            continue
        if current is None or not stripped:
            continue

        def docstring():
            nonlocal i
            while lines[i].strip() != '"""':
                i += 1
            i += 1
            body = []
            while lines[i].strip() != '"""':
                body.append(lines[i])
                i += 1
            i += 1
            return "\n".join(body)

        def table():
            nonlocal i
            rows = []
            while i < len(lines) and lines[i].strip().startswith("|"):
                rows.append(_cells(lines[i]))
                i += 1
            return rows

        if stripped.startswith("Given"):
            if stripped not in ("Given an empty graph", "Given any graph"):
                current.skip = "named graph"
        elif stripped.startswith("And having executed"):
            current.setup.append(docstring())
        elif stripped.startswith("And parameters are"):
            for name, value in table():
                current.params[name] = value
        elif stripped.startswith("When executing query"):
            current.query = docstring()
        elif stripped.startswith("When executing control query"):
            current.skip = "control query"
        elif stripped.startswith("Then the result should be empty"):
            current.expect = "empty"
        elif stripped.startswith("Then the result should be"):
            current.expect = ("ordered" if "in order" in stripped else
                              "lists" if "ignoring element order" in stripped else "rows")
            rows = table()
            current.header, current.rows = rows[0], rows[1:]
        elif re.match(r"Then an? \w+ should be raised", stripped):
            current.expect = "error"
        elif stripped.startswith("And the side effects should be"):
            if current.expect != "error":
                current.skip = "side effects"
        elif stripped.startswith("And there exists a procedure"):
            current.skip = "procedure"
    return scenarios


def load_scenarios():
    tck = _tck_dir()
    paths = [p for clause in READ_CLAUSES for p in sorted((tck / "clauses" / clause).glob("*.feature"))]
    paths += sorted((tck / "expressions").glob("*/*.feature"))
    return [s for path in paths for s in _parse_feature(path)]


def _python_value(value):
    if isinstance(value, tuple):
        if value[0] == "list":
            return [_python_value(v) for v in value[1]]
        if value[0] == "map":
            return {k: _python_value(v) for k, v in value[1]}
        raise TckSyntax("graph value as a parameter")
    return value


def _storable(value):
    if isinstance(value, tuple):
        raise TckSyntax("list or map property in a set-up")
    return value


def build_graph(client, scenario):
    builder = GraphBuilder()
    for statement in scenario.setup:
        builder.add_statement(statement)
    # Ids ascend in creation order, so scans return nodes in the order the
    # set-up created them, as the TCK expects where the order shows.
    ids = [str(uuid.UUID(int=(1 << 120) + n)) for n in range(len(builder.nodes))]
    for node_id, (labels, props) in zip(ids, builder.nodes):
        client.upsert_node_with_labels(labels, node_id, {k: _storable(v) for k, v in props.items()})
    for edge_type, src, dst, props in builder.rels:
        client.upsert_edge(edge_type, ids[src], ids[dst], {k: _storable(v) for k, v in props.items()})
    client.commit()


def run_scenario(scenario, uri):
    """None when the scenario passes, else what went wrong."""
    client = velkor.Client(uri)
    build_graph(client, scenario)
    params = {name: _python_value(parse_value(text)) for name, text in scenario.params.items()}
    try:
        result = client.cypher(scenario.query, params)
        rows = result.rows()
    except (ValueError, RuntimeError) as error:
        if scenario.expect == "error":
            return None
        return f"raised {type(error).__name__}: {error}"
    if scenario.expect == "error":
        return f"expected an error, got {len(rows)} rows"
    if scenario.expect == "empty":
        return None if not rows else f"expected no rows, got {rows[:3]}"
    expected = [tuple(parse_value(cell) for cell in row) for row in scenario.rows]
    actual = [tuple(canonical(row.get(column)) for column in scenario.header) for row in rows]
    if list(result.columns) != scenario.header and not (not rows and not result.columns):
        return f"columns {result.columns} != {scenario.header}"
    if scenario.expect == "lists":
        expected = [unordered_lists(row) for row in expected]
        actual = [unordered_lists(row) for row in actual]
    if scenario.expect == "ordered":
        ok = len(expected) == len(actual) and all(same(a, e) for a, e in zip(actual, expected))
    else:
        remaining = list(actual)
        ok = len(expected) == len(actual)
        for row in expected:
            found = next((k for k, a in enumerate(remaining) if same(a, row)), None)
            if found is None:
                ok = False
                break
            remaining.pop(found)
    return None if ok else f"rows {actual[:5]} != expected {expected[:5]}"


def runnable(scenario):
    if scenario.skip:
        return scenario.skip
    if not scenario.query or not scenario.expect:
        return "no query or expectation"
    if WRITES.search(scenario.query):
        return "writes or procedure calls"
    try:
        check = GraphBuilder()
        for statement in scenario.setup:
            check.add_statement(statement)
        for labels, props in check.nodes:
            for v in props.values():
                _storable(v)
        for *_, props in check.rels:
            for v in props.values():
                _storable(v)
        for text in scenario.params.values():
            _python_value(parse_value(text))
        for row in scenario.rows:
            for cell in row:
                parse_value(cell)
    except (TckSyntax, IndexError, ValueError) as error:
        return f"set-up or table not readable: {error}"
    return ""


@pytest.fixture(scope="module")
def tck_outcomes(tmp_path_factory):
    outcomes = {}
    for index, scenario in enumerate(load_scenarios()):
        reason = runnable(scenario)
        if reason:
            continue
        root = tmp_path_factory.mktemp("tck")
        outcomes[scenario.key] = run_scenario(scenario, f"file://{root}?ns=g{index}")
    return outcomes


def test_tck_read_scenarios_pass_except_listed_divergences(tck_outcomes):
    unexpected = {key: problem for key, problem in tck_outcomes.items()
                  if problem is not None and key not in DIVERGENCES}
    assert not unexpected, "\n".join(f"{k}: {v}" for k, v in sorted(unexpected.items()))


def test_listed_divergences_still_diverge(tck_outcomes):
    agreeing = [key for key in DIVERGENCES if key in tck_outcomes and tck_outcomes[key] is None]
    assert not agreeing, f"now pass, remove from the list: {agreeing}"


def test_a_good_share_of_the_read_scenarios_runs(tck_outcomes):
    passed = sum(1 for problem in tck_outcomes.values() if problem is None)
    assert passed >= 100, f"only {passed} scenarios passed"
