"""A bulk load committed, read back by a reopened client before any flush
(recovery from the WAL), then flushed, with the flush draining its
memtable and without: the stored state equals the data every time, read by
queries, after reopening, and from the node tables through pyarrow. Files
without property columns (every row's record the same text) are loaded
beside files with them."""

import json
import random
import uuid

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import velkor
from namespace_files import edge_counts, flushed_nodes
from route_events import RouteEvents
import wal_segment_file


def write_graph(directory, seed, nodes=3_000, edges=9_000, weights=True):
    """nodes.parquet and edges.parquet of a random graph (the edges with an
    int `w` column, or none with `weights` false); returns the model: id
    text -> properties, and (src text, dst text) -> properties, the last row
    of a pair winning as in a load."""
    rng = random.Random(seed)
    ids = [uuid.UUID(int=rng.getrandbits(128)) for _ in range(nodes)]
    names = [f"p{i}-{rng.getrandbits(32):08x}" for i in range(nodes)]
    ages = [None if rng.random() < 0.1 else rng.randrange(100) for _ in range(nodes)]
    scores = [rng.random() * 1000 for _ in range(nodes)]
    pq.write_table(pa.table({"node_id": pa.array([u.bytes for u in ids], pa.binary(16)),
                             "name": pa.array(names, pa.string()),
                             "age": pa.array(ages, pa.int64()),
                             "score": pa.array(scores, pa.float64())}),
                   directory / "nodes.parquet")
    node_model = {}
    for i, u in enumerate(ids):
        properties = {"name": names[i], "score": scores[i]}
        if ages[i] is not None:
            properties["age"] = ages[i]
        node_model[str(u)] = properties
    ends = [(rng.randrange(nodes), rng.randrange(nodes)) for _ in range(edges)]
    ends += ends[:50]  # pairs loaded twice: the second row wins
    columns = {"src": pa.array([ids[s].bytes for s, _ in ends], pa.binary(16)),
               "dst": pa.array([ids[d].bytes for _, d in ends], pa.binary(16))}
    w_values = [None] * len(ends)
    if weights:
        w_values = [None if rng.random() < 0.1 else rng.randrange(-50, 50) for _ in ends]
        columns["w"] = pa.array(w_values, pa.int64())
    pq.write_table(pa.table(columns), directory / "edges.parquet")
    edge_model = {}
    for (s, d), w in zip(ends, w_values):
        edge_model[(str(ids[s]), str(ids[d]))] = {} if w is None else {"w": w}
    return node_model, edge_model


def write_tags(directory, seed, count=2_500):
    """tags.parquet: node ids and no other column; returns the id texts."""
    rng = random.Random(seed)
    ids = [uuid.UUID(int=rng.getrandbits(128)) for _ in range(count)]
    pq.write_table(pa.table({"node_id": pa.array([u.bytes for u in ids], pa.binary(16))}), directory / "tags.parquet")
    return sorted(str(u) for u in ids)


def read_tags(client):
    return sorted(n["id"] for n in client.scan_label("Tag"))


def read_graph(client):
    nodes = {}
    for row in client.cypher("MATCH (p:Person) RETURN p.name AS name, p.age AS age, p.score AS score").rows():
        nodes[row["name"]] = {k: v for k, v in row.items() if v is not None}
    edges = sorted((r["a"], r["b"], r["w"]) for r in client.cypher(
        "MATCH (a:Person)-[r:KNOWS]->(b:Person) RETURN a.name AS a, b.name AS b, r.w AS w").rows())
    return nodes, edges


def expected_graph(node_model, edge_model):
    nodes = {p["name"]: p for p in node_model.values()}
    edges = sorted((node_model[s]["name"], node_model[d]["name"], p.get("w")) for (s, d), p in edge_model.items())
    return nodes, edges


# A batch of the large size is merged (at commit and at recovery) into
# memtable nodes held in slabs, which the flush then frees.
SIZES = {"small": (3_000, 9_000), "large": (20_000, 60_000)}


@pytest.mark.parametrize("weights,size", [(True, "small"), (False, "small"), (True, "large")],
                         ids=["weighted", "bare", "weighted-large"])
@pytest.mark.parametrize("drain", ["1", "0"])
def test_a_committed_load_reads_back_before_and_after_its_flush(file_ns, tmp_path, monkeypatch, drain, weights, size):
    uri, root, name = file_ns
    monkeypatch.setenv("VELKOR_FLUSH_DRAIN", drain)
    monkeypatch.setenv("VELKOR_FLUSH_DRAIN_MIN_ENTRIES", "1")
    nodes, edges = SIZES[size]
    node_model, edge_model = write_graph(tmp_path, seed=17, nodes=nodes, edges=edges, weights=weights)
    tags = write_tags(tmp_path, seed=18)
    expected = expected_graph(node_model, edge_model)

    client = velkor.Client(uri)
    assert client.load_parquet_nodes("Person", str(tmp_path / "nodes.parquet")) == len(node_model)
    assert client.load_parquet_nodes("Tag", str(tmp_path / "tags.parquet")) == len(tags)
    assert client.load_parquet_edges("KNOWS", str(tmp_path / "edges.parquet")) == edges + 50
    client.commit()
    del client

    # Committed, not flushed: a new client reads it back from the WAL, a
    # large segment merged into the empty memtable in runs at once.
    with RouteEvents() as events:
        client = velkor.Client(uri)
    assert events["recovery.merged_in_parts"] == (1 if size == "large" else 0)
    assert read_graph(client) == expected
    assert read_tags(client) == tags
    with RouteEvents() as events:
        client.flush()
    assert events["flush_memtable.drained"] == (1 if drain == "1" else 0)
    assert read_graph(client) == expected
    assert read_tags(client) == tags
    del client

    stored = flushed_nodes(root, name)
    assert {k: v["properties"] for k, v in stored.items()} == node_model | {t: {} for t in tags}
    assert all(stored[k]["labels"] == ["Person"] for k in node_model)
    assert all(stored[t]["labels"] == ["Tag"] for t in tags)
    assert edge_counts(root, name) == {"KNOWS": len(edge_model)}
    reopened = velkor.Client(uri)
    assert read_graph(reopened) == expected
    assert read_tags(reopened) == tags


def test_a_load_committed_and_flushed_by_one_client_reads_back(file_ns, tmp_path):
    """The commit turns a large batch into an empty memtable's entries in
    runs at once, which the same client reads and flushes."""
    uri, root, name = file_ns
    node_model, edge_model = write_graph(tmp_path, seed=23, nodes=SIZES["large"][0], edges=SIZES["large"][1])
    expected = expected_graph(node_model, edge_model)
    client = velkor.Client(uri)
    client.load_parquet_nodes("Person", str(tmp_path / "nodes.parquet"))
    client.load_parquet_edges("KNOWS", str(tmp_path / "edges.parquet"))
    with RouteEvents() as events:
        client.commit()
    assert events["commit.merged_in_parts"] == 1
    assert read_graph(client) == expected
    client.flush()
    assert read_graph(client) == expected
    del client

    stored = flushed_nodes(root, name)
    assert {k: v["properties"] for k, v in stored.items()} == node_model
    assert edge_counts(root, name) == {"KNOWS": len(edge_model)}
    assert read_graph(velkor.Client(uri)) == expected


def logged_state(mutations):
    """What a segment's mutations leave, the last of a key winning: id text ->
    properties of the live nodes, (src, dst) text -> properties of the live
    edges."""
    nodes, edges = {}, {}
    for m in sorted(mutations, key=lambda m: m["lsn"]):
        properties = None if m["record"] is None else json.loads(m["record"])["properties"]
        if m["kind"] == "node":
            nodes[str(uuid.UUID(bytes=m["id"]))] = properties
        else:
            edges[(m["type"], str(uuid.UUID(bytes=m["id"])), str(uuid.UUID(bytes=m["dst"])))] = properties
    return ({k: v for k, v in nodes.items() if v is not None},
            {k: v for k, v in edges.items() if v is not None})


@pytest.mark.parametrize("weights", [True, False], ids=["weighted", "bare"])
@pytest.mark.parametrize("form", ["runs", "one record per mutation"])
def test_a_load_logged_in_runs_reads_back_from_either_form_of_its_segment(file_ns, tmp_path, form, weights,
                                                                          monkeypatch):
    """With VELKOR_WAL_RUN_RECORDS=1 a bulk load's segment holds its
    mutations in run records (read here from the file's bytes alone);
    by default it is the segment of one record per mutation, byte for byte.
    Recovery rebuilds the load from either; the flush and a reopen after
    it keep it."""
    if form == "runs":
        monkeypatch.setenv("VELKOR_WAL_RUN_RECORDS", "1")
    uri, root, name = file_ns
    node_model, edge_model = write_graph(tmp_path, seed=31, weights=weights)
    tags = write_tags(tmp_path, seed=32)
    expected = expected_graph(node_model, edge_model)
    client = velkor.Client(uri)
    client.load_parquet_nodes("Person", str(tmp_path / "nodes.parquet"))
    client.load_parquet_nodes("Tag", str(tmp_path / "tags.parquet"))
    client.load_parquet_edges("KNOWS", str(tmp_path / "edges.parquet"))
    client.commit()
    del client

    segments = sorted((root / name / "wal").glob("*.wal"))
    assert len(segments) == 1
    data = segments[0].read_bytes()
    mutations, records = wal_segment_file.read_segment(data)
    assert len(mutations) == len(node_model) + len(tags) + 9_000 + 50  # every row of the files
    if form == "runs":
        assert records < len(mutations) / 100  # run records of up to 4096 mutations
    else:
        assert records == len(mutations)
    logged_nodes, logged_edges = logged_state(mutations)
    assert logged_nodes == node_model | {t: {} for t in tags}
    assert logged_edges == {("KNOWS",) + k: v for k, v in edge_model.items()}
    if form != "runs":
        assert data == wal_segment_file.single_record_segment(mutations)

    client = velkor.Client(uri)
    assert read_graph(client) == expected
    assert read_tags(client) == tags
    client.flush()
    assert read_graph(client) == expected
    del client
    stored = flushed_nodes(root, name)
    assert {k: v["properties"] for k, v in stored.items()} == node_model | {t: {} for t in tags}
    assert edge_counts(root, name) == {"KNOWS": len(edge_model)}
    reopened = velkor.Client(uri)
    assert read_graph(reopened) == expected
    assert read_tags(reopened) == tags
