"""A Filter comparing one property of a scanned node with a value that reads
no binding (`n.v > $c`, `2.5 <= n.v`, `n.v = 0.0 / 0.0`) under a count, a
group-by or a top-k over a label scan. Each answer must equal a Python model
of Cypher's comparisons: numbers compare across Integer and Float, strings
with strings, booleans with booleans; null, NaN (for ordering) and any other
pair of kinds make the comparison null, and equality across kinds is false.
The values sit in a flushed table (typed columns where a property holds one
kind) and in unflushed writes over it."""

import itertools

import pytest

import velkor

from graph_model import Graph
from pattern_oracle_eval import compare
from pattern_oracle_graph import put_node

# Stored values are finite: a stored NaN or infinity reads back as null
# (a fault of its own, outside what these tests cover).
MIXED = [1, 2, 2.0, 2.5, -0.0, 0, -7, 1e300, "a", "b", "B", "", "é", True, False, None]
FLOATS = [0.5, 1.0, 2.5, -0.0, 0.0, -1e300, 3.25, 2.5, None]
CONSTANTS = [1, 2, 2.5, 0.0, -0.0, float("nan"), float("inf"), "b", "", "z", True, None]
OPS = ["=", "<>", "<", ">", "<=", ">="]




@pytest.fixture(scope="module")
def graph(tmp_path_factory):
    client = velkor.Client(f"file://{tmp_path_factory.mktemp('scancmp') / 'store'}?ns=g")
    model = Graph()
    rows = list(itertools.zip_longest(MIXED * 2, FLOATS * 3))
    for k, (v, f) in enumerate(rows):
        props = {"k": k, "g": k % 3}
        if v is not None:
            props["v"] = v
        if f is not None:
            props["f"] = f
        put_node(client, model, k, ["T"], props)
    client.commit()
    client.flush()
    # Newer versions of a few nodes, committed and not flushed.
    for k in (0, 3, 9):
        put_node(client, model, k, ["T"], {"k": k, "g": k % 3, "v": 2.5, "f": 1.0})
    client.commit()
    return client, {k: props for k, (_, props) in model.nodes.items()}  # every node is a T


@pytest.mark.parametrize("prop", ["v", "f"])
@pytest.mark.parametrize("op", OPS)
def test_comparisons_with_a_constant_match_the_model(graph, prop, op):
    client, nodes = graph
    for constant, mirrored in itertools.product(CONSTANTS, [False, True]):
        where = f"$c {op} n.{prop}" if mirrored else f"n.{prop} {op} $c"
        passing = sorted(k for k, p in nodes.items()
                         if (compare(op, constant, p.get(prop)) if mirrored
                             else compare(op, p.get(prop), constant)) is True)
        label = (where, constant)
        count = client.cypher(f"MATCH (n:T) WHERE {where} RETURN count(*) AS c", {"c": constant}).rows()
        assert count == [{"c": len(passing)}], label
        groups = client.cypher(f"MATCH (n:T) WHERE {where} RETURN n.g AS g, count(*) AS c", {"c": constant}).rows()
        expected = {g: sum(1 for k in passing if nodes[k]["g"] == g) for g in range(3)}
        assert {r["g"]: r["c"] for r in groups} == {g: c for g, c in expected.items() if c}, label
        top = client.cypher(f"MATCH (n:T) WHERE {where} RETURN n.k AS k ORDER BY n.k DESC LIMIT 4",
                            {"c": constant}).rows()
        assert [r["k"] for r in top] == sorted(passing, reverse=True)[:4], label


def test_a_constant_computed_from_literals(graph):
    client, nodes = graph
    nan_equal = client.cypher("MATCH (n:T) WHERE n.f = 0.0 / 0.0 RETURN count(*) AS c").rows()
    assert nan_equal == [{"c": 0}]
    above = client.cypher("MATCH (n:T) WHERE n.f > 1 + 0.5 RETURN count(*) AS c").rows()
    assert above == [{"c": sum(1 for p in nodes.values() if compare(">", p.get("f"), 1.5))}]


def test_a_failing_constant_fails_the_statement(graph):
    client, _ = graph
    with pytest.raises(Exception) as failed:
        client.cypher("MATCH (n:T) WHERE n.f > 1 / 0 RETURN count(*) AS c").rows()
    with pytest.raises(Exception) as general:
        client.cypher("MATCH (n:T) WITH n WHERE n.f > 1 / 0 RETURN count(*) AS c").rows()
    strip = lambda error: str(error).split(" at [")[0]  # noqa: E731 (the spans differ with the text)
    assert strip(failed.value) == strip(general.value) and "zero" in strip(failed.value)
