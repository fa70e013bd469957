"""Aggregates straight over a label scan (count(*), count(n), group-by and
the other aggregates over plain properties, with pushed-down predicates) are
answered from property columns. Each answer must equal the general path's,
reached by passing the node through WITH first (Filters that stay above
the scan included), and the counts must equal a
Python model of the live nodes. The graph's newest versions are spread over
two flushed tables, committed but unflushed writes and writes staged by the
Python methods: updates, label changes, deletes and re-creations, with
values of several kinds (1 and 1.0, strings, missing properties). A graph
held in one flushed table (tombstones and mixed label lists inside it, or
bulk-loaded from Parquet) is read straight through, and must answer alike."""

import collections
import uuid

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import velkor
from pattern_oracle_graph import Graph, drop_node, put_node

CITIES = ["oslo", "rome", 1, 1.0, None]


def _id(n):
    return str(uuid.UUID(int=n))


@pytest.fixture(scope="module")
def graph(tmp_path_factory):
    uri = f"file://{tmp_path_factory.mktemp('scanagg') / 'store'}?ns=g"
    client = velkor.Client(uri)
    live = Graph()  # the newest versions

    def person(n, city_index, age):
        props = {"name": f"p{n}", "age": age}
        city = CITIES[city_index % len(CITIES)]
        if city is not None:
            props["city"] = city
        return props

    for n in range(1, 61):
        put_node(client, live, n, ["Person"] if n % 4 else ["Person", "Emp"], person(n, n, n if n % 7 else float(n)))
    client.commit()
    client.flush()
    for n in range(1, 11):
        put_node(client, live, n, ["Person"], person(n, n + 1, 100 - n))  # updated city and age
    for n in (11, 12, 13):
        put_node(client, live, n, ["Emp"], person(n, 0, 5))  # no longer a Person
    for n in (20, 21, 22, 23, 24):
        drop_node(client, live, n)
    client.commit()
    client.flush()
    # Committed, not flushed.
    for n in range(61, 71):
        put_node(client, live, n, ["Person"], person(n, n, n % 3))
    for n in (30, 31):
        put_node(client, live, n, ["Person", "Emp"], {"name": f"p{n}"})  # properties removed
    for n in (40, 41, 42):
        drop_node(client, live, n)
    put_node(client, live, 20, ["Person"], person(20, 2, 20))  # deleted, then created again
    client.commit()
    # Staged by the Python methods, not committed.
    put_node(client, live, 71, ["Person"], person(71, 0, 71))
    drop_node(client, live, 50)
    return client, live


QUERIES = [
    "MATCH (n:Person) RETURN count(*) AS c",
    "MATCH (n:Person) RETURN count(n) AS c",
    "MATCH (n:Emp) RETURN count(*) AS c",
    "MATCH (n:Nope) RETURN count(*) AS c, sum(n.age) AS s, collect(n.age) AS l, min(n.age) AS m",
    "MATCH (n:Nope) RETURN n.city AS city, count(*) AS c",
    "MATCH (n:Person) RETURN n.city AS city, count(*) AS c",
    "MATCH (n:Person) RETURN n.city AS city, count(n.age) AS c, sum(n.age) AS s, avg(n.age) AS a, "
    "min(n.age) AS lo, max(n.age) AS hi, collect(n.name) AS names, count(DISTINCT n.age) AS d",
    "MATCH (n:Person) RETURN n.city AS city, n.age % 2 = 0 AS even, count(*) AS c",
    "MATCH (n:Person) WHERE n.age > 30 RETURN count(*) AS c",
    "MATCH (n:Person) WHERE n.age > 30 RETURN n.city AS city, max(n.age) AS m",
    "MATCH (n:Person) WHERE n.age IS NULL RETURN count(*) AS c",
    "MATCH (n:Person) WHERE n.city = 1 RETURN count(*) AS c, collect(n.city) AS cities",
    "MATCH (n:Person) WHERE n.city IN ['oslo', 1.0] RETURN n.city AS city, count(*) AS c",
    "MATCH (n:Emp) RETURN n.city AS city, collect(DISTINCT n.city) AS cities",
    "MATCH (n:Person) RETURN sum(n.city) AS s",
    # Filters that stay above the scan (parameters, expressions).
    "MATCH (n:Person) WHERE n.age > $min RETURN count(*) AS c",
    "MATCH (n:Person) WHERE n.city IN $cities RETURN n.city AS city, count(*) AS c",
    "MATCH (n:Person) WHERE n.age > $min AND n.city <> 'rome' RETURN n.city AS city, count(n) AS c",
    "MATCH (n:Person) WHERE toInteger(n.age) % 2 = 0 RETURN n.city AS city, sum(n.age) AS s",
    "MATCH (n:Person) WHERE n.age + 1 > size(n.name) RETURN count(*) AS c",
    "MATCH (n:Person) WHERE n.age / 0 > 1 RETURN count(*) AS c",
    "MATCH (n:Person) WHERE n.nope IS NULL AND $min > 3 RETURN count(*) AS c",
]
PARAMS = {"min": 30, "cities": ["oslo", 1]}


def _general(query):
    match, rest = query.split(" RETURN ", 1)
    return f"{match} WITH n RETURN {rest}"


def _answer(client, query):
    try:
        return "ok", client.cypher(query, PARAMS).rows()
    except Exception as error:  # both paths must fail alike
        return "error", f"{type(error).__name__}: {error}"


@pytest.mark.parametrize("query", QUERIES)
def test_scan_aggregate_answers_like_the_general_path(graph, query):
    client, _ = graph
    fast = _answer(client, query)
    assert fast == _answer(client, _general(query)), query
    if query.endswith("sum(n.city) AS s"):
        assert fast[0] == "error" and "sum/avg requires numeric values" in fast[1]


def test_scan_counts_match_the_model(graph):
    client, live = graph
    people = {n: props for n, (labels, props) in live.nodes.items() if "Person" in labels}
    assert client.cypher("MATCH (n:Person) RETURN count(*) AS c").rows() == [{"c": len(people)}]
    emp = sum(1 for labels, _ in live.nodes.values() if "Emp" in labels)
    assert client.cypher("MATCH (n:Emp) RETURN count(n) AS c").rows() == [{"c": emp}]
    older = sum(1 for props in people.values() if isinstance(props.get("age"), (int, float)) and props["age"] > 30)
    assert client.cypher("MATCH (n:Person) WHERE n.age > 30 RETURN count(*) AS c").rows() == [{"c": older}]
    # Group keys: 1 and 1.0 are separate groups, missing is null.
    expected = collections.Counter((type(p.get("city")).__name__, p.get("city")) for p in people.values())
    got = collections.Counter()
    for row in client.cypher("MATCH (n:Person) RETURN n.city AS city, count(*) AS c").rows():
        got[(type(row["city"]).__name__, row["city"])] += row["c"]
    assert got == expected


@pytest.fixture(scope="module", params=["upserts", "parquet"], ids=["flushed", "flushed from parquet"])
def one_table(request, tmp_path_factory):
    root = tmp_path_factory.mktemp("onetable")
    client = velkor.Client(f"file://{root / 'store'}?ns=g")
    people = {}
    if request.param == "upserts":
        for n in range(1, 41):
            props = {"name": f"p{n}", "age": n % 9, "city": CITIES[n % 4]}
            client.upsert_node_with_labels(["Person"] if n % 3 else ["Person", "Emp"], _id(n), props)
            people[n] = props
        client.commit()
        for n in (5, 6, 7):  # the table holds their tombstones
            client.tombstone_node("Person", _id(n))
            people.pop(n)
        client.commit()
    else:
        ids = [uuid.UUID(int=n) for n in range(1, 41)]
        table = pa.table({"node_id": pa.array([u.bytes for u in ids], pa.binary(16)),
                          "age": pa.array([n % 9 for n in range(1, 41)], pa.int64()),
                          "city": [f"c{n % 4}" for n in range(1, 41)]})
        pq.write_table(table, root / "nodes.parquet")
        client.load_parquet_nodes("Person", str(root / "nodes.parquet"))
        client.commit()
        people = {n: {"age": n % 9, "city": f"c{n % 4}"} for n in range(1, 41)}
    client.flush()
    return client, people


@pytest.mark.parametrize("query", QUERIES)
def test_one_table_scan_aggregate_answers_like_the_general_path(one_table, query):
    client, _ = one_table
    assert _answer(client, query) == _answer(client, _general(query)), query


def test_one_table_counts_match_the_model(one_table):
    client, people = one_table
    assert client.cypher("MATCH (n:Person) RETURN count(*) AS c").rows() == [{"c": len(people)}]
    assert client.cypher("MATCH (n:Person) WHERE n.age > 4 RETURN count(n) AS c").rows() == [
        {"c": sum(1 for p in people.values() if p["age"] > 4)}]
    expected = collections.Counter((type(p["city"]).__name__, p["city"]) for p in people.values())
    rows = client.cypher("MATCH (n:Person) RETURN n.city AS city, count(*) AS c").rows()
    assert {(type(row["city"]).__name__, row["city"]): row["c"] for row in rows} == dict(expected)
