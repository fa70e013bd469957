"""count(DISTINCT node) without grouping keys, its nodes kept as bits by
their place in the scan that numbers them (EXPLAIN's BatchHashAggregate
with the detail "distinct nodes as bits"), against a plain Python model.

The counted node is the scanned one or the target of a step (placed in the
target's scan), beside other aggregates, with filters on the relationships
and nodes, in each storage state (deleted nodes whose relationships stay
stored count nothing). The route must run with its switch on and not with
it off; both answer as the model."""

import random

import pytest

import velkor

from pattern_oracle_graph import graph_of, store
from route_events import RouteEvents

NODES = 70


def make_graph(seed):
    rng = random.Random(seed)
    nodes = {k: (("Q",) if k % 5 == 4 else ("P",), {"k": k, "x": rng.randrange(4)}) for k in range(NODES)}
    rels = {}
    for _ in range(240):
        src = rng.choice((0, 1, rng.randrange(NODES)))
        dst = rng.choice((src, 3, rng.randrange(NODES))) if rng.random() < 0.2 else rng.randrange(NODES)
        rels[(rng.choice(("KNOWS", "LIKES")), src, dst)] = {"w": rng.randrange(6)}
    return graph_of(nodes, rels)


def steps(graph, node, kind, direction):
    out = []
    for rel in graph.live_rels():
        if rel[0] != kind:
            continue
        if direction in ("out", "both") and rel[1] == node:
            out.append((rel, rel[2]))
        elif direction in ("in", "both") and rel[2] == node:
            out.append((rel, rel[1]))
    return out


def persons(graph):
    return [k for k, (labels, _) in graph.nodes.items() if "P" in labels]


def one_step(direction, where):
    def rows(graph):
        out = []
        for a in persons(graph):
            for rel, b in steps(graph, a, "KNOWS", direction):
                if where(graph, rel, b):
                    out.append({"a": a, "b": b, "w": graph.rels[rel]["w"]})
        return out
    return rows


def two_steps(graph):
    out = []
    for a in persons(graph):
        for r1, b in steps(graph, a, "KNOWS", "out"):
            for r2, c in steps(graph, b, "LIKES", "in"):
                if r1 != r2 and graph.nodes[c][1]["x"] > 0:
                    out.append({"a": a, "b": b, "c": c})
    return out


# (statement, the model's rows, the returned columns: name -> the model's value
# of the rows, whether the bits are met)
CASES = [
    ("MATCH (a:P)-[r:KNOWS]->(b) RETURN count(DISTINCT b) AS d, count(*) AS n, sum(r.w) AS s",
     one_step("out", lambda g, r, b: True),
     {"d": lambda rows: len({t["b"] for t in rows}), "n": len, "s": lambda rows: sum(t["w"] for t in rows)}),
    ("MATCH (a:P)<-[r:KNOWS]-(b:P) WHERE r.w > 2 RETURN count(DISTINCT a) AS d, count(DISTINCT b) AS e",
     one_step("in", lambda g, r, b: g.rels[r]["w"] > 2 and "P" in g.nodes[b][0]),
     {"d": lambda rows: len({t["a"] for t in rows}), "e": lambda rows: len({t["b"] for t in rows})}),
    ("MATCH (a:P)-[r:KNOWS]-(b) WHERE b.x < 2 RETURN count(DISTINCT b) AS d, max(a.k) AS m",
     one_step("both", lambda g, r, b: g.nodes[b][1]["x"] < 2),
     {"d": lambda rows: len({t["b"] for t in rows}), "m": lambda rows: max((t["a"] for t in rows), default=None)}),
    ("MATCH (a:P)-[:KNOWS]->(b)<-[:LIKES]-(c) WHERE c.x > 0 "
     "RETURN count(DISTINCT b) AS d, count(DISTINCT c) AS e, count(DISTINCT a) AS f, count(*) AS n",
     two_steps,
     {"d": lambda rows: len({t["b"] for t in rows}), "e": lambda rows: len({t["c"] for t in rows}),
      "f": lambda rows: len({t["a"] for t in rows}), "n": len}),
]


@pytest.mark.parametrize("state", ["memtable", "flushed", "layered", "several tables", "deletions"])
def test_distinct_nodes_as_bits_answer_as_the_model(tmp_path, state, monkeypatch):
    monkeypatch.setenv("VELKOR_SKIP_PATHS", "all")
    client = velkor.Client(f"file://{tmp_path / 'store'}?ns=g")
    graph = store(client, make_graph(31), state)
    failures = []
    for query, model, columns in CASES:
        rows = model(graph)
        want = {name: f(rows) for name, f in columns.items()}
        for switch in ("1", "0"):
            monkeypatch.setenv("VELKOR_DISTINCT_BITS", switch)
            details = [row["detail"] or "" for row in client.cypher("EXPLAIN " + query).rows()]
            assert ("distinct nodes as bits" in details) == (switch == "1"), (query, details)
            with RouteEvents() as events:
                got = client.cypher(query).rows()[0]
            assert (events["batch::aggregate.distinct_bits"] > 0) == (switch == "1"), (query, switch, dict(events))
            if got != want:
                failures.append(f"{query} [switch {switch}]\n  velkor: {got}\n  model:  {want}")
    assert not failures, "\n".join(failures)
