"""The openCypher TCK's read-clause and expression scenarios, run end to end.

Each scenario of the features under clauses/ (the read clauses) and
expressions/ gets a fresh namespace; its graph set-up (literal CREATE
statements) is built with the Python write methods, its query runs through
`Client.cypher`, and the rows are compared with the expected table. A
scenario is left out (not run) when its set-up needs more than literal
CREATE patterns, its query writes (test_cypher_tck_writes.py runs those) or
calls a procedure, or it checks side effects. Scenarios that run but
disagree, each for a reason of its own, are listed in tck_divergences.py;
every other scenario that runs must pass, and every listed one must still
disagree, so the list stays exact. Every scenario that runs must end as recorded in
tck_recorded/reads.txt (see tck_record.py to record it again after a fix).
"""

import re
import uuid

import pytest

import velkor
from tck_divergences import DIVERGENCES
from tck_record import RECORD_HINT, agreeing_divergences, fail_on, settle, unlisted_failures, unrecorded_changes
from tck_support import (ROWS_DIFFER, WRITING_QUERY, Failure, compare_error, compare_rows, no_error, parse_feature,
                         raised_instead_of_rows, read_features, run_outcomes, scenario_groups)
from tck_values import GraphBuilder, TckSyntax, parse_value

CALLS = re.compile(r"\bCALL\b", re.IGNORECASE)


def load_scenarios():
    return [s for path in read_features() for s in parse_feature(path)]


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
    """None when the scenario passes, else its Failure."""
    client = velkor.Client(uri)
    build_graph(client, scenario)
    params = {name: _python_value(parse_value(text)) for name, text in scenario.params.items()}
    try:
        result = client.cypher(scenario.query, params)
        rows = result.rows()
    except (ValueError, RuntimeError) as error:
        if scenario.expect == "error":
            return compare_error(scenario, error)
        return raised_instead_of_rows(error)
    if scenario.expect == "error":
        return no_error(scenario, rows)
    if scenario.expect == "empty":
        return None if not rows else Failure(ROWS_DIFFER, f"expected no rows, got {rows[:3]}")
    return compare_rows(scenario, rows, result.columns)


def runnable(scenario):
    if scenario.skip:
        return scenario.skip
    if scenario.effects_with_result:
        return "side effects"
    if not scenario.query or not scenario.expect:
        return "no query or expectation"
    if WRITING_QUERY.search(scenario.query):
        return "writes (run by test_cypher_tck_writes.py)"
    if CALLS.search(scenario.query):
        return "procedure calls"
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
    scenarios = load_scenarios()
    outcomes = run_outcomes(scenarios, runnable, run_scenario, tmp_path_factory, "tck", "g")
    return settle("reads", "test_cypher_tck_results.py", outcomes, scenario_groups(scenarios))


def test_tck_read_scenarios_pass_except_listed_divergences(tck_outcomes):
    fail_on(unlisted_failures(tck_outcomes, DIVERGENCES))


def test_listed_divergences_still_diverge(tck_outcomes):
    fail_on(agreeing_divergences(tck_outcomes, DIVERGENCES))


def test_read_scenarios_end_as_recorded(tck_outcomes):
    # The exact set of passing scenarios, and for each failing one the way
    # it fails: a listed divergence that fails for another reason is a change.
    fail_on(unrecorded_changes("reads", tck_outcomes, DIVERGENCES), RECORD_HINT)
