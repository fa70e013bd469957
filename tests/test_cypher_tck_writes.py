"""The openCypher TCK's write-clause scenarios (create, merge, set, remove,
delete), and the read-clause and expression scenarios whose query writes,
run end to end through `Client.cypher`.

Each scenario gets a fresh namespace; its set-up statements run through
Cypher itself, then its query, and both the rows and the side effects are
compared: the side effects are counted by diffing the graph before and
after the query (nodes, relationships, label names in use, and property
entries of nodes and relationships). Scenarios that disagree, each for a
reason of its own, are listed in WRITE_DIVERGENCES; every other scenario
must pass and every listed one must still disagree. Every scenario that runs
must end as recorded in tck_recorded/writes.txt (see tck_record.py to record
it again after a fix).
"""

import re

import pytest

import velkor
from tck_record import RECORD_HINT, agreeing_divergences, fail_on, settle, unlisted_failures, unrecorded_changes
from tck_support import (ROWS_DIFFER, WRITING_QUERY, Failure, clause_features, compare_error, compare_rows, error_kind,
                         no_error, parse_feature, raised_instead_of_rows, read_features, run_outcomes, scenario_groups)
from tck_values import canonical, parse_value

WRITE_CLAUSES = ["create", "merge", "set", "remove", "delete"]

# Relationships are keyed by (type, source, destination): parallel
# relationships of one type between two nodes are one relationship.
PARALLEL = "parallel relationships of one type collapse into one"
# CREATE and MERGE refuse a node without a label (set-ups included).
UNLABELLED = "a created node must carry at least one label"
# SET and REMOVE check their target per row: anything but a node or a
# relationship, null included (an OPTIONAL MATCH miss), is a runtime error.
NULL_TARGET = "a SET / REMOVE target must be a node or relationship when a row reaches it; null is refused"
# SET n.p = null keeps the key with a null value.
NULL_STORED = "SET to null stores a null value"
# Aggregates are taken out of a projection's top-level expressions only; one
# nested inside a map literal stays a call, and a call to an aggregate's name
# there is an unknown function.
COLLECT = "an aggregate nested inside a map is not extracted, so its call is an unknown function"
# MERGE takes one path pattern without a path variable: lowering refuses
# `MERGE p = (...)` as an unsupported feature.
MERGE_PATH = "path bindings inside MERGE are refused by lowering as not yet supported"
# A SET item starts with a variable name; `SET (n).name = ...` is refused
# by the parser, which reads no parenthesised target.
PARSE = "a SET item starts with a variable name, so a parenthesised target does not parse"
# A bound node in CREATE / MERGE is a reference: the labels and properties
# written on it are not looked at.
BOUND_REFERENCE = "a bound node in CREATE / MERGE is a reference; labels and properties written on it are ignored"
# DELETE takes any expression; its values are checked per row, so nothing is
# refused when no row reaches the clause.
NOT_REFUSED = "DELETE targets are checked per row when it runs, not when it is compiled"
# The statement fails, but at compile time (ValueError, lowering refuses the
# unlabelled node) where the TCK expects its own error at run time.
UNLABELLED_FIRST = "an unlabelled CREATE / MERGE node is refused at compile time before the runtime error"

# A node or relationship deleted by the statement stays bound in its later
# rows, with the labels and properties it had.
DELETED_BOUND = "a deleted node or relationship stays bound, as it was, in the rows after DELETE"
# A relationship type named IN needs backticks.
RESERVED = "reserved words (IN, END, ...) need backticks wherever a name is expected"
# A pattern where a value is expected is an existence test; the SET that
# holds it is checked per row, and no row reaches it.
PATTERN_VALUE = "a pattern written where a value is expected is an existence test, not an error"

WRITE_DIVERGENCES = {
    ('Create1', '[1]'): UNLABELLED,
    ('Create1', '[2]'): UNLABELLED,
    ('Create1', '[7]'): UNLABELLED,
    ('Create1', '[8]'): UNLABELLED,
    ('Create1', '[9]'): UNLABELLED,
    ('Create1', '[10]'): UNLABELLED,
    ('Create1', '[11]'): UNLABELLED,
    ('Create1', '[13]'): BOUND_REFERENCE,
    ('Create1', '[14]'): BOUND_REFERENCE,
    ('Create1', '[17]'): BOUND_REFERENCE,
    ('Create1', '[19]'): BOUND_REFERENCE,
    ('Create2', '[1]'): UNLABELLED,
    ('Create2', '[2]'): UNLABELLED,
    ('Create2', '[3]'): UNLABELLED,
    ('Create2', '[7]'): UNLABELLED,
    ('Create2', '[8]'): UNLABELLED,
    ('Create2', '[9]'): UNLABELLED,
    ('Create2', '[13]'): UNLABELLED,
    ('Create2', '[14]'): UNLABELLED,
    ('Create2', '[15]'): UNLABELLED,
    ('Create2', '[16]'): UNLABELLED,
    ('Create2', '[17]'): UNLABELLED,
    ('Create4', '[2]'): UNLABELLED,
    ('Merge1', '[1]'): UNLABELLED,
    ('Merge1', '[4]'): UNLABELLED,
    ('Merge1', '[8]'): UNLABELLED,
    ('Merge1', '[9]'): UNLABELLED,
    ('Merge1', '[12]'): UNLABELLED,
    ('Merge1', '[13]'): MERGE_PATH,
    ('Merge1', '[15]'): BOUND_REFERENCE,
    ('Merge1', '[17]'): UNLABELLED_FIRST,
    ('Merge2', '[2]'): UNLABELLED,
    ('Merge4', '[1]'): UNLABELLED,
    ('Merge5', '[3]'): PARALLEL,
    ('Merge5', '[4]'): UNLABELLED,
    ('Merge5', '[6]'): PARALLEL,
    ('Merge5', '[10]'): UNLABELLED,
    ('Merge5', '[11]'): UNLABELLED,
    ('Merge5', '[12]'): UNLABELLED,
    ('Merge5', '[13]'): UNLABELLED,
    ('Merge5', '[16]'): UNLABELLED,
    ('Merge5', '[17]'): UNLABELLED,
    ('Merge5', '[18]'): UNLABELLED,
    ('Merge5', '[19]'): UNLABELLED,
    ('Merge5', '[21]'): PARALLEL,
    ('Merge5', '[22]'): BOUND_REFERENCE,
    ('Merge5', '[29]'): UNLABELLED_FIRST,
    ('Set1', '[3]'): PARSE,
    ('Set1', '[4]'): UNLABELLED,
    ('Set1', '[6]'): UNLABELLED,
    ('Set1', '[7]'): UNLABELLED,
    ('Set1', '[8]'): NULL_TARGET,
    ('Set1', '[10]'): UNLABELLED_FIRST,
    ('Set2', '[1]'): NULL_STORED,
    ('Set2', '[2]'): NULL_STORED,
    ('Set2', '[3]'): UNLABELLED,
    ('Set4', '[5]'): NULL_TARGET,
    ('Set5', '[1]'): NULL_TARGET,
    ('Remove1', '[3]'): UNLABELLED,
    ('Remove1', '[4]'): UNLABELLED,
    ('Remove1', '[5]'): NULL_TARGET,
    ('Remove1', '[6]'): UNLABELLED,
    ('Remove1', '[7]'): UNLABELLED,
    ('Remove2', '[5]'): NULL_TARGET,
    ('Delete1', '[1]'): UNLABELLED,
    ('Delete1', '[2]'): UNLABELLED,
    ('Delete1', '[3]'): UNLABELLED,
    ('Delete1', '[7]'): UNLABELLED,
    ('Delete1', '[8]'): NOT_REFUSED,
    ('Delete2', '[1]'): UNLABELLED,
    ('Delete2', '[2]'): UNLABELLED,
    ('Delete2', '[3]'): UNLABELLED,
    ('Delete2', '[5]'): UNLABELLED,
    ('Delete4', '[1]'): UNLABELLED,
    ('Delete4', '[2]'): UNLABELLED,
    ('Delete4', '[3]'): UNLABELLED,
    ('Delete5', '[1]'): UNLABELLED,
    ('Delete5', '[2]'): UNLABELLED,
    ('Delete5', '[5]'): COLLECT,
    ('Delete5', '[6]'): COLLECT,
    ('Delete5', '[7]'): COLLECT,
    ('Delete5', '[9]'): NOT_REFUSED,
    ('Graph7', '[2]'): UNLABELLED,
    ('Graph7', '[3]'): UNLABELLED,
    ('Match8', '[2]'): UNLABELLED,
    ('Pattern1', '[24]'): PATTERN_VALUE,
    ('Return2', '[14]'): UNLABELLED,
    ('Return2', '[15]'): UNLABELLED,
    ('Return2', '[16]'): DELETED_BOUND,
    ('Return2', '[17]'): UNLABELLED,
    ('Unwind1', '[6]'): RESERVED,
    ('With4', '[7]'): UNLABELLED,
}


def load_scenarios():
    # Read-clause and expression scenarios whose query writes run here too.
    borrowed = [s for path in read_features() for s in parse_feature(path)
                if s.query and WRITING_QUERY.search(s.query) and not re.search(r"(?i)\bCALL\b", s.query)]
    return [s for path in clause_features(WRITE_CLAUSES) for s in parse_feature(path)] + borrowed


def _key(value):
    return repr(canonical(value))


def graph_state(client):
    nodes = client.cypher("MATCH (n) RETURN n").rows()
    rels = client.cypher("MATCH ()-[r]->() RETURN r").rows()
    node_ids = {row["n"]["id"] for row in nodes}
    labels = {label for row in nodes for label in row["n"]["labels"]}
    rel_keys = {(row["r"]["edge_type"], row["r"]["src"], row["r"]["dst"]) for row in rels}
    props = {(row["n"]["id"], k, _key(v)) for row in nodes for k, v in row["n"]["properties"].items()
             if v is not None}
    props |= {((row["r"]["edge_type"], row["r"]["src"], row["r"]["dst"]), k, _key(v))
              for row in rels for k, v in row["r"]["properties"].items() if v is not None}
    return node_ids, rel_keys, labels, props


EFFECTS_DIFFER = "side effects differ"


def side_effects(before, after):
    names = ["nodes", "relationships", "labels", "properties"]
    effects = {}
    for name, old, new in zip(names, before, after):
        if name == "properties":
            # An overwritten value counts as one removed and one added.
            effects["+properties"] = len(new - old)
            effects["-properties"] = len(old - new)
            continue
        effects["+" + name] = len(new - old)
        effects["-" + name] = len(old - new)
    return {k: v for k, v in effects.items() if v}


def _python_value(value):
    if isinstance(value, tuple):
        if value[0] == "list":
            return [_python_value(v) for v in value[1]]
        if value[0] == "map":
            return {k: _python_value(v) for k, v in value[1]}
    return value


def run_scenario(scenario, uri):
    """None when the scenario passes, else its Failure."""
    client = velkor.Client(uri)
    try:
        for statement in scenario.setup:
            client.cypher(statement)
        before = graph_state(client)
        params = {name: _python_value(parse_value(text)) for name, text in scenario.params.items()}
    except (ValueError, RuntimeError) as error:
        return Failure(f"set-up raises {error_kind(error)}", str(error))
    try:
        result = client.cypher(scenario.query, params)
        rows = result.rows()
    except (ValueError, RuntimeError) as error:
        if scenario.expect == "error":
            if graph_state(client) != before:
                return Failure("a failed query left side effects", str(error))
            return compare_error(scenario, error)
        return raised_instead_of_rows(error)
    if scenario.expect == "error":
        return no_error(scenario, rows)
    effects = side_effects(before, graph_state(client))
    if effects != scenario.effects:
        return Failure(EFFECTS_DIFFER, f"{effects} != expected {scenario.effects}")
    if scenario.expect == "empty":
        return None if not rows else Failure(ROWS_DIFFER, f"expected no rows, got {rows[:3]}")
    return compare_rows(scenario, rows, result.columns)


def runnable(scenario):
    if scenario.skip:
        return scenario.skip
    if not scenario.query or not scenario.expect:
        return "no query or expectation"
    try:
        for text in scenario.params.values():
            parse_value(text)
        for row in scenario.rows:
            for cell in row:
                parse_value(cell)
    except Exception as error:  # noqa: BLE001 - an unreadable table is left out
        return f"table not readable: {error}"
    return ""


@pytest.fixture(scope="module")
def tck_outcomes(tmp_path_factory):
    scenarios = load_scenarios()
    outcomes = run_outcomes(scenarios, runnable, run_scenario, tmp_path_factory, "tckw", "w")
    return settle("writes", "test_cypher_tck_writes.py", outcomes, scenario_groups(scenarios))


def test_tck_write_scenarios_pass_except_listed_divergences(tck_outcomes):
    fail_on(unlisted_failures(tck_outcomes, WRITE_DIVERGENCES))


def test_listed_write_divergences_still_diverge(tck_outcomes):
    fail_on(agreeing_divergences(tck_outcomes, WRITE_DIVERGENCES))


def test_write_scenarios_end_as_recorded(tck_outcomes):
    # The exact set of passing scenarios, and for each failing one the way
    # it fails (rows, side effects, or which error at which phase).
    fail_on(unrecorded_changes("writes", tck_outcomes, WRITE_DIVERGENCES), RECORD_HINT)
