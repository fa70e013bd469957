"""The first label-scan aggregates after reopening a graph (a filtered
count, a count, a group-by), when nothing of the tables is cached yet, must
answer as the general path (the node passed through WITH) and as a Python
model of the live nodes. Graphs: one bulk-loaded table of several row groups
(properties in the overflow object), and several flushed tables, disjoint
and overlapping, under committed writes and tombstones."""

import collections
import uuid

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import velkor
from pattern_oracle_graph import Graph, drop_node, graph_of, put_node

ROWS_OVER_TWO_GROUPS = 140_000  # a node table's row groups hold 131,072 rows
QUERIES = [
    "MATCH (p:Person) WHERE p.age > 97 RETURN count(*) AS c",
    "MATCH (p:Person) RETURN count(*) AS c",
    "MATCH (p:Person) RETURN p.city AS city, count(*) AS c",
    "MATCH (p:Person) WHERE p.city = 'city3' RETURN p.age AS age, count(p) AS c",
]


def _general(query):
    match, rest = query.split(" RETURN ", 1)
    return f"{match} WITH p RETURN {rest}"


def _sorted(rows):
    return sorted(rows, key=repr)


def _model_answer(query, graph):
    """The answer of each query of QUERIES over the graph's Persons."""
    people = {key: props for key, (labels, props) in graph.nodes.items() if "Person" in labels}
    if query == QUERIES[0]:
        return [{"c": sum(1 for p in people.values() if isinstance(p.get("age"), int) and p["age"] > 97)}]
    if query == QUERIES[1]:
        return [{"c": len(people)}]
    if query == QUERIES[2]:
        counts = collections.Counter(p.get("city") for p in people.values())
        return [{"city": city, "c": c} for city, c in counts.items()]
    counts = collections.Counter(p.get("age") for p in people.values() if p.get("city") == "city3")
    return [{"age": age, "c": c} for age, c in counts.items()]


def _check_cold(uri, graph):
    for query in QUERIES:
        cold = velkor.Client(uri)  # nothing cached: the first answer decodes the tables
        first = cold.cypher(query).rows()
        assert _sorted(first) == _sorted(cold.cypher(_general(query)).rows()), query
        assert _sorted(first) == _sorted(_model_answer(query, graph)), query
        assert _sorted(cold.cypher(query).rows()) == _sorted(first), query  # warm, from the cache
        del cold


def _bulk_loaded(tmp_path):
    """One bulk-loaded node table of several row groups; its uri and each
    row's age and city."""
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
    return uri, ages, cities


def test_first_answers_over_a_bulk_loaded_table(tmp_path):
    uri, ages, cities = _bulk_loaded(tmp_path)
    _check_cold(uri, graph_of({i: (("Person",), {"age": ages[i], "city": cities[i]}) for i in range(len(ages))}, []))


# A cold filtered count keeps only the tested property's rows per value;
# queries that then read that property's values on the same client (a
# group-by, a return of the values, a count whose test passes rows without
# the value) must still answer as a model of the nodes, and so must the
# count again.
def test_values_after_a_cold_filtered_count_on_one_client(tmp_path):
    uri, ages, _ = _bulk_loaded(tmp_path)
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
    uri, ages, _ = _bulk_loaded(tmp_path)
    client = velkor.Client(uri)
    for bound in (97, 0, -1, 99):
        got = client.cypher(f"MATCH (p:Person) WHERE p.age > {bound} RETURN count(*) AS c").rows()
        assert got == [{"c": sum(1 for a in ages if a > bound)}], bound
    grouped = client.cypher("MATCH (p:Person) RETURN p.age AS age, count(*) AS c").rows()
    assert sorted(grouped, key=repr) == sorted(
        ({"age": a, "c": c} for a, c in collections.Counter(ages).items()), key=repr)


@pytest.mark.parametrize("shape", ["disjoint", "overlapping", "committed"])
def test_first_answers_over_several_tables(tmp_path, shape):
    uri = f"file://{tmp_path / 'store'}?ns=g"
    client = velkor.Client(uri)
    graph = Graph()

    for i in range(1, 301):
        props = {"age": i % 100, "city": f"city{i % 7}"}
        if i % 9 == 0:
            del props["city"]
        put_node(client, graph, i, ["Person"] if i % 5 else ["Person", "Emp"], props)
    client.commit()
    client.flush()
    for i in range(301, 601):  # larger ids: a table of its own range
        put_node(client, graph, i, ["Person"], {"age": 90 + i % 10, "city": f"city{i % 4}"})
    if shape != "disjoint":
        for i in range(1, 60, 3):  # newer versions of nodes of the first table
            put_node(client, graph, i, ["Person"], {"age": 99, "city": "city3"})
        for i in (2, 4, 8):
            drop_node(client, graph, i)
        put_node(client, graph, 10, ["Emp"], {"age": 1})  # leaves Person
    client.commit()
    client.flush()
    if shape == "committed":  # left in memory, not flushed
        put_node(client, graph, 700, ["Person"], {"age": 98, "city": "city3"})
        put_node(client, graph, 301, ["Person"], {"age": 5})
        drop_node(client, graph, 302)
        client.commit()
    del client
    _check_cold(uri, graph)
