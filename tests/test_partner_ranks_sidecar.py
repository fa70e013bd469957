"""Whole-graph expansions right after open, whose adjacency blocks may take
their partner numbering from the side-car a flush writes beside each edge
table (`*.ranks.bin`): every answer must be the one a plain Python model of
the graph gives, with the side-cars as written, damaged, or missing, and
after a second table generation (deleted edges and nodes), memtable edges
and a reopen."""

import random
import uuid
from collections import Counter

import pytest

import velkor

PERSONS = 400
GHOSTS = 10
EDGES = 2500
CITIES = [f"c{i}" for i in range(7)]


def _client(db):
    return velkor.Client(f"file://{db}?ns=ranks")


def _queries():
    """name -> (query, answer from the model (nodes, edges))."""

    def persons(nodes):
        return {n for n, city in nodes.items()}

    def out_edges(nodes, edges):
        return [(s, d) for s, d in edges if s in nodes and d in nodes]

    def by_city(nodes, edges, end):
        counts = Counter(nodes[d if end == "b" else s] for s, d in out_edges(nodes, edges))
        return sorted(counts.items())

    def two_paths(nodes, edges):
        live = out_edges(nodes, edges)
        into, outof = Counter(d for _, d in live), Counter(s for s, _ in live)
        # A path takes a relationship once: a self loop is not walked twice.
        loops = sum(1 for s, d in live if s == d)
        return sum(into[m] * outof[m] for m in persons(nodes)) - loops

    return {
        "targets by city": ("MATCH (a:Person)-[:KNOWS]->(b:Person) RETURN b.city AS k, count(*) AS n",
                            lambda n, e: by_city(n, e, "b")),
        "sources by city": ("MATCH (b:Person)<-[:KNOWS]-(a:Person) RETURN a.city AS k, count(*) AS n",
                            lambda n, e: by_city(n, e, "a")),
        "2-paths": ("MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person) RETURN count(*) AS n",
                    two_paths),
        "distinct targets": ("MATCH (a:Person)-[:KNOWS]->(b:Person) RETURN count(DISTINCT b) AS n",
                             lambda n, e: len({d for _, d in out_edges(n, e)})),
    }


def _answer(client, query):
    rows = client.cypher(query).rows()
    if "k" in rows[0]:
        return sorted((r["k"], r["n"]) for r in rows)
    return rows[0]["n"]


def _check_cold_and_warm(db, nodes, edges):
    for name, (query, model) in _queries().items():
        client = _client(db)  # a fresh client: the first statement is cold
        expected = model(nodes, edges)
        assert _answer(client, query) == expected, name
        assert _answer(client, query) == expected, name + " (warm)"
        del client


def _sidecars(db):
    return sorted(db.rglob("*.ranks.bin"))


@pytest.fixture()
def graph(tmp_path):
    """One flushed generation: persons with a city, edges among them and to
    ids no node has (self loops included)."""
    rng = random.Random(33)
    ids = [uuid.UUID(int=rng.getrandbits(128)) for _ in range(PERSONS + GHOSTS)]
    nodes = {p: rng.choice(CITIES) for p in ids[:PERSONS]}
    edges = set()
    while len(edges) < EDGES:
        edges.add((rng.choice(ids[:PERSONS]), rng.choice(ids)))
    db = tmp_path / "db"
    client = _client(db)
    for p, city in nodes.items():
        client.upsert_node("Person", str(p), {"city": city})
    for s, d in sorted(edges):
        client.upsert_edge("KNOWS", str(s), str(d), {})
    client.commit()
    client.flush()
    del client
    return db, nodes, edges, rng


def test_answers_with_the_sidecars_as_written(graph):
    db, nodes, edges, _ = graph
    assert len(_sidecars(db)) == 2  # the forward and the inverse table's
    _check_cold_and_warm(db, nodes, edges)


@pytest.mark.parametrize("harm", ["flipped byte", "truncated", "other table's", "missing"])
def test_damaged_or_missing_sidecars_leave_answers_unchanged(graph, harm):
    db, nodes, edges, _ = graph
    fwd, inv = sorted(_sidecars(db), key=lambda p: "-edges-inv-" in p.name)
    for path in (fwd, inv):
        data = bytearray(path.read_bytes())
        if harm == "flipped byte":
            data[len(data) // 2] ^= 0x10
        elif harm == "truncated":
            data = data[: len(data) - 9]
        elif harm == "other table's":
            data = bytearray((inv if path == fwd else fwd).read_bytes())
        if harm == "missing":
            path.unlink()
        else:
            path.write_bytes(bytes(data))
    _check_cold_and_warm(db, nodes, edges)


def test_second_generation_memtable_and_reopen(graph):
    db, nodes, edges, rng = graph
    client = _client(db)
    people = sorted(nodes)
    # A second generation: new edges, deleted edges and deleted nodes.
    for _ in range(300):
        s, d = rng.choice(people), rng.choice(people)
        client.upsert_edge("KNOWS", str(s), str(d), {})
        edges.add((s, d))
    for s, d in rng.sample(sorted(edges), 200):
        client.tombstone_edge("KNOWS", str(s), str(d))
        edges.discard((s, d))
    for p in rng.sample(people, 15):
        client.tombstone_node("Person", str(p))
        del nodes[p]
    client.commit()
    client.flush()
    del client  # each check opens its own client, which takes the writer claim
    _check_cold_and_warm(db, nodes, edges)
    # The memtable on top, committed and not flushed: each check's client
    # recovers it on open.
    client = _client(db)
    for _ in range(100):
        s, d = rng.choice(sorted(nodes)), rng.choice(sorted(nodes))
        client.upsert_edge("KNOWS", str(s), str(d), {})
        edges.add((s, d))
    for s, d in rng.sample(sorted(edges), 50):
        client.tombstone_edge("KNOWS", str(s), str(d))
        edges.discard((s, d))
    client.commit()
    del client
    _check_cold_and_warm(db, nodes, edges)
