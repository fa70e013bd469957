"""Top-k rows over expansions nobody above reads, against a plain Python
model.

A top-k (ORDER BY with SKIP / LIMIT) whose rows go to a projection that
reads only some of its names hands on only those; the last Expand, when
neither they nor the sort keys read its relationship or target, counts
(BatchExpandCount, or BatchExpandFold holding the conjuncts on the two)
and the top-k takes a row of weight w as w equal rows. The model
enumerates each chain's bindings with relationship uniqueness
(test_batch_expand.chains) over the pattern oracle's hub-heavy graph
(self-loops, both directions, several types between one pair), sorts them
as the executor orders (nulls after every value, ascending or
descending) and takes the page, so ties and copies of one row fall across the SKIP and LIMIT
boundaries. Each statement is checked to run on its route, and to answer
alike with VELKOR_WEIGHTED_ROWS=0, where every name is handed on and the
rows are bound one by one.
"""

import pytest

from pattern_oracle_graph import STATES, make_graph, open_state
from route_events import RouteEvents
from test_batch_expand import BOTH, IN, OUT, chains, prop, rel_prop


def ordered(rows, descending):
    """`rows` (tuples) ordered by every column, each ascending or
    descending as `descending` says, nulls after every value either way."""
    out = list(rows)
    for col in reversed(range(len(descending))):
        present = sorted((r for r in out if r[col] is not None), key=lambda r: r[col],
                         reverse=descending[col])
        nulls = [r for r in out if r[col] is None]
        out = present + nulls
    return out


def page(rows, skip, limit):
    return rows[skip:skip + limit]


def a_k_two_out(g):
    binds = [b for b in chains(g, "A", [({"R"}, OUT, None), ({"R"}, OUT, None)])
             if (rel_prop(g, b[1][1], "w") or 0) < 2]
    return [(prop(g, b[0][0], "k"),) for b in binds]


def x_k_in_any(g):
    binds = chains(g, "A", [(None, IN, None), ({"R", "S"}, IN, None)])
    return [(prop(g, b[0][0], "x"), prop(g, b[0][1], "k")) for b in binds]


def b_tested_end(g):
    binds = [b for b in chains(g, "A", [(None, BOTH, None), (None, BOTH, "B")])
             if (prop(g, b[0][2], "x") or 0) > 0]
    return [(prop(g, b[0][1], "x"), prop(g, b[0][0], "k")) for b in binds]


def a_b_through_with(g):
    binds = chains(g, "A", [({"R"}, OUT, None), (None, OUT, None)])
    return [(prop(g, b[0][0], "k"), prop(g, b[0][1], "x")) for b in binds]


def end_read(g):
    binds = chains(g, "A", [({"R"}, OUT, None), ({"R"}, OUT, None)])
    return [(prop(g, b[0][0], "k"), prop(g, b[0][2], "k")) for b in binds]


def closed_pairs(g):
    binds = [b for b in chains(g, "A", [({"R"}, OUT, None), ({"R"}, OUT, None)]) if b[0][2] == b[0][0]]
    return [(prop(g, b[0][0], "k"), prop(g, b[0][1], "k")) for b in binds]


# (statement with {page}, model of its rows, descending per column, the
# last Expand's operator)
CASES = [
    ("MATCH (a:A)-[r1:R]->(b)-[r2:R]->(c) WHERE r2.w < 2 RETURN a.k AS k ORDER BY k {page}",
     a_k_two_out, (False,), "BatchExpandFold"),
    ("MATCH (a:A)<-[r1]-(b)<-[r2:R|S]-(c) RETURN a.x AS x, b.k AS k ORDER BY x DESC, k {page}",
     x_k_in_any, (True, False), "BatchExpandCount"),
    ("MATCH (a:A)-[r1]-(b)-[r2]-(c:B) WHERE c.x > 0 RETURN b.x AS x, a.k AS k ORDER BY x, k DESC {page}",
     b_tested_end, (False, True), "BatchExpandFold"),
    ("MATCH (a:A)-[r1:R]->(b)-[r2]->(c) WITH a, b ORDER BY a.k, b.x {page} RETURN a.k AS k, b.x AS x",
     a_b_through_with, (False, False), "BatchExpandCount"),
    # The end is read: every row is bound.
    ("MATCH (a:A)-[r1:R]->(b)-[r2:R]->(c) RETURN a.k AS k, c.k AS e ORDER BY k, e {page}",
     end_read, (False, False), "BatchExpand"),
    # The closing relationship is read by nothing above: a link test.
    ("MATCH (a:A)-[r1:R]->(b)-[r2:R]->(a) RETURN a.k AS a, b.k AS b ORDER BY a, b DESC {page}",
     closed_pairs, (False, True), "BatchExpandIntoTest"),
]

PAGES = [(0, 1), (0, 7), (3, 4), (5, 25), (40, 9), (0, 1000), (1000, 5)]


def page_text(skip, limit):
    return f"SKIP {skip} LIMIT {limit}" if skip else f"LIMIT {limit}"


def last_expand(client, query):
    """The topmost batch Expand's operator (none without one), and every
    operator of the plan."""
    operators = [row["operator"] for row in client.cypher("EXPLAIN " + query).rows()]
    return next((op for op in operators if op.startswith("BatchExpand")), None), operators


@pytest.mark.parametrize("state", STATES)
def test_weighted_top_k_pages_answer_as_the_model(tmp_path, state, monkeypatch):
    monkeypatch.setenv("VELKOR_SKIP_PATHS", "all")
    client, graph = open_state(f"file://{tmp_path / 'store'}?ns=g", make_graph(29), state, seed=29)
    failures = []
    for text, model, descending, operator in CASES:
        rows = ordered(model(graph), descending)
        for skip, limit in PAGES:
            query = text.format(page=page_text(skip, limit))
            found, operators = last_expand(client, query)
            assert found == operator and "BatchTopK" in operators, (query, operators)
            with RouteEvents() as events:
                got = [tuple(row.values()) for row in client.cypher(query).rows()]
            counted = operator in ("BatchExpandCount", "BatchExpandFold")
            assert events["batch::pipeline.ran"] == 1, (query, dict(events))
            assert (events["batch::expand_count.ran"] == 1) == counted, (query, dict(events))
            expected = page(rows, skip, limit)
            if got != expected:
                failures.append(f"{query}\n  velkor: {got[:10]}\n  model:  {expected[:10]}")
    assert not failures, "\n".join(failures)


@pytest.mark.parametrize("state", ["memtable", "layered"])
def test_without_weighted_rows_every_row_is_bound_and_answers_alike(tmp_path, state, monkeypatch):
    monkeypatch.setenv("VELKOR_SKIP_PATHS", "all")
    client, _ = open_state(f"file://{tmp_path / 'store'}?ns=g", make_graph(31), state, seed=31)
    queries = [text.format(page=page_text(skip, limit)) for text, _, _, _ in CASES for skip, limit in PAGES]
    weighted = {q: client.cypher(q).rows() for q in queries}
    monkeypatch.setenv("VELKOR_WEIGHTED_ROWS", "0")
    for query in queries:
        operator, operators = last_expand(client, query)
        assert operator not in ("BatchExpandCount", "BatchExpandFold"), (query, operators)
        with RouteEvents() as events:
            got = client.cypher(query).rows()
        assert events["batch::expand_count.ran"] == 0, dict(events)
        assert events["batch::pipeline.ran"] == ("BatchTopK" in operators), (query, dict(events))
        assert got == weighted[query], query


def test_a_top_k_over_a_hub_hands_on_each_copy(tmp_path, monkeypatch):
    # One start, a hub of 600 relationships each leading to 3 more: 1800
    # equal rows in one weighted row, paged across its copies.
    from pattern_oracle_graph import graph_of
    nodes = {0: (("A",), {"k": 0}), 1: (("A",), {"k": 1})}
    rels = {("R", 0, 1): {"w": 0}}
    for m in range(600):
        nodes[10 + m] = (("B",), {"k": 10 + m})
        rels[("R", 1, 10 + m)] = {"w": 0}
        rels[("S", 1, 10 + m)] = {"w": 1}
        rels[("T", 1, 10 + m)] = {"w": 2}
    client, _ = open_state(f"file://{tmp_path / 'store'}?ns=g", graph_of(nodes, rels), "flushed")
    monkeypatch.setenv("VELKOR_SKIP_PATHS", "all")
    query = "MATCH (a:A)-[r1:R]->(b)-[r2]->(c) RETURN a.k AS k, b.k AS m ORDER BY k, m SKIP {} LIMIT {}"
    for skip, limit, expected in [(0, 5, 5), (1795, 10, 5), (1799, 1, 1), (1800, 3, 0), (0, 5000, 1800)]:
        assert last_expand(client, query.format(skip, limit))[0] == "BatchExpandCount"
        with RouteEvents() as events:
            rows = client.cypher(query.format(skip, limit)).rows()
        assert events["batch::expand_count.ran"] == 1, dict(events)
        assert rows == [{"k": 0, "m": 1}] * expected, (skip, limit, rows[:3])


# Rows in no order: (statement, model of its rows), the last Expand
# counted under a projection of columns (BatchProject) or LIMIT alone
# (BatchLimit).
UNORDERED = [
    ("MATCH (a:A)-[r1:R]->(b)-[r2:R]->(c) WHERE r2.w < 2 RETURN a.k AS k", a_k_two_out),
    ("MATCH (a:A)<-[r1]-(b)<-[r2:R|S]-(c) RETURN a.x AS x, b.k AS k", x_k_in_any),
    ("MATCH (a:A)-[r1]-(b)-[r2]-(c:B) WHERE c.x > 0 RETURN b.x AS x, a.k AS k", b_tested_end),
]


def in_any_order(rows):
    return sorted(rows, key=repr)


def is_part_of(part, whole):
    left = list(whole)
    for row in part:
        if row not in left:
            return False
        left.remove(row)
    return True


@pytest.mark.parametrize("state", ["memtable", "layered", "twice"])
def test_weighted_rows_without_order_answer_as_the_model(tmp_path, state, monkeypatch):
    monkeypatch.setenv("VELKOR_SKIP_PATHS", "all")
    client, graph = open_state(f"file://{tmp_path / 'store'}?ns=g", make_graph(37), state, seed=37)
    for query, model in UNORDERED:
        expected = model(graph)
        for suffix, operator in [("", "BatchProject"), (" LIMIT 3", "BatchLimit"), (" LIMIT 100000", "BatchLimit")]:
            operators = [row["operator"] for row in client.cypher("EXPLAIN " + query + suffix).rows()]
            assert operator in operators and ("BatchExpandCount" in operators or "BatchExpandFold" in operators), (
                query + suffix, operators)
            with RouteEvents() as events:
                got = [tuple(row.values()) for row in client.cypher(query + suffix).rows()]
            assert events["batch::expand_count.ran"] == 1 and events["batch::pipeline.ran"] == 1, dict(events)
            if suffix == " LIMIT 3":
                assert len(got) == min(3, len(expected)) and is_part_of(got, expected), (query, got)
            else:
                assert in_any_order(got) == in_any_order(expected), query
        monkeypatch.setenv("VELKOR_WEIGHTED_ROWS", "0")
        with RouteEvents() as events:
            got = [tuple(row.values()) for row in client.cypher(query).rows()]
        assert events["batch::expand_count.ran"] == 0, dict(events)
        assert in_any_order(got) == in_any_order(expected), query
        monkeypatch.delenv("VELKOR_WEIGHTED_ROWS")
