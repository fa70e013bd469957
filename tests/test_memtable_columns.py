"""A committed but unflushed memtable (a load never flushed, replayed on
open) is read through columns decoded once per memtable map and kept
across statements: node values per property, and per relationship type the
keys, their liveness and their ends. Each statement is answered by a plain
model of the graph, on a reopened store, again after commits that change,
delete and add nodes and relationships (each commit publishes a new map,
whose columns take the unchanged rows from the ones before), and again
after a reopen; with the columns off the answers are the same. The columns
are seen built once per map and reused by the statements after.
"""

import random
import uuid

import pytest

import velkor
from route_events import RouteEvents

CITIES = ["Oslo", "Lima", "Pune"]

# (statement, parameters, the model's answer)
STATEMENTS = [
    ("MATCH ()-[r:KNOWS]->() RETURN count(r) AS c", {},
     lambda m: [[sum(1 for s, d in m.edges if s in m.nodes and d in m.nodes)]]),
    ("MATCH (a:Person {name: $n}) RETURN a.age AS age", {"n": "n0042"},
     lambda m: [[p["age"]] for labels, p in m.nodes.values() if "Person" in labels and p["name"] == "n0042"]),
    ("MATCH (p:Person) WHERE p.age < 30 RETURN p.city AS city, count(*) AS c ORDER BY city",
     {}, lambda m: m.city_counts(lambda p: p["age"] < 30)),
    ("MATCH (p:Admin) RETURN p.name AS name, labels(p) AS labels ORDER BY name", {},
     lambda m: sorted([p["name"], sorted(labels)] for labels, p in m.nodes.values() if "Admin" in labels)),
    ("MATCH (a:Person)-[:KNOWS]->(b:Person) WHERE a.age > 60 RETURN count(*) AS c", {},
     lambda m: [[sum(1 for s, d in m.edges if m.person(s) and m.person(d) and m.nodes[s][1]["age"] > 60)]]),
]


class Model:
    """The graph as plain dictionaries: id -> (labels, props); edge pairs."""

    def __init__(self):
        self.nodes = {}
        self.edges = set()

    def person(self, node_id):
        return node_id in self.nodes and "Person" in self.nodes[node_id][0]

    def city_counts(self, test):
        counts = {}
        for labels, props in self.nodes.values():
            if "Person" in labels and test(props):
                counts[props.get("city")] = counts.get(props.get("city"), 0) + 1
        return sorted(([city, c] for city, c in counts.items()), key=lambda r: (r[0] is None, r[0] or ""))


def new_id(rng):
    return str(uuid.UUID(int=rng.getrandbits(128), version=4))


def add_node(client, model, rng, i):
    node_id = new_id(rng)
    labels = {"Person", "Admin"} if i % 9 == 0 else {"Person"}
    props = {"name": f"n{i:04d}", "age": rng.randrange(0, 90)}
    if rng.random() < 0.8:
        props["city"] = rng.choice(CITIES)
    client.upsert_node_with_labels(sorted(labels), node_id, props)
    model.nodes[node_id] = (labels, props)
    return node_id


def add_edges(client, model, rng, count):
    ids = sorted(model.nodes)
    for _ in range(count):
        src, dst = rng.choice(ids), rng.choice(ids)
        client.upsert_edge("KNOWS", src, dst, {})
        model.edges.add((src, dst))


def answers(client, text, params):
    rows = [list(row.values()) for row in client.cypher(text, params).rows()]
    if "labels" in text:
        rows = [[name, sorted(labels)] for name, labels in rows]
    return rows


def check(client, model):
    for text, params, expected in STATEMENTS:
        assert answers(client, text, params) == expected(model), text


def later_commit(client, model, rng):
    """Changes ages, deletes nodes (their relationships stay stored, and
    no pattern matches them), deletes and adds relationships, adds nodes."""
    ids = sorted(model.nodes)
    for node_id in rng.sample(ids, 20):
        labels, props = model.nodes[node_id]
        props = dict(props, age=rng.randrange(0, 90))
        client.upsert_node_with_labels(sorted(labels), node_id, props)
        model.nodes[node_id] = (labels, props)
    for node_id in rng.sample(ids, 10):
        client.tombstone_node(sorted(model.nodes[node_id][0])[0], node_id)
        del model.nodes[node_id]
    for src, dst in rng.sample(sorted(model.edges), 15):
        client.tombstone_edge("KNOWS", src, dst)
        model.edges.discard((src, dst))
    for i in range(10):
        add_node(client, model, rng, 1000 + len(model.nodes) + i)
    add_edges(client, model, rng, 30)
    client.commit()


@pytest.fixture
def loaded(tmp_path, monkeypatch):
    """A store holding a committed, unflushed graph, and its model. The
    small memtable is read as a large one would be (projected reads forced)."""
    monkeypatch.setenv("VELKOR_MEMTABLE_PROJECTED_READS", "force")
    rng = random.Random(11)
    model = Model()
    uri = f"file://{tmp_path / 'store'}?ns=g"
    client = velkor.Client(uri)
    for i in range(400):
        add_node(client, model, rng, i)
    add_edges(client, model, rng, 1500)
    client.commit()
    del client
    return uri, model, rng


def test_columns_answer_as_the_model_across_commits_and_reopen(loaded, monkeypatch):
    uri, model, rng = loaded
    monkeypatch.setenv("VELKOR_MEMTABLE_COLUMNS", "1")
    client = velkor.Client(uri)  # the load is replayed into the memtable
    with RouteEvents() as first:
        check(client, model)
    assert first["storage::memory_versions.columns"] > 0
    assert first["storage::mem_node_columns.built"] == 1
    assert first["storage::matched_edge_count.memory_columns"] == 1
    with RouteEvents() as again:
        check(client, model)
    # The same map: nothing built or decoded again.
    assert again["storage::mem_node_columns.built"] == 0
    assert again["storage::mem_node_columns.reused"] > 0
    assert again["storage::mem_node_columns.values_decoded"] == 0
    assert again["storage::mem_edge_columns.built"] == 0
    assert again["storage::mem_edge_columns.reused"] > 0
    for _ in range(2):
        later_commit(client, model, rng)
        with RouteEvents() as after:
            check(client, model)
        assert after["storage::mem_node_columns.built"] == 1  # a new map
        assert after["storage::mem_edge_columns.built"] == 1
    del client
    client = velkor.Client(uri)
    check(client, model)


def test_columns_off_answers_the_same(loaded, monkeypatch):
    uri, model, rng = loaded
    monkeypatch.setenv("VELKOR_MEMTABLE_COLUMNS", "0")
    client = velkor.Client(uri)
    later_commit(client, model, rng)
    with RouteEvents() as events:
        check(client, model)
    assert events["storage::memory_versions.columns"] == 0
    assert events["storage::mem_node_columns.built"] == 0
    assert events["storage::mem_edge_columns.built"] == 0
