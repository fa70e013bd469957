"""Expansions under sinks that ignore repeated rows, against a plain
Python model.

Under a DISTINCT projection, a sorted TopN over one, or an aggregation of
min, max and DISTINCT aggregates alone, how many times a row comes does
not matter: an Expand whose relationship and target nothing above reads
is an existence test (BatchExpandExists), a DISTINCT projection's chain
may be met from its far end so that its step to the first scan's nodes is
that test, and a TopN over a DISTINCT projection of values is one top-k
that keeps each row once (BatchDistinctTopK). The model enumerates each
chain's bindings with relationship uniqueness (test_batch_expand.chains)
over the pattern oracle's hub-heavy graph: self-loops, both directions,
several types between one pair, nulls in the DISTINCT columns. Each
statement is checked to run on its route (VELKOR_SEMI_JOINS=force meets
the chains from their far end whatever the estimates say) and to answer
alike with VELKOR_SEMI_JOINS=0, where none of this is planned. An existence
test lists a source's partners only until enough pass; with
VELKOR_FIRST_HITS=0 it lists them all, and both answer as the model.
"""

import pytest

from pattern_oracle_graph import MORE_STATES, STATES, graph_of, make_graph, open_state
from route_events import RouteEvents, plan_operators as operators
from test_batch_expand import BOTH, IN, OUT, chains, grouped, prop, rel_prop


def null_last(row):
    return tuple((v is None, v) for v in row)


def distinct(rows):
    return sorted(set(rows), key=null_last)


def gt(value, bound):
    return value is not None and value > bound


def ends_of_scored_middles(g):
    binds = [b for b in chains(g, "A", [({"R"}, IN, None), (None, IN, None)]) if gt(prop(g, b[0][1], "x"), 0)]
    return distinct((prop(g, b[0][2], "k"), prop(g, b[0][2], "x")) for b in binds)


def ends_over_weighed_first_steps(g):
    binds = [b for b in chains(g, "A", [({"R"}, OUT, None), (None, OUT, "B")]) if gt(rel_prop(g, b[1][0], "w"), 0)]
    return distinct((prop(g, b[0][2], "k"), prop(g, b[0][2], "x")) for b in binds)


def three_steps_to_ends(g):
    binds = chains(g, "A", [({"R"}, OUT, None), (None, OUT, None), ({"S", "T"}, IN, None)])
    return distinct((prop(g, b[0][3], "x"),) for b in binds)


def starts_with_tested_ends(g):
    binds = [b for b in chains(g, "A", [(None, OUT, None), ({"R"}, OUT, None)])
             if prop(g, b[0][2], "x") is not None and gt(prop(g, b[0][1], "x"), prop(g, b[0][2], "x"))]
    return distinct((prop(g, b[0][0], "k"),) for b in binds)


def ends_then_optional(g):
    ends = ends_of_scored_middles(g)
    rows = []
    for k, x in ends:
        matched = [key for key, (labels, props) in g.nodes.items() if "B" in labels and props.get("x") == x
                   and x is not None]
        rows.extend((k, x, m) for m in matched) if matched else rows.append((k, x, None))
    return sorted(rows, key=null_last)


def extremes_by_start(g):
    binds = [b for b in chains(g, "A", [(None, IN, None), ({"R"}, IN, None)]) if gt(rel_prop(g, b[1][1], "w"), 0)]
    out = []
    for key, bs in grouped(binds, lambda b: prop(g, b[0][0], "k") % 2).items():
        xs = {prop(g, b[0][1], "x") for b in bs} - {None}
        out.append((key, max(prop(g, b[0][1], "k") for b in bs), len(xs)))
    return sorted(out, key=null_last)


# (statement, model of its rows, the operators EXPLAIN must show, whether
# the chain is met from its far end)
CASES = [
    ("MATCH (a:A)<-[r1:R]-(b)<-[r2]-(c) WHERE b.x > 0 RETURN DISTINCT c.k AS k, c.x AS x",
     ends_of_scored_middles, ("BatchDistinct", "BatchExpandExists"), True),
    ("MATCH (a:A)-[r1:R]->(b)-[r2]->(c:B) WHERE r1.w > 0 RETURN DISTINCT c.k AS k, c.x AS x",
     ends_over_weighed_first_steps, ("BatchDistinct", "BatchExpandExists"), True),
    ("MATCH (a:A)-[r1:R]->(b)-[r2]->(c)<-[r3:S|T]-(d) RETURN DISTINCT d.x AS x",
     three_steps_to_ends, ("BatchDistinct", "BatchExpandExists"), True),
    # The end is read only by the WHERE, beside the row's value: the last
    # step tests it.
    ("MATCH (a:A)-[r1]->(b)-[r2:R]->(c) WHERE c.x < b.x RETURN DISTINCT a.k AS k",
     starts_with_tested_ends, ("BatchDistinct", "BatchExpandExists"), False),
    ("MATCH (a:A)<-[r1:R]-(b)<-[r2]-(c) WHERE b.x > 0 WITH DISTINCT c.k AS k, c.x AS x "
     "OPTIONAL MATCH (d:B) WHERE d.x = x RETURN k, x, d.k AS m",
     ends_then_optional, ("BatchDistinct", "BatchExpandExists"), True),
    ("MATCH (a:A)<-[r1]-(b)<-[r2:R]-(c) WHERE r2.w > 0 RETURN a.k % 2 AS g, max(b.k) AS m, count(DISTINCT b.x) AS d",
     extremes_by_start, ("BatchHashAggregate", "BatchExpandExists"), False),
]



def answer(client, query):
    return sorted((tuple(row.values()) for row in client.cypher(query).rows()), key=null_last)


@pytest.mark.parametrize("state", STATES)
def test_expansions_under_repeat_ignoring_sinks_answer_as_the_model(tmp_path, state, monkeypatch):
    monkeypatch.setenv("VELKOR_SKIP_PATHS", "all")
    monkeypatch.setenv("VELKOR_SEMI_JOINS", "force")
    client, graph = open_state(f"file://{tmp_path / 'store'}?ns=g", make_graph(37), state, seed=37)
    failures = []
    for query, model, shown, _ in CASES:
        ops = operators(client, query)
        assert all(op in ops for op in shown), (query, ops)
        with RouteEvents() as events:
            got = answer(client, query)
        assert events["batch::expand_exists.ran"] == 1, (query, dict(events))
        expected = model(graph)
        if got != expected:
            failures.append(f"{query}\n  velkor: {got[:10]}\n  model:  {expected[:10]}")
    assert not failures, "\n".join(failures)


@pytest.mark.parametrize("state", ["memtable", "layered"])
def test_without_semi_joins_every_row_is_bound_and_answers_alike(tmp_path, state, monkeypatch):
    monkeypatch.setenv("VELKOR_SKIP_PATHS", "all")
    monkeypatch.setenv("VELKOR_SEMI_JOINS", "force")
    client, _ = open_state(f"file://{tmp_path / 'store'}?ns=g", make_graph(41), state, seed=41)
    tested = {query: answer(client, query) for query, _, _, _ in CASES}
    monkeypatch.setenv("VELKOR_SEMI_JOINS", "0")
    for query, _, _, reversed_chain in CASES:
        ops = operators(client, query)
        if reversed_chain:
            assert "BatchExpandExists" not in ops, (query, ops)
        assert answer(client, query) == tested[query], query


def ordered(rows, descending):
    """`rows` ordered by every column, each ascending or descending as
    `descending` says, nulls after every value either way."""
    out = list(rows)
    for col in reversed(range(len(descending))):
        present = sorted((r for r in out if r[col] is not None), key=lambda r: r[col], reverse=descending[col])
        out = present + [r for r in out if r[col] is None]
    return out


# (statement with {page}, model of its distinct rows, descending per
# column, whether the chain is met from its far end)
TOP_CASES = [
    ("MATCH (a:A)<-[r1:R]-(b)<-[r2]-(c) WHERE b.x > 0 RETURN DISTINCT c.x AS x, c.k AS k ORDER BY x DESC, k {page}",
     lambda g: [(x, k) for k, x in ends_of_scored_middles(g)], (True, False), True),
    ("MATCH (a:A)-[r1]->(b) RETURN DISTINCT b.x AS x, a.x AS y ORDER BY x, y DESC {page}",
     lambda g: distinct((prop(g, b[0][1], "x"), prop(g, b[0][0], "x")) for b in chains(g, "A", [(None, OUT, None)])),
     (False, True), False),
]

PAGES = [(0, 1), (0, 3), (2, 4), (5, 25), (40, 9), (0, 1000)]


def page_text(skip, limit):
    return f"SKIP {skip} LIMIT {limit}" if skip else f"LIMIT {limit}"


@pytest.mark.parametrize("state", ["memtable", "flushed", "twice layered"])
def test_distinct_top_k_pages_answer_as_the_model(tmp_path, state, monkeypatch):
    monkeypatch.setenv("VELKOR_SKIP_PATHS", "all")
    monkeypatch.setenv("VELKOR_SEMI_JOINS", "force")
    client, graph = open_state(f"file://{tmp_path / 'store'}?ns=g", make_graph(43), state, seed=43)
    failures = []
    for text, model, descending, reversed_chain in TOP_CASES:
        rows = ordered(model(graph), descending)
        for skip, limit in PAGES:
            query = text.format(page=page_text(skip, limit))
            ops = operators(client, query)
            assert "BatchDistinctTopK" in ops and ("BatchExpandExists" in ops) == reversed_chain, (query, ops)
            with RouteEvents() as events:
                got = [tuple(row.values()) for row in client.cypher(query).rows()]
            assert events["batch::pipeline.ran"] == 1, (query, dict(events))
            expected = rows[skip:skip + limit]
            if got != expected:
                failures.append(f"{query}\n  velkor: {got[:10]}\n  model:  {expected[:10]}")
    assert not failures, "\n".join(failures)


@pytest.mark.parametrize("state", ["memtable", "layered"])
def test_distinct_top_k_ties_fall_as_the_row_executor_orders_them(tmp_path, state, monkeypatch):
    """Sort keys that leave ties: the page takes equal rows in the order
    the row executor's DISTINCT hands them to its TopN."""
    monkeypatch.setenv("VELKOR_SKIP_PATHS", "all")
    client, _ = open_state(f"file://{tmp_path / 'store'}?ns=g", make_graph(47), state, seed=47)
    queries = [f"MATCH (a:A)-[r1]-(b) RETURN DISTINCT b.x AS x, a.k AS k, b.y AS y ORDER BY x {page_text(s, n)}"
               for s, n in PAGES]
    found = {}
    for query in queries:
        assert "BatchDistinctTopK" in operators(client, query), query
        found[query] = client.cypher(query).rows()
    monkeypatch.setenv("VELKOR_SEMI_JOINS", "0")
    for query in queries:
        assert "BatchDistinctTopK" not in operators(client, query), query
        assert client.cypher(query).rows() == found[query], query


def folded_under_bound_rows(g):
    binds = [b for b in chains(g, "A", [(None, IN, "B"), (None, IN, None)])
             if prop(g, b[0][1], "x") == 1 and gt(prop(g, b[0][2], "x"), 0)]
    return sorted(((key, len(bs), max(prop(g, b[0][1], "k") for b in bs))
                   for key, bs in grouped(binds, lambda b: prop(g, b[0][0], "k") % 3).items()), key=null_last)


@pytest.mark.parametrize("state", STATES)
def test_fold_over_the_scanned_node_under_a_binding_step_counts_each_row(tmp_path, state, monkeypatch):
    """The scanned node's rows made several by the step below: the fold
    from that node keeps its outcome for the later rows of the same node,
    each row still counted with its own relationship told apart."""
    monkeypatch.setenv("VELKOR_SKIP_PATHS", "all")
    # The steps in the order the estimates choose, not a forced one.
    monkeypatch.delenv("VELKOR_STEP_ORDERS", raising=False)
    client, graph = open_state(f"file://{tmp_path / 'store'}?ns=g", make_graph(53), state, seed=53)
    query = ("MATCH (a:A)<-[r1]-(b:B)<-[r2]-(c) WHERE b.x = 1 AND c.x > 0 "
             "RETURN a.k % 3 AS g, count(*) AS n, max(b.k) AS m")
    ops = operators(client, query)
    # The fold over a binding step over the scan.
    below = ops[ops.index("BatchExpandFold") + 1:]
    assert {"BatchExpand", "BatchExpandTested"} & set(below) and below[-1] == "BatchLabelScan", ops
    with RouteEvents() as events:
        got = answer(client, query)
    assert events["batch::expand_fold.ran"] == 1, dict(events)
    assert got == folded_under_bound_rows(graph)


def outcome(client, query):
    try:
        return client.cypher(query).rows()
    except Exception as error:  # noqa: BLE001 - the error's text is compared
        return str(error)


def test_distinct_top_k_ranks_only_two_distinct_rows(tmp_path, monkeypatch):
    """A sort key that fails is an error only where two distinct rows are
    ranked, as the row executor's DISTINCT then TopN decide."""
    monkeypatch.setenv("VELKOR_SKIP_PATHS", "all")
    client, _ = open_state(f"file://{tmp_path / 'store'}?ns=g", make_graph(67), "layered", seed=67)
    queries = ["MATCH (a:A)-[r]->(b) RETURN DISTINCT a.k - a.k AS z ORDER BY z / 0 LIMIT 3",
               "MATCH (a:A)-[r]->(b) RETURN DISTINCT a.k % 2 AS z ORDER BY z / 0 LIMIT 3"]
    found = {}
    for query in queries:
        assert "BatchDistinctTopK" in operators(client, query), query
        found[query] = outcome(client, query)
    assert found[queries[0]] == [{"z": 0}] and "division by zero" in found[queries[1]], found
    monkeypatch.setenv("VELKOR_SEMI_JOINS", "0")
    for query in queries:
        assert outcome(client, query) == found[query], query


def partners_graph():
    """Nodes ordered by key, as their ids are: node 1's first partner lacks
    the target's label and a later one has it; node 4 reaches an A only by
    a self-loop; nodes 6 and 7 are linked by an R and an S; node 9 reaches
    an A only back over the R that led to it; node 11's only partner is a
    relationship to nothing stored."""
    labels = {0: "A", 1: "A", 2: "B", 3: "A", 4: "A", 5: "B", 6: "A", 7: "A", 8: "A", 9: "B", 10: "B", 11: "A"}
    nodes = {key: ((label,), {"k": key}) for key, label in labels.items()}
    rels = [("R", 0, 1), ("R", 1, 2), ("R", 1, 5), ("R", 1, 3), ("R", 0, 4), ("R", 4, 4), ("R", 4, 5),
            ("R", 0, 6), ("R", 6, 7), ("S", 6, 7), ("R", 8, 9), ("R", 9, 10), ("R", 0, 11), ("R", 11, 999)]
    return graph_of(nodes, rels)


def distinct_pairs(g, hops, start="A"):
    return distinct((prop(g, b[0][0], "k"), prop(g, b[0][1], "k")) for b in chains(g, start, hops))


# (statement, model of its rows): existence tests whose last step meets
# partners that fail the target's label before one that passes, self-loops
# met both ways, parallel relationships of two types, and relationships the
# row already binds (which do not count).
FIRST_HIT_CASES = [
    ("MATCH (a:A)-[r1:R]->(b)-[r2:R|S]-(c:A) RETURN DISTINCT a.k AS a, b.k AS b",
     lambda g: distinct_pairs(g, [({"R"}, OUT, None), ({"R", "S"}, BOTH, "A")])),
    ("MATCH (a:A)-[r1]-(b)-[r2]-(c:A) RETURN DISTINCT a.k AS a, b.k AS b",
     lambda g: distinct_pairs(g, [(None, BOTH, None), (None, BOTH, "A")])),
    ("MATCH (a:A)-[r1:R]->(b:A) RETURN DISTINCT a.k AS a, a.k AS b",
     lambda g: distinct((prop(g, b[0][0], "k"),) * 2 for b in chains(g, "A", [({"R"}, OUT, "A")]))),
    ("MATCH (a:A)<-[r1]-(b)<-[r2:R|S]-(c:B) RETURN DISTINCT a.k AS a, b.k AS b",
     lambda g: distinct_pairs(g, [(None, IN, None), ({"R", "S"}, IN, "B")])),
    ("MATCH (a:B)<-[r1]-(b)-[r2:R|S]->(c:B) RETURN DISTINCT a.k AS a, b.k AS b",
     lambda g: distinct_pairs(g, [(None, IN, None), ({"R", "S"}, OUT, "B")], start="B")),
]


@pytest.mark.parametrize("state", ("memtable", "layered") + MORE_STATES)
@pytest.mark.parametrize("graph_of_case", [partners_graph, lambda: make_graph(53)], ids=["partners", "random"])
def test_existence_tests_stopping_at_a_first_partner_answer_as_the_model(tmp_path, state, graph_of_case,
                                                                        monkeypatch):
    monkeypatch.setenv("VELKOR_SKIP_PATHS", "all")
    client, graph = open_state(f"file://{tmp_path / 'store'}?ns=g", graph_of_case(), state, seed=53)
    failures = []
    for switch, listed in (("1", True), ("0", False)):
        monkeypatch.setenv("VELKOR_FIRST_HITS", switch)
        for query, model in FIRST_HIT_CASES:
            details = [row.get("detail") or "" for row in client.cypher("EXPLAIN " + query).rows()
                       if row["operator"] == "BatchExpandExists"]
            assert len(details) == 1 and ("first hit" in details[0]) == listed, (query, switch, details)
            with RouteEvents() as events:
                got = answer(client, query)
            assert events["batch::expand_exists.ran"] == 1, (query, dict(events))
            assert (events["batch::expand.first_hits"] > 0) == listed, (query, switch, dict(events))
            expected = model(graph)
            if got != expected:
                failures.append(f"{query} (VELKOR_FIRST_HITS={switch})\n  velkor: {got[:10]}\n  model:  {expected[:10]}")
    assert not failures, "\n".join(failures)
