"""Rows folded into one per node before the last step, against a plain
Python model.

Under an aggregation whose last step counts, when nothing from that step
up reads what the rows bind below it but the step's source node, the rows
of one source node go on as one row weighed by the sum of their weights
(BatchNodeFold): the step and the aggregation meet each node once, not
once per path. A row whose earlier relationships may be among those the
step lists from its node (relationship uniqueness: a self-loop, a
relationship the step may take back, an undirected step) keeps its own
bindings and goes on unfolded. The folded rows tell no relationship
apart, so their step counts from the degrees where they decide (one
table of the type, nothing written since).

The graph (test_batch_range_folds.range_graph) has self-loops,
relationships both ways between two nodes and of two types between one
pair, hubs, absent values and values of several kinds in one property;
the model enumerates each chain's bindings with relationship uniqueness
(test_batch_expand.chains). Each statement is checked to run on its
route, and to answer alike with VELKOR_NODE_FOLDS=0.
"""

import math

import pytest

import velkor
from exact_rows import exact
from pattern_oracle_graph import open_state
from route_events import RouteEvents, plan_operators
from test_batch_expand import BOTH, IN, OUT, chains, prop, rel_prop
from test_batch_keyed_fold import by_keys, cypher_sum, modulo
from test_batch_range_folds import range_graph
from test_cypher_path_counts import _graph, _write, _x

FOLD = "batch::node_fold.ran"


def answers(client, query):
    """The rows of `query` as exact() holds them, each list sorted (a
    collect's order is the rows')."""
    return exact(tuple(sorted(v, key=repr) if isinstance(v, list) else v for v in row.values())
                 for row in client.cypher(query).rows())


def distinct_sorted(values):
    return sorted({repr(v): v for v in values if v is not None}.values(), key=repr)


def mean(values):
    values = [v for v in values if v is not None]
    return sum(values) / len(values) if values else None


def cypher_min_max(values, pick):
    values = [v for v in values if v is not None]
    numbers = [v for v in values if isinstance(v, (int, float)) and not isinstance(v, bool)]
    return pick(numbers) if numbers and len(numbers) == len(values) else None


def positive(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool) and v > 0


def through_middle(g):
    binds = chains(g, "P", [({"R"}, OUT, None), ({"R"}, OUT, None)])
    return by_keys(binds, lambda b: (prop(g, b[0][1], "v"),), len,
                   lambda bs: distinct_sorted(prop(g, b[0][1], "s") for b in bs))


def back_from_middle(g):
    binds = chains(g, "P", [({"R", "S"}, IN, None), ({"R"}, OUT, None)])
    return by_keys(binds, lambda b: (prop(g, b[0][1], "k") % 3,), len,
                   lambda bs: cypher_sum(prop(g, b[0][1], "k") for b in bs))


def undirected_middle(g):
    binds = chains(g, "P", [({"R"}, BOTH, None), (None, BOTH, None)])
    return by_keys(binds, lambda b: (modulo(prop(g, b[0][1], "v"), 2),), len)


def third_node(g):
    binds = [b for b in chains(g, "P", [({"R"}, OUT, None), (None, OUT, None), ({"R"}, OUT, None)])
             if prop(g, b[0][0], "k") > 3]
    return by_keys(binds, lambda b: (prop(g, b[0][2], "s"),), len,
                   lambda bs: len({b[0][2] for b in bs}))


def last_step_tested(g):
    binds = [b for b in chains(g, "P", [({"R"}, OUT, "Q"), ({"R", "S"}, OUT, None)])
             if positive(prop(g, b[0][2], "v"))]
    return by_keys(binds, lambda b: (prop(g, b[0][1], "k"),), len,
                   lambda bs: cypher_min_max([prop(g, b[0][1], "k") for b in bs], max))


def carried_sum(g):
    binds = [b for b in chains(g, "P", [({"R"}, OUT, None), ({"R"}, OUT, None)])
             if rel_prop(g, b[1][0], "w") is not None]
    return by_keys(binds, lambda b: (prop(g, b[0][1], "k") % 3,),
                   lambda bs: cypher_sum(rel_prop(g, b[1][1], "w") for b in bs), len)


def from_few(g):
    binds = [b for b in chains(g, "P", [({"R"}, OUT, None), ({"R"}, OUT, None)]) if 2 <= prop(g, b[0][0], "k") < 9]
    return by_keys(binds, lambda b: (prop(g, b[0][1], "s"),), len,
                   lambda bs: cypher_sum(prop(g, b[0][1], "k") for b in bs),
                   lambda bs: distinct_sorted(prop(g, b[0][1], "v") for b in bs))


def by_node(g):
    counts = {}
    for b in chains(g, "P", [({"R"}, OUT, None), ({"R"}, OUT, None)]):
        counts[b[0][1]] = counts.get(b[0][1], 0) + 1
    return [(key, sorted(g.nodes[key][0]), n) for key, n in counts.items()]


def no_keys(g):
    binds = chains(g, None, [(None, OUT, "P"), ({"R"}, IN, None)])
    nodes = {b[0][1] for b in binds}
    return [(len(binds), len(nodes), mean([prop(g, b[0][1], "k") for b in binds]))] if binds else [(0, 0, None)]


# (statement, model)
CASES = [
    ("MATCH (a:P)-[r1:R]->(b)-[r2:R]->(c) RETURN b.v AS k, count(*) AS n, collect(DISTINCT b.s) AS s",
     through_middle),
    # The step takes back relationships of the first (both leave b): those
    # rows keep their bindings.
    ("MATCH (a:P)<-[r1:R|S]-(b)-[r2:R]->(c) RETURN b.k % 3 AS k, count(*) AS n, sum(b.k) AS t", back_from_middle),
    ("MATCH (a:P)-[r1:R]-(b)-[r2]-(c) RETURN b.v % 2 AS k, count(*) AS n", undirected_middle),
    ("MATCH (a:P)-[r1:R]->(b)-[r2]->(c)-[r3:R]->(d) WHERE a.k > 3 "
     "RETURN c.s AS k, count(*) AS n, count(DISTINCT c) AS m", third_node),
    ("MATCH (a:P)-[r1:R]->(b:Q)-[r2:R|S]->(c) WHERE c.v > 0 RETURN b.k AS k, count(*) AS n, max(b.k) AS m",
     last_step_tested),
    ("MATCH (a:P)-[r1:R]->(b)-[r2:R]->(c) WHERE r1.w IS NOT NULL "
     "RETURN b.k % 3 AS k, sum(r2.w) AS s, count(*) AS n", carried_sum),
    # Grouped by the node itself: its labels read for the group's row.
    ("MATCH (a:P)-[r1:R]->(b)-[r2:R]->(c) WITH b, count(*) AS n RETURN b.k AS k, labels(b) AS l, n", by_node),
    ("MATCH (a)-[r1]->(b:P)<-[r2:R]-(c) RETURN count(*) AS n, count(DISTINCT b) AS m, avg(b.k) AS v", no_keys),
]

# Few starts in a larger graph: the first step's targets are read by id,
# not scanned, and read again for the folded rows.
FEW = ("MATCH (a:P)-[r1:R]->(b)-[r2:R]->(c) WHERE a.k >= 2 AND a.k < 9 "
       "RETURN b.s AS k, count(*) AS n, sum(b.k) AS t, collect(DISTINCT b.v) AS v", from_few)

STORES = ("memtable", "flushed", "layered", "twice layered", "several tables", "deletions", "reopened")


def folded_answers(client, query):
    operators = plan_operators(client, query)
    assert "BatchNodeFold" in operators, (query, operators)
    with RouteEvents() as events:
        got = answers(client, query)
    assert events[FOLD] == 1 and events["batch::pipeline.ran"] == 1, (query, dict(events))
    return got


@pytest.mark.parametrize("state", STORES)
def test_node_folds_answer_as_the_model(tmp_path, state, monkeypatch):
    monkeypatch.setenv("VELKOR_SKIP_PATHS", "all")
    # The chains met from their scan, each fold under their last step.
    monkeypatch.setenv("VELKOR_MIDDLE_STARTS", "0")
    client, graph = open_state(f"file://{tmp_path / 'store'}?ns=g", range_graph(21), state)
    failures = []
    for query, model in CASES:
        got = folded_answers(client, query)
        expected = exact(model(graph))
        if got != expected:
            failures.append(f"{query}\n  velkor: {got[:8]}\n  model:  {expected[:8]}")
    assert not failures, "\n".join(failures)


@pytest.mark.parametrize("seed", [22, 23, 24])
def test_without_node_folds_the_rows_answer_alike(tmp_path, seed, monkeypatch):
    monkeypatch.setenv("VELKOR_SKIP_PATHS", "all")
    client, graph = open_state(f"file://{tmp_path / 'store'}?ns=g", range_graph(seed), "layered")
    folded = {}
    for query, model in CASES:
        folded[query] = folded_answers(client, query)
        assert folded[query] == exact(model(graph)), query
    monkeypatch.setenv("VELKOR_NODE_FOLDS", "0")
    for query, _ in CASES:
        operators = plan_operators(client, query)
        assert "BatchNodeFold" not in operators, (query, operators)
        with RouteEvents() as events:
            got = answers(client, query)
        assert events[FOLD] == 0, (query, dict(events))
        assert got == folded[query], query


@pytest.mark.parametrize("state", ("memtable", "layered", "deletions"))
def test_few_starts_fold_by_id(tmp_path, state, monkeypatch):
    monkeypatch.setenv("VELKOR_SKIP_PATHS", "all")
    client, graph = open_state(f"file://{tmp_path / 'store'}?ns=g", range_graph(25, nodes=600), state)
    query, model = FEW
    assert folded_answers(client, query) == exact(model(graph))


def test_folded_rows_count_from_the_degrees(tmp_path, monkeypatch):
    monkeypatch.setenv("VELKOR_SKIP_PATHS", "all")
    client, graph = open_state(f"file://{tmp_path / 'store'}?ns=g", range_graph(26), "flushed")
    # Both the folded rows' step and the unfolded rows' (their degrees less
    # the relationship each already took) count from the degrees; only the
    # folded rows' without that, none without degrees.
    for switch, degrees in (("", 2), ("VELKOR_DEGREES_LESS_BOUND", 1), ("VELKOR_BATCH_DEGREES", 0)):
        if switch:
            monkeypatch.setenv(switch, "0")
        for query, model in CASES[:2]:
            with RouteEvents() as events:
                got = answers(client, query)
            assert events[FOLD] == 1 and events["batch::expand_count.degrees"] == degrees, (query, dict(events))
            assert got == exact(model(graph)), query


def tree_count(graph, last, d_label):
    """Bindings of (a:A)-[:R]->(b)<-[]-(c:A)-[:R]-(d) with d.x > 1, each
    relationship once per binding; `last` the c-d step's direction, d
    labelled A when `d_label`."""
    def _label(graph, n):
        return graph.nodes[n][0][0] if n in graph.nodes else None

    rels = list(enumerate(graph.rels))
    n = 0
    for i1, (t1, a, b) in rels:
        if t1 != "R" or _label(graph, a) != "A" or b not in graph.nodes:
            continue
        for i2, (_, c, b2) in rels:
            if b2 != b or i2 == i1 or _label(graph, c) != "A":
                continue
            for i3, (t3, s, e) in rels:
                if t3 != "R" or i3 in (i1, i2):
                    continue
                ends = {e} if s == c and last == OUT else set()
                if last == BOTH:
                    ends = ({e} if s == c else set()) | ({s} if e == c else set())
                for d in ends:
                    if d in graph.nodes and (not d_label or _label(graph, d) == "A") and _x(graph, d) > 1:
                        n += 1
    return n


@pytest.mark.parametrize("state", ("memtable", "flushed"))
@pytest.mark.parametrize("middle", ("1", "force"))
def test_a_tested_last_step_counts_rows_of_several_sources_alike(tmp_path, state, middle, monkeypatch):
    """A step from a node bound below, testing its targets, over rows of
    which some may reach it by a relationship it lists: each pattern
    spelled from b, from a and split at c, against the plain count. The
    rows folded below it bind two relationships to none, which its
    uniqueness test must not take for one."""
    monkeypatch.setenv("VELKOR_MIDDLE_STARTS", middle)
    graph = _graph()
    client = velkor.Client(f"file://{tmp_path / 'store'}?ns=g")
    _write(client, graph)
    if state == "flushed":
        client.flush()
    for last, d_label in ((BOTH, True), (OUT, True), (BOTH, False)):
        step = ("-[:R]-" if last == BOTH else "-[:R]->") + ("(d:A)" if d_label else "(d)")
        expected = [{"n": tree_count(graph, last, d_label)}]
        for query in (f"MATCH (b)<-[:R]-(a:A), (b)<-[]-(c:A){step} WHERE d.x > 1 RETURN count(*) AS n",
                      f"MATCH (a:A)-[:R]->(b)<-[]-(c:A){step} WHERE d.x > 1 RETURN count(*) AS n",
                      f"MATCH (c:A)-[]->(b)<-[:R]-(a:A), (c){step} WHERE d.x > 1 RETURN count(*) AS n"):
            assert client.cypher(query).rows() == expected, query
        if middle == "1":  # started from b, the rows are folded by c
            folded = f"MATCH (b)<-[:R]-(a:A), (b)<-[]-(c:A){step} WHERE d.x > 1 RETURN count(*) AS n"
            assert "BatchNodeFold" in plan_operators(client, folded), folded
