"""Counts of one step from a labelled scan filtered on its nodes'
properties (`MATCH (a:V)-[:E]->(b:V) WHERE a.age < 3 RETURN count(*)`),
which test the scan's columns and sum the passing sources' degrees where
one edge table decides them. The oracle is a plain Python model of the
graph: nodes with their labels and newest properties, relationships as
(type, from, to). Every statement is compared in each state the store
passes through: all in the memtable, flushed, flushed with relationships,
property changes and deletions in the memtable over it, two tables, a
relationship to a node of another label and one whose end was never
stored."""

import random
import uuid

import pytest

import velkor

NODES = 90
SEED = 23
MISSING = 999  # an end of a relationship, never stored as a node

# (text, direction, target label or None, test of the source's properties)
QUERIES = [
    ("MATCH (a:V)-[:E]->(b:V) WHERE a.age < 3 RETURN count(*) AS n", ">", "V", lambda p: p.get("age", 99) < 3),
    ("MATCH (a:V)-[:E]->(b) WHERE a.age >= 2 AND a.age <> 5 RETURN count(b) AS n", ">", None,
     lambda p: "age" in p and p["age"] >= 2 and p["age"] != 5),
    ("MATCH (a:V)<-[r:E]-(b:V) WHERE a.age IN [0, 6] RETURN count(r) AS n", "<", "V",
     lambda p: p.get("age") in (0, 6)),
    ("MATCH (a:V {age: 4})-[:E]->(b:W) RETURN count(*) AS n", ">", "W", lambda p: p.get("age") == 4),
    ("MATCH (a:V)-[:F]->(b) WHERE a.age > 1 RETURN count(*) AS n", ">", None, lambda p: p.get("age", -1) > 1),
    ("MATCH (a:V)-[:E]->(b:V) WHERE a.age IS NULL RETURN count(*) AS n", ">", "V", lambda p: "age" not in p),
]


def _id(n):
    return str(uuid.UUID(int=0x0190A0B0000070008000000000000000 + n))


class Model:
    def __init__(self):
        self.nodes = {}  # n -> (labels, properties)
        self.rels = set()  # (type, from, to)

    def expected(self, direction, target, test, kind):
        n = 0
        for rel_kind, src, dst in self.rels:
            if rel_kind != kind:
                continue
            a, b = (src, dst) if direction == ">" else (dst, src)
            if a not in self.nodes or b not in self.nodes:
                continue
            labels, props = self.nodes[a]
            if "V" not in labels or not test(props):
                continue
            if target is not None and target not in self.nodes[b][0]:
                continue
            n += 1
        return n


def _check(client, model, state):
    for text, direction, target, test in QUERIES:
        kind = "F" if "[:F]" in text else "E"
        rows = client.cypher(text).rows()
        assert rows == [{"n": model.expected(direction, target, test, kind)}], (state, text)


def test_step_counts_match_the_model_in_every_state(tmp_path):
    rng = random.Random(SEED)
    client = velkor.Client(f"file://{tmp_path / 'store'}?ns=g")
    model = Model()
    for n in range(NODES):
        labels = ["V"] if n % 11 else ["W"]
        props = {"i": n} if n % 13 == 5 else {"i": n, "age": n % 7}
        model.nodes[n] = (set(labels), props)
        client.upsert_node_with_labels(labels, _id(n), props)
    for _ in range(500):  # skewed: low numbers are hubs on both ends
        src, dst = int(rng.random() ** 3 * NODES), int(rng.random() ** 3 * NODES)
        model.rels.add((rng.choice("EEEF"), src, dst))
    model.rels |= {("E", 3, 3), ("E", 10, 10)}
    for kind, src, dst in sorted(model.rels):
        client.upsert_edge(kind, _id(src), _id(dst), {})
    client.commit()
    _check(client, model, "memtable")
    client.flush()
    _check(client, model, "flushed")

    more = {("E", 1, 2), ("E", 2, 1), ("E", 40, 0), ("F", 7, 7)}
    for kind, src, dst in sorted(more):
        client.upsert_edge(kind, _id(src), _id(dst), {})
    model.rels |= more
    client.cypher("MATCH (a:V {i: 14}) SET a.age = 2")
    model.nodes[14][1]["age"] = 2
    client.commit()
    _check(client, model, "flushed and memtable")
    client.flush()
    _check(client, model, "two tables")

    client.cypher("MATCH (a:V {i: 0})-[r:E]->(b) WHERE b.i < 20 DELETE r")
    model.rels = {r for r in model.rels if not (r[0] == "E" and r[1] == 0 and r[2] < 20)}
    client.cypher("MATCH (a:V {i: 2}) DETACH DELETE a")
    del model.nodes[2]
    model.rels = {r for r in model.rels if 2 not in r[1:]}
    client.commit()
    _check(client, model, "deleted in the memtable")
    client.flush()
    _check(client, model, "deleted in a table")

    client.upsert_edge("E", _id(4), _id(MISSING), {})
    model.rels.add(("E", 4, MISSING))
    client.commit()
    client.flush()
    _check(client, model, "an end never stored")


@pytest.mark.parametrize("state", ["memtable", "flushed"])
def test_a_single_flushed_table_counts_like_the_model(tmp_path, state):
    # One table of each type: the degrees decide the flushed counts.
    rng = random.Random(SEED + 1)
    client = velkor.Client(f"file://{tmp_path / 'store'}?ns=g")
    model = Model()
    for n in range(NODES):
        model.nodes[n] = ({"V"}, {"i": n, "age": n % 7})
        client.upsert_node_with_labels(["V"], _id(n), model.nodes[n][1])
    while len(model.rels) < 400:
        model.rels.add((rng.choice("EF"), int(rng.random() ** 2 * NODES), int(rng.random() ** 2 * NODES)))
    for kind, src, dst in sorted(model.rels):
        client.upsert_edge(kind, _id(src), _id(dst), {})
    client.commit()
    if state == "flushed":
        client.flush()
    _check(client, model, state)


@pytest.mark.parametrize("ends", ["never stored", "deleted before the flush", "both"])
def test_one_flush_counts_like_the_model_when_rows_lack_an_end(tmp_path, ends):
    # One node table and one table per type, so the counts go by the rows'
    # degrees unless an end is no live row: a relationship to a node never
    # stored, or from and to a node whose record alone was deleted.
    rng = random.Random(SEED + 2)
    client = velkor.Client(f"file://{tmp_path / 'store'}?ns=g")
    model = Model()
    for n in range(NODES):
        model.nodes[n] = ({"V"}, {"i": n, "age": n % 7})
        client.upsert_node_with_labels(["V"], _id(n), model.nodes[n][1])
    while len(model.rels) < 400:
        model.rels.add((rng.choice("EF"), int(rng.random() ** 2 * NODES), int(rng.random() ** 2 * NODES)))
    if ends != "deleted before the flush":
        model.rels |= {("E", 4, MISSING), ("F", MISSING, 5)}
    for kind, src, dst in sorted(model.rels):
        client.upsert_edge(kind, _id(src), _id(dst), {})
    if ends != "never stored":
        gone = next(n for n in range(NODES) if any(n in r[1:] for r in model.rels) and n % 7 < 3)
        client.tombstone_node("V", _id(gone))
        del model.nodes[gone]
    client.commit()
    client.flush()
    _check(client, model, ends)
    _check(client, model, ends + ", again")  # the rows' degrees kept from the first
