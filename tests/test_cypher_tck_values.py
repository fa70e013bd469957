"""The TCK result comparison tells kinds apart: an integer is not a float, a
boolean is not an integer, and the rule holds inside lists, maps, nodes,
relationships and paths; an expected error counts its phase. A failure is
recorded by its kind (rows, columns, which error at which phase), and a run
is held to the divergence list and to the recorded outcomes."""

import pytest

from tck_record import agreeing_divergences, changes_from, unlisted_failures
from tck_support import (Failure, Scenario, compare_error, compare_rows, no_error, raised_instead_of_rows)
from tck_values import canonical, parse_value, same


@pytest.mark.parametrize("cell, value, equal", [
    ("1", 1, True),
    ("1", 1.0, False),
    ("1.0", 1, False),
    ("1.0", 1.0, True),
    ("true", True, True),
    ("1", True, False),
    ("true", 1, False),
    ("0", False, False),
    ("null", None, True),
    ("null", 0, False),
    ("NaN", float("nan"), True),
    ("'1'", 1, False),
    ("[1, 2]", [1, 2], True),
    ("[1, 2]", [1, 2.0], False),
    ("[true]", [1], False),
    ("{a: 1}", {"a": 1}, True),
    ("{a: 1}", {"a": 1.0}, False),
    ("{a: [1]}", {"a": [1.0]}, False),
    ("(:A {n: 1})", {"_kind": "node", "id": "x", "labels": ["A"], "properties": {"n": 1}}, True),
    ("(:A {n: 1})", {"_kind": "node", "id": "x", "labels": ["A"], "properties": {"n": 1.0}}, False),
    ("(:A {n: 1})", {"_kind": "node", "id": "x", "labels": ["B"], "properties": {"n": 1}}, False),
    ("[:T {w: 2}]", {"_kind": "rel", "edge_type": "T", "src": "a", "dst": "b", "properties": {"w": 2}}, True),
    ("[:T {w: 2}]", {"_kind": "rel", "edge_type": "T", "src": "a", "dst": "b", "properties": {"w": 2.0}}, False),
])
def test_values_compare_with_their_kinds(cell, value, equal):
    assert same(canonical(value), parse_value(cell)) is equal


def test_paths_compare_element_by_element_with_kinds():
    expected = parse_value("<(:A {n: 1})-[:T]->(:B)>")
    assert same(expected, ("path", (("node", ("A",), (("n", 1),)), ("rel", "T", ()), ("node", ("B",), ()))))
    assert not same(expected, ("path", (("node", ("A",), (("n", 1.0),)), ("rel", "T", ()), ("node", ("B",), ()))))


def test_rows_with_a_float_for_an_integer_do_not_match():
    scenario = Scenario("F", "[1]", "n", expect="rows", header=["x"], rows=[["1"], ["2"]])
    assert compare_rows(scenario, [{"x": 2}, {"x": 1}]) is None
    assert compare_rows(scenario, [{"x": 2.0}, {"x": 1}]).what == "rows differ"
    assert compare_rows(scenario, [{"x": True}, {"x": 2}]).what == "rows differ"
    assert compare_rows(scenario, [{"y": 2}, {"y": 1}], ["y"]).what == "columns differ"


@pytest.mark.parametrize("phase, error, agrees", [
    ("compile time", ValueError("Cypher lower error: x"), True),
    ("compile time", ValueError("Cypher parse error [UnexpectedToken]: x at 1"), True),
    ("compile time", RuntimeError("Cypher execution error: x"), False),
    ("runtime", RuntimeError("Cypher execution error: x"), True),
    ("runtime", ValueError("Cypher lower error: x"), False),
    ("any time", ValueError("Cypher lower error: x"), True),
    ("any time", RuntimeError("Cypher execution error: x"), True),
    ("runtime", RuntimeError("velkor storage error: x"), False),
])
def test_an_expected_error_counts_its_phase(phase, error, agrees):
    scenario = Scenario("F", "[1]", "n", expect="error", error=("TypeError", phase, "X"))
    assert (compare_error(scenario, error) is None) is agrees


@pytest.fixture
def syntax_error_scenario():
    return Scenario("F", "[1]", "n", expect="error", error=("SyntaxError", "compile time", "UndefinedVariable"))


@pytest.mark.parametrize("error, what", [
    (ValueError("Cypher parse error [UnexpectedToken]: x at [1..2)"),
     "raises parse error UnexpectedToken (compile time)"),
    (ValueError("Cypher lower error: DoubleBinding: x at [1..2)"), "raises lower error DoubleBinding (compile time)"),
    (RuntimeError("Cypher execution error: EvalError: x at [1..2)"), "raises execution error Eval (runtime)"),
    (RuntimeError("Cypher execution error: constraint violation: x"),
     "raises execution error Constraint (runtime)"),
    (RuntimeError("velkor storage error: x"), "raises RuntimeError of no Cypher phase"),
])
def test_an_error_where_rows_were_expected_records_its_kind_and_phase(error, what):
    assert raised_instead_of_rows(error) == Failure(what, str(error))


def test_a_missing_or_wrong_error_records_what_the_tck_expected(syntax_error_scenario):
    assert no_error(syntax_error_scenario, [{}]).what == (
        "no error; expected SyntaxError at compile time: UndefinedVariable")
    wrong = compare_error(syntax_error_scenario, RuntimeError("Cypher execution error: EvalError: x at [1..2)"))
    assert wrong.what == ("raises execution error Eval (runtime); "
                          "expected SyntaxError at compile time: UndefinedVariable")


def test_a_listed_divergence_that_passes_or_does_not_run_is_reported():
    outcomes = {("F", "[1]"): None, ("F", "[2]"): Failure("rows differ")}
    listed = {("F", "[1]"): "why", ("F", "[2]"): "why", ("F", "[3]"): "why"}
    assert agreeing_divergences(outcomes, listed) == [
        "F [1]: passes now: remove it from the list", "F [3]: no longer runs: remove it from the list"]


def test_an_unlisted_failure_is_reported():
    outcomes = {("F", "[1]"): None, ("F", "[2]"): Failure("rows differ", "[1] != [2]")}
    assert unlisted_failures(outcomes, {}) == [
        "F [2]: rows differ: [1] != [2] (not listed: fix it, or list it with the rule that makes it intended)"]
    assert unlisted_failures(outcomes, {("F", "[2]"): "why"}) == []


def test_a_run_must_end_as_recorded():
    recorded = {("F", "[1]"): "pass", ("F", "[2]"): "rows differ", ("F", "[3]"): "pass",
                ("F", "[10]"): "columns differ"}
    outcomes = {("F", "[1]"): None, ("F", "[2]"): Failure("raises lower error DoubleBinding (compile time)", "m"),
                ("F", "[4]"): None, ("F", "[10]"): Failure("columns differ", "other detail")}
    assert changes_from(recorded, outcomes, {("F", "[2]"): "why"}) == [
        "F [2] (listed: why): expected rows differ; happened: raises lower error DoubleBinding (compile time) (m)",
        "F [3]: expected pass; happened: it no longer runs",
        "F [4]: expected not recorded (a scenario that did not run); happened: pass",
    ]
