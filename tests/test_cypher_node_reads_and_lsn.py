"""Cypher's node reads by id (point queries, the partners of a 1-hop) over a
bulk-loaded table read page by page, with newer versions in a second
flushed table and in the memtable: answers equal a Python model, and a
point read made afterwards by the same client (lookup_node, which shows the
LSN) equals the one a fresh client makes, whatever Cypher left cached."""

import uuid

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import velkor

ROWS = 20_000  # more than one page of rows: the table's first lookups read single pages
POINT = "MATCH (p:Person {_id: $id}) RETURN p.age AS age"
EMP = "MATCH (p:Emp {_id: $id}) RETURN p.age AS age, labels(p) AS labels"
ONE_HOP = "MATCH (h:Hub {_id: $id})-[:KNOWS]->(q) RETURN q.age AS age, labels(q) AS labels"


def node(i):
    return str(uuid.UUID(int=(i * 2654435761) % (1 << 64) << 64 | i))


# id -> (labels, age) after every write below; None: no node.
CASES = {
    "one table": 10,
    "updated, flushed again": 11,
    "updated in the memtable": 12,
    "tombstoned in the newer table": 13,
    "tombstoned in the memtable": 14,
    "relabelled": 15,
    "absent": ROWS + 5,
}


@pytest.fixture(scope="module")
def store(tmp_path_factory):
    directory = tmp_path_factory.mktemp("lsn")
    pq.write_table(pa.table({"node_id": pa.array([uuid.UUID(node(i)).bytes for i in range(ROWS)], pa.binary(16)),
                             "age": pa.array([i % 100 for i in range(ROWS)], pa.int64())}),
                   directory / "nodes.parquet")
    uri = f"file://{directory / 'db'}?ns=g"
    client = velkor.Client(uri)
    client.load_parquet_nodes("Person", str(directory / "nodes.parquet"))
    client.commit()
    client.flush()
    model = {CASES["one table"]: (["Person"], 10)}
    client.upsert_node_with_labels(["Person"], node(11), {"age": 111})
    client.tombstone_node("Person", node(13))
    client.upsert_node_with_labels(["Emp"], node(15), {"age": 115})
    hub = node(ROWS + 1)
    client.upsert_node_with_labels(["Hub"], hub, {})
    for n in CASES.values():
        client.upsert_edge("KNOWS", hub, node(n), {})
    client.commit()
    client.flush()
    client.upsert_node_with_labels(["Person"], node(12), {"age": 112})
    client.tombstone_node("Person", node(14))
    client.commit()
    del client
    model.update({11: (["Person"], 111), 12: (["Person"], 112), 15: (["Emp"], 115)})
    return uri, hub, model


def test_cypher_answers_equal_the_model(store):
    uri, hub, model = store
    client = velkor.Client(uri)
    for name, n in CASES.items():
        person = [{"age": model[n][1]}] if n in model and "Person" in model[n][0] else []
        assert client.cypher(POINT, {"id": node(n)}).rows() == person, name
        emp = [{"age": model[n][1], "labels": model[n][0]}] if n in model and "Emp" in model[n][0] else []
        assert client.cypher(EMP, {"id": node(n)}).rows() == emp, name
    partners = sorted(([labels, age] for labels, age in model.values()), key=repr)
    rows = velkor.Client(uri).cypher(ONE_HOP, {"id": hub}).rows()
    assert sorted(([r["labels"], r["age"]] for r in rows), key=repr) == partners


@pytest.mark.parametrize("query", [POINT, EMP])
def test_point_reads_after_cypher_show_the_true_lsn(store, query):
    uri, _, _ = store
    fresh = velkor.Client(uri)
    want = {n: (fresh.lookup_node("Person", node(n)), fresh.lookup_node("Emp", node(n))) for n in CASES.values()}
    assert want[CASES["updated in the memtable"]][0]["lsn"] > want[CASES["one table"]][0]["lsn"]
    client = velkor.Client(uri)
    for n in CASES.values():
        client.cypher(query, {"id": node(n)}).rows()
    for n in CASES.values():
        assert (client.lookup_node("Person", node(n)), client.lookup_node("Emp", node(n))) == want[n], n
