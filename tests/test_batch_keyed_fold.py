"""Counting expansions grouped by values of their own relationship and
target, against a plain Python model.

Under an aggregation whose keys read the last step's relationship or
target (and nothing bound below it), that step still counts where its
rows may meet a source many times (not the scan's own nodes): per source
it groups its relationships by the keys' values, each group with its
count and the partial states of the aggregates it carries, and hands each
row on once per group, the key in a slot of its own and the row weighed
by the group's count (BatchExpandGroupFold), where the chain met from
its far end would not count instead. A comparison of the step's own
values with the row's (a.v < c.v) keeps each group's values sorted, and
each row is weighed per group by a search for its own value. A source's groups are kept
for later rows that meet it again, unless a relationship the row binds
may be among its own (relationship uniqueness) or a guard such as
NOT (c = a AND d = b) leaves the row undecided; such rows are grouped
alone.

The graph (test_batch_range_folds.range_graph) mixes Integers and Floats
of equal value, absent values, Strings beside Integers and Booleans in
one property, self-loops, relationships both ways between two nodes and
of two types between one pair, hubs. Keys are grouped by kind and value
(2 and 2.0 are two groups, as the sink keeps them). Each statement is
checked to run on its route and to answer alike with VELKOR_KEYED_FOLDS=0,
where the step binds its rows for the sink (VELKOR_KEYED_FOLDS=force
otherwise: a comparison's groups are kept only where many rows are
estimated to reach the step).
"""

import math
from collections import defaultdict

import pytest

from exact_rows import answers, exact
from pattern_oracle_graph import open_state
from route_events import RouteEvents, plan_operators
from test_batch_expand import BOTH, IN, OUT, chains, prop, rel_prop
from test_batch_range_folds import holds, range_graph

KEYED = "batch::expand_keyed_fold.ran"


def kinded(v):
    return (type(v).__name__, v)


def cypher_sum(values):
    values = [v for v in values if v is not None]
    if any(isinstance(v, float) for v in values):
        return float(sum(values))
    return sum(values)


def modulo(v, m):
    # Integers: the Euclidean remainder (never negative); Floats: fmod.
    if v is None:
        return None
    return math.fmod(v, m) if isinstance(v, float) else v % abs(m)


def by_keys(binds, key_of, *aggregates):
    """Rows (key values..., aggregates...) of `binds` grouped by the kinded
    keys `key_of(b)` (a tuple)."""
    groups = defaultdict(list)
    raw = {}
    for b in binds:
        keys = key_of(b)
        tag = tuple(kinded(k) for k in keys)
        groups[tag].append(b)
        raw[tag] = keys
    return [raw[tag] + tuple(f(bs) for f in aggregates) for tag, bs in groups.items()]


def by_target(g):
    binds = [b for b in chains(g, "P", [({"R"}, OUT, None), (None, OUT, None)]) if prop(g, b[0][0], "k") > 3]
    return by_keys(binds, lambda b: (prop(g, b[0][2], "v"),), len,
                   lambda bs: cypher_sum(rel_prop(g, b[1][0], "w") for b in bs))


def guarded_far_end(g):
    binds = [b for b in chains(g, "P", [({"R"}, OUT, None)] * 3)
             if not (b[0][2] == b[0][0] and b[0][3] == b[0][1])]
    return by_keys(binds, lambda b: (prop(g, b[0][3], "s"),),
                   lambda bs: cypher_sum(rel_prop(g, b[1][0], "w") for b in bs), len)


def by_relationship_and_start(g):
    binds = chains(g, "P", [(None, OUT, None), ({"R", "S"}, IN, "Q")])
    binds = [b for b in binds if (prop(g, b[0][2], "v") or 0) > 0]
    return by_keys(binds, lambda b: (prop(g, b[0][0], "k"), rel_prop(g, b[1][1], "w")), len,
                   lambda bs: cypher_sum(prop(g, b[0][2], "v") for b in bs))


def undirected_remainder(g):
    binds = chains(g, "P", [({"R"}, BOTH, None), (None, BOTH, None)])
    return by_keys(binds, lambda b: (modulo(prop(g, b[0][2], "v"), 2),), len)


def two_types_by_target(g):
    binds = [b for b in chains(g, "P", [({"R"}, OUT, None), ({"S"}, OUT, None)]) if prop(g, b[0][0], "k") > 3]
    return by_keys(binds, lambda b: (prop(g, b[0][2], "s"),), len)


def from_one_start(g):
    binds = [b for b in chains(g, "P", [(None, OUT, None), (None, OUT, None)]) if b[0][0] == 0]
    return by_keys(binds, lambda b: (prop(g, b[0][2], "v"),),
                   lambda bs: cypher_sum(rel_prop(g, b[1][1], "w") for b in bs), len)


def compared_by_target(g):
    binds = [b for b in chains(g, "P", [({"R"}, OUT, None), (None, OUT, None)])
             if prop(g, b[0][0], "k") > 3 and holds("<", prop(g, b[0][0], "v"), prop(g, b[0][2], "v"))]
    return by_keys(binds, lambda b: (prop(g, b[0][2], "s"),), len)


def compared_distinct_starts(g):
    binds = [b for b in chains(g, "P", [({"R"}, OUT, None), ({"R"}, OUT, None)])
             if prop(g, b[0][0], "k") > 3 and holds(">=", prop(g, b[0][2], "v"), prop(g, b[0][0], "v"))]
    return by_keys(binds, lambda b: (prop(g, b[0][1], "v"), prop(g, b[0][2], "s")), len,
                   lambda bs: len({b[0][0] for b in bs}))


# (statement, model)
CASES = [
    # A test of the first scan's nodes keeps the chain from being met
    # from its far end (where the step back to a would count).
    ("MATCH (a:P)-[r1:R]->(b)-[r2]->(c) WHERE a.k > 3 RETURN c.v AS k, count(*) AS n, sum(r1.w) AS s", by_target),
    ("MATCH (a:P)-[r1:R]->(b)-[r2:R]->(c)-[r3:R]->(d) WHERE NOT (c = a AND d = b) "
     "RETURN d.s AS k, sum(r1.w) AS s, count(*) AS n", guarded_far_end),
    ("MATCH (a:P)-[r1]->(b)<-[r2:R|S]-(c:Q) WHERE c.v > 0 "
     "RETURN a.k AS ka, r2.w AS k, count(*) AS n, sum(c.v) AS t", by_relationship_and_start),
    ("MATCH (a:P)-[r1:R]-(b)-[r2]-(c) RETURN c.v % 2 AS k, count(*) AS n", undirected_remainder),
    ("MATCH (a:P {k: 0})-[r1]->(b)-[r2]->(c) RETURN c.v AS k, sum(r2.w) AS s, count(*) AS n", from_one_start),
    # Nothing held (two types: no uniqueness test) nor carried: the keys
    # alone make the step bind.
    ("MATCH (a:P)-[r1:R]->(b)-[r2:S]->(c) WHERE a.k > 3 RETURN c.s AS k, count(*) AS n", two_types_by_target),
    # A comparison of the target with the row: each group's values sorted,
    # each row counted per group by a search for its own value.
    ("MATCH (a:P)-[r1:R]->(b)-[r2]->(c) WHERE a.k > 3 AND a.v < c.v RETURN c.s AS k, count(*) AS n",
     compared_by_target),
    ("MATCH (a:P)-[r1:R]->(b)-[r2:R]->(c) WHERE a.k > 3 AND c.v >= a.v "
     "RETURN b.v AS kb, c.s AS kc, count(*) AS n, count(DISTINCT a) AS m", compared_distinct_starts),
]

STORES = ("memtable", "flushed", "layered", "twice layered", "several tables", "deletions", "reopened")


@pytest.mark.parametrize("state", STORES)
def test_keyed_folds_answer_as_the_model(tmp_path, state, monkeypatch):
    monkeypatch.setenv("VELKOR_SKIP_PATHS", "all")
    # The small graph's estimates would have a comparison's rows bound.
    monkeypatch.setenv("VELKOR_KEYED_FOLDS", "force")
    client, graph = open_state(f"file://{tmp_path / 'store'}?ns=g", range_graph(11), state)
    failures = []
    for query, model in CASES:
        operators = plan_operators(client, query)
        assert "BatchExpandGroupFold" in operators, (query, operators)
        with RouteEvents() as events:
            got = answers(client, query)
        assert events[KEYED] == 1 and events["batch::pipeline.ran"] == 1, (query, dict(events))
        expected = exact(model(graph))
        if got != expected:
            failures.append(f"{query}\n  velkor: {got[:8]}\n  model:  {expected[:8]}")
    assert not failures, "\n".join(failures)


@pytest.mark.parametrize("seed", [12, 13])
def test_without_keyed_folds_the_rows_answer_alike(tmp_path, seed, monkeypatch):
    monkeypatch.setenv("VELKOR_SKIP_PATHS", "all")
    monkeypatch.setenv("VELKOR_KEYED_FOLDS", "force")
    client, graph = open_state(f"file://{tmp_path / 'store'}?ns=g", range_graph(seed), "layered")
    folded = {}
    for query, model in CASES:
        with RouteEvents() as events:
            folded[query] = answers(client, query)
        assert events[KEYED] == 1, (query, dict(events))
        assert folded[query] == exact(model(graph)), query
    monkeypatch.setenv("VELKOR_KEYED_FOLDS", "0")
    for query, _ in CASES:
        operators = plan_operators(client, query)
        assert "BatchExpandGroupFold" not in operators, (query, operators)
        with RouteEvents() as events:
            got = answers(client, query)
        assert events[KEYED] == 0, (query, dict(events))
        assert got == folded[query], query
