"""A read statement run again (the same text, other parameters) gives what
a plain Python model of the graph gives, whatever changed between its
runs: commits over flushed tables, a flush, an index created (the same
text then seeks), deletions, and the optimiser switched off and on again.
The values sought are of several kinds, so one text meets integers,
floats, texts and null in turn."""

import pytest

from graph_model import Graph
from pattern_oracle_eval import Adjacency, holding
from pattern_oracle_graph import drop_node, put_node, put_rel

velkor = pytest.importorskip("velkor")

VALUES = [1, 1.0, 2, "1", "a", None, 2.5, True]
TEXTS = {
    "names": "MATCH (n:P) WHERE n.v = $x RETURN n.name AS name ORDER BY name",
    "seek count": "MATCH (n:P {v: $x}) RETURN count(*) AS c",
    "label count": "MATCH (n:P) RETURN count(n) AS c",
    "step count": "MATCH (a:P)-[:R]->(b:P) WHERE a.v = $x RETURN count(*) AS c",
}


def add(client, graph, n):
    """`n` more P nodes (ids numbered on), and an R relationship from
    each node to another."""
    for _ in range(n):
        count = len(graph.nodes) + len(graph.gone) + 1
        props = {"v": VALUES[count % len(VALUES)], "name": f"p{count:04d}"}
        if props["v"] is None:
            del props["v"]
        put_node(client, graph, count * 7919, ["P"], props)
    keys = sorted(graph.nodes)
    for k, src in enumerate(keys):
        rel = ("R", src, keys[(k * 3 + 1) % len(keys)])
        if rel not in graph.rels:
            put_rel(client, graph, rel)


def expected(graph, name, x):
    matching = holding(graph, "P", "v", x)
    if name == "names":
        return [{"name": text} for text in sorted(graph.nodes[n][1]["name"] for n in matching)]
    if name == "seek count":
        return [{"c": len(matching)}]
    if name == "label count":
        return [{"c": len(graph.nodes)}]
    adjacency = Adjacency(graph)
    return [{"c": sum(1 for n in matching for _ in adjacency.steps(n, {"R"}, ">"))}]


def _check(client, graph):
    for name, text in TEXTS.items():
        for x in VALUES:
            assert client.cypher(text, {"x": x}).rows() == expected(graph, name, x), (name, x)


def test_a_statement_run_again_follows_every_change(tmp_path, monkeypatch):
    client = velkor.Client(f"file://{tmp_path / 'store'}?ns=g")
    model = Graph()  # P nodes and R relationships
    add(client, model, 40)
    client.commit()
    _check(client, model)  # the memtable alone
    client.flush()
    _check(client, model)
    client.cypher("CREATE INDEX FOR (n:P) ON (n.v)")
    plan = [r["operator"] for r in client.cypher("EXPLAIN " + TEXTS["names"], {"x": 1}).rows()]
    _check(client, model)  # the index is new: the same texts now seek
    client.flush()
    assert "NodeByPropertyValue" in plan, plan
    add(client, model, 25)
    for node in sorted(model.nodes)[:10]:
        drop_node(client, model, node)
    client.commit()
    _check(client, model)  # commits over a flushed table
    monkeypatch.setenv("VELKOR_OPTIMIZE", "off")
    _check(client, model)
    monkeypatch.delenv("VELKOR_OPTIMIZE")
    _check(client, model)
    client.flush()
    _check(velkor.Client(f"file://{tmp_path / 'store'}?ns=g"), model)
