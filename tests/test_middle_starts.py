"""Chains started from a middle node, against a plain Python model.

Under an aggregation, a DISTINCT projection or a sorted TopN over one, the
physical plan may start a chain from a node in its middle (a scan of that
node, the steps back to the written start met the other way, the rest as
written), where a filter on that node narrows the start or the grouping
is by it: each side is then one step from it, the last counting from the
rows folded per node. With VELKOR_MIDDLE_STARTS=force the fewest of those
orders is taken whatever the written order makes, so each statement here
runs from its middle (the event batch::middle_start.ran tells that it
ran), and answers as the model and as with VELKOR_MIDDLE_STARTS=0. The
written start is kept as the logical plan's (VELKOR_ESTIMATED_START=0).
The graph holds self loops, relationships both ways and of two types
between the same nodes, nulls and relationships to deleted nodes; the
model enumerates each chain's bindings with relationship uniqueness
(test_batch_expand.chains).
"""

import pytest

from pattern_oracle_graph import STATES, make_graph, open_state
from route_events import RouteEvents
from test_batch_expand import BOTH, IN, OUT, chains, grouped, prop


def null_last(row):
    return tuple((v is None, v) for v in row)


def per_middle(g, start, hops, middle_test=lambda x: x == 1):
    """Per middle node (the first hop's target) whose x passes, its k and
    the chain's bindings through it."""
    binds = [b for b in chains(g, start, hops) if middle_test(prop(g, b[0][1], "x"))]
    return grouped(binds, lambda b: b[0][1])


def counts_by_middle(start, hops, middle_test=lambda x: x == 1):
    return lambda g: [(prop(g, m, "k"), len(bs)) for m, bs in per_middle(g, start, hops, middle_test).items()]


def totals(g):
    binds = [b for bs in per_middle(g, None, [(None, OUT, "B"), ({"R"}, OUT, "A")]).values() for b in bs]
    ks = [prop(g, b[0][2], "k") for b in binds]
    return [(len(binds), sum(ks) if ks else None)]


def three_steps(g):
    binds = [b for bs in per_middle(g, "A", [({"R"}, OUT, "B"), (None, OUT, None), ({"S"}, OUT, None)]).values()
             for b in bs]
    return [(k, len(bs)) for k, bs in grouped(binds, lambda b: prop(g, b[0][2], "k") % 3).items()]


def distinct_ends(g):
    rows = {(prop(g, b[0][0], "k"), prop(g, b[0][2], "x"))
            for bs in per_middle(g, "A", [({"R"}, IN, "B"), ({"R", "S"}, IN, None)]).values() for b in bs}
    return sorted(rows, key=null_last)


# (statement, model)
CASES = [
    # The two steps leave the middle node opposite ways: only a self loop
    # could be met by both.
    ("MATCH (a:A)<-[r1:R]-(b:B)<-[r2:R]-(c) WHERE b.x = 1 WITH b, count(*) AS deg RETURN b.k AS k, deg",
     counts_by_middle("A", [({"R"}, IN, "B"), ({"R"}, IN, None)])),
    # Both steps end at the middle node: one relationship may be met by
    # both, and uniqueness drops those rows.
    ("MATCH (a:A)-[r1:R]->(b:B)<-[r2]-(c) WHERE b.x = 1 RETURN b.k AS k, count(*) AS deg",
     counts_by_middle("A", [({"R"}, OUT, "B"), (None, IN, None)])),
    # Both steps leave it, one of either type.
    ("MATCH (a)<-[r1]-(b:B)-[r2:R|S]->(c:A) WHERE b.x = 1 RETURN b.k AS k, count(*) AS deg",
     counts_by_middle(None, [(None, IN, "B"), ({"R", "S"}, OUT, "A")])),
    # A middle node whose x is null or not 1: the filter reads nulls.
    ("MATCH (a:A)<-[r1:R]-(b:B)-[r2]-(c) WHERE b.x IS NULL OR b.x > 1 WITH b, count(*) AS deg "
     "RETURN b.k AS k, deg",
     counts_by_middle("A", [({"R"}, IN, "B"), (None, BOTH, None)], lambda x: x is None or x > 1)),
    ("MATCH (a)-[r1]->(b:B)-[r2:R]->(c:A) WHERE b.x = 1 RETURN count(*) AS n, sum(c.k) AS s", totals),
    ("MATCH (a:A)-[r1:R]->(b:B)-[r2]->(c)-[r3:S]->(d) WHERE b.x = 1 RETURN c.k % 3 AS g, count(*) AS n",
     three_steps),
    ("MATCH (a:A)<-[r1:R]-(b:B)<-[r2:R|S]-(c) WHERE b.x = 1 RETURN DISTINCT a.k AS k, c.x AS x", distinct_ends),
]


def answer(client, query):
    return sorted((tuple(row.values()) for row in client.cypher(query).rows()), key=null_last)


@pytest.fixture(autouse=True)
def written_start(monkeypatch):
    monkeypatch.setenv("VELKOR_SKIP_PATHS", "all")
    monkeypatch.setenv("VELKOR_ESTIMATED_START", "0")


@pytest.mark.parametrize("state", STATES)
def test_middle_starts_answer_as_the_model(tmp_path, state, monkeypatch):
    monkeypatch.setenv("VELKOR_MIDDLE_STARTS", "force")
    client, graph = open_state(f"file://{tmp_path / 'store'}?ns=g", make_graph(67), state, seed=67)
    failures = []
    folds = []
    for query, model in CASES:
        with RouteEvents() as events:
            got = answer(client, query)
        assert events["batch::middle_start.ran"] == 1, (query, dict(events))
        folds.append(events["batch::node_fold.ran"])
        expected = sorted(model(graph), key=null_last)
        if got != expected:
            failures.append(f"{query}\n  velkor: {got[:10]}\n  model:  {expected[:10]}")
    assert not failures, "\n".join(failures)
    # Grouped by the middle node and counting, the rows of one side are
    # folded per scanned node before the step to the other.
    assert folds[:4] == [1, 1, 1, 1], folds


@pytest.mark.parametrize("state", ["memtable", "layered"])
def test_without_middle_starts_the_plan_order_answers_alike(tmp_path, state, monkeypatch):
    monkeypatch.setenv("VELKOR_MIDDLE_STARTS", "force")
    client, _ = open_state(f"file://{tmp_path / 'store'}?ns=g", make_graph(71), state, seed=71)
    started = {query: answer(client, query) for query, _ in CASES}
    monkeypatch.setenv("VELKOR_MIDDLE_STARTS", "0")
    for query, _ in CASES:
        with RouteEvents() as events:
            got = answer(client, query)
        assert events["batch::middle_start.ran"] == 0, (query, dict(events))
        assert got == started[query], query
