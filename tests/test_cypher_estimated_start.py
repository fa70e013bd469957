"""Patterns walked from where the estimates start them (an end, or a node
between, the chain split there) answer as a plain enumeration of the
graph (graph_model.Graph, the hub-heavy graph of pattern_oracle_graph)
and as the written order (VELKOR_ESTIMATED_START=0): directions,
self-loops, relationships kept apart, an OPTIONAL MATCH after, and a named
path whose nodes stay in the written order. The estimated starts run only
with the tables' statistics (the graph flushed); the plan events show
them turning or splitting chains, and not with the switch off."""

import os
from contextlib import contextmanager

import pytest

import velkor

from pattern_oracle_graph import load, make_graph
from pattern_oracle_queries import key
from route_events import RouteEvents

SEEDS = (0, 1)


def chains(graph, nodes, steps):
    """Every binding of a chain: `nodes` [(label or None, test or None)],
    `steps` [(type, "out" | "in" | "both")] between them; yields (node
    keys, relationship keys), no relationship bound twice."""
    live = graph.live_rels()

    def partners(node, kind, direction):
        for rel in live:
            t, src, dst = rel
            if t != kind:
                continue
            if direction in ("out", "both") and src == node:
                yield rel, dst
            if direction in ("in", "both") and dst == node and not (direction == "both" and src == dst):
                yield rel, src

    def fits(node, wanted):
        label, test = wanted
        if label is not None and not graph.has_label(node, label):
            return False
        return test is None or test(graph.nodes[node][1])

    def walk(bound, rels):
        if len(bound) == len(nodes):
            yield tuple(bound), tuple(rels)
            return
        kind, direction = steps[len(bound) - 1]
        for rel, partner in partners(bound[-1], kind, direction):
            if rel in rels or not fits(partner, nodes[len(bound)]):
                continue
            yield from walk(bound + [partner], rels + [rel])

    for start in graph.nodes:
        if fits(start, nodes[0]):
            yield from walk([start], [])


def x_is(value):
    return lambda props: props.get("x") == value and not isinstance(props.get("x"), bool)


def k_in(keys):
    return lambda props: props.get("k") in keys


# (statement, model rows from the graph)
CASES = [
    # A filtered far end: walked backwards.
    ("MATCH (a:A)-[r:R]->(b:A) WHERE b.k IN [0, 5, 9] RETURN a.k, b.k",
     lambda g: [(n[0], n[1]) for n, _ in chains(g, [("A", None), ("A", k_in({0, 5, 9}))], [("R", "out")])]),
    # An unlabelled one only where its test keeps far fewer rows: its scan
    # and walk run on rows.
    ("MATCH (a:A)-[r:R]->(b) WHERE b.k IN [0, 5, 9] RETURN a.k, b.k",
     lambda g: [(n[0], n[1]) for n, _ in chains(g, [("A", None), (None, k_in({0, 5, 9}))], [("R", "out")])]),
    ("MATCH (a)<-[r:S]-(b:A) WHERE a.k = 1 RETURN a.k, b.k",
     lambda g: [(n[0], n[1]) for n, _ in chains(g, [(None, k_in({1})), ("A", None)], [("S", "in")])]),
    # A filtered node between: split there; the two relationships apart.
    ("MATCH (a:A)-[r:R]->(b:A)<-[s:R]-(c) WHERE b.k IN [0, 1] RETURN a.k, b.k, c.k",
     lambda g: [n for n, _ in chains(g, [("A", None), ("A", k_in({0, 1})), (None, None)],
                                     [("R", "out"), ("R", "in")])]),
    ("MATCH (a)-[r:R]-(b)-[s:R]->(c:A) WHERE b.k = 0 RETURN a.k, b.k, c.k",
     lambda g: [n for n, _ in chains(g, [(None, None), (None, k_in({0})), ("A", None)],
                                     [("R", "both"), ("R", "out")])]),
    # Self-loops: a relationship from a node to itself is one step, taken once.
    ("MATCH (a:A)-[r:R]->(b)-[s:R]->(c) WHERE c.k IN [0, 1, 2, 3] RETURN a.k, b.k, c.k",
     lambda g: [n for n, _ in chains(g, [("A", None), (None, None), (None, k_in({0, 1, 2, 3}))],
                                     [("R", "out"), ("R", "out")])]),
    # Three steps, a test at each end and between.
    ("MATCH (a:A)<-[r:R]-(b)<-[s:S]-(c:A)<-[t:R]-(d) WHERE a.x = 1 AND c.k IN [0, 1] AND d.x = 2 "
     "RETURN a.k, b.k, c.k, d.k",
     lambda g: [n for n, _ in chains(g, [("A", x_is(1)), (None, None), ("A", k_in({0, 1})), (None, x_is(2))],
                                     [("R", "in"), ("S", "in"), ("R", "in")])]),
    # An OPTIONAL MATCH from the node the reordered chain bound.
    ("MATCH (a:A)-[r:R]->(b) WHERE b.k = 0 OPTIONAL MATCH (b)-[s:S]->(c) RETURN a.k, b.k, c.k",
     lambda g: [(n[0], n[1], m[1]) for n, _ in chains(g, [("A", None), (None, k_in({0}))], [("R", "out")])
                for m in ([m for m, _ in chains(g, [(None, k_in({n[1]})), (None, None)], [("S", "out")])]
                          or [(n[1], None)])]),
    # A named path keeps its nodes in the written order.
    ("MATCH p = (a:A)-[r:R]->(b)-[s:R]->(c) WHERE c.k = 0 RETURN [n IN nodes(p) | n.k]",
     lambda g: [(list(n),) for n, _ in chains(g, [("A", None), (None, None), (None, k_in({0}))],
                                              [("R", "out"), ("R", "out")])]),
]


@contextmanager
def estimated_start(on):
    held = os.environ.get("VELKOR_ESTIMATED_START")
    os.environ["VELKOR_ESTIMATED_START"] = "1" if on else "0"
    try:
        yield
    finally:
        if held is None:
            del os.environ["VELKOR_ESTIMATED_START"]
        else:
            os.environ["VELKOR_ESTIMATED_START"] = held


def _rows(client, statement):
    return sorted((tuple(row.values()) for row in client.cypher(statement).rows()), key=key)


@pytest.mark.parametrize("seed", SEEDS)
def test_reordered_chains_answer_as_the_enumeration_and_the_written_order(tmp_path, seed):
    client = velkor.Client(f"file://{tmp_path / 'store'}?ns=g")
    graph = load(client, make_graph(seed), "flushed", seed)
    moved = RouteEvents()
    for statement, model in CASES:
        expected = sorted(model(graph), key=key)
        with estimated_start(True), RouteEvents() as events:
            estimated = _rows(client, statement)
        moved.update(events)
        with estimated_start(False), RouteEvents() as events:
            written = _rows(client, statement)
        assert events["plan::chain_start.turned"] + events["plan::chain_start.split"] == 0, statement
        assert [key(r) for r in estimated] == [key(r) for r in expected], statement
        assert [key(r) for r in written] == [key(r) for r in expected], statement
    # The estimates turned some chains and split others.
    assert moved["plan::chain_start.turned"] >= 1
    assert moved["plan::chain_start.split"] >= 2


def test_explain_shows_the_start_and_the_estimates(tmp_path):
    client = velkor.Client(f"file://{tmp_path / 'store'}?ns=g")
    load(client, make_graph(0), "flushed", 0)
    statement = "MATCH (a:A)-[r:R]->(b:A)<-[s:R]-(c) WHERE b.k IN [0, 1] RETURN count(*)"
    result = client.cypher("EXPLAIN " + statement)
    assert result.columns == ["operator", "depth", "estimated_rows", "detail"]
    logical = [row for row in result.rows() if not row["operator"].startswith("Batch")]
    details = [row["detail"] for row in logical if row["detail"] is not None]
    # Scanned at b, then both steps out of it.
    assert details == ["(b)<-[s:R]-(c)", "(b)<-[r:R]-(a:A)", "b:A"]
    assert all(row["estimated_rows"] >= 0 for row in logical)


@pytest.mark.parametrize("seed", SEEDS)
def test_a_cycle_keeps_its_written_walk_closed_by_a_link_test(tmp_path, seed):
    # Walked from another node, the step back to the first would bind it
    # afresh and test it, expanding every partner of a hub.
    client = velkor.Client(f"file://{tmp_path / 'store'}?ns=g")
    graph = load(client, make_graph(seed), "flushed", seed)
    statement = "MATCH (a:A)-[r:R]->(b)-[s:R]->(c)-[t:R]->(a) WHERE c.k IN [0, 1] RETURN a.k, b.k, c.k"
    expected = sorted((n[0], n[1], n[2]) for n, _ in chains(
        graph, [("A", None), (None, None), (None, k_in({0, 1})), (None, None)],
        [("R", "out"), ("R", "out"), ("R", "out")]) if n[3] == n[0])
    with estimated_start(True), RouteEvents() as events:
        operators = [row["operator"] for row in client.cypher("EXPLAIN " + statement).rows()]
        got = _rows(client, statement)
    assert events["plan::chain_start.turned"] + events["plan::chain_start.split"] == 0
    assert "ExpandInto" in operators, operators
    assert [key(r) for r in got] == [key(r) for r in sorted(expected, key=key)]
