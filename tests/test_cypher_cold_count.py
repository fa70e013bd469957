"""A cold filtered count over a bulk-loaded table keeps only the tested
property's rows per value, without any row's value; queries that then read
that property's values on the same client (a group-by, a return of the
values, a count whose test passes rows without the value) must answer as
a Python model of the nodes, and so must the count again."""

import collections
import uuid

import pyarrow as pa
import pyarrow.parquet as pq

import velkor

ROWS_OVER_TWO_GROUPS = 140_000  # a node table's row groups hold 131,072 rows


def _bulk_loaded(tmp_path):
    n = ROWS_OVER_TWO_GROUPS
    ids = [uuid.UUID(int=(i * 2654435761) % (1 << 64) << 64 | i) for i in range(n)]
    ages = [i * 7 % 100 for i in range(n)]
    cities = [f"city{i * 13 % 50}" for i in range(n)]
    pq.write_table(pa.table({"node_id": pa.array([u.bytes for u in ids], pa.binary(16)),
                             "age": pa.array(ages, pa.int64()), "city": cities}), tmp_path / "nodes.parquet")
    uri = f"file://{tmp_path / 'store'}?ns=g"
    client = velkor.Client(uri)
    client.load_parquet_nodes("Person", str(tmp_path / "nodes.parquet"))
    client.commit()
    client.flush()
    del client
    return uri, ages


def test_values_after_a_cold_filtered_count_on_one_client(tmp_path):
    uri, ages = _bulk_loaded(tmp_path)
    passing = [a for a in ages if a > 97]
    count = "MATCH (p:Person) WHERE p.age > 97 RETURN count(*) AS c"
    client = velkor.Client(uri)
    assert client.cypher(count).rows() == [{"c": len(passing)}]
    grouped = client.cypher("MATCH (p:Person) WHERE p.age > 97 RETURN p.age AS age, count(*) AS c").rows()
    assert sorted(grouped, key=repr) == sorted(
        ({"age": a, "c": c} for a, c in collections.Counter(passing).items()), key=repr)
    values = client.cypher("MATCH (p:Person) WHERE p.age > 97 RETURN p.age AS age").rows()
    assert sorted(r["age"] for r in values) == sorted(passing)
    assert client.cypher("MATCH (p:Person) WHERE p.age IS NULL RETURN count(*) AS c").rows() == [{"c": 0}]
    assert client.cypher(count).rows() == [{"c": len(passing)}]


def test_counts_alone_then_a_group_by_of_every_value(tmp_path):
    uri, ages = _bulk_loaded(tmp_path)
    client = velkor.Client(uri)
    for bound in (97, 0, -1, 99):
        got = client.cypher(f"MATCH (p:Person) WHERE p.age > {bound} RETURN count(*) AS c").rows()
        assert got == [{"c": sum(1 for a in ages if a > bound)}], bound
    grouped = client.cypher("MATCH (p:Person) RETURN p.age AS age, count(*) AS c").rows()
    assert sorted(grouped, key=repr) == sorted(
        ({"age": a, "c": c} for a, c in collections.Counter(ages).items()), key=repr)
