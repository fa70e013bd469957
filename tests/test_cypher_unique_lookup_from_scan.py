"""Equality on a unique property over bulk-loaded, flushed nodes: lookups
answer from the tables' side-cars, and where a table lacks them (written
before the constraint) the first lookup of a manifest version indexes the
label's live values from a scan, later lookups of that version reading the
index. Each answer must equal a Python model of the live nodes while the
graph changes under it: bulk-loaded and flushed rows, rows updated,
deleted, relabelled and created in later commits (flushed and not)."""

import uuid

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import velkor

QUERY = "MATCH (p:Person {name: $n}) RETURN p.k AS k, p.name AS name"
WHERE = "MATCH (p:Person) WHERE p.name = $n RETURN p.k AS k, p.name AS name"


def _id(k):
    return str(uuid.UUID(int=k + 1))


def _expected(model, name):
    return [{"k": k, "name": name} for k, (labels, props) in model.items()
            if "Person" in labels and props.get("name") == name]


def _check(client, model, names):
    for name in names:
        want = _expected(model, name)
        assert client.cypher(QUERY, {"n": name}).rows() == want, name
        assert client.cypher(WHERE, {"n": name}).rows() == want, name


@pytest.fixture
def loaded(tmp_path):
    client = velkor.Client(f"file://{tmp_path / 'store'}?ns=g")
    client.cypher("CREATE CONSTRAINT FOR (p:Person) REQUIRE p.name IS UNIQUE")
    client.commit()
    ks = list(range(200))
    names = [f"n{k}" for k in ks]
    pq.write_table(pa.table({"node_id": pa.array([uuid.UUID(int=k + 1).bytes for k in ks], pa.binary(16)),
                             "name": names, "k": pa.array(ks, pa.int64())}), tmp_path / "nodes.parquet")
    client.load_parquet_nodes("Person", str(tmp_path / "nodes.parquet"))
    client.commit()
    client.flush()
    model = {k: ({"Person"}, {"name": f"n{k}", "k": k}) for k in ks}
    return client, model


def test_lookups_follow_every_change(loaded):
    client, model = loaded
    probes = ["n0", "n7", "n199", "n200", "renamed", "fresh", ""]
    _check(client, model, probes)

    def put(k, labels, props):
        client.upsert_node_with_labels(labels, _id(k), props)
        model[k] = (set(labels), props)

    put(7, ["Person"], {"name": "renamed", "k": 7})      # n7 is free again
    client.tombstone_node("Person", _id(199))
    model.pop(199)
    put(3, ["Other"], {"name": "n3", "k": 3})            # no longer a Person
    put(500, ["Person"], {"name": "fresh", "k": 500})
    client.commit()
    _check(client, model, probes + ["n3"])
    client.flush()
    _check(client, model, probes + ["n3"])

    put(8, ["Person"], {"name": "n7", "k": 8})           # takes the freed name, committed, not flushed
    client.commit()
    _check(client, model, probes + ["n8"])


def test_texts_only_match_texts(loaded):
    client, model = loaded
    client.upsert_node("Person", _id(900), {"name": 5, "k": 900})
    client.upsert_node("Person", _id(901), {"name": "5", "k": 901})
    client.commit()
    assert client.cypher(QUERY, {"n": "5"}).rows() == [{"k": 901, "name": "5"}]
    assert client.cypher("MATCH (p:Person {name: 5}) RETURN p.k AS k").rows() == [{"k": 900}]
