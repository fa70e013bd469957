"""A bulk load large enough that its flush leaves the memtable's entries to
the pool to free after it returns, checked against the loaded data in plain
Python: through Cypher and the client's reads right after the flush (while
the entries may still be being freed), after a second load and flush that
run meanwhile, after a reopen, and through pyarrow reading the node tables.
A load committed but never flushed (the client dropped, as a crash would
leave it) is replayed from the WAL on reopen and flushed by the new client
the same way."""

import glob
import json
import random
import uuid

import pyarrow as pa
import pyarrow.parquet as pq

import velkor
from route_events import RouteEvents

NODES = 12_000
EDGES = 130_000  # with the nodes, past the entry count whose flush frees later
CITIES = [f"city{c}" for c in range(7)]


def _write_graph(tmp_path, seed):
    rng = random.Random(seed)
    ids = [uuid.UUID(int=rng.getrandbits(128), version=4) for _ in range(NODES)]
    people = {u: {"name": f"p{k}-{rng.getrandbits(32):08x}", "age": rng.randrange(100),
                  "city": rng.choice(CITIES), "score": rng.random()} for k, u in enumerate(ids)}
    edges = {}
    while len(edges) < EDGES:
        s, d = rng.choice(ids), rng.choice(ids)
        if s != d:
            edges[(s, d)] = rng.randrange(100)
    columns = {"node_id": pa.array([u.bytes for u in ids], pa.binary(16))}
    for field in ("name", "age", "city", "score"):
        columns[field] = [people[u][field] for u in ids]
    pq.write_table(pa.table(columns), tmp_path / "nodes.parquet")
    pairs = list(edges)
    pq.write_table(pa.table({"src": pa.array([s.bytes for s, _ in pairs], pa.binary(16)),
                             "dst": pa.array([d.bytes for _, d in pairs], pa.binary(16)),
                             "w": pa.array([edges[p] for p in pairs], pa.int64())}),
                   tmp_path / "edges.parquet")
    return people, edges


def _check(client, people, edges, probes):
    rows = client.cypher("MATCH (p:Person) RETURN count(*) AS n, sum(p.age) AS ages").rows()
    assert rows == [{"n": len(people), "ages": sum(p["age"] for p in people.values())}]
    rows = client.cypher("MATCH (:Person)-[k:KNOWS]->(:Person) RETURN count(*) AS n, sum(k.w) AS w").rows()
    assert rows == [{"n": len(edges), "w": sum(edges.values())}]
    for u in probes:
        want = people[u]
        got = client.cypher("MATCH (p:Person {name: $name}) RETURN p.age AS age, p.city AS city, p.score AS score",
                            {"name": want["name"]}).rows()
        assert got == [{"age": want["age"], "city": want["city"], "score": want["score"]}]
        assert len(client.out_edges("KNOWS", str(u))) == sum(1 for s, _ in edges if s == u)


def _check_node_tables(root, people):
    """The newest version of each node across the flushed node tables."""
    latest = {}
    for path in glob.glob(str(root / "g" / "sst" / "level0" / "*-nodes.parquet")):
        for row in pq.read_table(path, page_checksum_verification=True).to_pylist():
            key = uuid.UUID(bytes=row["node_id"])
            if key not in latest or latest[key][0] < row["lsn"]:
                latest[key] = (row["lsn"], row)
    assert set(latest) == set(people)
    for key, (_, row) in latest.items():
        assert not row["tombstone"]
        assert json.loads(row["__overflow_json"]) == people[key]


def test_a_large_flush_frees_its_entries_later_and_keeps_every_value(tmp_path):
    people, edges = _write_graph(tmp_path, seed=41)
    probes = random.Random(5).sample(sorted(people), 40)
    uri = f"file://{tmp_path / 'db'}?ns=g"
    client = velkor.Client(uri)
    client.cypher("CREATE CONSTRAINT FOR (p:Person) REQUIRE p.name IS UNIQUE")
    assert client.load_parquet_nodes("Person", str(tmp_path / "nodes.parquet")) == NODES
    assert client.load_parquet_edges("KNOWS", str(tmp_path / "edges.parquet")) == EDGES
    client.commit()
    with RouteEvents() as events:
        client.flush()
    assert events["flush_memtable.freed_later"] == 1
    _check(client, people, edges, probes)

    # A second load and flush while the first one's entries may still be
    # going: new ages for some nodes, and nodes of their own.
    rng = random.Random(6)
    changed = rng.sample(sorted(people), 500)
    extra = [uuid.UUID(int=rng.getrandbits(128), version=4) for _ in range(300)]
    for u in changed:
        people[u] = dict(people[u], age=people[u]["age"] + 1000)
    for k, u in enumerate(extra):
        people[u] = {"name": f"extra-{k}", "age": k, "city": CITIES[0], "score": k / 7}
    again = changed + extra
    pq.write_table(pa.table({"node_id": pa.array([u.bytes for u in again], pa.binary(16)),
                             **{f: [people[u][f] for u in again] for f in ("name", "age", "city", "score")}}),
                   tmp_path / "again.parquet")
    client.load_parquet_nodes("Person", str(tmp_path / "again.parquet"))
    client.commit()
    client.flush()
    _check(client, people, edges, probes + changed[:20] + extra[:20])
    del client

    client = velkor.Client(uri)
    _check(client, people, edges, probes + changed[:20] + extra[:20])
    del client
    _check_node_tables(tmp_path / "db", people)


def test_a_committed_load_dropped_before_its_flush_is_replayed_and_flushed(tmp_path):
    people, edges = _write_graph(tmp_path, seed=43)
    probes = random.Random(7).sample(sorted(people), 40)
    uri = f"file://{tmp_path / 'db'}?ns=g"
    client = velkor.Client(uri)
    client.load_parquet_nodes("Person", str(tmp_path / "nodes.parquet"))
    client.load_parquet_edges("KNOWS", str(tmp_path / "edges.parquet"))
    client.commit()
    del client  # never flushed: the WAL holds the load

    client = velkor.Client(uri)
    _check(client, people, edges, probes)
    with RouteEvents() as events:
        client.flush()
    assert events["flush_memtable.freed_later"] == 1
    _check(client, people, edges, probes)
    del client
    _check(velkor.Client(uri), people, edges, probes)
    _check_node_tables(tmp_path / "db", people)
