"""The TCK result comparison tells kinds apart: an integer is not a float, a
boolean is not an integer, and the rule holds inside lists, maps, nodes,
relationships and paths; an expected error counts its phase."""

import pytest

from tck_support import Scenario, agreeing_divergences, compare_error, compare_rows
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
    assert compare_rows(scenario, [{"x": 2.0}, {"x": 1}]) is not None
    assert compare_rows(scenario, [{"x": True}, {"x": 2}]) is not None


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


def test_a_listed_divergence_that_passes_or_does_not_run_is_reported():
    outcomes = {("F", "[1]"): None, ("F", "[2]"): "differs"}
    listed = {("F", "[1]"): "why", ("F", "[2]"): "why", ("F", "[3]"): "why"}
    assert agreeing_divergences(outcomes, listed) == [("F", "[1]"), ("F", "[3]")]
