"""Steps listed by the node table's rows where they close a cycle or their
targets would not otherwise be scanned, folds that test their targets
before binding them, and counts from degrees read by the place of sources
met in no order:

    MATCH (a:A)-[:R]->(b)-[r2:R]->(c) WHERE (c)-[:R]->(a) RETURN a.k % 2, sum(r2.w)
    MATCH (a:A)-[r1:R]->(b:A) WHERE a.k IN $few RETURN a.k, b.k, r1.w
    MATCH (a:A)-[r1:R]->(b:A) WHERE b.k < 700 AND r1.w > 2 RETURN sum(r1.w)
    MATCH (a:A)<-[:R]-(b:A)<-[:R]-(c:A) RETURN count(DISTINCT a)

Answers are compared with a plain Python enumeration of the graph in each
storage state; in the flushed store (one node table, one edge table) the
route events show that the rows, the scan and the degrees by place
answered, and each switch leaves the answers as they are.
"""

import random

import pytest

import velkor

from pattern_oracle_graph import graph_of, store
from route_events import RouteEvents

N = 2000


def _graph():
    """Nodes 0..N-1 under A; about five R from each (hubs at multiples of
    50 take many more), a few self-loops, w 0..9 on each."""
    rng = random.Random(7)
    nodes = {i: (("A",), {"k": i}) for i in range(N)}
    rels = {}
    for i in range(N):
        for _ in range(60 if i % 50 == 0 else rng.randrange(1, 9)):
            rels[("R", i, rng.randrange(N))] = {"w": rng.randrange(10)}
        rels[("R", rng.randrange(0, N, 25), i)] = {"w": rng.randrange(10)}
    for i in range(0, N, 37):
        rels[("R", i, i)] = {"w": 3}
    return graph_of(nodes, rels)


def _live(g):
    """The relationships whose ends are both live nodes."""
    return {rel: props for rel, props in g.rels.items() if rel[1] in g.nodes and rel[2] in g.nodes}


def _out(g):
    out = {i: [] for i in g.nodes}
    for (t, s, d), props in _live(g).items():
        out[s].append(((t, s, d), d, props["w"]))
    return out




def _closed(g, anti):
    """Per a.k % 2, the sum of r2.w and the count over a->b->c closed (or,
    with `anti`, not closed) by c->a."""
    out, live = _out(g), _live(g)
    sums = {}
    for a in g.nodes:
        for r1, b, _ in out[a]:
            for r2, c, w in out[b]:
                if r2 != r1 and (("R", c, a) in live) != anti:
                    total, n = sums.get(a % 2, (0, 0))
                    sums[a % 2] = (total + w, n + 1)
    return sorted((k, total, n) for k, (total, n) in sums.items())


def _few_starts(g, starts):
    out = _out(g)
    return sorted((a, b, w) for a in starts if a in g.nodes for _, b, w in out[a] if w > 2)


def _reached_twice_in(g):
    into = {i: [] for i in g.nodes}
    for (t, s, d) in _live(g):
        into[d].append((t, s, d))
    return [(sum(1 for a in g.nodes if any(any(r2 != r1 for r2 in into[r1[1]]) for r1 in into[a])),)]


def _in_degrees_by_k(g):
    into = {i: [] for i in g.nodes}
    for rel in _live(g):
        into[rel[2]].append(rel)
    counts = {}
    for a in g.nodes:
        n = sum(1 for r1 in into[a] for r2 in into[r1[1]] if r2 != r1)
        if n:
            counts[a % 7] = counts.get(a % 7, 0) + n
    return sorted(counts.items())


def _tested_targets(g, keep, key):
    sums = {}
    for (t, a, b), props in _live(g).items():
        if keep(b, props["w"]):
            total, n = sums.get(key(a), (0, 0))
            sums[key(a)] = (total + props["w"], n + 1)
    return sorted((k, total, n) for k, (total, n) in sums.items())


STARTS = [0, 3, 50, 77, 101, 150, 222, 250, 301, 333, 350, 1999]

# (statement, model, the event its route records in the flushed store, the switch that turns it off)
CASES = [
    # Grouped by a: the closing step to c binds its rows (met from c, the
    # step to a would count instead).
    ("MATCH (a:A)-[:R]->(b)-[r2:R]->(c) WHERE (c)-[:R]->(a) RETURN a.k % 2 AS g, sum(r2.w) AS s, count(*) AS n "
     "ORDER BY g", lambda g: _closed(g, False), "batch::expand.relationships_by_rows", "VELKOR_CLOSING_BY_ROWS"),
    ("MATCH (a:A)-[:R]->(b)-[r2:R]->(c) WHERE NOT (c)-[:R]->(a) RETURN a.k % 2 AS g, sum(r2.w) AS s, "
     "count(*) AS n ORDER BY g", lambda g: _closed(g, True), "batch::expand.relationships_by_rows", "VELKOR_CLOSING_BY_ROWS"),
    (f"MATCH (a:A)-[r1:R]->(b:A) WHERE a.k IN {STARTS} AND r1.w > 2 RETURN a.k AS a, b.k AS b, r1.w AS w "
     "ORDER BY a, b, w",
     lambda g: _few_starts(g, STARTS), "batch::expand.rows_target_scan", "VELKOR_ROWS_TARGET_SCANS"),
    # A fold whose targets are tested first, in their scan.
    ("MATCH (a:A)-[r1:R]->(b:A) WHERE b.k < 700 AND r1.w > 2 RETURN sum(r1.w) AS s, count(*) AS n",
     lambda g: [(s, n) for _, s, n in _tested_targets(g, lambda b, w: b < 700 and w > 2, lambda a: 0)],
     "batch::expand.target_tests_in_scan", "VELKOR_FOLD_TARGET_TESTS"),
    ("MATCH (a:A)<-[r1:R]-(b:A)<-[r2:R]-(c:A) RETURN count(DISTINCT a) AS n",
     _reached_twice_in, "batch::expand_count.degrees_by_place", "VELKOR_DEGREES_BY_PLACE"),
    ("MATCH (a:A)<-[r1:R]-(b:A)<-[r2:R]-(c:A) RETURN a.k % 7 AS k, count(*) AS n ORDER BY k",
     _in_degrees_by_k, "batch::expand_count.degrees_by_place", "VELKOR_DEGREES_BY_PLACE"),
]


@pytest.fixture(scope="module", params=["flushed", "memtable", "layered", "deletions"])
def stored(request, tmp_path_factory):
    client = velkor.Client(f"file://{tmp_path_factory.mktemp('rows') / 'store'}?ns=g")
    return request.param, client, store(client, _graph(), request.param)


@pytest.mark.parametrize("switched_off", [False, True], ids=["on", "off"])
def test_answers_as_the_enumeration_and_the_route_runs(stored, switched_off, monkeypatch):
    state, client, graph = stored
    monkeypatch.setenv("VELKOR_SKIP_PATHS", "all")
    # Each chain starts where the statement does.
    monkeypatch.setenv("VELKOR_ESTIMATED_START", "0")
    failures = []
    for query, model, event, switch in CASES:
        if switched_off:
            monkeypatch.setenv(switch, "0")
        details = " ".join(row.get("detail") or "" for row in client.cypher("EXPLAIN " + query).rows())
        with RouteEvents() as events:
            got = [tuple(row.values()) for row in client.cypher(query).rows()]
        monkeypatch.delenv(switch, raising=False)
        if got != model(graph):
            failures.append(f"{query}\n  velkor: {got[:6]}\n  model:  {model(graph)[:6]}")
        if switch == "VELKOR_FOLD_TARGET_TESTS":
            # The fold tests its targets first in every store.
            expected = not switched_off
            if (", tests in the scan" in details) != expected:
                failures.append(f"{query}\n  EXPLAIN: {details}")
        else:
            # One node table and one edge table of R lay the step out by
            # rows and decide the degrees.
            expected = state == "flushed" and not switched_off
        if (events[event] > 0) != expected:
            failures.append(f"{query}\n  {event}: {dict(events)}")
    assert not failures, "\n".join(failures)


def test_explain_shows_the_closing_step_by_rows(tmp_path, monkeypatch):
    client = velkor.Client(f"file://{tmp_path / 'store'}?ns=g")
    client.cypher("CREATE (a:A)-[:R {w: 1}]->(b:A)-[:R {w: 2}]->(c:A)-[:R {w: 3}]->(a)")
    query = CASES[0][0]
    # The closing step's detail, without the read choices that may sit
    # between the step and its listing.
    monkeypatch.setenv("VELKOR_LIVE_ENDS", "0")
    monkeypatch.setenv("VELKOR_LATE_COLUMNS", "0")
    detail = "(b)-[r2:R]->(c), relationships by rows, closed by (c)-[:R]->(a)"
    details = [row.get("detail") for row in client.cypher("EXPLAIN " + query).rows()]
    assert detail in details, details
    monkeypatch.setenv("VELKOR_CLOSING_BY_ROWS", "0")
    details = [row.get("detail") for row in client.cypher("EXPLAIN " + query).rows()]
    assert "(b)-[r2:R]->(c), closed by (c)-[:R]->(a)" in details, details
