"""Relationship values a Cypher expansion binds are the edges `out_edges`
and `in_edges` return (type, ends, properties), over two flushed tables
(one with edge properties, one without), memtable deletions and a deleted
edge written again."""

import random
import uuid

import pytest

import velkor


@pytest.fixture(scope="module")
def graph(tmp_path_factory):
    rng = random.Random(11)
    nodes = [str(uuid.UUID(int=rng.getrandbits(128))) for _ in range(40)]
    client = velkor.Client(f"file://{tmp_path_factory.mktemp('relvalues') / 'db'}?ns=rel")
    for n in nodes:
        client.upsert_node("Person", n, {})
    pairs = sorted({(rng.choice(nodes), rng.choice(nodes)) for _ in range(160)})
    for i, (s, d) in enumerate(pairs[:80]):
        client.upsert_edge("KNOWS", s, d, {"w": i, "tag": f"t{i}"})
    client.commit()
    client.flush()
    for s, d in pairs[80:]:
        client.upsert_edge("KNOWS", s, d, {})
    client.commit()
    client.flush()
    for s, d in rng.sample(pairs, 30):
        client.tombstone_edge("KNOWS", s, d)
    s, d = pairs[0]
    client.upsert_edge("KNOWS", s, d, {"w": -1})  # deleted above or not: written again
    client.upsert_edge("KNOWS", s, s, {"w": -2})  # a self-loop
    client.commit()
    return client, nodes


def _edge(e):
    return (e["edge_type"], str(e["src"]), str(e["dst"]), e["properties"])


@pytest.mark.parametrize("arrow,method", [("-[r:KNOWS]->", "out_edges"), ("<-[r:KNOWS]-", "in_edges")])
def test_relationships_are_the_stored_edges(graph, arrow, method):
    client, nodes = graph
    seen = 0
    for n in nodes:
        expected = sorted(_edge(e) for e in getattr(client, method)("KNOWS", n))
        rows = client.cypher(f"MATCH (p:Person {{_id: $id}}){arrow}(q) RETURN q, r, r.w AS w, type(r) AS t",
                             {"id": n}).rows()
        assert sorted(_edge(row["r"]) for row in rows) == expected, n
        for row in rows:
            assert row["t"] == "KNOWS" and row["w"] == row["r"]["properties"].get("w")
            assert row["q"]["id"] == str(row["r"]["dst" if method == "out_edges" else "src"])
        seen += len(rows)
    assert seen > 50
