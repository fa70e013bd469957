"""A bulk load large enough to take the import-scale paths (a WAL segment
streamed in windows, the batch sorted on several threads and merged into
the memtable in one pass, the flush grouped in key ranges), checked against
the input in plain Python: after the commit, after a reopen that replays
the WAL, after the flush (pyarrow reading the node table) and after a
reopen of the flushed store."""

import collections
import glob
import json
import random
import uuid

import pyarrow as pa
import pyarrow.parquet as pq

import velkor

NODES = 30_000
EDGES = 320_000  # about 50 MB of WAL records: more than one streamed window


def test_bulk_load_round_trips_through_commit_replay_and_flush(tmp_path):
    rng = random.Random(34)
    ids = [uuid.UUID(int=rng.getrandbits(128), version=4) for _ in range(NODES)]
    ages = [rng.randrange(100) for _ in range(NODES)]
    # Some pairs repeat within the batch: the row loaded last wins.
    pairs = [(rng.randrange(NODES), rng.randrange(NODES)) for _ in range(EDGES - EDGES // 20)]
    pairs += rng.sample(pairs, EDGES // 20)
    rng.shuffle(pairs)
    pq.write_table(pa.table({"node_id": pa.array([u.bytes for u in ids], pa.binary(16)), "age": ages}),
                   tmp_path / "nodes.parquet")
    pq.write_table(pa.table({"src": pa.array([ids[s].bytes for s, _ in pairs], pa.binary(16)),
                             "dst": pa.array([ids[d].bytes for _, d in pairs], pa.binary(16)),
                             "w": list(range(EDGES))}),
                   tmp_path / "edges.parquet")
    model = {}
    for k, (s, d) in enumerate(pairs):
        model[(str(ids[s]), str(ids[d]))] = k
    out_degree = collections.Counter(s for s, _ in model)
    in_degree = collections.Counter(d for _, d in model)
    probes = [str(ids[i]) for i in rng.sample(range(NODES), 200)]

    def check(client):
        edges = {(e["src"], e["dst"]): e["properties"]["w"] for e in client.scan_edge_type("KNOWS")}
        assert edges == model
        for node in probes:
            assert len(client.out_edges("KNOWS", node)) == out_degree[node]
            assert len(client.in_edges("KNOWS", node)) == in_degree[node]
        assert client.lookup_node("Person", probes[0])["properties"]["age"] == ages[ids.index(uuid.UUID(probes[0]))]

    uri = f"file://{tmp_path / 'db'}?ns=g"
    client = velkor.Client(uri)
    assert client.load_parquet_nodes("Person", str(tmp_path / "nodes.parquet")) == NODES
    client.commit()
    assert client.load_parquet_edges("KNOWS", str(tmp_path / "edges.parquet")) == EDGES
    client.commit()
    check(client)
    del client

    client = velkor.Client(uri)  # the memtable rebuilt from the WAL
    check(client)
    client.flush()
    check(client)
    del client

    (table,) = glob.glob(str(tmp_path / "db" / "g" / "sst" / "level0" / "*-nodes.parquet"))
    rows = pq.read_table(table).to_pylist()
    assert [r["node_id"] for r in rows] == sorted(u.bytes for u in ids)
    age_of = {u.bytes: a for u, a in zip(ids, ages)}
    assert all(json.loads(r["__overflow_json"]) == {"age": age_of[r["node_id"]]} for r in rows)
    assert not any(r["tombstone"] for r in rows)

    check(velkor.Client(uri))


# Commits large and small whose later batches overwrite, delete and
# re-create nodes and edges of earlier ones, then reopened: the store
# equals a plain dict that takes every mutation in order.
def test_reopen_replays_overlapping_commits_as_a_plain_model(tmp_path):
    rng = random.Random(35)
    people = [str(uuid.UUID(int=rng.getrandbits(128), version=4)) for _ in range(1500)]
    hubs = people[:60]
    nodes, edges = {}, {}
    uri = f"file://{tmp_path / 'db'}?ns=g"
    client = velkor.Client(uri)
    for size in (9000, 5000, 300, 12000, 7):  # mutations per commit
        for k in range(size):
            op = rng.randrange(5)
            if op == 0:
                p = rng.choice(people[60:])
                client.tombstone_node("Person", p)
                nodes.pop(p, None)
            elif op == 1:
                p = rng.choice(people[60:])
                client.upsert_node("Person", p, {"k": k})
                nodes[p] = k
            elif op == 2:
                pair = (rng.choice(hubs), rng.choice(hubs))
                client.tombstone_edge("KNOWS", *pair)
                edges.pop(pair, None)
            else:
                pair = (rng.choice(hubs), rng.choice(hubs))
                client.upsert_edge("KNOWS", *pair, {"w": k})
                edges[pair] = k
        client.commit()

    def check(c):
        assert {n["id"]: n["properties"]["k"] for n in c.scan_label("Person")} == nodes
        assert {(e["src"], e["dst"]): e["properties"]["w"] for e in c.scan_edge_type("KNOWS")} == edges

    check(client)
    del client
    check(velkor.Client(uri))
