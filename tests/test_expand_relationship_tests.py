"""Tests of a relationship's own properties, worked out where a binding
expansion lists from the type's columns, against a plain Python model.

A Filter over a binding expansion whose conjuncts test the relationship's
plain properties (comparisons with a literal or parameter, IN, IS NULL,
text tests) hands them to the expansion: listing by the node table's rows
from the type's columns, a relationship that fails makes no row (event
"batch::expand.edge_tests", EXPLAIN's ", relationship tests"). The values
mix integers, floats of equal value, strings and absence, so each test
must keep exactly what Cypher's comparison keeps; a store with writes over
its tables must answer the same where the tests are left to the Filter."""

import random
from collections import Counter

import pytest

import velkor

from pattern_oracle_graph import graph_of, store
from route_events import RouteEvents

NODES = 300
W_VALUES = (0, 1, 1.0, 2, 2.5, 7, -3, "a", "ab", "b", None)


def make_graph(seed):
    rng = random.Random(seed)
    nodes = {k: (("P",), {"k": k}) for k in range(NODES)}
    rels = {}
    for _ in range(1500):
        src = rng.choice((0, 1, rng.randrange(NODES)))
        dst = rng.randrange(NODES)
        w = rng.choice(W_VALUES)
        rels[("KNOWS", src, dst)] = {} if w is None else {"w": w}
    return graph_of(nodes, rels)


def compare(x, y):
    """Cypher's ordering of two property values: -1, 0, 1, or None where
    they do not compare (a null, or kinds that differ)."""
    if x is None or y is None:
        return None
    numbers = (int, float)
    if isinstance(x, bool) or isinstance(y, bool):
        return None
    if isinstance(x, numbers) and isinstance(y, numbers) or isinstance(x, str) and isinstance(y, str):
        return (x > y) - (x < y)
    return None


def equal(x, y):
    c = compare(x, y)
    if c is None:
        return None if x is None or y is None else False
    return c == 0


# (WHERE on r, parameters, model test of w returning True/False/None)
CASES = [
    ("r.w > 1", {}, lambda w: (c := compare(w, 1)) is not None and c > 0),
    ("r.w <= $x", {"x": 2.0}, lambda w: (c := compare(w, 2.0)) is not None and c <= 0),
    ("r.w = 1", {}, lambda w: equal(w, 1) is True),
    ("r.w <> 1", {}, lambda w: equal(w, 1) is False),
    ("r.w IN [2.5, 'a', 7]", {}, lambda w: any(equal(w, v) is True for v in (2.5, "a", 7))),
    ("r.w IS NULL", {}, lambda w: w is None),
    ("r.w IS NOT NULL AND r.w < 'b'", {}, lambda w: (c := compare(w, "b")) is not None and c < 0),
    ("r.w STARTS WITH 'a'", {}, lambda w: isinstance(w, str) and w.startswith("a")),
    ("r.w >= $x", {"x": "a"}, lambda w: (c := compare(w, "a")) is not None and c >= 0),
]


def _exact(rows):
    """Rows with exact kinds (1 and 1.0 differ)."""
    return Counter(tuple((type(v).__name__, v) for v in row) for row in rows)


@pytest.mark.parametrize("state", ["memtable", "flushed", "layered", "deletions"])
def test_relationship_tests_in_the_expansion_answer_as_the_model(tmp_path, state, monkeypatch):
    monkeypatch.setenv("VELKOR_SKIP_PATHS", "all")
    client = velkor.Client(f"file://{tmp_path / 'store'}?ns=g")
    graph = store(client, make_graph(3), state)
    rels = [(src, dst, graph.rels[(kind, src, dst)].get("w")) for kind, src, dst in graph.live_rels()]
    tested = 0
    failures = []
    for where, params, keep in CASES:
        query = f"MATCH (a:P)-[r:KNOWS]->(b:P) WHERE {where} RETURN collect([a.k, r.w, b.k]) AS rows"
        with RouteEvents() as events:
            got = [tuple(row) for row in client.cypher(query, params).rows()[0]["rows"]]
        tested += events["batch::expand.edge_tests"]
        expected = [(src, w, dst) for src, dst, w in rels if keep(w)]
        if _exact(got) != _exact(expected):
            failures.append(f"{query} {params}\n  velkor: {sorted(got, key=repr)[:8]}\n  model:  "
                            f"{sorted(expected, key=repr)[:8]}")
    assert not failures, "\n".join(failures)
    if state == "flushed":
        # One table, listed by its rows: the expansion tests at least the
        # comparisons with literals (a parameter's may be left to the Filter).
        assert tested >= 6, tested


def test_relationship_tests_show_and_can_be_switched_off(tmp_path, monkeypatch):
    monkeypatch.setenv("VELKOR_SKIP_PATHS", "all")
    client = velkor.Client(f"file://{tmp_path / 'store'}?ns=g")
    graph = store(client, make_graph(4), "flushed")
    query = "MATCH (a:P)-[r:KNOWS]->(b:P) WHERE r.w > 1 RETURN collect([a.k, b.k]) AS rows"
    details = [row["detail"] or "" for row in client.cypher("EXPLAIN " + query).rows()]
    assert any(", relationship tests" in d for d in details), details
    expected = sorted((src, dst) for kind, src, dst in graph.live_rels()
                      if (c := compare(graph.rels[(kind, src, dst)].get("w"), 1)) is not None and c > 0)
    for switch in ("1", "0"):
        monkeypatch.setenv("VELKOR_EDGE_TESTS", switch)
        with RouteEvents() as events:
            got = sorted(tuple(row) for row in client.cypher(query).rows()[0]["rows"])
        assert got == expected
        assert events["batch::expand.edge_tests"] == (1 if switch == "1" else 0)
