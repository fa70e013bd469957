"""A read statement run again (the same text, other parameters) gives what
a plain Python model of the graph gives, whatever changed between its
runs: commits over flushed tables, a flush, an index created (the same
text then seeks), deletions, and the optimiser switched off and on again.
The values sought are of several kinds, so one text meets integers,
floats, texts and null in turn."""

import uuid

import pytest

from pattern_oracle_eval import Adjacency, equal
from pattern_oracle_graph import Graph

velkor = pytest.importorskip("velkor")

VALUES = [1, 1.0, 2, "1", "a", None, 2.5, True]
TEXTS = {
    "names": "MATCH (n:P) WHERE n.v = $x RETURN n.name AS name ORDER BY name",
    "seek count": "MATCH (n:P {v: $x}) RETURN count(*) AS c",
    "label count": "MATCH (n:P) RETURN count(n) AS c",
    "step count": "MATCH (a:P)-[:R]->(b:P) WHERE a.v = $x RETURN count(*) AS c",
}


class Model:
    """Writes to the graph (pattern_oracle_graph.Graph) and its answers."""

    def __init__(self):
        self.graph = Graph()  # P nodes and R relationships
        self.count = 0

    def add(self, client, n):
        nodes = self.graph.nodes
        for _ in range(n):
            self.count += 1
            node = str(uuid.UUID(int=self.count * 7919))
            props = {"v": VALUES[self.count % len(VALUES)], "name": f"p{self.count:04d}"}
            if props["v"] is None:
                del props["v"]
            nodes[node] = (("P",), props)
            client.upsert_node("P", node, props)
        ids = sorted(nodes)
        for k, src in enumerate(ids):
            rel = ("R", src, ids[(k * 3 + 1) % len(ids)])
            if rel not in self.graph.rels:
                self.graph.rels[rel] = {}
                client.upsert_edge("R", rel[1], rel[2], {})

    def delete(self, client, n):
        for node in sorted(self.graph.nodes)[:n]:
            del self.graph.nodes[node]
            client.tombstone_node("P", node)

    def expected(self, name, x):
        nodes = self.graph.nodes
        matching = [n for n, (_, p) in nodes.items() if equal(p.get("v"), x) is True]
        if name == "names":
            return [{"name": nodes[n][1]["name"]} for n in sorted(matching, key=lambda n: nodes[n][1]["name"])]
        if name == "seek count":
            return [{"c": len(matching)}]
        if name == "label count":
            return [{"c": len(nodes)}]
        adjacency = Adjacency(self.graph)
        return [{"c": sum(1 for n in matching for _ in adjacency.steps(n, {"R"}, ">"))}]


def _check(client, model):
    for name, text in TEXTS.items():
        for x in VALUES:
            assert client.cypher(text, {"x": x}).rows() == model.expected(name, x), (name, x)


def test_a_statement_run_again_follows_every_change(tmp_path, monkeypatch):
    client = velkor.Client(f"file://{tmp_path / 'store'}?ns=g")
    model = Model()
    model.add(client, 40)
    client.commit()
    _check(client, model)  # the memtable alone
    client.flush()
    _check(client, model)
    client.cypher("CREATE INDEX FOR (n:P) ON (n.v)")
    plan = [r["operator"] for r in client.cypher("EXPLAIN " + TEXTS["names"], {"x": 1}).rows()]
    _check(client, model)  # the index is new: the same texts now seek
    client.flush()
    assert "NodeByPropertyValue" in plan, plan
    model.add(client, 25)
    model.delete(client, 10)
    client.commit()
    _check(client, model)  # commits over a flushed table
    monkeypatch.setenv("VELKOR_OPTIMIZE", "off")
    _check(client, model)
    monkeypatch.delenv("VELKOR_OPTIMIZE")
    _check(client, model)
    client.flush()
    _check(velkor.Client(f"file://{tmp_path / 'store'}?ns=g"), model)
