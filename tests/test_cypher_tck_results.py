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

import re
import uuid

import pytest

import velkor
from tck_divergences import DIVERGENCES
from tck_support import (agreeing_divergences, clause_features, compare_error, compare_rows, parse_feature,
                         run_outcomes, tck_dir, unexpected_problems)
from tck_values import GraphBuilder, TckSyntax, parse_value

READ_CLAUSES = ["match", "match-where", "return", "return-orderby", "return-skip-limit", "union", "unwind",
                "with", "with-orderBy", "with-skip-limit", "with-where"]
WRITES = re.compile(r"\b(CREATE|MERGE|SET|DELETE|REMOVE|FOREACH|CALL)\b", re.IGNORECASE)


def load_scenarios():
    paths = clause_features(READ_CLAUSES) + sorted((tck_dir() / "expressions").glob("*/*.feature"))
    return [s for path in paths for s in parse_feature(path)]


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
            return compare_error(scenario, error)
        return f"raised {type(error).__name__}: {error}"
    if scenario.expect == "error":
        return f"expected an error, got {len(rows)} rows"
    if scenario.expect == "empty":
        return None if not rows else f"expected no rows, got {rows[:3]}"
    return compare_rows(scenario, rows, result.columns)


def runnable(scenario):
    if scenario.skip:
        return scenario.skip
    if scenario.effects_with_result:
        return "side effects"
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
    return run_outcomes(load_scenarios(), runnable, run_scenario, tmp_path_factory, "tck", "g")


def test_tck_read_scenarios_pass_except_listed_divergences(tck_outcomes):
    unexpected = unexpected_problems(tck_outcomes, DIVERGENCES)
    assert not unexpected, "\n".join(f"{k}: {v}" for k, v in sorted(unexpected.items()))


def test_listed_divergences_still_diverge(tck_outcomes):
    agreeing = agreeing_divergences(tck_outcomes, DIVERGENCES)
    assert not agreeing, f"now pass or no longer run, remove from the list: {agreeing}"


def test_a_good_share_of_the_read_scenarios_runs(tck_outcomes):
    passed = sum(1 for problem in tck_outcomes.values() if problem is None)
    assert passed >= 100, f"only {passed} scenarios passed"
