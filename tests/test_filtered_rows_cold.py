"""A label scan filtered on a number that returns other properties, run on
freshly opened clients (nothing cached) against a plain Python model of the
graph: every comparison operator, bounds equal to stored values, a NaN
bound, stored nulls and missing values, a column of integers and floats
mixed, integer and float bounds; over one flushed table, two flushed tables
of disjoint id ranges, and tables with updates and deletions in memory.
(Stored values hold no NaN: the client does not keep one as a float.)"""

import random
import uuid

import pytest

velkor = pytest.importorskip("velkor")

NODES = 3000
OPS = ["<", "<=", "=", "<>", ">=", ">"]
# 0.25 and 7 are stored values; 7 is an integer; NaN orders against nothing
# and equals nothing.
BOUNDS = [0.98, 0.02, 0.5, 7, 0.25, float("nan")]


class Model:
    def __init__(self, seed):
        self.rng = random.Random(seed)
        self.nodes = {}  # id -> (label, props)

    def new_id(self, band):
        # The band is the id's first byte: tables flushed from different
        # bands hold disjoint id ranges.
        return str(uuid.UUID(int=(band << 120) | self.rng.getrandbits(112)))

    def score(self, label):
        roll = self.rng.random()
        if roll < 0.06:
            return None  # a stored null
        if roll < 0.09:
            return 0.25
        if roll < 0.12:
            return "missing"
        if label == "Mixed" and roll < 0.5:
            return self.rng.choice([0, 1, 7, 100, -3])
        if label == "Mixed" and roll < 0.55:
            return 7.0
        return self.rng.random()

    def props(self, label):
        props = {"name": f"n{self.rng.getrandbits(48):012x}"}
        if self.rng.random() < 0.9:
            props["age"] = self.rng.randrange(100)
        score = self.score(label)
        if score != "missing":
            props["score"] = score
        return props

    def upsert(self, client, node, label, props):
        self.nodes[node] = (label, props)
        client.upsert_node_with_labels([label], node, props)

    def add(self, client, band, count, labels):
        for _ in range(count):
            label = self.rng.choice(labels)
            self.upsert(client, self.new_id(band), label, self.props(label))

    def churn(self, client, count):
        for node in self.rng.sample(sorted(self.nodes), count):
            label, props = self.nodes[node]
            roll = self.rng.random()
            if roll < 0.25:
                del self.nodes[node]
                client.tombstone_node(label, node)
                continue
            props = dict(props)
            if roll < 0.5:
                props["score"] = 0.999  # into the selective selections
            elif roll < 0.7:
                props.pop("score", None)
            elif roll < 0.85:
                props["score"] = None
            else:
                props["name"] = "renamed"
            self.upsert(client, node, label, props)

    def expected(self, label, op, bound):
        def passes(v):
            if v is None:
                return False
            return {"<": v < bound, "<=": v <= bound, "=": v == bound, "<>": v != bound,
                    ">=": v >= bound, ">": v > bound}[op]
        return sorted((repr((p["name"], p.get("age"), p.get("score")))
                       for lab, p in self.nodes.values() if lab == label and passes(p.get("score"))))


def check(uri, model, what):
    for label in ("Person", "Mixed"):
        for op in OPS:
            for bound in BOUNDS:
                # A fresh client per statement: its first read is cold.
                client = velkor.Client(uri)
                rows = client.cypher(f"MATCH (p:{label}) WHERE p.score {op} $x "
                                     "RETURN p.name AS name, p.age AS age, p.score AS score", {"x": bound}).rows()
                got = sorted(repr((r["name"], r["age"], r["score"])) for r in rows)
                assert got == model.expected(label, op, bound), (what, label, op, bound)
                del client


def test_cold_filtered_rows_follow_the_model(tmp_path):
    uri = f"file://{tmp_path}?ns=c"
    model = Model(5)
    # Each step flushed (or committed only) from its own band of ids: the
    # tables of one label, of the other (a column of integers and floats),
    # of the first again, and of both labels mixed.
    steps = [("a table of one label", 1, NODES, ["Person"], True),
             ("a table of another label", 2, NODES // 2, ["Mixed"], True),
             ("two tables of the label", 3, NODES // 2, ["Person"], True),
             ("a table of both labels", 4, NODES // 3, ["Person", "Mixed"], True),
             ("updates and deletions in memory", 5, 40, ["Person", "Mixed"], False)]
    for what, band, count, labels, flush in steps:
        client = velkor.Client(uri)
        if not flush:
            model.churn(client, 300)
        model.add(client, band, count, labels)
        client.commit()
        if flush:
            client.flush()
        del client
        check(uri, model, what)
