"""Relationship properties read from flushed edge tables, against a plain
model of the writes: several flushes of one type (streams of many batches),
memtable versions overriding table values, tombstones in tables and in the
memtable, nodes with no, one and many relationships; read by out_edges,
in_edges and Cypher (per node, a filter from a few nodes, a sum over every
relationship, DETACH DELETE), with a cache too small to keep any decoded
stream and with the default cache."""

import random
import uuid

import pytest

import velkor
from graph_model import Graph
from pattern_oracle_graph import drop_rel, put_node, put_rel

SOURCES = 400
TARGETS = 120


def _ids(rng, n):
    return [str(uuid.UUID(int=rng.getrandbits(128))) for _ in range(n)]


def _build(uri):
    rng = random.Random(23)
    sources, targets = _ids(rng, SOURCES), _ids(rng, TARGETS)
    client = velkor.Client(uri)
    model = Graph()  # keyed by id text
    for n in sources + targets:
        put_node(client, model, n, ["Person"], {})

    def put(s, d, properties):
        put_rel(client, model, ("KNOWS", s, d), properties)

    def delete(s, d):
        drop_rel(client, model, ("KNOWS", s, d))

    # Source i has i % 23 relationships (none, one, many), so the streams
    # run over several batches of rows.
    for i, s in enumerate(sources):
        for j in range(i % 23):
            properties = {"w": float(i * 7 + j) / 4}
            if i % 5 == 0:
                properties["note"] = f"n{i}"
            if i % 11 == 3:
                properties = {}
            put(s, targets[(i * 31 + j * 17) % TARGETS], properties)
    client.commit()
    client.flush()
    # A second table of the type: overrides, deletions, new relationships.
    live = sorted(rel[1:] for rel in model.rels)
    for s, d in rng.sample(live, 150):
        put(s, d, {"w": rng.uniform(0, 100), "note": "second"})
    for s, d in rng.sample(live, 80):
        delete(s, d)
    for s in rng.sample(sources, 60):
        put(s, rng.choice(targets), {"w": 55.5})
    client.commit()
    client.flush()
    # Memtable versions over both tables.
    live = sorted(rel[1:] for rel in model.rels)
    for s, d in rng.sample(live, 40):
        put(s, d, {"w": -3.0})
    for s, d in rng.sample(live, 40):
        delete(s, d)
    client.commit()
    del client
    return sources, targets, model


@pytest.fixture(scope="module")
def store(tmp_path_factory):
    uri = f"file://{tmp_path_factory.mktemp('edgeprops') / 'db'}?ns=ep"
    return (uri,) + _build(uri)


def _expected(model, node, outgoing):
    out = {}
    for (_, s, d), properties in model.rels.items():
        if outgoing and s == node:
            out[d] = properties
        if not outgoing and d == node:
            out[s] = properties
    return out


def _by_partner(edges, outgoing):
    return {str(e["dst"] if outgoing else e["src"]): e["properties"] for e in edges}


@pytest.mark.parametrize("cache_bytes", [1, None], ids=["tiny-cache", "default-cache"])
def test_relationships_of_each_node_match_the_model(store, cache_bytes):
    uri, sources, targets, model = store
    client = velkor.Client(uri) if cache_bytes is None else velkor.Client(uri, cache_bytes=cache_bytes)
    degrees = set()
    for n in sources:
        want = _expected(model, n, True)
        degrees.add(min(len(want), 2))
        assert _by_partner(client.out_edges("KNOWS", n), True) == want, n
    assert degrees == {0, 1, 2}  # nodes with none, one and many
    for n in targets:
        assert _by_partner(client.in_edges("KNOWS", n), False) == _expected(model, n, False), n
    query = "MATCH (a:Person)-[r:KNOWS]->(b) WHERE id(a) = $id RETURN id(b) AS b, r.w AS w, r.note AS note"
    for n in sources[::7]:
        rows = client.cypher(query, {"id": n}).rows()
        got = sorted((str(r["b"]), r["w"], r["note"]) for r in rows)
        want = sorted((d, p.get("w"), p.get("note")) for d, p in _expected(model, n, True).items())
        assert got == want, n


@pytest.mark.parametrize("cache_bytes", [1, None], ids=["tiny-cache", "default-cache"])
def test_statements_over_relationship_properties_match_the_model(store, cache_bytes):
    uri, sources, targets, model = store
    client = velkor.Client(uri) if cache_bytes is None else velkor.Client(uri, cache_bytes=cache_bytes)
    live = list(model.rels.values())
    total = client.cypher("MATCH ()-[r:KNOWS]->() RETURN sum(r.w) AS s, count(r) AS n").rows()[0]
    assert total["n"] == len(live)
    assert total["s"] == pytest.approx(sum(p["w"] for p in live if "w" in p))
    few = sources[20:40]
    rows = client.cypher("UNWIND $ids AS i MATCH (a:Person)-[r:KNOWS]->(b) WHERE id(a) = i AND r.w > 50 "
                         "RETURN count(*) AS n", {"ids": few}).rows()
    want = sum(1 for (_, s, d), p in model.rels.items() if s in few and p.get("w", 0) > 50)
    assert want > 0 and rows[0]["n"] == want


def test_detach_delete_removes_only_the_nodes_relationships(tmp_path):
    uri = f"file://{tmp_path / 'db'}?ns=ep"
    sources, targets, model = _build(uri)
    client = velkor.Client(uri, cache_bytes=1)
    victim = max(sources, key=lambda n: len(_expected(model, n, True)))
    client.cypher("UNWIND $ids AS i MATCH (p:Person) WHERE id(p) = i DETACH DELETE p", {"ids": [victim]}).rows()
    client.commit()
    model.detach_delete(victim)
    assert client.out_edges("KNOWS", victim) == []
    for n in targets:
        assert _by_partner(client.in_edges("KNOWS", n), False) == _expected(model, n, False), n
