"""scan_label_arrow against a plain Python model of the nodes
(graph_model.Graph), in every storage state a label's nodes can be in (the
shared states of pattern_oracle_graph): the memtable, flushed, overwritten
and deleted over one table and over two, spread over several tables, a
table of deletions, and reopened in a new client. The expected table is
pyarrow's own: the model's column lists given to pyarrow.array, so the
types are what pyarrow infers (and where it refuses a column,
scan_label_arrow must refuse it the same way). LSNs and schema versions,
which the model does not know, come from scan_label's records. A bulk load
is also compared with pyarrow's own read of the Parquet file it loaded."""

import json
import pathlib
import random
import subprocess
import sys
import uuid

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import velkor
from graph_model import Graph
from route_events import RouteEvents
from pattern_oracle_graph import (LABEL_SETS, MORE_STATES, STATES, drop_node, graph_of, node_uuid, open_state,
                                 put_node, stored_id)


def expected_table(client, graph, label):
    """The table as pyarrow builds it from the graph's values."""
    rows = sorted((stored_id(n), sorted(set(labels)), props)
                  for n, (labels, props) in graph.nodes.items() if label in labels)
    records = {r["id"]: r for r in client.scan_label(label)}
    assert sorted(records) == [i for i, _, _ in rows]
    names = sorted({k for _, _, props in rows for k in props}, key=lambda k: k.encode())
    columns = {
        "id": [i for i, _, _ in rows],
        "label": [labels[0] if labels else "" for _, labels, _ in rows],
        "labels": [labels for _, labels, _ in rows],
        "lsn": [records[i]["lsn"] for i, _, _ in rows],
        "schema_version": [records[i]["schema_version"] for i, _, _ in rows],
    }
    for name in names:
        columns[name] = [props.get(name) for _, _, props in rows]
    arrays = [pa.array(values) for values in columns.values()]
    return pa.Table.from_arrays(arrays, list(columns))


def props_for(rng, n, kinds):
    """Values of the kinds the case asks for; some absent, some null."""
    props = {"k": n, "name": f"node-{n}-{rng.randrange(10**6)}"}
    if rng.random() < 0.8:
        props["score"] = rng.random() * 100
    if rng.random() < 0.7:
        props["city"] = f"city{rng.randrange(5)}"
    if rng.random() < 0.5:
        props["flag"] = rng.random() < 0.5
    if "null" in kinds and rng.random() < 0.2:
        props["gone"] = None
    if "nullish" in kinds:
        props["note"] = rng.choice(["nullish", "annulled", "plain"])
    if "mixed" in kinds and rng.random() < 0.5:
        props["v"] = rng.choice([1, 2.5, 3])
    if "text-and-int" in kinds:
        props["v"] = rng.choice([1, "one"])
    if "list" in kinds and rng.random() < 0.5:
        # A list of numbers is kept as a float vector: these read back exactly.
        props["tags"] = [rng.choice([0.5, 1.0, 2.25]) for _ in range(1 + rng.randrange(3))]
    return props


def written(rng, keys, kinds):
    """A graph of the nodes `keys`, of labels and properties drawn."""
    return graph_of({n: (rng.choice(LABEL_SETS), props_for(rng, n, kinds)) for n in keys}, {})


def overwrites(rng, kinds):
    """Writes over what is stored (store's `later`): new versions,
    relabelled nodes, deletions and new nodes."""
    def later(client, graph):
        graph = graph.copy()
        live = sorted(graph.nodes)
        for n in rng.sample(live, len(live) // 5):
            put_node(client, graph, n, rng.choice(LABEL_SETS), props_for(rng, n, kinds))
        for n in rng.sample(sorted(graph.nodes), len(live) // 10):
            drop_node(client, graph, n)
        top = max(set(graph.nodes) | graph.gone) + 1
        for n in range(top, top + 20):
            put_node(client, graph, n, rng.choice(LABEL_SETS), props_for(rng, n, kinds))
        client.commit()
        return graph
    return later


def load(uri, state, kinds, seed=7, count=300):
    rng = random.Random(seed)
    return open_state(uri, written(rng, range(count), kinds), state, later=overwrites(rng, kinds))


def check(client, graph, label):
    try:
        expected = expected_table(client, graph, label)
    except pa.ArrowException as refused:
        with pytest.raises(type(refused)):
            client.scan_label_arrow(label)
        return
    got = client.scan_label_arrow(label)
    assert got.schema == expected.schema
    assert got.to_pylist() == expected.to_pylist()
    assert got.equals(expected)


KINDS = [(), ("null",), ("nullish",), ("mixed",), ("text-and-int",), ("list",)]


@pytest.mark.parametrize("state", STATES[:5] + MORE_STATES)
@pytest.mark.parametrize("kinds", KINDS, ids=lambda k: "+".join(k) or "scalars")
def test_label_table_matches_the_model(state, kinds, file_ns):
    client, model = load(file_ns[0], state, kinds)
    for label in ("A", "B", "C", "Nobody"):
        check(client, model, label)


def test_a_label_whose_nodes_are_all_gone(file_ns):
    client = velkor.Client(file_ns[0])
    model = Graph()
    for n in range(5):
        put_node(client, model, n, ("A",), {"x": n})
    client.commit()
    client.flush()
    for n in range(5):
        drop_node(client, model, n)
    client.commit()
    check(client, model, "A")
    client.flush()
    check(client, model, "A")
    assert client.scan_label_arrow("A").num_rows == 0


def test_a_bulk_load_reads_back_as_pyarrow_reads_the_file(tmp_path, file_ns):
    rng = random.Random(3)
    count = 5000
    ids = [uuid.UUID(int=rng.getrandbits(128)).bytes for _ in range(count)]
    source = pa.table({
        "node_id": pa.array(ids, pa.binary(16)),
        "name": [f"p{i}-{rng.randrange(1 << 30):x}" for i in range(count)],
        "score": [rng.random() if i % 7 else None for i in range(count)],
        "age": [rng.randrange(100) for _ in range(count)],
        "city": [f"city{rng.randrange(50)}" for _ in range(count)],
    })
    path = tmp_path / "nodes.parquet"
    pq.write_table(source, path)
    client = velkor.Client(file_ns[0])
    client.load_parquet_nodes("Person", str(path))
    client.commit()
    client.flush()
    for reader in (client, velkor.Client(file_ns[0])):
        got = reader.scan_label_arrow("Person")
        read = pq.read_table(path)
        order = sorted(range(count), key=lambda i: read.column("node_id")[i].as_py())
        assert got.column("id").to_pylist() == [str(uuid.UUID(bytes=ids[i])) for i in order]
        for name in ("age", "city", "name", "score"):
            assert got.column(name).type == read.column(name).type
            assert got.column(name).to_pylist() == read.column(name).take(order).to_pylist()
        assert got.column_names == ["id", "label", "labels", "lsn", "schema_version", "age", "city", "name", "score"]


def bulk_rows(rng, ids):
    """One Parquet table's columns for `ids`: a unique text, a float with
    nulls, an int, a bool and a text of few values (kept coded)."""
    return pa.table({
        "node_id": pa.array([uuid.UUID(i).bytes for i in ids], pa.binary(16)),
        "name": [f"n{rng.randrange(1 << 40):x}" for _ in ids],
        "score": [rng.random() if rng.random() < 0.9 else None for _ in ids],
        "age": [rng.randrange(-50, 100) for _ in ids],
        "member": [rng.random() < 0.5 for _ in ids],
        "city": [f"city{rng.randrange(7)}" for _ in ids],
    })


def as_model(graph, table):
    """pyarrow's own read of a loaded table into the model, nulls absent."""
    for row in table.to_pylist():
        key = str(uuid.UUID(bytes=row.pop("node_id")))
        graph.nodes[key] = (("Person",), {k: v for k, v in row.items() if v is not None})
        graph.gone.discard(key)


@pytest.mark.parametrize("sliced", [True, False], ids=["sliced", "gathered"])
def test_large_tables_with_deletions_and_memtable_nodes(tmp_path, file_ns, monkeypatch, sliced):
    """Two flushed tables (the first past one side-car chunk), a run of
    deleted nodes and a few scattered ones, overwritten and new nodes in
    the memtable: the table is pyarrow's own read of the loaded files with
    those writes applied, whether the stored columns are handed on as
    slices or gathered row by row."""
    if not sliced:
        monkeypatch.setenv("VELKOR_LABEL_ARROW_SLICES", "0")
    rng = random.Random(5)
    ids = sorted(str(uuid.UUID(int=rng.getrandbits(128))) for _ in range(70_000))
    client = velkor.Client(file_ns[0])
    graph = Graph()
    first = tmp_path / "first.parquet"
    pq.write_table(bulk_rows(rng, ids), first)
    client.load_parquet_nodes("Person", str(first))
    client.commit()
    client.flush()
    as_model(graph, pq.read_table(first))

    # A second table: a few overwritten nodes and a few new ones.
    second = tmp_path / "second.parquet"
    newer = sorted(rng.sample(ids, 3) + [str(uuid.UUID(int=rng.getrandbits(128))) for _ in range(3)])
    pq.write_table(bulk_rows(rng, newer), second)
    client.load_parquet_nodes("Person", str(second))
    client.commit()
    client.flush()
    as_model(graph, pq.read_table(second))

    # The memtable: a run of deletions, scattered ones, new and rewritten nodes.
    for key in ids[30_000:30_400] + rng.sample(ids, 5):
        if key in graph.nodes:
            drop_node(client, graph, key)
    for key in rng.sample(ids[:30_000], 3) + [str(uuid.UUID(int=rng.getrandbits(128))) for _ in range(4)]:
        put_node(client, graph, key, ("Person",), {"name": f"m{key[:8]}", "age": 7, "member": True, "city": "elsewhere"})
    client.commit()

    with RouteEvents() as events:
        check(client, graph, "Person")
    assert events["label_arrow.sliced" if sliced else "label_arrow.gathered"] == 1
    client.flush()
    with RouteEvents() as events:
        check(velkor.Client(file_ns[0]), graph, "Person")
    assert events["label_arrow.sliced" if sliced else "label_arrow.gathered"] == 1


FIRST_CALL = """
import json, sys, velkor
client = velkor.Client(sys.argv[1])
assert "pyarrow" not in sys.modules
tables = [client.scan_label_arrow(label) for label in ("A", "B")]
print(json.dumps([t.to_pylist() for t in tables] + [sorted(t.column_names) for t in tables]))
"""


@pytest.mark.parametrize("state", ["memtable", "flushed"])
def test_a_first_call_that_imports_pyarrow_gives_the_same_table(state, file_ns):
    """A process's first scan_label_arrow reads the store while it imports
    pyarrow: the stored columns' table (label A, all flushed) and the
    records' (label B, whose null-only property the side-car refuses)
    come out as a later call's do."""
    client = velkor.Client(file_ns[0])
    graph = Graph()
    for n in range(40):
        put_node(client, graph, n, ("A",), {"k": n, "name": f"a{n}", "half": n / 2})
        put_node(client, graph, 100 + n, ("B",), {"k": n, "gone": None})
    client.commit()
    if state == "flushed":
        client.flush()
    child = subprocess.run([sys.executable, "-c", FIRST_CALL, file_ns[0]], cwd=pathlib.Path(__file__).parent,
                           capture_output=True, text=True, check=True)
    tables = [client.scan_label_arrow(label) for label in ("A", "B")]
    assert json.loads(child.stdout) == [t.to_pylist() for t in tables] + [sorted(t.column_names) for t in tables]
    check(client, graph, "A")
    check(client, graph, "B")
