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


def _hub_graph(client, rng):
    """NODES nodes and RELS relationships with hubs on both ends, as in a
    power-law graph, committed; returns their model."""
    graph = Graph()
    for key in range(NODES):
        _write_node(client, graph, key, {"k": key, "age": rng.randrange(100)})
    while len(graph.rels) < RELS:
        src = min(rng.randrange(NODES), rng.randrange(NODES))
        dst = min(rng.randrange(NODES), rng.randrange(NODES))
        if src != dst:
            _write_rel(client, graph, src, dst, rng.randrange(100))
    client.commit()
    return graph



def _delete_nodes(client, graph, keys):
    """Deletes the nodes `keys` with their relationships, committed."""
    for key in keys:
        for rel in [r for r in graph.rels if key in r[1:]]:
            del graph.rels[rel]
            client.tombstone_edge("KNOWS", node_uuid(rel[1]), node_uuid(rel[2]))
        del graph.nodes[key]
        client.tombstone_node("P", node_uuid(key))
    client.commit()

@pytest.mark.parametrize("seed", [1, 2])
def test_reads_after_deletions_flushed_and_changes_in_memory(tmp_path, seed):
    rng = random.Random(seed)
    client = velkor.Client(f"file://{tmp_path / 'store'}?ns=g")
    graph = _hub_graph(client, rng)
    client.flush()
    _check(client, graph, expect_kept=False)

    # Deletions alone, flushed: a second table of tombstones per label and type.
    _delete_nodes(client, graph, rng.sample(range(1, NODES), NODES // 50))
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


def _small_commit(client, graph, rng, round_index):
    """A few nodes and relationships, as a program's small commit: a new node
    with two relationships, one reweighed, one deleted, and now and then a
    node deleted (its relationships left to dangle) or one brought back."""
    key = NODES + round_index
    _write_node(client, graph, key, {"k": key, "age": rng.randrange(100)})
    live = sorted(graph.nodes)
    _write_rel(client, graph, key, rng.choice(live[:20]), rng.randrange(100))
    _write_rel(client, graph, rng.choice(live[:20]), key, rng.randrange(100))
    rels = sorted(graph.live_rels())
    rel = rng.choice(rels)
    _write_rel(client, graph, rel[1], rel[2], rng.randrange(100))
    rel = rng.choice(rels)
    del graph.rels[rel]
    client.tombstone_edge("KNOWS", node_uuid(rel[1]), node_uuid(rel[2]))
    if round_index % 3 == 2:
        gone = rng.choice(live[20:])
        del graph.nodes[gone]
        client.tombstone_node("P", node_uuid(gone))
    client.commit()


@pytest.mark.parametrize("fold", ["1", "0"])
@pytest.mark.parametrize("state", ["several tables", "memtable only", "reopened"])
def test_small_commits_fold_memory_over_kept_tables(tmp_path, monkeypatch, state, fold):
    """Reads after each of several small commits answer as the model; with
    the fold on, the first whole-type read after a commit lays the memtable
    over the tables' merge (kept from the commit before, the tables being
    the same), the second takes what the first kept for the commit."""
    monkeypatch.setenv("VELKOR_EDGE_FOLD", fold)
    rng = random.Random(len(state))
    uri = f"file://{tmp_path / 'store'}?ns=g"
    client = velkor.Client(uri)
    graph = _hub_graph(client, rng)
    if state != "memtable only":
        client.flush()
    if state == "several tables":
        _delete_nodes(client, graph, rng.sample(range(30, NODES), NODES // 50))
        client.flush()
    for round_index in range(5):
        _small_commit(client, graph, rng, round_index)
        if state == "reopened" and round_index == 2:
            del client
            client = velkor.Client(uri)
        for text, expected, shaped in READS:
            with RouteEvents() as first:
                assert shaped(client.cypher(text).rows()) == expected(graph), (text, round_index)
            with RouteEvents() as again:
                assert shaped(client.cypher(text).rows()) == expected(graph), (text, round_index)
            if not text.startswith("MATCH (a:P)-[r:KNOWS]->(b) RETURN sum"):
                continue
            assert first["batch::relationship_scan.ran"] == 1 and again["batch::relationship_scan.ran"] == 1
            if state == "memtable only":
                # No table to fold over: every version merges.
                assert first["storage::scan_edge_type_columns.folded"] == 0
                continue
            assert first["storage::scan_edge_type_columns.folded"] == (1 if fold == "1" else 0), round_index
            assert again["storage::scan_edge_type_columns.folded"] == 0
            assert again["storage::scan_edge_type_columns.kept_merge"] >= 1
            if fold == "1" and round_index not in (0, 2 if state == "reopened" else 0):
                assert first["storage::scan_edge_type_columns.kept_tables"] == 1, round_index


@pytest.mark.parametrize("state", ["flushed", "several tables"])
def test_small_commit_keeps_nodes_and_plans_of_the_tables(tmp_path, state):
    """After a commit that leaves the tables as they are, nodes read before
    and not written since come from the node cache, written ones as
    written; the statement's plan is the one made before the commit. A
    flush (new tables) plans and reads afresh."""
    rng = random.Random(7)
    client = velkor.Client(f"file://{tmp_path / 'store'}?ns=g")
    graph = Graph()
    for key in range(NODES):
        _write_node(client, graph, key, {"k": key, "age": rng.randrange(100)})
    client.commit()
    client.flush()
    if state == "several tables":
        for key in range(NODES - 10, NODES):
            del graph.nodes[key]
            client.tombstone_node("P", node_uuid(key))
        client.commit()
        client.flush()
    asked = sorted(rng.sample(range(NODES), 40))
    text = "UNWIND $ids AS i MATCH (a:P) WHERE id(a) = i RETURN a.k AS k, a.age AS age"

    def read():
        with RouteEvents() as events:
            rows = client.cypher(text, {"ids": [node_uuid(k) for k in asked]}).rows()
        assert sorted((r["k"], r["age"]) for r in rows) == sorted(
            (k, graph.nodes[k][1]["age"]) for k in asked if k in graph.nodes)
        return events

    def held(events):
        return events["Snapshot::batch_lookup_nodes.l2_hit"] + events["Snapshot::lookup_node.l2_hit"]

    read()
    live = [k for k in asked if k in graph.nodes]
    for round_index in range(3):
        # One asked node rewritten, one deleted, one new node elsewhere.
        changed, gone = live[2 * round_index], live[2 * round_index + 1]
        _write_node(client, graph, changed, {"k": changed, "age": rng.randrange(100)})
        del graph.nodes[gone]
        client.tombstone_node("P", node_uuid(gone))
        _write_node(client, graph, NODES + round_index, {"k": NODES + round_index, "age": 1})
        client.commit()
        events = read()
        assert events["query::plan_cache.hit"] == 1, round_index
        # Every asked node the memtable does not hold.
        assert held(events) >= len(asked) - 2 * (round_index + 1), (round_index, dict(events))
    client.flush()
    events = read()
    assert events["query::plan_cache.hit"] == 0
    assert held(events) == 0
