"""A label scan filtered on a number column that returns other properties
of the nodes that pass, against a plain Python model of the graph: a
selective filter (a few hundred of many thousand nodes, whose texts are
read at their rows) and a broad one, over one flushed table, commits over
it (renames, removed properties, deletions, nodes moved into and out of
the selection, new nodes) and two tables. Some nodes lack the returned
properties; nodes of another label carry the same ones."""

import random
import uuid

import pytest

velkor = pytest.importorskip("velkor")

NODES = 12000
CITIES = ["Oslo", "Lima", "Pune", "Kyiv", "Baku", "Rome", "Nuuk", "Riga"]
QUERY = ("MATCH (p:Person) WHERE p.score > $x "
         "RETURN p.name AS name, p.age AS age, p.city AS city, p.score AS score")


class Model:
    def __init__(self, seed):
        self.rng = random.Random(seed)
        self.nodes = {}  # id -> (label, props)
        self.serial = 0

    def new_id(self):
        self.serial += 1
        return str(uuid.UUID(int=(self.rng.getrandbits(64) << 64) | self.serial))

    def props(self):
        self.serial += 1
        props = {"score": self.rng.random()}
        # Each returned property is missing on some nodes.
        if self.rng.random() < 0.9:
            props["name"] = f"name-{self.serial}-{self.rng.getrandbits(40):x}"
        if self.rng.random() < 0.9:
            props["age"] = self.rng.randrange(100)
        if self.rng.random() < 0.8:
            props["city"] = self.rng.choice(CITIES)
        return props

    def upsert(self, client, node, label, props):
        self.nodes[node] = (label, props)
        client.upsert_node_with_labels([label], node, props)

    def add(self, client, count):
        for _ in range(count):
            label = "Other" if self.rng.random() < 0.1 else "Person"
            self.upsert(client, self.new_id(), label, self.props())

    def churn(self, client, count):
        for node in self.rng.sample(sorted(self.nodes), count):
            label, props = self.nodes[node]
            roll = self.rng.random()
            if roll < 0.2:
                del self.nodes[node]
                client.tombstone_node(label, node)
                continue
            props = dict(props)
            if roll < 0.4:
                props["name"] = f"renamed-{self.rng.getrandbits(32):x}"
            elif roll < 0.55:
                props.pop("name", None)
                props.pop("age", None)
            elif roll < 0.75:
                props["score"] = 0.999 + self.rng.random() / 1000  # into any selection
            elif roll < 0.9:
                props["score"] = -1.0  # out of every selection
            else:
                props["city"] = "Apia"
            self.upsert(client, node, label, props)

    def expected(self, threshold):
        rows = [(props.get("name"), props.get("age"), props.get("city"), props["score"])
                for label, props in self.nodes.values() if label == "Person" and props["score"] > threshold]
        return sorted(rows, key=repr)


def check(client, model, what):
    # Selective (some 1%) and broad (about half the label).
    for threshold in (0.99, 0.5):
        rows = client.cypher(QUERY, {"x": threshold}).rows()
        got = sorted(((r["name"], r["age"], r["city"], r["score"]) for r in rows), key=repr)
        assert got == model.expected(threshold), (what, threshold)


def test_filtered_rows_follow_the_model_through_flushes_and_commits(tmp_path):
    client = velkor.Client(f"file://{tmp_path}?ns=f")
    model = Model(11)
    model.add(client, NODES)
    client.commit()
    client.flush()
    check(client, model, "one flushed table")
    model.churn(client, 400)
    model.add(client, 50)
    client.commit()
    check(client, model, "commits over a flushed table")
    client.flush()
    check(client, model, "two tables")
    model.churn(client, 200)
    client.commit()
    check(client, model, "commits over two tables")
    del client
    # A newly opened client reads with empty caches.
    client = velkor.Client(f"file://{tmp_path}?ns=f")
    check(client, model, "reopened")
