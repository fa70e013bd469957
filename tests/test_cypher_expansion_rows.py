"""Rows of a one-hop expansion projecting plain properties of both ends,
with tests of either end against constants: the shape whose rows are made
from ids and property columns, never from node values.

The oracle evaluates each statement in plain Python over a small graph with
a hub, self loops, relationships of two types and both directions between
the same nodes, relationships to nodes that are not stored, nodes relabelled
after the flush, and property values of mixed kinds and nulls: Cypher's
comparison rules (numbers compare across integer and float, a text never
compares with a number, null fails every test but IS NULL). The graph is read
in the storage states memtable, flushed and layered (later writes in the
memtable over the table)."""

import collections
import random

import pytest

import velkor

from pattern_oracle_eval import Adjacency, evaluate, has_label
from pattern_oracle_graph import STATES, graph_of, node_uuid, store

NODES = 160
SEED = 11
MISSING = 999  # an end of relationships, never stored as a node


def _label(n):
    return "C" if n % 13 == 5 else "B" if n % 3 == 0 else "A"


def _props(n, rng):
    props = {"name": f"n{n}"}
    age = rng.choice([n % 12, n % 12, float(n % 12) + 0.5, str(n % 12), None, "missing"])
    if age != "missing":
        props["age"] = age
    score = rng.choice([n * 7 % 100 + 0.25, n * 7 % 100, None, "high"])
    if score is not None:
        props["score"] = score
    return props


def _graph():
    rng = random.Random(SEED)
    nodes = {n: ((_label(n),), _props(n, rng)) for n in range(NODES)}
    rels = set()
    for n in range(1, 70):
        rels.add(("R", 0, n) if n % 2 else ("R", n, 0))  # node 0 is a hub both ways
    for n in (0, 3, 9, 30):
        rels.add(("R", n, n))
    rels |= {("S", 1, 2), ("R", 1, 2), ("R", 2, 1), ("S", 2, 1), ("R", 7, 8), ("R", 8, 7)}
    for _ in range(500):
        rels.add((rng.choice("RRS"), rng.randrange(NODES), rng.randrange(NODES)))
    rels |= {("R", 4, MISSING), ("R", MISSING, 6), ("S", 12, MISSING)}
    return graph_of(nodes, sorted(rels))


# Written after the flush: relabelled and changed nodes, a node deleted,
# later relationships.
LATER_NODES = {10: (("B",), {"name": "n10", "age": 3, "score": 99.5}),
               11: (("A",), {"name": "n11-again", "age": "3"}),
               15: (("C",), {"name": "n15", "age": 1})}
LATER_RELS = [("R", 10, 11), ("R", 11, 10), ("S", 0, 5), ("R", 20, 20), ("R", 5, MISSING), ("R", 15, 16)]


def _later(client, graph):
    graph = graph.copy()
    for n, (labels, props) in LATER_NODES.items():
        client.upsert_node(labels[0], node_uuid(n), props)
        graph.nodes[n] = (labels, props)
    client.tombstone_node(graph.nodes[40][0][0], node_uuid(40))
    del graph.nodes[40]
    for rel in LATER_RELS:
        client.upsert_edge(rel[0], node_uuid(rel[1]), node_uuid(rel[2]), {})
        graph.rels[rel] = {}
    client.commit()
    return graph


@pytest.fixture(scope="module", params=STATES[:3])
def loaded(request, tmp_path_factory):
    client = velkor.Client(f"file://{tmp_path_factory.mktemp('rows') / 'store'}?ns=g")
    return client, store(client, _graph(), request.param, _later)


def _test(test, props):
    """Cypher's WHERE on a stored value and a constant (pattern_oracle_eval):
    numbers compare across integer and float, a text never with a number,
    null fails every test but IS NULL."""
    prop, op, constant = test
    value = props.get(prop)
    if op == "IS NULL":
        return value is None
    if op == "IS NOT NULL":
        return value is not None
    if op == "IN":
        return evaluate(("in", ("const", value), ("const", constant)), None, {}, {}) is True
    return evaluate(("cmp", op, ("const", value), ("const", constant)), None, {}, {}) is True


def _cypher_test(variable, test, params):
    prop, op, constant = test
    if op in ("IS NULL", "IS NOT NULL"):
        return f"{variable}.{prop} {op}"
    name = f"p{len(params)}"
    params[name] = constant
    return f"{variable}.{prop} {op} ${name}"


# (pattern: (source label, types, direction, target label), tests of a,
# tests of b, projection: (alias, end, property))
CASES = [
    (("A", ("R",), ">", "B"), [("score", ">", 20)], [("age", "<", 8)],
     [("a", "a", "name"), ("b", "b", "name"), ("s", "b", "score")]),
    (("A", ("R",), ">", "A"), [], [("age", "<", 6)], [("a", "a", "name"), ("b", "b", "name"), ("s", "b", "score")]),
    (("A", ("R",), ">", "A"), [], [("score", ">", 50.5)], [("a", "a", "name"), ("b", "b", "name"), ("s", "b", "score")]),
    (("B", ("R", "S"), ">", None), [("age", ">=", 2), ("age", "<=", 9)], [("name", "<>", "n0")],
     [("x", "b", "age"), ("y", "a", "score")]),
    (("A", ("R",), "<", "A"), [("age", "<>", 3)], [("name", "IN", ["n0", "n2", "n7", "n11-again", "nope"])],
     [("a", "a", "name"), ("b", "b", "name")]),
    ((None, ("R",), ">", "B"), [], [("age", "IS NULL", None)], [("a", "a", "name"), ("b", "b", "name")]),
    (("A", ("R", "S"), ">", None), [("age", "IS NOT NULL", None)], [("age", "IN", ["3", "5", 0])],
     [("a", "a", "age"), ("b", "b", "age")]),
    (("A", ("R",), "-", "A"), [], [("score", "<", 30)], [("a", "a", "name"), ("b", "b", "name")]),
    (("B", ("R",), ">", "B"), [], [], [("a", "a", "name"), ("b", "b", "score")]),
    # few sources: their partners are tested by id rather than among a scan of the label
    ((None, ("R", "S"), "-", None), [("name", ">=", "n150"), ("name", "<", "n153")], [("age", "<", 9)],
     [("a", "a", "name"), ("b", "b", "name"), ("s", "b", "score"), ("t", "b", "age")]),
    (("A", ("R",), ">", "A"), [("score", ">", 20)], [("age", ">", 2.5), ("age", "<", 8)],
     [("b", "b", "name"), ("a", "a", "name"), ("a2", "a", "name"), ("s", "a", "score")]),
]


def _expected(graph, case):
    (source_label, types, direction, target_label), a_tests, b_tests, items = case
    adjacency = Adjacency(graph)
    held = {label: has_label(graph, label) for label in (source_label, target_label)}
    rows = []
    for a in adjacency.nodes_with(source_label):
        if not all(_test(t, graph.nodes[a][1]) for t in a_tests):
            continue
        for _, b in adjacency.steps(a, set(types), direction):
            if not held[target_label](b) or not all(_test(t, graph.nodes[b][1]) for t in b_tests):
                continue
            ends = {"a": graph.nodes[a][1], "b": graph.nodes[b][1]}
            rows.append({alias: ends[end].get(prop) for alias, end, prop in items})
    return rows


def _query(case):
    (source_label, types, direction, target_label), a_tests, b_tests, items = case
    params = {}
    rel = "[:" + "|".join(types) + "]"
    arrow = {">": f"-{rel}->", "<": f"<-{rel}-", "-": f"-{rel}-"}[direction]
    text = f"MATCH (a{':' + source_label if source_label else ''}){arrow}(b{':' + target_label if target_label else ''})"
    where = [_cypher_test("a", t, params) for t in a_tests] + [_cypher_test("b", t, params) for t in b_tests]
    if where:
        text += " WHERE " + " AND ".join(where)
    text += " RETURN " + ", ".join(f"{end}.{prop} AS {alias}" for alias, end, prop in items)
    return text, params


def _key(row):
    return sorted((k, repr(v)) for k, v in row.items())


@pytest.mark.parametrize("index", range(len(CASES)))
def test_rows_match_the_plain_evaluation(loaded, index):
    client, graph = loaded
    text, params = _query(CASES[index])
    expected = _expected(graph, CASES[index])
    got = client.cypher(text, params).rows()
    assert collections.Counter(map(repr, map(_key, got))) == collections.Counter(map(repr, map(_key, expected))), text
    assert len(got) == len(expected)


_GUARDED = """
import json, sys, uuid, velkor
c = velkor.Client("memory://g")
ids = [str(uuid.UUID(int=0x0190A0B0000070008000000000000000 + i)) for i in range(3001)]
for i in range(1, 3001):
    c.upsert_node("K", ids[i], {"i": i})
for i in range(1, 3001):
    for j in range(1, 31):
        c.upsert_edge("R", ids[i], ids[j], {})
c.commit()
query = "MATCH (a:K)-[:R]->(b:K) WHERE b.i < 100 RETURN a.i AS a, b.i AS b"
try:
    c.cypher(query).rows()
    outcome = "answered"
except Exception as e:  # a PanicException (a BaseException) would escape
    outcome = type(e).__name__ + " " + str(e)
print(json.dumps({"outcome": outcome, "after": len(c.cypher(query + " LIMIT 5").rows())}))
"""


def test_rows_past_the_memory_guard_fail_the_statement_alone():
    import json
    import os
    import subprocess
    import sys
    env = dict(os.environ, VELKOR_MEMORY_GUARD=str(8 << 20))
    done = subprocess.run([sys.executable, "-c", _GUARDED], capture_output=True, text=True, timeout=300, env=env)
    assert done.returncode == 0, done.stderr[-2000:]
    report = json.loads(done.stdout.strip().splitlines()[-1])
    assert report["outcome"].startswith("RuntimeError") and "memory guard" in report["outcome"], report
    assert report["after"] == 5
