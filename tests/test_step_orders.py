"""A pipeline's Expands met in another order than the logical plan's,
against a plain Python model.

Under an aggregation, a DISTINCT projection or a sorted TopN over one, the
physical plan may run a chain's Expands from bound nodes in the order
whose rows the estimates say are fewest (a selective step first), each
conjunct right above the step that binds its last name. With
VELKOR_STEP_ORDERS=force the fewest of the other orders is taken whatever
the logical plan's order makes, so each statement here runs reordered
(EXPLAIN's details name the steps in their new order, and the event
batch::step_order.ran tells that it ran), and answers as the model and as
with VELKOR_STEP_ORDERS=0. The model enumerates each chain's bindings
with relationship uniqueness (test_batch_expand.chains) over the pattern
oracle's hub-heavy graph; collected lists are compared as sorted lists,
their order being the rows'.
"""

import pytest

from pattern_oracle_graph import STATES, make_graph, open_state
from route_events import RouteEvents
from test_batch_expand import IN, OUT, chains, grouped, prop, rel_prop


def null_last(row):
    return tuple((v is None, v) for v in row)


def gt(value, bound):
    return value is not None and value > bound


def canonical(row):
    return tuple(sorted(v, key=lambda x: (x is None, x)) if isinstance(v, list) else v for v in row)


def star(g, first, second):
    """Per B node whose x is 1, each binding of the chain `first` from it
    beside each of the chain `second` from it, no relationship twice."""
    out = []
    for nodes, rels in chains(g, "B", first):
        if prop(g, nodes[0], "x") != 1:
            continue
        for other_nodes, other_rels in chains(g, "B", second):
            if other_nodes[0] == nodes[0] and not set(rels) & set(other_rels):
                out.append((nodes, rels, other_nodes, other_rels))
    return out


def star_grouped(g):
    rows = [(nodes[1], other[1]) for nodes, _, other, other_rels in star(g, [(None, OUT, None)], [({"R"}, IN, None)])
            if gt(prop(g, other[1], "x"), 0) and gt(rel_prop(g, other_rels[0], "w"), 0)]
    out = []
    for key, pairs in grouped(rows, lambda r: prop(g, r[1], "k") % 3).items():
        out.append((key, len(pairs), sorted({prop(g, a, "x") for a, _ in pairs} - {None})))
    return sorted(out, key=null_last)


def star_distinct(g):
    rows = {(prop(g, nodes[1], "k"), prop(g, other[2], "x"))
            for nodes, _, other, _ in star(g, [({"R"}, IN, None)], [(None, OUT, None), ({"S"}, OUT, None)])}
    return sorted(rows, key=null_last)


# (statement, model)
CASES = [
    ("MATCH (b:B)-[r1]->(a), (b)<-[r2:R]-(c) WHERE b.x = 1 AND c.x > 0 AND r2.w > 0 "
     "RETURN c.k % 3 AS g, count(*) AS n, collect(DISTINCT a.x) AS xs", star_grouped),
    ("MATCH (b:B)<-[r1:R]-(a), (b)-[r2]->(c)-[r3:S]->(d) WHERE b.x = 1 RETURN DISTINCT a.k AS k, d.x AS x",
     star_distinct),
    ("MATCH (b:B)<-[r1:R]-(a), (b)-[r2]->(c)-[r3:S]->(d) WHERE b.x = 1 RETURN DISTINCT a.k AS k, d.x AS x "
     "ORDER BY x DESC, k LIMIT 1000",
     lambda g: sorted(star_distinct(g), key=lambda r: (r[1] is None, -(r[1] or 0), r[0]))),
]


def batch_steps(client, query):
    """The details of the batch steps, bottom first. Whether a step tests
    its relationships itself depends on which Filter lands right above it
    in that order: left out."""
    rows = client.cypher("EXPLAIN " + query).rows()
    return [r["detail"].replace(", relationship tests", "") for r in reversed(rows)
            if r["operator"].startswith("BatchExpand")]


def answer(client, query, ordered=False):
    rows = [canonical(tuple(row.values())) for row in client.cypher(query).rows()]
    return rows if ordered else sorted(rows, key=null_last)


def logical_steps(client, query, monkeypatch):
    monkeypatch.setenv("VELKOR_STEP_ORDERS", "0")
    steps = batch_steps(client, query)
    monkeypatch.setenv("VELKOR_STEP_ORDERS", "force")
    return steps


@pytest.mark.parametrize("state", STATES)
def test_reordered_steps_answer_as_the_model(tmp_path, state, monkeypatch):
    monkeypatch.setenv("VELKOR_SKIP_PATHS", "all")
    client, graph = open_state(f"file://{tmp_path / 'store'}?ns=g", make_graph(59), state, seed=59)
    failures = []
    for query, model in CASES:
        logical = logical_steps(client, query, monkeypatch)
        steps = batch_steps(client, query)
        assert steps != logical and sorted(steps) == sorted(logical), (query, steps, logical)
        with RouteEvents() as events:
            got = answer(client, query, "ORDER BY" in query)
        assert events["batch::step_order.ran"] == 1, (query, dict(events))
        expected = [canonical(r) for r in model(graph)]
        if got != expected:
            failures.append(f"{query}\n  velkor: {got[:10]}\n  model:  {expected[:10]}")
    assert not failures, "\n".join(failures)


@pytest.mark.parametrize("state", ["memtable", "layered"])
def test_without_step_orders_the_plan_order_answers_alike(tmp_path, state, monkeypatch):
    monkeypatch.setenv("VELKOR_SKIP_PATHS", "all")
    monkeypatch.setenv("VELKOR_STEP_ORDERS", "force")
    client, _ = open_state(f"file://{tmp_path / 'store'}?ns=g", make_graph(61), state, seed=61)
    reordered = {query: answer(client, query, "ORDER BY" in query) for query, _ in CASES}
    monkeypatch.setenv("VELKOR_STEP_ORDERS", "0")
    for query, _ in CASES:
        with RouteEvents() as events:
            got = answer(client, query, "ORDER BY" in query)
        assert events["batch::step_order.ran"] == 0, (query, dict(events))
        assert got == reordered[query], query
