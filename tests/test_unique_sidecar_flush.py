"""The flush writes, beside its node table, the unique-property side-car of a
property that one label declares unique: u64 entry count, then per key in
ascending byte order its u64 length, its UTF-8 bytes and the 16-byte id of
the node of that label holding it. Read here by a decoder of its own and
compared with a Python model, after a bulk load and after Python writes;
lookups through Cypher (a property map and WHERE) are checked against the
model as the graph changes, read by the client that loaded it and by a
new one, also where the constraint came after the flush (no side-car: the
first lookup of a manifest version indexes the label's live values from a
scan). A text finds no number of the same spelling."""

import struct
import uuid
from pathlib import Path

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import velkor
from graph_model import Graph
from pattern_oracle_eval import holding
from pattern_oracle_graph import drop_node, graph_of, put_node

QUERY = "MATCH (p:Person {name: $n}) RETURN p.k AS k, p.name AS name"
WHERE = "MATCH (p:Person) WHERE p.name = $n RETURN p.k AS k, p.name AS name"
CONSTRAINT = "CREATE CONSTRAINT FOR (p:Person) REQUIRE p.name IS UNIQUE"


def _id(k):
    return str(uuid.UUID(int=k + 1))


def _decode(data):
    (count,) = struct.unpack_from("<Q", data, 0)
    at, out = 8, {}
    for _ in range(count):
        (length,) = struct.unpack_from("<Q", data, at)
        key = data[at + 8:at + 8 + length].decode()
        at += 8 + length
        out[key] = str(uuid.UUID(bytes=data[at:at + 16]))
        at += 16
    assert at == len(data)
    assert list(out) == sorted(out, key=str.encode)
    return out


def _sidecars(store):
    return sorted((store / "g" / "sst" / "level0").glob("*-nodes-.idx_name.bin"))


def _expected_sidecar(model):
    return {props["name"]: node for node, (labels, props) in model.nodes.items()
            if "Person" in labels and isinstance(props.get("name"), str)}


def _check(client, model, names):
    for name in names:
        want = [{"k": model.nodes[node][1]["k"], "name": name} for node in holding(model, "Person", "name", name)]
        assert client.cypher(QUERY, {"n": name}).rows() == want, name
        assert client.cypher(WHERE, {"n": name}).rows() == want, name


def _graph(labels, ks, name):
    """The graph of the nodes `ks` of `labels` (keyed by id text)."""
    return graph_of({_id(k): (labels, {"name": name(k), "k": k}) for k in ks}, {})


def _load(client, tmp_path, label, ks, name):
    pq.write_table(pa.table({"node_id": pa.array([uuid.UUID(int=k + 1).bytes for k in ks], pa.binary(16)),
                             "name": [name(k) for k in ks], "k": pa.array(ks, pa.int64())}),
                   tmp_path / f"{label}.parquet")
    client.load_parquet_nodes(label, str(tmp_path / f"{label}.parquet"))


def _changes(client, model, store):
    """Renames, deletes, relabels and creates, committed, flushed and not."""
    def put(k, labels, props):
        put_node(client, model, _id(k), labels, props)

    probes = ["n0", "n7", "n199", "n200", "renamed", "fresh", "n3", "c5", ""]
    _check(client, model, probes)
    put(7, ["Person"], {"name": "renamed", "k": 7})  # n7 is free again
    drop_node(client, model, _id(199))
    put(3, ["Other"], {"name": "n3", "k": 3})  # no longer a Person
    put(500, ["Person"], {"name": "fresh", "k": 500})
    client.commit()
    _check(client, model, probes)
    client.flush()
    _check(client, model, probes)
    put(8, ["Person"], {"name": "n7", "k": 8})  # takes the freed name, committed, not flushed
    client.commit()
    _check(client, model, probes + ["n8"])
    reopened = velkor.Client(f"file://{store}?ns=g")
    _check(reopened, model, probes + ["n8"])


@pytest.mark.parametrize("reader", ["the loading client", "a new client"])
def test_bulk_load_then_flush_writes_the_sidecar(tmp_path, reader):
    store = tmp_path / "store"
    client = velkor.Client(f"file://{store}?ns=g")
    client.cypher(CONSTRAINT)
    client.commit()
    _load(client, tmp_path, "Person", list(range(200)), lambda k: f"n{k}")
    # Cities reuse Person names with greater ids: not in the Person side-car.
    _load(client, tmp_path, "City", list(range(1000, 1010)), lambda k: f"n{k - 1000}")
    client.commit()
    client.flush()
    model = _graph(("Person",), range(200), lambda k: f"n{k}")
    model.nodes.update(_graph(("City",), range(1000, 1010), lambda k: f"n{k - 1000}").nodes)
    (sidecar,) = _sidecars(store)
    assert _decode(sidecar.read_bytes()) == _expected_sidecar(model)
    assert Path(str(sidecar).replace(".idx_name.bin", ".eqdir_name.bin")).exists()
    if reader == "a new client":
        client = velkor.Client(f"file://{store}?ns=g")
    _changes(client, model, store)
    # The flush after the changes wrote a second side-car of the live Persons
    # of its memtable.
    assert len(_sidecars(store)) == 2


def test_flush_of_python_writes_lists_the_label_only(tmp_path):
    store = tmp_path / "store"
    client = velkor.Client(f"file://{store}?ns=g")
    client.cypher(CONSTRAINT)
    client.commit()
    model = Graph()
    for k in range(200):
        put_node(client, model, _id(k), ["Person"], {"name": f"n{k}", "k": k})
    put_node(client, model, _id(300), ["Person"], {"name": 5, "k": 300})  # not a text: not listed
    put_node(client, model, _id(301), ["City"], {"name": "c5", "k": 301})
    client.commit()
    client.flush()
    (sidecar,) = _sidecars(store)
    assert _decode(sidecar.read_bytes()) == _expected_sidecar(model)
    _changes(client, model, store)


def test_constraint_after_the_flush_falls_back(tmp_path):
    store = tmp_path / "store"
    client = velkor.Client(f"file://{store}?ns=g")
    _load(client, tmp_path, "Person", list(range(200)), lambda k: f"n{k}")
    client.commit()
    client.flush()
    client.cypher(CONSTRAINT)
    client.commit()
    assert _sidecars(store) == []
    _changes(client, _graph(("Person",), range(200), lambda k: f"n{k}"), store)


def test_texts_only_match_texts(tmp_path):
    store = tmp_path / "store"
    client = velkor.Client(f"file://{store}?ns=g")
    client.cypher(CONSTRAINT)
    client.commit()
    _load(client, tmp_path, "Person", list(range(200)), lambda k: f"n{k}")
    client.commit()
    client.flush()
    client.upsert_node("Person", _id(900), {"name": 5, "k": 900})
    client.upsert_node("Person", _id(901), {"name": "5", "k": 901})
    client.commit()
    assert client.cypher(QUERY, {"n": "5"}).rows() == [{"k": 901, "name": "5"}]
    assert client.cypher("MATCH (p:Person {name: 5}) RETURN p.k AS k").rows() == [{"k": 900}]
