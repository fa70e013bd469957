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

import pytest

import velkor

from pattern_oracle_eval import Adjacency, has_label
from pattern_oracle_graph import STATES, graph_of, node_uuid, store, write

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


def _expected(graph, direction, target, test, kind):
    """Steps of `kind` in `direction` from a V node whose properties pass
    `test`, to a node of `target` (None: any live node)."""
    adjacency = Adjacency(graph)
    fits = has_label(graph, target)
    return sum(1 for a in adjacency.nodes_with("V") if test(graph.nodes[a][1])
               for _, b in adjacency.steps(a, {kind}, direction) if fits(b))


def _check(client, model, state):
    for text, direction, target, test in QUERIES:
        kind = "F" if "[:F]" in text else "E"
        rows = client.cypher(text).rows()
        assert rows == [{"n": _expected(model, direction, target, test, kind)}], (state, text)


def test_step_counts_match_the_model_in_every_state(tmp_path):
    rng = random.Random(SEED)
    client = velkor.Client(f"file://{tmp_path / 'store'}?ns=g")
    nodes = {n: (("V",) if n % 11 else ("W",), {"i": n} if n % 13 == 5 else {"i": n, "age": n % 7})
             for n in range(NODES)}
    rels = set()
    for _ in range(500):  # skewed: low numbers are hubs on both ends
        src, dst = int(rng.random() ** 3 * NODES), int(rng.random() ** 3 * NODES)
        rels.add((rng.choice("EEEF"), src, dst))
    rels |= {("E", 3, 3), ("E", 10, 10)}
    model = graph_of(nodes, sorted(rels))
    write(client, model)
    _check(client, model, "memtable")
    client.flush()
    _check(client, model, "flushed")

    more = {("E", 1, 2), ("E", 2, 1), ("E", 40, 0), ("F", 7, 7)}
    for kind, src, dst in sorted(more):
        client.upsert_edge(kind, node_uuid(src), node_uuid(dst), {})
        model.rels[(kind, src, dst)] = {}
    client.cypher("MATCH (a:V {i: 14}) SET a.age = 2")
    model.nodes[14][1]["age"] = 2
    client.commit()
    _check(client, model, "flushed and memtable")
    client.flush()
    _check(client, model, "two tables")

    client.cypher("MATCH (a:V {i: 0})-[r:E]->(b) WHERE b.i < 20 DELETE r")
    model.rels = {r: p for r, p in model.rels.items() if not (r[0] == "E" and r[1] == 0 and r[2] < 20)}
    client.cypher("MATCH (a:V {i: 2}) DETACH DELETE a")
    del model.nodes[2]
    model.rels = {r: p for r, p in model.rels.items() if 2 not in r[1:]}
    client.commit()
    _check(client, model, "deleted in the memtable")
    client.flush()
    _check(client, model, "deleted in a table")

    client.upsert_edge("E", node_uuid(4), node_uuid(MISSING), {})
    model.rels[("E", 4, MISSING)] = {}
    client.commit()
    client.flush()
    _check(client, model, "an end never stored")


@pytest.mark.parametrize("state", STATES[:2])
def test_a_single_flushed_table_counts_like_the_model(tmp_path, state):
    # One table of each type: the degrees decide the flushed counts.
    rng = random.Random(SEED + 1)
    client = velkor.Client(f"file://{tmp_path / 'store'}?ns=g")
    rels = set()
    while len(rels) < 400:
        rels.add((rng.choice("EF"), int(rng.random() ** 2 * NODES), int(rng.random() ** 2 * NODES)))
    model = graph_of({n: (("V",), {"i": n, "age": n % 7}) for n in range(NODES)}, sorted(rels))
    model = store(client, model, state)
    _check(client, model, state)


@pytest.mark.parametrize("ends", ["never stored", "deleted before the flush", "both"])
def test_one_flush_counts_like_the_model_when_rows_lack_an_end(tmp_path, ends):
    # One node table and one table per type, so the counts go by the rows'
    # degrees unless an end is no live row: a relationship to a node never
    # stored, or from and to a node whose record alone was deleted.
    rng = random.Random(SEED + 2)
    client = velkor.Client(f"file://{tmp_path / 'store'}?ns=g")
    rels = set()
    while len(rels) < 400:
        rels.add((rng.choice("EF"), int(rng.random() ** 2 * NODES), int(rng.random() ** 2 * NODES)))
    if ends != "deleted before the flush":
        rels |= {("E", 4, MISSING), ("F", MISSING, 5)}
    model = graph_of({n: (("V",), {"i": n, "age": n % 7}) for n in range(NODES)}, sorted(rels))
    write(client, model)
    if ends != "never stored":
        gone = next(n for n in range(NODES) if any(n in r[1:] for r in model.rels) and n % 7 < 3)
        client.tombstone_node("V", node_uuid(gone))
        del model.nodes[gone]
    client.commit()
    client.flush()
    _check(client, model, ends)
    _check(client, model, ends + ", again")  # the rows' degrees kept from the first
