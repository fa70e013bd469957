"""Counting expansions that fold conjuncts comparing their relationship
and target with values of the row, against a plain Python model.

The last Expand of a chain holds a comparison `own op row` (< <= > >=,
either side written first) whose one side reads only the step's
relationship and target and the other only what the row already binds:
per source it keeps the values of its relationships sorted and counts each
row by a search for the row's value (BatchExpandRangeFold). It also holds
guards such as NOT (c = a AND d = b), which hold for every relationship of
a row where c <> a, the other rows being folded alone. A chain grouped by
values of its far end alone runs from that end, so the step back to the
first scan's nodes folds (its end unlabelled: a scan of every node).

The graph mixes Integers and Floats of equal value, ties, absent values,
Strings beside Integers and Booleans in one property, self-loops,
relationships both ways between two nodes and of two types between one
pair, hubs; the model enumerates each chain's bindings with relationship
uniqueness (test_batch_expand.chains) and compares as Cypher does
(pattern_oracle_eval.compare). Each statement is checked to run on its
route, and to answer alike with VELKOR_RANGE_FOLDS=0.
"""

import random

import pytest

from exact_rows import answers, exact
from pattern_oracle_eval import compare
from pattern_oracle_graph import graph_of, open_state
from route_events import RouteEvents
from test_batch_expand import BOTH, IN, OUT, chains, grouped, prop, rel_prop

NUMBERS = (0, 1, 1, 2, 2.0, 2.5, 3, -1, None)
TEXTS = ("a", "b", "b", "ab", "", 1, True)


def range_graph(seed, nodes=36):
    rng = random.Random(seed)
    graph_nodes = {}
    for key in range(nodes):
        labels = rng.choice((("P",), ("P",), ("P", "Q"), ("Q",))) if key > 1 else ("P",)
        props = {"k": key}
        for name, pool in (("v", NUMBERS), ("s", TEXTS)):
            value = rng.choice(pool)
            if value is not None:
                props[name] = value
        graph_nodes[key] = (labels, props)
    rels = {}

    def end():
        return rng.choice((0, 0, 1)) if rng.random() < 0.4 else rng.randrange(nodes)

    def weight():
        w = rng.choice(NUMBERS)
        return {} if w is None else {"w": w}

    for _ in range(nodes * 3):
        a, b = end(), end()
        rels[(rng.choice("RRS"), a, b)] = weight()
        if rng.random() < 0.25:
            rels[(rng.choice("RS"), b, a)] = weight()
    for key in rng.sample(range(nodes), 4):
        rels[("R", key, key)] = weight()
    return graph_of(graph_nodes, rels)


def holds(op, x, y):
    return compare(op, x, y) is True


def counted(binds):
    return [(len(binds),)]


def ends_compared(g):
    binds = chains(g, "P", [({"R"}, OUT, None), ({"R"}, OUT, None)])
    return counted([b for b in binds if holds("<", prop(g, b[0][0], "v"), prop(g, b[0][2], "v"))])


def weights_compared_by_start(g):
    binds = chains(g, "P", [(None, OUT, None), ({"R", "S"}, OUT, None)])
    binds = [b for b in binds if holds("<", rel_prop(g, b[1][0], "w"), rel_prop(g, b[1][1], "w"))]
    return [(k, len(bs)) for k, bs in grouped(binds, lambda b: prop(g, b[0][0], "k")).items()]


def target_first_incoming(g):
    binds = chains(g, "P", [({"R"}, IN, None), (None, IN, None)])
    return counted([b for b in binds if holds(">=", prop(g, b[0][2], "v"), prop(g, b[0][0], "v"))])


def undirected_labelled(g):
    binds = chains(g, "P", [(None, BOTH, None), (None, BOTH, "Q")])
    return counted([b for b in binds if holds("<=", prop(g, b[0][0], "v"), prop(g, b[0][2], "v"))])


def by_far_end(g):
    binds = chains(g, "P", [({"R"}, IN, None), ({"R"}, IN, None)])
    binds = [b for b in binds
             if holds(">", rel_prop(g, b[1][1], "w"), 0) and holds(">", prop(g, b[0][0], "v"), prop(g, b[0][2], "v"))]
    return [(k, len(bs)) for k, bs in grouped(binds, lambda b: prop(g, b[0][2], "k")).items()]


def apart(b):
    (a, _, c, d), _ = b
    return not (c == a and d == b[0][1])


def three_hops_compared(g):
    binds = chains(g, "P", [({"R"}, OUT, None)] * 3)
    binds = [b for b in binds if apart(b) and holds("<", prop(g, b[0][0], "v"), prop(g, b[0][3], "v"))]
    return [(k, len(bs)) for k, bs in grouped(binds, lambda b: prop(g, b[0][0], "k")).items()]


def three_hops_guarded(g):
    binds = [b for b in chains(g, "P", [({"R"}, OUT, None)] * 3) if apart(b)]
    ws = [rel_prop(g, b[1][2], "w") for b in binds if rel_prop(g, b[1][2], "w") is not None]
    vs = [prop(g, b[0][3], "v") for b in binds if prop(g, b[0][3], "v") is not None]
    return [(len(binds), sum(ws) if ws else None, max(vs) if vs else None)]


def texts_compared(g):
    binds = chains(g, "P", [({"R"}, OUT, None), ({"R"}, OUT, None)])
    return counted([b for b in binds if holds(">", prop(g, b[0][0], "s"), prop(g, b[0][2], "s"))])


def distinct_starts(g):
    binds = chains(g, "P", [({"R"}, OUT, None), ({"R"}, OUT, None)])
    binds = [b for b in binds if holds("<=", rel_prop(g, b[1][0], "w"), rel_prop(g, b[1][1], "w"))]
    return sorted({(prop(g, b[0][0], "k"),) for b in binds})


def from_one_start(g):
    binds = [b for b in chains(g, "P", [(None, OUT, None), (None, OUT, None)]) if b[0][0] == 0]
    return counted([b for b in binds if holds("<", rel_prop(g, b[1][0], "w"), rel_prop(g, b[1][1], "w"))])


def either_end(g):
    binds = chains(g, "P", [({"R"}, OUT, None), ({"R"}, OUT, None)])
    def passes(b):
        left, right = compare(">", prop(g, b[0][0], "v"), 1), compare(">", prop(g, b[0][2], "v"), 1)
        return left is True or right is True
    return counted([b for b in binds if passes(b)])


def compared_sum(g):
    binds = chains(g, "P", [({"R"}, OUT, None), ({"R"}, OUT, None)])
    ws = [rel_prop(g, b[1][1], "w") for b in binds if holds("<", prop(g, b[0][0], "v"), prop(g, b[0][2], "v"))]
    ws = [w for w in ws if w is not None]
    return [(sum(ws) if ws else None,)]


RANGE, GUARD = "batch::expand_range_fold.ran", "batch::expand_fold.row_guards"

# (statement, model, the operator EXPLAIN shows, the events of its route)
CASES = [
    ("MATCH (a:P)-[r1:R]->(b)-[r2:R]->(c) WHERE a.v < c.v RETURN count(*) AS n",
     ends_compared, "BatchExpandRangeFold", (RANGE,)),
    ("MATCH (a:P)-[r1]->(b)-[r2:R|S]->(c) WHERE r1.w < r2.w RETURN a.k AS k, count(*) AS n",
     weights_compared_by_start, "BatchExpandRangeFold", (RANGE,)),
    ("MATCH (a:P)<-[r1:R]-(b)<-[r2]-(c) WHERE c.v >= a.v RETURN count(*) AS n",
     target_first_incoming, "BatchExpandRangeFold", (RANGE,)),
    ("MATCH (a:P)-[r1]-(b)-[r2]-(c:Q) WHERE a.v <= c.v RETURN count(*) AS n",
     undirected_labelled, "BatchExpandRangeFold", (RANGE,)),
    # Grouped by the far end's values alone: met from that end (any node).
    ("MATCH (a:P)<-[r1:R]-(b)<-[r2:R]-(c) WHERE r2.w > 0 AND a.v > c.v RETURN c.k AS k, count(*) AS n",
     by_far_end, "BatchExpandRangeFold", (RANGE,)),
    ("MATCH (a:P)-[r1:R]->(b)-[r2:R]->(c)-[r3:R]->(d) WHERE NOT (c = a AND d = b) AND a.v < d.v "
     "RETURN a.k AS k, count(*) AS n", three_hops_compared, "BatchExpandRangeFold", (RANGE, GUARD)),
    ("MATCH (a:P)-[r1:R]->(b)-[r2:R]->(c)-[r3:R]->(d) WHERE NOT (c = a AND d = b) "
     "RETURN count(*) AS n, sum(r3.w) AS s, max(d.v) AS m", three_hops_guarded, "BatchExpandFold", (GUARD,)),
    ("MATCH (a:P)-[r1:R]->(b)-[r2:R]->(c) WHERE a.s > c.s RETURN count(*) AS n",
     texts_compared, "BatchExpandRangeFold", (RANGE,)),
    ("MATCH (a:P)-[r1:R]->(b)-[r2:R]->(c) WHERE r1.w <= r2.w RETURN DISTINCT a.k AS k",
     distinct_starts, "BatchExpandExists", (RANGE,)),
    ("MATCH (a:P {k: 0})-[r1]->(b)-[r2]->(c) WHERE r1.w < r2.w RETURN count(*) AS n",
     from_one_start, "BatchExpandRangeFold", (RANGE,)),
    ("MATCH (a:P)-[r1:R]->(b)-[r2:R]->(c) WHERE a.v > 1 OR c.v > 1 RETURN count(*) AS n",
     either_end, "BatchExpandFold", (GUARD,)),
    # An aggregate of a step is not carried through the search: met from c,
    # the step to a compares and counts while r2 stays bound.
    ("MATCH (a:P)-[r1:R]->(b)-[r2:R]->(c) WHERE a.v < c.v RETURN sum(r2.w) AS s",
     compared_sum, "BatchExpandRangeFold", (RANGE,)),
]


STORES = ("memtable", "flushed", "layered", "twice layered", "several tables", "deletions", "reopened")


@pytest.mark.parametrize("state", STORES)
def test_range_folds_answer_as_the_model(tmp_path, state, monkeypatch):
    monkeypatch.setenv("VELKOR_SKIP_PATHS", "all")
    client, graph = open_state(f"file://{tmp_path / 'store'}?ns=g", range_graph(5), state)
    failures = []
    for query, model, operator, route in CASES:
        operators = [row["operator"] for row in client.cypher("EXPLAIN " + query).rows()]
        assert operator in operators, (query, operators)
        with RouteEvents() as events:
            got = answers(client, query)
        assert all(events[e] == 1 for e in route) and events["batch::pipeline.ran"] == 1, (query, dict(events))
        assert all(events[e] == 0 for e in (RANGE, GUARD) if e not in route), (query, dict(events))
        expected = exact(model(graph))
        if got != expected:
            failures.append(f"{query}\n  velkor: {got[:8]}\n  model:  {expected[:8]}")
    assert not failures, "\n".join(failures)


@pytest.mark.parametrize("seed", [6, 7])
def test_without_range_folds_the_rows_answer_alike(tmp_path, seed, monkeypatch):
    monkeypatch.setenv("VELKOR_SKIP_PATHS", "all")
    client, graph = open_state(f"file://{tmp_path / 'store'}?ns=g", range_graph(seed), "layered")
    folded = {}
    for query, model, _, route in CASES:
        with RouteEvents() as events:
            folded[query] = answers(client, query)
        assert all(events[e] == 1 for e in route), (query, dict(events))
        assert folded[query] == exact(model(graph)), query
    monkeypatch.setenv("VELKOR_RANGE_FOLDS", "0")
    for query, _, _, _ in CASES:
        operators = [row["operator"] for row in client.cypher("EXPLAIN " + query).rows()]
        assert "BatchExpandRangeFold" not in operators, (query, operators)
        with RouteEvents() as events:
            got = answers(client, query)
        assert events[RANGE] == 0 and events[GUARD] == 0, (query, dict(events))
        assert got == folded[query], query
