"""Whole-graph reads after writes answer as a plain Python model, and keep
what they worked out for the commit they read: a store of one flushed
table per label and type, then a flush of deletions alone (nodes and
their relationships: a second table of tombstones, without Bloom side-car
or label index), then changed nodes, new and reweighed relationships
committed and left in memory. Each read runs twice (the second from what
the first kept: events say so), then after one more commit (a kept merge
of the older commit must not answer) and after a flush of everything.
"""

import random

import pytest

import velkor

from pattern_oracle_eval import Adjacency
from pattern_oracle_graph import Graph, node_uuid
from route_events import RouteEvents

NODES = 400
RELS = 2400


def _relationship_sum(graph):
    """sum(r.w), count(*) over (a:P)-[r:KNOWS]->(b)."""
    live = [p for (kind, src, dst), p in graph.live_rels().items()
            if kind == "KNOWS" and "P" in graph.nodes[src][0]]
    return {"s": sum(p["w"] for p in live), "n": len(live)}


def _two_steps_in(graph, start):
    """count(*) of (a {k: start})<-[:KNOWS]-(b:P)<-[:KNOWS]-(c), grouped by b."""
    adjacency = Adjacency(graph)
    counts = {}
    for _, b in adjacency.steps(start, {"KNOWS"}, "<"):
        if "P" not in graph.nodes[b][0]:
            continue
        for rel, _ in adjacency.steps(b, {"KNOWS"}, "<"):
            if rel != (("KNOWS", b, start)):
                counts[b] = counts.get(b, 0) + 1
    return sorted(counts.items())


def _partners_young(graph):
    """count(*) of (a:P)-[:KNOWS]->(b) WHERE b.age < 30 grouped by a.age % 3."""
    adjacency = Adjacency(graph)
    counts = {}
    for a, (labels, props) in graph.nodes.items():
        if "P" not in labels:
            continue
        for _, b in adjacency.steps(a, {"KNOWS"}, ">"):
            if graph.nodes[b][1]["age"] < 30:
                counts[props["age"] % 3] = counts.get(props["age"] % 3, 0) + 1
    return sorted(counts.items())


READS = [
    ("MATCH (a:P)-[r:KNOWS]->(b) RETURN sum(r.w) AS s, count(*) AS n",
     lambda g: [_relationship_sum(g)], lambda rows: rows),
    ("MATCH (a:P {k: 0})<-[:KNOWS]-(b:P)<-[:KNOWS]-(c) RETURN b.k AS b, count(*) AS n",
     lambda g: _two_steps_in(g, 0), lambda rows: sorted((r["b"], r["n"]) for r in rows)),
    ("MATCH (a:P)-[:KNOWS]->(b) WHERE b.age < 30 RETURN a.age % 3 AS g, count(*) AS n",
     _partners_young, lambda rows: sorted((r["g"], r["n"]) for r in rows)),
]


def _write_node(client, graph, key, props):
    graph.nodes[key] = (("P",), props)
    client.upsert_node("P", node_uuid(key), props)


def _write_rel(client, graph, src, dst, w):
    graph.rels[("KNOWS", src, dst)] = {"w": w}
    client.upsert_edge("KNOWS", node_uuid(src), node_uuid(dst), {"w": w})


def _check(client, graph, expect_kept):
    for text, expected, shaped in READS:
        with RouteEvents() as first:
            assert shaped(client.cypher(text).rows()) == expected(graph), text
        with RouteEvents() as again:
            assert shaped(client.cypher(text).rows()) == expected(graph), text
        if text.startswith("MATCH (a:P)-[r:KNOWS]->(b) RETURN sum"):
            assert first["batch::relationship_scan.ran"] == 1
            assert again["batch::relationship_scan.ran"] == 1
            if expect_kept:
                assert again["storage::scan_edge_type_columns.kept_merge"] >= 1


@pytest.mark.parametrize("seed", [1, 2])
def test_reads_after_deletions_flushed_and_changes_in_memory(tmp_path, seed):
    rng = random.Random(seed)
    client = velkor.Client(f"file://{tmp_path / 'store'}?ns=g")
    graph = Graph()
    for key in range(NODES):
        _write_node(client, graph, key, {"k": key, "age": rng.randrange(100)})
    # Hubs on both ends, as in a power-law graph.
    while len(graph.rels) < RELS:
        src = min(rng.randrange(NODES), rng.randrange(NODES))
        dst = min(rng.randrange(NODES), rng.randrange(NODES))
        if src != dst:
            _write_rel(client, graph, src, dst, rng.randrange(100))
    client.commit()
    client.flush()
    _check(client, graph, expect_kept=False)

    # Deletions alone, flushed: a second table of tombstones per label and type.
    for key in rng.sample(range(1, NODES), NODES // 50):
        for rel in [r for r in graph.rels if key in r[1:]]:
            del graph.rels[rel]
            client.tombstone_edge("KNOWS", node_uuid(rel[1]), node_uuid(rel[2]))
        del graph.nodes[key]
        client.tombstone_node("P", node_uuid(key))
    client.commit()
    client.flush()
    _check(client, graph, expect_kept=True)

    # Changes left in memory: new values, relationships added and reweighed,
    # one more node deleted there (its relationships left to dangle).
    live = sorted(graph.nodes)
    for key in rng.sample(live, len(live) // 20):
        _write_node(client, graph, key, {"k": key, "age": rng.randrange(100)})
    for rel in rng.sample(sorted(graph.rels), RELS // 20):
        _write_rel(client, graph, rel[1], rel[2], rng.randrange(100))
    for _ in range(RELS // 20):
        src, dst = rng.sample(live, 2)
        _write_rel(client, graph, src, dst, rng.randrange(100))
    gone = live[-1]
    del graph.nodes[gone]
    client.tombstone_node("P", node_uuid(gone))
    client.commit()
    _check(client, graph, expect_kept=True)

    # One more commit: what was kept for the last one must not answer.
    for rel in rng.sample(sorted(graph.live_rels()), 5):
        _write_rel(client, graph, rel[1], rel[2], 1000 + rng.randrange(100))
    client.commit()
    _check(client, graph, expect_kept=True)

    client.flush()
    _check(client, graph, expect_kept=True)
