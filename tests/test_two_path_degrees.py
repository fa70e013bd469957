"""Counts of all two-step paths, which a flushed graph answers from the
degrees side-car written beside each edge table (`*.degrees.bin`): every
count must be the one a plain Python model of the graph gives, with the
edges in the memtable, flushed, half flushed, after deletions, with the
side-cars (the edge tables' degrees, the node table's ids) damaged or
missing, and on a cold client as on a warm one."""

import random
import uuid

import pytest

import velkor

from pattern_oracle_eval import Adjacency, chains, has_label
from pattern_oracle_graph import graph_of

PERSONS = 300
GHOSTS = 8
EDGES = 2000


def _client(db):
    return velkor.Client(f"file://{db}?ns=degrees")


def _two_paths(nodes, edges, source, middle, end, first, second):
    """Walks of two relationships (directions 'out' / 'in') between nodes whose
    labels include the given one (None: any node), counted one by one."""
    graph = graph_of({p: (labels, {}) for p, labels in nodes.items()}, {("KNOWS", s, d) for s, d in edges})
    adjacency = Adjacency(graph)
    arrow = {"out": ">", "in": "<"}
    steps = [(None, arrow[first], has_label(graph, middle)), (None, arrow[second], has_label(graph, end))]
    return sum(len(list(chains(adjacency, a, steps))) for a in adjacency.nodes_with(source))


SHAPES = {
    "person chain": ("MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person) RETURN count(*) AS n",
                     ("Person", "Person", "Person", "out", "out")),
    "unlabelled chain": ("MATCH (a)-[:KNOWS]->(b)-[:KNOWS]->(c) RETURN count(*) AS n",
                         (None, None, None, "out", "out")),
    "backwards chain": ("MATCH (a:Person)<-[:KNOWS]-(b:Person)<-[:KNOWS]-(c:Person) RETURN count(*) AS n",
                        ("Person", "Person", "Person", "in", "in")),
    "mixed labels": ("MATCH (a:Person)-[:KNOWS]->(b)-[:KNOWS]->(c:Robot) RETURN count(*) AS n",
                     ("Person", None, "Robot", "out", "out")),
    "meeting": ("MATCH (a:Person)-[:KNOWS]->(b:Person)<-[:KNOWS]-(c:Person) RETURN count(*) AS n",
                ("Person", "Person", "Person", "out", "in")),
}


def _check(db, nodes, edges, client=None):
    """Each shape on `client`, or else on a fresh client per shape (each
    statement the first after open)."""
    for name, (query, args) in SHAPES.items():
        current = client or _client(db)
        expected = _two_paths(nodes, edges, *args)
        assert current.cypher(query).rows()[0]["n"] == expected, name
        assert current.cypher(query).rows()[0]["n"] == expected, name + " (again)"


def _sidecars(db):
    return sorted(db.rglob("*.degrees.bin"))


def _write(client, nodes, edges):
    # A property each, so the node table gets its typed side-car (and ids).
    for k, (p, labels) in enumerate(nodes.items()):
        client.upsert_node_with_labels(sorted(labels), str(p), {"k": k})
    for s, d in sorted(edges):
        client.upsert_edge("KNOWS", str(s), str(d), {})
    client.commit()


@pytest.fixture(params=["persons only", "robots and ghosts"])
def graph(tmp_path, request):
    """Persons, edges among them, to a hub and from it, and self loops;
    nothing flushed yet. With robots and ghosts, a few Persons are Robots as
    well and some edges go to ids no node has: the degrees alone then do
    not decide the labelled counts."""
    rng = random.Random(51)
    mixed = request.param == "robots and ghosts"
    ids = [uuid.UUID(int=rng.getrandbits(128)) for _ in range(PERSONS + GHOSTS)]
    nodes = {p: {"Person"} for p in ids[:PERSONS]}
    if mixed:
        for p in ids[:20]:
            nodes[p].add("Robot")
    hub = ids[0]
    edges = {(hub, p) for p in ids[1:60]} | {(p, hub) for p in ids[30:90]}
    edges |= {(p, p) for p in ids[100:110]}
    ends = ids if mixed else ids[:PERSONS]
    while len(edges) < EDGES:
        edges.add((rng.choice(ids[:PERSONS]), rng.choice(ends)))
    db = tmp_path / "db"
    client = _client(db)
    _write(client, nodes, edges)
    return db, client, nodes, edges, rng


def test_memtable_then_flushed(graph):
    db, client, nodes, edges, _ = graph
    assert _sidecars(db) == []
    _check(db, nodes, edges, client)  # the writing client, edges in its memtable
    client.flush()
    del client
    assert len(_sidecars(db)) == 2  # the forward and the inverse table's
    _check(db, nodes, edges)


def test_only_persons_written_as_persons(graph):
    """Robots that are not Persons: the degrees of the flushed tables alone
    do not decide the labelled counts."""
    db, client, nodes, edges, rng = graph
    client.flush()
    for p in rng.sample(sorted(nodes), 15):
        client.tombstone_node("Person", str(p))
        del nodes[p]
    robots = [uuid.UUID(int=rng.getrandbits(128)) for _ in range(5)]
    for r in robots:
        client.upsert_node("Robot", str(r), {})
        nodes[r] = {"Robot"}
    client.commit()
    client.flush()
    del client
    _check(db, nodes, edges)


def test_half_flushed_and_after_deletions(graph):
    db, client, nodes, edges, rng = graph
    client.flush()
    people = sorted(p for p, labels in nodes.items() if "Person" in labels)
    # Edges committed and not flushed on top of the flushed tables.
    for _ in range(150):
        s, d = rng.choice(people), rng.choice(people)
        client.upsert_edge("KNOWS", str(s), str(d), {})
        edges.add((s, d))
    client.commit()
    del client
    _check(db, nodes, edges)
    # Deleted edges and nodes, flushed: tables holding deletions.
    client = _client(db)
    for s, d in rng.sample(sorted(edges), 120):
        client.tombstone_edge("KNOWS", str(s), str(d))
        edges.discard((s, d))
    for p in rng.sample(people, 10):
        client.tombstone_node("Person", str(p))
        del nodes[p]
    client.commit()
    client.flush()
    del client
    _check(db, nodes, edges)


@pytest.mark.parametrize("harm", ["flipped byte", "cut", "other table's", "missing"])
def test_damaged_or_missing_sidecars_leave_counts_unchanged(graph, harm):
    db, client, nodes, edges, _ = graph
    client.flush()
    del client
    fwd, inv = sorted(_sidecars(db), key=lambda p: "-edges-inv-" in p.name)
    for path in (fwd, inv):
        data = bytearray(path.read_bytes())
        if harm == "flipped byte":
            data[len(data) // 2] ^= 0x10
        elif harm == "cut":
            data = data[: len(data) - 5]
        elif harm == "other table's":
            data = bytearray((inv if path == fwd else fwd).read_bytes())
        if harm == "missing":
            path.unlink()
        else:
            path.write_bytes(bytes(data))
    _check(db, nodes, edges)


@pytest.mark.parametrize("harm", ["id flipped", "cut", "missing"])
def test_damaged_or_missing_node_side_car_leaves_counts_unchanged(graph, harm):
    """The labelled nodes the degrees are tested against come from the node
    table's typed side-car (its ids) when every node carries one label;
    whatever is wrong with it, the counts stay the model's."""
    db, client, nodes, edges, _ = graph
    client.flush()
    del client
    (path,) = db.rglob("*.typedcols.bin")
    data = bytearray(path.read_bytes())
    if harm == "id flipped":
        # The ids lie just before the directory, whose length the trailer gives.
        directory = int.from_bytes(data[-12:-8], "little")
        data[len(data) - 12 - directory - 20] ^= 0x08
        path.write_bytes(bytes(data))
    elif harm == "cut":
        path.write_bytes(bytes(data[:-7]))
    else:
        path.unlink()
    _check(db, nodes, edges)
