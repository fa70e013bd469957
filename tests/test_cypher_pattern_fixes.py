"""Read results that once came out wrong: label and property tests on a node
bound by an earlier clause, aggregates nested in comprehensions over empty
input, and named paths that span several steps with variable-length ones."""

import uuid

import pytest

import velkor


def _id(n):
    return str(uuid.UUID(int=n))


@pytest.fixture(scope="module")
def client(tmp_path_factory):
    uri = f"file://{tmp_path_factory.mktemp('fixes') / 'store'}?ns=g"
    c = velkor.Client(uri)
    c.upsert_node_with_labels(["A", "B"], _id(1), {"name": "a"})
    c.upsert_node_with_labels(["A"], _id(2), {"name": "b"})
    c.upsert_node_with_labels(["C"], _id(3), {"name": "c"})
    c.upsert_node_with_labels(["C"], _id(4), {"name": "d"})
    c.upsert_edge("R", _id(1), _id(3), {})
    c.upsert_edge("R", _id(3), _id(4), {})
    c.commit()
    return c


NAMES = "[x IN nodes(p) | x.name]"

CASES = [
    # Labels and properties written on a node an earlier clause bound.
    ("MATCH (a:A) WHERE NOT (a:B) RETURN a.name AS v", [{"v": "b"}]),
    ("MATCH (a:A) WHERE (a:B) RETURN a.name AS v", [{"v": "a"}]),
    ("MATCH (n:A) RETURN n.name AS v, (n:B) AS b ORDER BY v", [{"v": "a", "b": True}, {"v": "b", "b": False}]),
    ("MATCH (n:A) RETURN n.name AS v, (n:B|C) AS b ORDER BY v", [{"v": "a", "b": True}, {"v": "b", "b": False}]),
    ("MATCH (n:A) MATCH (n:B) RETURN n.name AS v", [{"v": "a"}]),
    ("MATCH (n:A) MATCH (n {name: 'b'}) RETURN n.name AS v", [{"v": "b"}]),
    ("MATCH (n:A) OPTIONAL MATCH (n:B)-[:R]->(m) RETURN n.name AS v, m.name AS m ORDER BY v",
     [{"v": "a", "m": "c"}, {"v": "b", "m": None}]),
    ("MATCH (n:A) WHERE (n:B)-[:R]->(:C) RETURN n.name AS v", [{"v": "a"}]),
    # Aggregates inside comprehensions and quantifiers aggregate the clause.
    ("MATCH (n:Nope) RETURN size([x IN collect(n) | x]) AS v", [{"v": 0}]),
    ("MATCH (n:A) RETURN size([x IN collect(n.name) | x]) AS v", [{"v": 2}]),
    ("MATCH (n:A) RETURN [x IN collect(n.name) WHERE x = 'a'] AS v", [{"v": ["a"]}]),
    ("MATCH (n:Nope) RETURN any(x IN collect(n) WHERE x IS NULL) AS v", [{"v": False}]),
    ("MATCH (n:Nope) RETURN count(*) AS v", [{"v": 0}]),
    ("MATCH (n:C) WITH size([x IN collect(n) | x]) AS v RETURN v", [{"v": 2}]),
    # A named path spans every step of its pattern.
    (f"MATCH p=(x {{name: 'a'}})-[*]->(y)-->(z) RETURN {NAMES} AS v", [{"v": ["a", "c", "d"]}]),
    (f"MATCH p=(x {{name: 'a'}})-->(y)-[*0..1]->(z) RETURN {NAMES} AS v ORDER BY size(v)",
     [{"v": ["a", "c"]}, {"v": ["a", "c", "d"]}]),
    (f"MATCH p=(x {{name: 'a'}})-[*1..1]->(y)-[*1..1]->(z) RETURN {NAMES} AS v, size(relationships(p)) AS r",
     [{"v": ["a", "c", "d"], "r": 2}]),
    (f"MATCH p=(x {{name: 'a'}})-[*1..2]->(y) RETURN {NAMES} AS v ORDER BY size(v)",
     [{"v": ["a", "c"]}, {"v": ["a", "c", "d"]}]),
    # A target bound to null by an OPTIONAL MATCH that found nothing is
    # reached by no relationship.
    ("OPTIONAL MATCH (z:Z) MATCH (a:A)-->(z) RETURN count(*) AS v", [{"v": 0}]),
    ("OPTIONAL MATCH (z:Z) MATCH (a)-[r:R]->(z) RETURN a.name AS v, z AS z", []),
    ("OPTIONAL MATCH (z:Z) MATCH (a)-[*1..2]->(z) RETURN count(*) AS v", [{"v": 0}]),
    ("OPTIONAL MATCH (z:Z) MATCH (a:A), (a)-->(z) RETURN count(*) AS v", [{"v": 0}]),
    ("OPTIONAL MATCH (z:Z) WITH z MATCH (a:A)-->(z) RETURN a.name AS v", []),
    ("OPTIONAL MATCH (z:Z) MATCH p = shortestPath((a:A)-[*..3]->(z)) RETURN count(*) AS v", [{"v": 0}]),
    ("OPTIONAL MATCH (z:Z) OPTIONAL MATCH (a:A)-->(z) RETURN a AS a, z AS z", [{"a": None, "z": None}]),
    ("MATCH (a:A) OPTIONAL MATCH (z:Z) OPTIONAL MATCH (a)-[r]->(z) RETURN a.name AS v, r AS r ORDER BY v",
     [{"v": "a", "r": None}, {"v": "b", "r": None}]),
]


@pytest.mark.parametrize("query,expected", CASES)
def test_read_results(client, query, expected):
    assert client.cypher(query).rows() == expected
