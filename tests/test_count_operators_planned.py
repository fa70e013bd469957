"""The fused counts of an aggregation (PathCount, ExpandCount,
StepComparisonCount, ExpandGroupCount) are chosen when the plan is made:
EXPLAIN names each where the statement's shape fits it, whatever the
store holds, and the switch (VELKOR_SKIP_PATHS) keeps it out of the plan.
Chosen, it answers as a plain Python model of the hub-heavy graph does, in
every storage state (memtable, tables, several tables, deletions), and its
route event shows it ran where its data allows; left out, the general
operators answer the same.
"""

import random
from collections import Counter

import pytest

import velkor

from pattern_oracle_graph import STATES, load, make_graph
from route_events import RouteEvents, plan_operators
from test_batch_expand import IN, OUT, chains, prop


def two_steps(g):
    return [(len(chains(g, "A", [({"R"}, OUT, None), ({"S"}, OUT, None)])),)]


def one_step(g):
    return [(len(chains(g, "A", [({"R"}, IN, None)])),)]


def target_groups(g):
    counts = Counter(prop(g, b[0][1], "x") for b in chains(g, "A", [({"R"}, OUT, "B")]))
    return list(counts.items())


def compared_ends(g):
    def less(a, b):
        x, y = prop(g, a, "x"), prop(g, b, "x")
        return x is not None and y is not None and x < y
    return [(sum(1 for b in chains(g, "A", [({"R"}, OUT, "A")]) if less(*b[0])),)]


# (switch name, operator, route event, statement, model, whether it runs in every state)
CASES = [
    ("path_count", "PathCount", "walker::path_count.ran",
     "MATCH (a:A)-[:R]->(b)-[:S]->(c) RETURN count(*) AS n", two_steps, True),
    ("expand_count", "ExpandCount", "walker::expand_count.ran",
     "MATCH (a:A)<-[:R]-(b) RETURN count(*) AS n", one_step, True),
    ("expand_group_count", "ExpandGroupCount", "walker::expand_group_count.ran",
     "MATCH (a:A)-[:R]->(b:B) RETURN b.x AS x, count(*) AS n", target_groups, True),
    # The row-aligned layout it counts over is the tables' alone.
    ("step_comparison_count", "StepComparisonCount", "walker::step_comparison_count.ran",
     "MATCH (a:A)-[:R]->(b:A) WHERE a.x < b.x RETURN count(*) AS n", compared_ends, False),
]


def _sorted(rows):
    return sorted(rows, key=repr)


@pytest.mark.parametrize("state", STATES)
def test_each_count_is_planned_and_answers_as_the_model(tmp_path, state, monkeypatch):
    client = velkor.Client(f"file://{tmp_path / 'store'}?ns=g")
    graph = load(client, make_graph(23), state, 23)
    for name, operator, event, query, model, everywhere in CASES:
        expected = _sorted(model(graph))
        for skipped in (False, True):
            if skipped:
                monkeypatch.setenv("VELKOR_SKIP_PATHS", name)
            else:
                monkeypatch.delenv("VELKOR_SKIP_PATHS", raising=False)
            operators = plan_operators(client, query)
            assert (operator in operators) != skipped, (query, skipped, operators)
            with RouteEvents() as events:
                got = _sorted(tuple(row.values()) for row in client.cypher(query).rows())
            assert got == expected, (state, query, skipped)
            if skipped:
                assert events[event] == 0, (query, dict(events))
            elif everywhere:
                assert events[event] == 1, (state, query, dict(events))
    monkeypatch.delenv("VELKOR_SKIP_PATHS", raising=False)


def test_a_shape_that_fits_no_count_names_none(tmp_path):
    client = velkor.Client(f"file://{tmp_path / 'store'}?ns=g")
    client.cypher("CREATE (:A {x: 1})-[:R]->(:A {x: 2})")
    counts = {"PathCount", "ExpandCount", "StepComparisonCount", "ExpandGroupCount"}
    for query in ("MATCH (a:A)-[:R]->(b)-[:S]->(c) RETURN c.x AS x, count(*) AS n",
                  "MATCH (a:A)-[:R]->(b) RETURN a.x AS x, b.x AS y",
                  "MATCH (a:A) RETURN count(*) AS n"):
        operators = {row["operator"] for row in client.cypher("EXPLAIN " + query).rows()}
        assert not operators & counts, (query, operators)


def test_a_count_over_an_expansions_rows_is_the_pipelines(tmp_path, monkeypatch):
    # Without the path count, the last step of a chain is counted by the
    # pipeline's Expand as the rows stream, not by ExpandCount, which would
    # hold the rows of the step below.
    monkeypatch.setenv("VELKOR_SKIP_PATHS", "path_count")
    client = velkor.Client(f"file://{tmp_path / 'store'}?ns=g")
    graph = load(client, make_graph(29), "layered", 29)
    query = CASES[0][3]
    operators = plan_operators(client, query)
    assert "ExpandCount" not in operators and "BatchExpandCount" in operators, operators
    with RouteEvents() as events:
        got = [tuple(row.values()) for row in client.cypher(query).rows()]
    assert events["batch::expand_count.ran"] == 1 and events["walker::expand_count.ran"] == 0, dict(events)
    assert got == two_steps(graph)
    monkeypatch.setenv("VELKOR_BATCH_EXEC", "0")
    operators = plan_operators(client, query)
    assert "ExpandCount" in operators, operators
    assert [tuple(row.values()) for row in client.cypher(query).rows()] == two_steps(graph)


def _seeded(g, hops):
    return [b for b in chains(g, "A", hops) if prop(g, b[0][0], "k") < 4]


def _less(x, y):
    return x is not None and y is not None and x < y


def seeded_target_test(g):
    return [(sum(1 for b in _seeded(g, [({"R"}, OUT, None)]) if _less(1, prop(g, b[0][1], "x"))),)]


def seeded_target_extremes(g):
    xs = [prop(g, b[0][1], "x") for b in _seeded(g, [({"R"}, IN, None)])]
    ks = [prop(g, b[0][1], "k") for b in _seeded(g, [({"R"}, IN, None)])]
    present = [x for x in xs if x is not None]
    return [(max(present) if present else None, min(ks) if ks else None)]


def seeded_compared_groups(g):
    sums = Counter()
    for b in _seeded(g, [({"R"}, OUT, None)]):
        if _less(prop(g, b[0][0], "x"), prop(g, b[0][1], "x")):
            sums[prop(g, b[0][0], "x")] += prop(g, b[0][1], "k")
    return list(sums.items())


# (statement, model, whether ExpandGroupCount fits it: it counts rows only,
# aggregates of values are the pipeline's)
SEEDED = [
    ("MATCH (a:A)-[:R]->(b) WHERE a.k < 4 AND b.x > 1 RETURN count(*) AS n", seeded_target_test, True),
    ("MATCH (a:A)<-[:R]-(b) WHERE a.k < 4 RETURN max(b.x) AS m, min(b.k) AS s", seeded_target_extremes, False),
    ("MATCH (a:A)-[:R]->(b) WHERE a.k < 4 AND a.x < b.x RETURN a.x AS x, sum(b.k) AS n", seeded_compared_groups,
     False),
]


@pytest.mark.parametrize("state", ["flushed", "twice layered", "wide layered"])
def test_few_sources_read_their_targets_not_the_whole_label(tmp_path, state, monkeypatch):
    # A few sources' relationships cost less than ExpandGroupCount's pass
    # over every node their targets may be: the pipeline reads those
    # targets alone. With the weighing off, ExpandGroupCount answers.
    client = velkor.Client(f"file://{tmp_path / 'store'}?ns=g")
    graph = load(client, make_graph(31), state, 31)
    for query, model, fits in SEEDED:
        expected = _sorted(model(graph))
        for weighed in (True, False):
            monkeypatch.setenv("VELKOR_COSTED_GROUP_COUNTS", "1" if weighed else "0")
            operators = plan_operators(client, query)
            with RouteEvents() as events:
                got = _sorted(tuple(row.values()) for row in client.cypher(query).rows())
            assert got == expected, (state, query, weighed)
            if not fits:
                assert "ExpandGroupCount" not in operators, (query, operators)
                assert events["batch::pipeline.ran"] == 1, (query, dict(events))
            elif not weighed:
                assert "ExpandGroupCount" in operators, (query, operators)
                assert events["walker::expand_group_count.ran"] == 1, (state, query, dict(events))
            elif state == "wide layered":
                # Every node of the store (the fillers') against a few relationships.
                assert "ExpandGroupCount" not in operators, (query, operators)
                assert events["walker::expand_group_count.ran"] == 0, (query, dict(events))
                assert events["batch::pipeline.ran"] == 1, (query, dict(events))


def paths_over_tested_nodes(g):
    # Per source a: its paths a -> b -> c with b.x > 0 and c (an A) x > 0.
    def passes(key):
        x = prop(g, key, "x")
        return x is not None and x > 0
    per_source = Counter(prop(g, nodes[0], "k") for nodes, _ in chains(g, "A", [({"R"}, OUT, None), ({"R"}, OUT, "A")])
                         if passes(nodes[1]) and passes(nodes[2]))
    return sorted(per_source.items())


@pytest.mark.parametrize("state", STATES)
def test_a_two_step_count_over_tested_nodes_is_the_pipelines_by_cost(tmp_path, state, monkeypatch):
    # Its middle and end nodes tested by their properties, a two-step
    # count makes no fewer rows in PathCount's walk than in the pipeline's:
    # with the estimates the tables give, the plan takes the pipeline;
    # with the weighing off, PathCount as before. Both answer as the
    # model, the route each names having run.
    client = velkor.Client(f"file://{tmp_path / 'store'}?ns=g")
    graph = load(client, make_graph(31, nodes=60), state, 31)
    query = "MATCH (a:A)-[:R]->(b)-[:R]->(c:A) WHERE b.x > 0 AND c.x > 0 RETURN a.k AS k, count(*) AS n"
    expected = paths_over_tested_nodes(graph)
    weighed = []
    for costs in ("1", "0"):
        monkeypatch.setenv("VELKOR_COUNT_COSTS", costs)
        operators = plan_operators(client, query)
        with RouteEvents() as events:
            got = sorted(tuple(row.values()) for row in client.cypher(query).rows())
        assert got == expected, (state, costs, operators)
        if "PathCount" in operators:
            assert events["walker::path_count.ran"] == 1 and events["batch::pipeline.ran"] == 0, dict(events)
        else:
            assert events["walker::path_count.ran"] == 0 and events["batch::pipeline.ran"] == 1, dict(events)
        weighed.append("PathCount" not in operators)
    # Off, PathCount stays wherever it fits; on, the tables' estimates
    # choose the pipeline (the memtable's give none: PathCount stays).
    assert weighed == [state != "memtable", False], state


def _weighing_graph(client):
    # 400 nodes of A with a unique k and an x of four values, about 3000
    # relationships (one per pair of nodes); plain tuples for the model.
    rng = random.Random(7)
    nodes = [{"k": k, "x": k % 4} for k in range(400)]
    rels = sorted({(rng.randrange(400), rng.randrange(400)) for _ in range(3000)})
    client.cypher("UNWIND $nodes AS n CREATE (:A {k: n.k, x: n.x})", {"nodes": nodes})
    client.cypher("UNWIND $rels AS r MATCH (a:A {k: r[0]}), (b:A {k: r[1]}) CREATE (a)-[:R]->(b)",
                  {"rels": [list(r) for r in rels]})
    client.commit()
    client.flush()
    return nodes, rels


def _check_weighed(client, monkeypatch, switch, operator, event, cases):
    # Each (statement, expected rows, whether `operator` is chosen with the
    # weighing on) answers as the model, with the weighing on and off (off,
    # the operator is chosen), the route EXPLAIN names having run.
    for query, expected, kept in cases:
        for weighed in (True, False):
            monkeypatch.setenv(switch, "1" if weighed else "0")
            operators = plan_operators(client, query)
            with RouteEvents() as events:
                got = sorted(tuple(row.values()) for row in client.cypher(query).rows())
            assert got == expected, (query, weighed)
            chosen = kept or not weighed
            assert (operator in operators) == chosen, (query, weighed, operators)
            assert events[event] == (1 if chosen else 0), (query, dict(events))
            assert events["batch::pipeline.ran"] == (0 if chosen else 1), (query, dict(events))


def test_a_group_count_filter_of_many_value_pairs_is_the_pipelines(tmp_path, monkeypatch):
    # ExpandGroupCount keeps a Filter's result per pair of the ends' value
    # combinations: over x (four values a side) the pairs repeat and it is
    # chosen; over the unique k each pair is new and the pipeline's filter
    # is chosen, unless the weighing is off. Both answer as the model.
    client = velkor.Client(f"file://{tmp_path / 'store'}?ns=g")
    nodes, rels = _weighing_graph(client)
    x_of = {n["k"]: n["x"] for n in nodes}

    def groups(kept):
        return sorted(Counter(x_of[a] for a, b in rels if kept(a, b)).items())

    _check_weighed(client, monkeypatch, "VELKOR_COSTED_GROUP_COUNTS", "ExpandGroupCount",
                   "walker::expand_group_count.ran", [
                       ("MATCH (a:A)-[:R]->(b:A) WHERE a.x + b.x > 3 RETURN a.x AS g, count(*) AS n",
                        groups(lambda a, b: x_of[a] + x_of[b] > 3), True),
                       ("MATCH (a:A)-[:R]->(b:A) WHERE a.k + b.k > 390 RETURN a.x AS g, count(*) AS n",
                        groups(lambda a, b: a + b > 390), False),
                   ])


def test_a_count_from_every_node_is_the_pipelines(tmp_path):
    # From every node of the store the pipeline counts the relationships
    # from their tables; from a label's nodes ExpandCount counts them.
    client = velkor.Client(f"file://{tmp_path / 'store'}?ns=g")
    nodes, rels = _weighing_graph(client)
    client.cypher("CREATE (:B {k: 1})-[:S]->(:B {k: 2})")
    client.commit()
    cases = [
        ("MATCH (a)-[r]->(b) RETURN count(*) AS n", len(rels) + 1, False),
        # A self-loop matches an undirected step once.
        ("MATCH (a)-[r:R]-(b) RETURN count(r) AS n", sum(1 if a == b else 2 for a, b in rels), False),
        ("MATCH (a:A)<-[r:R]-(b) RETURN count(*) AS n", len(rels), True),
    ]
    for query, expected, fused in cases:
        operators = plan_operators(client, query)
        with RouteEvents() as events:
            got = [tuple(row.values()) for row in client.cypher(query).rows()]
        assert got == [(expected,)], (query, operators)
        assert ("ExpandCount" in operators) == fused, (query, operators)
        assert events["walker::expand_count.ran"] == (1 if fused else 0), (query, dict(events))


def test_two_step_counts_weigh_the_blocks_and_tested_ends(tmp_path, monkeypatch):
    # PathCount counts two steps per source from the blocks read whole:
    # kept for every source, the pipeline's for a few. Distinct ends tested
    # by their properties are the pipeline's, untested ones PathCount's.
    # With the weighing off PathCount takes each. All answer as the model.
    client = velkor.Client(f"file://{tmp_path / 'store'}?ns=g")
    nodes, rels = _weighing_graph(client)
    x_of = {n["k"]: n["x"] for n in nodes}
    paths = [(a, c) for a, b in rels for b2, c in rels if b2 == b and (a, b) != (b2, c)]

    def grouped(keep):
        return sorted(Counter(x_of[a] for a, c in paths if keep(a)).items())

    def ends(keep):
        return [(len({c for a, c in paths if keep(a, c)}),)]

    chain = "MATCH (a:A)-[:R]->(b:A)-[:R]->(c:A) "
    cases = [
        (chain + "RETURN a.x AS g, count(*) AS n", grouped(lambda a: True), True),
        (chain + "WHERE a.k < 20 RETURN a.x AS g, count(*) AS n", grouped(lambda a: a < 20), False),
        (chain + "WHERE a.k < 40 RETURN count(DISTINCT c) AS n", ends(lambda a, c: a < 40), True),
        (chain + "WHERE a.k < 40 AND c.x > 1 RETURN count(DISTINCT c) AS n",
         ends(lambda a, c: a < 40 and x_of[c] > 1), False),
    ]
    _check_weighed(client, monkeypatch, "VELKOR_COUNT_COSTS", "PathCount", "walker::path_count.ran", cases)
