"""Cypher writes to nodes and relationships that live in flushed tables:
MERGE that matches a flushed node (ON MATCH SET changes it), SET and REMOVE
of properties and labels, DELETE of a relationship and of a node, DETACH
DELETE of a node whose relationships are in tables. After each statement the
graph is read (Cypher and the Python read methods) and compared with a plain
model of what it must hold; then again after a flush and after reopening."""

import uuid

import pytest

import velkor

from graph_model import Graph
from pattern_oracle_eval import holding


def _id(n):
    return str(uuid.UUID(int=n))


# The graph, written by the Python methods and flushed into tables before
# any Cypher write: name -> (labels, properties), and (type, src, dst).
NODES = {
    1: (["Person"], {"name": "p1", "age": 31}),
    2: (["Person"], {"name": "p2", "age": 25}),
    3: (["Person", "Extra"], {"name": "p3", "age": 40, "city": "oslo"}),
    4: (["Person"], {"name": "p4", "age": 50}),
    5: (["Person"], {"name": "p5", "age": 60}),
    6: (["Person"], {"name": "p6", "age": 70}),
    7: (["City"], {"name": "oslo"}),
}
EDGES = [("KNOWS", 1, 2), ("KNOWS", 4, 5), ("KNOWS", 6, 1), ("KNOWS", 2, 6), ("LIVES_IN", 6, 7),
         ("LIVES_IN", 1, 7), ("KNOWS", 3, 4)]


def _graph():
    """What the graph must hold: nodes by id text, their labels as sets
    the test changes in place."""
    graph = Graph()
    graph.nodes = {_id(n): (set(labels), dict(props)) for n, (labels, props) in NODES.items()}
    graph.rels = {(t, _id(a), _id(b)): {} for t, a, b in EDGES}
    return graph


def _named(graph, name):
    (found,) = holding(graph, "Person", "name", name)
    return found


def _state(client):
    nodes = {row["n"]["id"]: (set(row["n"]["labels"]), row["n"]["properties"])
             for row in client.cypher("MATCH (n) RETURN n").rows()}
    edges = {(row["r"]["edge_type"], row["r"]["src"], row["r"]["dst"])
             for row in client.cypher("MATCH ()-[r]->() RETURN r").rows()}
    return nodes, edges


def _check(client, model):
    nodes, edges = _state(client)
    assert nodes == model.nodes
    assert edges == set(model.edges)
    # The Python read methods see the same.
    for node in {_id(n) for n in NODES} | set(model.nodes):
        record = client.lookup_node("Person", node)
        labels, props = model.nodes.get(node, (set(), {}))
        if "Person" in labels:
            assert record is not None and (set(record["labels"]), record["properties"]) == (labels, props), node
        else:
            assert record is None, node
        for edge_type in ("KNOWS", "LIVES_IN"):
            out = {(e["edge_type"], e["src"], e["dst"]) for e in client.out_edges(edge_type, node)}
            assert out == {e for e in model.edges if e[0] == edge_type and e[1] == node}, (node, edge_type)
            incoming = {(e["edge_type"], e["src"], e["dst"]) for e in client.in_edges(edge_type, node)}
            assert incoming == {e for e in model.edges if e[0] == edge_type and e[2] == node}, (node, edge_type)


@pytest.fixture(params=["plain", "unique"])
def flushed(request, file_ns):
    """The graph in tables; with "unique", Person names are declared unique
    first, so that the writes find their nodes through the unique lookup."""
    uri, _, _ = file_ns
    client = velkor.Client(uri)
    if request.param == "unique":
        client.cypher("CREATE CONSTRAINT FOR (p:Person) REQUIRE p.name IS UNIQUE")
    for n, (labels, props) in NODES.items():
        client.upsert_node_with_labels(labels, _id(n), props)
    client.commit()
    client.flush()
    # A second table: the edges, so that nodes and relationships sit apart.
    for edge_type, a, b in EDGES:
        client.upsert_edge(edge_type, _id(a), _id(b), {})
    client.commit()
    client.flush()
    return uri, client, request.param


def _after_flush_and_reopen(uri, client, model):
    _check(client, model)
    client.flush()
    _check(client, model)
    _check(velkor.Client(uri), model)


def test_merge_matches_a_flushed_node_and_on_match_set_changes_it(flushed):
    uri, client, schema = flushed
    model = _graph()
    _check(client, model)
    assert client.cypher("MATCH (p:Person {name: 'p1'}) RETURN p.age AS age").rows() == [{"age": 31}]
    rows = client.cypher("MERGE (p:Person {name: 'p1'}) ON MATCH SET p.seen = 1 ON CREATE SET p.seen = 0 "
                         "RETURN p.seen AS seen").rows()
    assert rows == [{"seen": 1}]
    model.nodes[_named(model, "p1")][1]["seen"] = 1
    _check(client, model)
    client.cypher("MERGE (p:Person {name: 'p9'}) ON MATCH SET p.seen = 1 ON CREATE SET p.seen = 0")
    (created,) = [row["n"]["id"] for row in client.cypher("MATCH (n:Person {name: 'p9'}) RETURN n").rows()]
    model.nodes[created] = ({"Person"}, {"name": "p9", "seen": 0})
    # The node made by the last statement is matched by the next one.
    client.cypher("MERGE (p:Person {name: 'p9'}) ON MATCH SET p.seen = 2 ON CREATE SET p.seen = -1")
    model.nodes[created][1]["seen"] = 2
    _check(client, model)
    # A relationship MERGE between flushed nodes matches the flushed edge.
    client.cypher("MATCH (a:Person {name: 'p1'}), (b:Person {name: 'p2'}) MERGE (a)-[r:KNOWS]->(b) "
                  "ON MATCH SET r.again = true")
    assert client.cypher("MATCH (:Person {name: 'p1'})-[r:KNOWS]->(:Person {name: 'p2'}) "
                         "RETURN r.again AS again").rows() == [{"again": True}]
    _after_flush_and_reopen(uri, client, model)


def test_set_and_remove_on_flushed_nodes(flushed):
    uri, client, _ = flushed
    model = _graph()
    client.cypher("MATCH (p:Person {name: 'p2'}) SET p.age = 99, p.tag = 'x', p:Admin")
    labels, props = model.nodes[_named(model, "p2")]
    labels.add("Admin")
    props.update(age=99, tag="x")
    _check(client, model)
    client.cypher("MATCH (p:Person {name: 'p3'}) REMOVE p.age, p.city, p:Extra")
    labels, props = model.nodes[_named(model, "p3")]
    labels.discard("Extra")
    del props["age"], props["city"]
    _check(client, model)
    client.cypher("MATCH (p:Person) WHERE p.age >= 60 SET p += {old: true}")
    for labels, props in model.nodes.values():
        if "Person" in labels and props.get("age", 0) >= 60:
            props["old"] = True
    _after_flush_and_reopen(uri, client, model)


def test_delete_and_detach_delete_of_flushed_nodes_and_relationships(flushed):
    uri, client, _ = flushed
    model = _graph()
    client.cypher("MATCH (:Person {name: 'p4'})-[r:KNOWS]->(:Person {name: 'p5'}) DELETE r")
    model.edges.pop(("KNOWS", _id(4), _id(5)))
    _check(client, model)
    # p5 has no relationship left: a plain DELETE removes it.
    client.cypher("MATCH (p:Person {name: 'p5'}) DELETE p")
    model.cypher_delete(_id(5), detach=False)
    _check(client, model)
    # p6 has relationships in both directions and of two types, all in tables.
    client.cypher("MATCH (p:Person {name: 'p6'}) DETACH DELETE p")
    model.cypher_delete(_id(6), detach=True)
    _check(client, model)
    assert client.cypher("MATCH (p:Person)-[:KNOWS]-(q:Person) WHERE q.name = 'p6' RETURN count(*) AS c").rows() == [
        {"c": 0}]
    _after_flush_and_reopen(uri, client, model)


def test_delete_of_a_flushed_node_with_relationships_fails_and_changes_nothing(flushed):
    uri, client, _ = flushed
    model = _graph()
    with pytest.raises(RuntimeError):
        client.cypher("MATCH (p:Person {name: 'p1'}) DELETE p")
    _after_flush_and_reopen(uri, client, model)
