"""Counting expansions that test and fold their relationships, against a
plain Python model.

An Expand whose relationship and target nothing above reads but conjuncts
of them alone and the aggregates of them counts instead of binding rows
for the operators above: it tests those conjuncts on each relationship,
counts the ones that pass as the row's weight and folds the aggregates'
arguments over them into partial states the aggregation merges
(BatchExpandFold); under a DISTINCT projection it only asks whether one
passes (BatchExpandExists). The model enumerates each chain's bindings
with relationship uniqueness (test_batch_expand.chains) over the pattern
oracle's hub-heavy graph, whose self-loops, both directions and several
types give paths that would take one relationship twice, with some `w`
absent and some a Float; the store is in each storage state. Each
statement is checked to run on that route, and to answer alike with
VELKOR_BATCH_FOLDS=0, where the rows are bound and folded by the general
operators.
"""

import math

import pytest

import velkor

from exact_rows import answers, exact
from pattern_oracle_graph import MORE_STATES, STATES, graph_of, make_graph, open_state
from route_events import RouteEvents
from collections import Counter

from test_batch_expand import BOTH, IN, OUT, chains, grouped, prop, rel_prop


def with_gaps(graph):
    """The graph with every fifth relationship's `w` absent and every
    seventh a Float."""
    graph = graph.copy()
    for i, rel in enumerate(sorted(graph.rels)):
        props = dict(graph.rels[rel])
        if i % 5 == 0:
            props.pop("w", None)
        elif i % 7 == 0:
            props["w"] = props["w"] + 0.5
        graph.rels[rel] = props
    return graph


def values(xs):
    return [x for x in xs if x is not None]


def total(xs):
    xs = values(xs)
    return sum(xs) if xs else None


def mean(xs):
    xs = values(xs)
    return sum(xs) / len(xs) if xs else None


def least(xs):
    xs = values(xs)
    return min(xs) if xs else None


def most(xs):
    xs = values(xs)
    return max(xs) if xs else None


def below(value, bound):
    return value is not None and value < bound


def filtered_sum(g):
    binds = [b for b in chains(g, "A", [({"R"}, OUT, None), ({"R"}, OUT, None)])
             if below(rel_prop(g, b[1][1], "w"), 2)]
    return [(total(rel_prop(g, b[1][1], "w") for b in binds), len(binds),
             most(prop(g, b[0][0], "k") for b in binds))]


def grouped_in_sums(g):
    binds = chains(g, "A", [(None, IN, None), ({"R", "S"}, IN, None)])
    rows = []
    for x, bs in grouped(binds, lambda b: prop(g, b[0][0], "x")).items():
        ws = [rel_prop(g, b[1][1], "w") for b in bs]
        rows.append((x, total(ws), mean(ws), least(ws), most(ws), len(values(ws)), len(bs)))
    return rows


def undirected_tested(g):
    binds = [b for b in chains(g, "A", [(None, BOTH, None), (None, BOTH, "B")])
             if (prop(g, b[0][2], "x") or 0) > 0 and (rel_prop(g, b[1][1], "w") or 0) >= 1]
    return [(len(binds),)]


def none_pass(g):
    return [(None, 0)]


def distinct_with_next(g):
    binds = chains(g, "A", [({"R"}, OUT, None), ({"R"}, OUT, None)])
    return sorted({(prop(g, b[0][0], "k"), prop(g, b[0][1], "k")) for b in binds})


def distinct_tested(g):
    binds = [b for b in chains(g, "A", [(None, OUT, None), ({"S", "R"}, BOTH, "A")])
             if (rel_prop(g, b[1][1], "w") or 0) > 0]
    return sorted({(prop(g, b[0][1], "k"),) for b in binds})


def in_counts_by_target(g):
    binds = [b for b in chains(g, "A", [({"R"}, OUT, "B")]) if below(rel_prop(g, b[1][0], "w"), 2)]
    return [(k, len(bs)) for k, bs in grouped(binds, lambda b: prop(g, b[0][1], "k")).items()]


def in_degree_distribution(g):
    return list(Counter(n for k, n in in_counts_by_target(g)).items())


def two_steps_by_end(g):
    binds = [b for b in chains(g, "A", [(None, OUT, None), ({"R"}, OUT, "A")]) if (prop(g, b[0][1], "x") or 0) > 0]
    return [(k, len(bs), total(rel_prop(g, b[1][0], "w") for b in bs))
            for k, bs in grouped(binds, lambda b: prop(g, b[0][2], "k")).items()]


# (statement, model, the route's operator)
CASES = [
    ("MATCH (a:A)-[r1:R]->(b)-[r2:R]->(c) WHERE r2.w < 2 "
     "RETURN sum(r2.w) AS s, count(*) AS n, max(a.k) AS m", filtered_sum, "BatchExpandFold"),
    ("MATCH (a:A)<-[r1]-(b)<-[r2:R|S]-(c) RETURN a.x AS x, sum(r2.w) AS s, avg(r2.w) AS v, "
     "min(r2.w) AS lo, max(r2.w) AS hi, count(r2.w) AS c, count(*) AS n", grouped_in_sums, "BatchExpandFold"),
    ("MATCH (a:A)-[r1]-(b)-[r2]-(c:B) WHERE c.x > 0 AND r2.w >= 1 RETURN count(*) AS n",
     undirected_tested, "BatchExpandFold"),
    ("MATCH (a:A)-[r1:R]->(b)-[r2:R]->(c) WHERE r2.w > 100 RETURN sum(r2.w) AS s, count(*) AS n",
     none_pass, "BatchExpandFold"),
    # Grouped by the chain's far end: met from that end, the step to the
    # first scan's nodes folds.
    ("MATCH (a:A)-[r1:R]->(b:B) WHERE r1.w < 2 WITH b, count(*) AS d RETURN b.k AS k, d", in_counts_by_target,
     "BatchExpandFold"),
    # ...also under an aggregation above it, each scanned end a group.
    ("MATCH (a:A)-[r1:R]->(b:B) WHERE r1.w < 2 WITH b, count(*) AS d RETURN d, count(*) AS n",
     in_degree_distribution, "BatchRowAggregate"),
    ("MATCH (a:A)-[r1]->(b)-[r2:R]->(c:A) WHERE b.x > 0 WITH c, count(*) AS n, sum(r1.w) AS s "
     "RETURN c.k AS k, n, s",
     two_steps_by_end, "BatchExpandFold"),
    ("MATCH (a:A)-[r1:R]->(b)-[r2:R]->(c) RETURN DISTINCT a.k AS a, b.k AS b", distinct_with_next,
     "BatchExpandExists"),
    ("MATCH (a:A)-[r1]->(b)-[r2:S|R]-(c:A) WHERE r2.w > 0 RETURN DISTINCT b.k AS k", distinct_tested,
     "BatchExpandExists"),
]


@pytest.mark.parametrize("state", STATES + MORE_STATES)
def test_folded_expansions_answer_as_the_model(tmp_path, state, monkeypatch):
    monkeypatch.setenv("VELKOR_SKIP_PATHS", "all")
    client, graph = open_state(f"file://{tmp_path / 'store'}?ns=g", with_gaps(make_graph(17)), state, seed=17)
    failures = []
    for query, model, operator in CASES:
        operators = [row["operator"] for row in client.cypher("EXPLAIN " + query).rows()]
        assert operator in operators, (query, operators)
        event = "batch::expand_exists.ran" if operator == "BatchExpandExists" else "batch::expand_fold.ran"
        with RouteEvents() as events:
            got = answers(client, query)
        assert events[event] == 1 and events["batch::pipeline.ran"] == 1, (query, dict(events))
        expected = exact(model(graph))
        if got != expected:
            failures.append(f"{query}\n  velkor: {got[:8]}\n  model:  {expected[:8]}")
    assert not failures, "\n".join(failures)


@pytest.mark.parametrize("state", ["memtable", "layered", "deletions"])
def test_without_folds_the_bound_rows_answer_alike(tmp_path, state, monkeypatch):
    monkeypatch.setenv("VELKOR_SKIP_PATHS", "all")
    client, _ = open_state(f"file://{tmp_path / 'store'}?ns=g", with_gaps(make_graph(23)), state, seed=23)
    folded = {query: answers(client, query) for query, _, _ in CASES}
    monkeypatch.setenv("VELKOR_BATCH_FOLDS", "0")
    for query, _, operator in CASES:
        operators = [row["operator"] for row in client.cypher("EXPLAIN " + query).rows()]
        assert not {"BatchExpandFold", "BatchExpandExists"} & set(operators), (query, operators)
        with RouteEvents() as events:
            got = answers(client, query)
        assert events["batch::expand_fold.ran"] == 0 and events["batch::expand_exists.ran"] == 0, dict(events)
        assert got == folded[query], query


def test_a_folded_sum_overflows_as_the_rows_sum_does(tmp_path, monkeypatch):
    # Three two-step paths whose second relationships weigh 2^62 each: the
    # total leaves the Integers whether folded per row or row by row.
    monkeypatch.setenv("VELKOR_SKIP_PATHS", "all")
    big = {"w": 2 ** 62}
    graph = graph_of({k: (("A",), {"k": k}) for k in range(4)},
                     {("R", 0, 1): big, ("R", 1, 2): big, ("R", 1, 3): big, ("R", 2, 3): big})
    client, _ = open_state(f"file://{tmp_path / 'store'}?ns=g", graph, "flushed")
    query = "MATCH (a:A)-[r1:R]->(b)-[r2:R]->(c) RETURN sum(r2.w) AS s"
    errors = []
    for folds in ("1", "0"):
        monkeypatch.setenv("VELKOR_BATCH_FOLDS", folds)
        with RouteEvents() as events:
            with pytest.raises(RuntimeError) as failed:
                client.cypher(query).rows()
        assert events["batch::expand_fold.ran"] == (1 if folds == "1" else 0), dict(events)
        errors.append(str(failed.value))
    assert "overflow" in errors[0] and errors[0] == errors[1], errors
    # Below the limit the folded total is exact.
    assert client.cypher(query.replace("RETURN", "WHERE c.k = 2 RETURN")).rows() == [{"s": 2 ** 62}]
    assert math.isclose(client.cypher(query.replace("sum", "avg")).rows()[0]["s"], 2.0 ** 62)
