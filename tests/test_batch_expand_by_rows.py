"""Expands listed by the node table's rows: each source's relationships
are its row's slice of the step laid out by rows (no adjacency block; the
relationship's properties, where read, without the type's ends), each
target found by its partner row in the target scan. A binding step reading
its relationship's properties is listed so as "relationships by rows"; a
fold, or a binding step reading none of them, as "by rows".

Answers are compared with a plain Python model (test_batch_expand.chains)
over one flushed table (listed by rows, the route event shows it) and over
states the step is not laid out by rows in (several tables, memory's
writes, deletions: read with the ends as before); the switch plans none.
"""

import pytest

import velkor

from pattern_oracle_graph import detach_delete, graph_of, store
from route_events import RouteEvents
from test_batch_expand import IN, OUT, chains


def _graph():
    """Nodes 0..59, A on most and B on every fourth; R from i to a few
    later nodes and a self-loop on every seventh, each with w."""
    nodes = {i: (("A", "B") if i % 4 == 0 else ("A",) if i % 9 else ("C",), {"k": i, "x": i % 3}) for i in range(60)}
    rels = {("R", i, j): {"w": (i * 7 + j) % 10} for i in range(60) for j in range(i + 1, min(60, i + 1 + i % 5))}
    rels |= {("R", i, i): {"w": i % 10} for i in range(0, 60, 7)}
    rels |= {("S", i, (i * 11) % 60): {"w": 5} for i in range(60)}
    return graph_of(nodes, rels)


def _w(g, rel):
    return g.rels[rel].get("w")


def _p(g, node, name):
    return g.nodes[node][1].get(name)


def _bindings(g, hops, keep):
    return [b for b in chains(g, "A", hops) if keep(g, b[0], b[1])]


def _count_sum(g, hops, keep):
    values = [_w(g, rels[0]) for _, rels in _bindings(g, hops, keep)]
    return [(len(values), sum(values) if values else None)]


def _count_sum_at(g, hops, keep, at):
    values = [_w(g, rels[at]) for _, rels in _bindings(g, hops, keep)]
    return [(sum(values) if values else None, len(values))]


def _degrees(g):
    deg = {}
    for nodes, _ in _bindings(g, [({"R"}, OUT, None), ({"R"}, OUT, None)],
                              lambda g, n, r: _p(g, n[1], "k") < 40 and _w(g, r[0]) > 1):
        deg[_p(g, nodes[1], "k")] = deg.get(_p(g, nodes[1], "k"), 0) + 1
    return sorted(((k, d) for k, d in deg.items() if d > 1), key=lambda x: (-x[1], x[0]))[:5]


def _rows(g):
    rows = [(_p(g, n[0], "k"), _p(g, n[1], "k"), _w(g, r[0]))
            for n, r in _bindings(g, [({"R"}, OUT, "A")], lambda g, n, r: _p(g, n[0], "x") == 1)]
    return sorted(rows, key=lambda x: (x[2], x[0], x[1]))[:7]


def _grouped(g):
    groups = {}
    for n, r in _bindings(g, [({"R"}, OUT, None), ({"R"}, OUT, None)], lambda g, n, r: _p(g, n[0], "x") == 0):
        m, c = groups.get(_p(g, n[1], "x"), (None, 0))
        groups[_p(g, n[1], "x")] = (_w(g, r[0]) if m is None else max(m, _w(g, r[0])), c + 1)
    return [(x, m, c) for x, (m, c) in groups.items()]


# (statement, model, whether rows come ordered); each binds r1.
CASES = [
    ("MATCH (a:A)<-[r1:R]-(b:B)<-[r2:S]-(c) WHERE a.x = 2 AND r1.w > 2 RETURN count(*) AS n, sum(r1.w) AS s",
     lambda g: _count_sum(g, [({"R"}, IN, "B"), ({"S"}, IN, None)],
                          lambda g, n, r: _p(g, n[0], "x") == 2 and _w(g, r[0]) > 2), False),
    ("MATCH (a:A)-[r1:R]->(b)-[r2:R]->(c) WHERE b.k < 40 AND r1.w > 1 WITH b, count(*) AS deg WHERE deg > 1 "
     "RETURN b.k AS k, deg ORDER BY deg DESC, k LIMIT 5", _degrees, True),
    ("MATCH (a:A)-[r1:R]->(b:A) WHERE a.x = 1 RETURN a.k AS a, b.k AS b, r1.w AS w ORDER BY w, a, b LIMIT 7",
     _rows, True),
    ("MATCH (a:A)-[r1:R]->(b)-[r2:R]->(c) WHERE a.x = 0 RETURN b.x AS x, max(r1.w) AS m, count(*) AS n",
     _grouped, False),
    # The relationship's properties unread below the node fold: no block.
    ("MATCH (a:A)<-[r1:R]-(b:A)<-[r2:R]-(c) WHERE a.x = 2 RETURN sum(r2.w) AS s, count(*) AS n",
     lambda g: _count_sum_at(g, [({"R"}, IN, "A"), ({"R"}, IN, None)], lambda g, n, r: _p(g, n[0], "x") == 2, 1),
     False),
    ("MATCH (a:A)-[r1:R]->(b:A) WHERE a.x = 1 RETURN a.k AS a, b.k AS b ORDER BY a, b LIMIT 9",
     lambda g: sorted((_p(g, n[0], "k"), _p(g, n[1], "k"))
                      for n, _ in _bindings(g, [({"R"}, OUT, "A")], lambda g, n, r: _p(g, n[0], "x") == 1))[:9],
     True),
]


def _same(got, expected, ordered):
    return got == expected if ordered else sorted(got, key=repr) == sorted(expected, key=repr)


def run_explained(client, query):
    """The statement's EXPLAIN details, its rows as tuples and the route
    events of its run."""
    details = [row.get("detail") or "" for row in client.cypher("EXPLAIN " + query).rows()]
    with RouteEvents() as events:
        got = [tuple(row.values()) for row in client.cypher(query).rows()]
    return details, got, events


def _deleted(client, graph):
    graph = graph.copy()
    detach_delete(client, graph, (4, 13), label="A")
    return graph


@pytest.mark.parametrize("state", ["flushed", "memtable", "layered", "deletions", "twice"])
def test_listed_by_rows_answers_as_the_model(tmp_path, state, monkeypatch):
    monkeypatch.setenv("VELKOR_SKIP_PATHS", "all")
    # Steps that list: two from b would otherwise both count.
    monkeypatch.setenv("VELKOR_COUNTS_BELOW", "0")
    client = velkor.Client(f"file://{tmp_path / 'store'}?ns=g")
    graph = store(client, _graph(), state, later=_deleted)
    for query, model, ordered in CASES:
        details, got, events = run_explained(client, query)
        assert any("by rows" in d for d in details), (query, details)
        assert _same(got, model(graph), ordered), (query, got, model(graph))
        # Laid out by rows (each step the plan lists so, at least) only over
        # one flushed table, nothing written since; each step one way.
        for detail, event in ((", by rows", "batch::expand.by_rows"),
                              (", relationships by rows", "batch::expand.relationships_by_rows")):
            planned = sum(detail in d for d in details)
            laid = events[event]
            assert laid >= planned if state == "flushed" else laid == 0, (query, detail, dict(events))
        assert not any(", by rows" in d and ", relationships by rows" in d for d in details), details


def test_the_switch_plans_none(tmp_path, monkeypatch):
    monkeypatch.setenv("VELKOR_SKIP_PATHS", "all")
    client = velkor.Client(f"file://{tmp_path / 'store'}?ns=g")
    graph = store(client, _graph(), "flushed")
    monkeypatch.setenv("VELKOR_EXPAND_BY_ROWS", "0")
    for query, model, ordered in CASES:
        details, got, events = run_explained(client, query)
        assert not any(", by rows" in d for d in details), (query, details)
        assert _same(got, model(graph), ordered), query
        assert events["batch::expand.by_rows"] == 0, (query, dict(events))
