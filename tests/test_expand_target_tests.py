"""Tests of an expansion's target alone, worked out once per target (or once
per value of a column of few values) before rows are made, against a plain
Python model.

The tested properties hold texts, numbers and nothing; the store holds the
graph in memory, in one or several tables, with nodes deleted and changed
over the tables. Each statement runs with the tests moved (EXPLAIN's
BatchExpandTested, event "batch::expand.target_tests") and with
VELKOR_TARGET_TESTS=0 (neither), and answers as the model both ways. A
pattern that does not compile fails the statement either way.

Special paths are skipped so that the batch operators answer."""

import random
import re

import pytest

import velkor

from pattern_oracle_graph import drop_node, graph_of, put_node, store
from route_events import RouteEvents, plan_operators as operators

NODES = 1500
# A few values (tested once per value) beside names of every node.
CITIES = ("c0", "c1", "c2", "c3", "c4", 7, None)
W_VALUES = (0, 1, 2, 3, 2.5, "b", None)


def _node(rng, k):
    props = {"k": k}
    city = rng.choice(CITIES)
    if city is not None:
        props["city"] = city
    roll = rng.random()
    if roll < 0.8:
        props["name"] = f"n{k}"
    elif roll < 0.9:
        props["name"] = k  # not a text: no string test holds
    return props


def make_graph(seed):
    rng = random.Random(seed)
    nodes = {k: (("P",), _node(rng, k)) for k in range(NODES)}
    rels = {}
    for _ in range(3 * NODES):
        src, dst = rng.randrange(NODES), rng.randrange(NODES)
        w = rng.choice(W_VALUES)
        rels[("KNOWS", src, dst)] = {} if w is None else {"w": w}
    return graph_of(nodes, rels)


def later_writes(seed):
    """Nodes given new names and cities and deleted over the tables."""
    def later(client, graph):
        rng = random.Random(seed + 1)
        graph = graph.copy()
        for k in rng.sample(sorted(graph.nodes), 60):
            put_node(client, graph, k, ("P",), _node(rng, k))
        client.commit()
        for k in rng.sample(sorted(graph.nodes), 40):
            drop_node(client, graph, k)
        client.commit()
        return graph
    return later


def text_test(test):
    """A string predicate as Cypher answers it: None where a side is no text."""
    def check(value):
        return test(value) if isinstance(value, str) else None
    return check


def regex(pattern):
    return text_test(lambda v: re.fullmatch(pattern, v) is not None)


def less(x, y):
    numbers = (int, float)
    if isinstance(x, numbers) and isinstance(y, numbers):
        return x < y
    if isinstance(x, str) and isinstance(y, str):
        return x < y
    return None


def prop(graph, node, name):
    return graph.nodes[node][1].get(name)


def rel_w(graph, rel):
    return graph.rels[rel].get("w")


# (where, model over (graph, a, r1, b, r2, c): True / False / None)
TWO_HOPS = [
    ("c.city =~ 'c[0-2]'", lambda g, a, r1, b, r2, c: regex("c[0-2]")(prop(g, c, "city"))),
    ("c.name ENDS WITH '1' AND r2.w < 2",
     lambda g, a, r1, b, r2, c: text_test(lambda v: v.endswith("1"))(prop(g, c, "name")) is True
     and less(rel_w(g, r2), 2) is True),
    ("c.name STARTS WITH 'n1' OR c.k < 3",
     lambda g, a, r1, b, r2, c: text_test(lambda v: v.startswith("n1"))(prop(g, c, "name")) is True or c < 3),
    ("c.name CONTAINS '42' AND a.k > 100",
     lambda g, a, r1, b, r2, c: text_test(lambda v: "42" in v)(prop(g, c, "name")) is True and a > 100),
    ("c.name =~ 'n[0-9]*5' AND b.city =~ 'c1|c3'",
     lambda g, a, r1, b, r2, c: regex("n[0-9]*5")(prop(g, c, "name")) is True
     and regex("c1|c3")(prop(g, b, "city")) is True),
    ("b.name ENDS WITH '7' AND c.city IS NULL",
     lambda g, a, r1, b, r2, c: text_test(lambda v: v.endswith("7"))(prop(g, b, "name")) is True
     and prop(g, c, "city") is None),
]


def two_hops(graph):
    out = {}
    for rel in graph.live_rels():
        out.setdefault(rel[1], []).append(rel)
    for a in sorted(graph.nodes):
        for r1 in out.get(a, ()):
            b = r1[2]
            for r2 in out.get(b, ()):
                if r2 != r1:
                    yield a, r1, b, r2, r2[2]



@pytest.mark.parametrize("state", ["memtable", "flushed", "layered", "twice", "several tables", "deletions"])
def test_target_tests_answer_as_the_model_with_and_without(tmp_path, state, monkeypatch):
    monkeypatch.setenv("VELKOR_SKIP_PATHS", "all")
    # The patterns walked as written, from their first node.
    monkeypatch.setenv("VELKOR_ESTIMATED_START", "0")
    monkeypatch.setenv("VELKOR_MIDDLE_STARTS", "0")
    monkeypatch.setenv("VELKOR_BATCH_FOLDS", "0")
    client = velkor.Client(f"file://{tmp_path / 'store'}?ns=g")
    seed = 21
    graph = store(client, make_graph(seed), state, later=later_writes(seed))
    hops = list(two_hops(graph))
    failures = []
    by_value = 0
    taken_by_scans = 0
    for where, keep in TWO_HOPS:
        query = (f"MATCH (a:P)-[r1:KNOWS]->(b:P)-[r2:KNOWS]->(c:P) WHERE {where} "
                 "RETURN a.k AS a, b.k AS b, c.k AS c, count(*) AS n")
        expected = {}
        for t in hops:
            if keep(graph, *t) is True:
                key = (t[0], t[2], t[4])
                expected[key] = expected.get(key, 0) + 1
        # Moved and tested per target; moved, and taken by the targets' scan
        # where they are column tests; not moved.
        for moved, in_scan in ((True, False), (True, True), (False, False)):
            if moved:
                monkeypatch.delenv("VELKOR_TARGET_TESTS", raising=False)
            else:
                monkeypatch.setenv("VELKOR_TARGET_TESTS", "0")
            monkeypatch.setenv("VELKOR_SCANNED_TARGET_TESTS", "1" if in_scan else "0")
            assert ("BatchExpandTested" in operators(client, query)) == moved, (query, moved)
            with RouteEvents() as events:
                rows = client.cypher(query).rows()
            assert events["batch::pipeline.ran"] == 1, (query, dict(events))
            scanned = events["batch::expand.target_tests_in_scan"]
            assert (events["batch::expand.target_tests"] + scanned > 0) == moved, (query, moved, dict(events))
            assert scanned == 0 or in_scan, (query, dict(events))
            taken_by_scans += scanned
            if not in_scan:
                by_value += events["batch::expand.target_tests_by_value"]
            got = {(r["a"], r["b"], r["c"]): r["n"] for r in rows}
            if got != expected:
                failures.append(f"{query} (moved: {moved}, in scan: {in_scan}): {len(got)} groups, model {len(expected)}")
    assert not failures, "\n".join(failures)
    # The cities are few: their tests were worked out once per value.
    # The cities are few: from the tables, their tests were worked out once
    # per value (memory's values are each their own).
    assert (by_value > 0) == (state != "memtable"), by_value
    assert taken_by_scans > 0


def test_one_hop_target_tests_with_relationship_tests_answer_as_the_model(tmp_path, monkeypatch):
    monkeypatch.setenv("VELKOR_SKIP_PATHS", "all")
    monkeypatch.setenv("VELKOR_ESTIMATED_START", "0")
    client = velkor.Client(f"file://{tmp_path / 'store'}?ns=g")
    graph = store(client, make_graph(5), "layered", later=later_writes(5))
    query = ("MATCH (a:P)-[r:KNOWS]->(b:P) WHERE b.city =~ '.*2' AND r.w > 0 AND a.name ENDS WITH '3' "
             "RETURN b.city AS city, count(*) AS n, sum(r.w) AS s")
    expected = {}
    for rel in graph.live_rels():
        a, b = rel[1], rel[2]
        w = rel_w(graph, rel)
        if regex(".*2")(prop(graph, b, "city")) is True and less(0, w) is True and \
                text_test(lambda v: v.endswith("3"))(prop(graph, a, "name")) is True:
            n, s = expected.get(prop(graph, b, "city"), (0, 0))
            expected[prop(graph, b, "city")] = (n + 1, s + w)
    for moved in ("1", "0"):
        monkeypatch.setenv("VELKOR_TARGET_TESTS", moved)
        got = {r["city"]: (r["n"], r["s"]) for r in client.cypher(query).rows()}
        assert got == expected, moved


# Patterns that do not compile, and whether a row reaches the test: the
# statement answers as it does without the tests moved (it fails where a
# text reaches the pattern).
BAD_PATTERNS = [
    ("c.city =~ '['", True),
    ("c.k < 0 AND c.name =~ '(a'", False),
    ("c.name ENDS WITH '1' AND b.city =~ '*'", True),
]


def outcome(client, query):
    try:
        return client.cypher(query).rows()
    except Exception as failed:  # noqa: BLE001 - the error's text is the answer compared
        return str(failed)


@pytest.mark.parametrize("state", ["memtable", "flushed"])
def test_patterns_that_do_not_compile_answer_as_without_the_tests(tmp_path, state, monkeypatch):
    monkeypatch.setenv("VELKOR_SKIP_PATHS", "all")
    monkeypatch.setenv("VELKOR_ESTIMATED_START", "0")
    client = velkor.Client(f"file://{tmp_path / 'store'}?ns=g")
    store(client, make_graph(3), state)
    for where, fails in BAD_PATTERNS:
        query = f"MATCH (a:P)-[r1:KNOWS]->(b:P)-[r2:KNOWS]->(c:P) WHERE {where} RETURN count(*) AS n"
        outcomes = []
        for moved in ("1", "0"):
            monkeypatch.setenv("VELKOR_TARGET_TESTS", moved)
            outcomes.append(outcome(client, query))
        assert outcomes[0] == outcomes[1], where
        if fails:
            assert "invalid regular expression" in str(outcomes[0]), (where, outcomes[0])


# Counting steps (BatchExpandCount, BatchExpandExists) over targets scanned
# whole: (query, model over the two-hop rows (a, r1, b, r2, c) -> answer).
COUNTS = [
    ("MATCH (a:P)-[r1:KNOWS]->(b:P)-[r2:KNOWS]->(c:P) WHERE a.city = 'c1' RETURN a.k AS a, count(*) AS n",
     lambda g, hops: _tally(t[0] for t in hops if prop(g, t[0], "city") == "c1")),
    ("MATCH (a:P)-[r1:KNOWS]->(b:P)-[r2:KNOWS]->(c:P) WHERE b.city =~ 'c1' RETURN DISTINCT a.k AS a, 1 AS n",
     lambda g, hops: {t[0]: 1 for t in hops if regex("c1")(prop(g, t[2], "city")) is True}),
]


def _tally(keys):
    out = {}
    for key in keys:
        out[key] = out.get(key, 0) + 1
    return out


# True: every step laid out by the one node table's rows; None: either way.
@pytest.mark.parametrize("state, placed_by_rows",
                         [("memtable", False), ("flushed", True), ("layered", None), ("deletions", None)])
def test_counting_steps_over_scanned_targets_answer_as_the_model(tmp_path, state, placed_by_rows, monkeypatch):
    """A counting step whose targets are scanned tells a present target by
    its relationship's place where the steps are laid out by the node
    table's rows, else by its id."""
    monkeypatch.setenv("VELKOR_SKIP_PATHS", "all")
    monkeypatch.setenv("VELKOR_ESTIMATED_START", "0")
    # The binding step placing its targets by rows and the count listing
    # its partners: neither listed by the step's rows nor counted from the
    # degrees (test_batch_expand_by_rows.py, test_batch_degrees_less_bound.py).
    monkeypatch.setenv("VELKOR_EXPAND_BY_ROWS", "0")
    monkeypatch.setenv("VELKOR_DEGREES_LESS_BOUND", "0")
    client = velkor.Client(f"file://{tmp_path / 'store'}?ns=g")
    graph = store(client, make_graph(13), state, later=later_writes(13))
    hops = list(two_hops(graph))
    for query, answer in COUNTS:
        with RouteEvents() as events:
            got = {r["a"]: r["n"] for r in client.cypher(query).rows()}
        assert events["batch::expand_count.ran"] == 1, (query, dict(events))
        if placed_by_rows is not None:
            assert (events["batch::expand.row_places"] == 2) == placed_by_rows, (query, dict(events))
        assert got == answer(graph, hops), query


def test_a_column_the_cache_cannot_keep_serves_the_statements_second_scan(tmp_path, monkeypatch):
    """With a cache too small for a label's column, the scan of the nodes
    and the scan of a step's targets of the same label in one statement
    read one build of it; the answers are the model's."""
    monkeypatch.setenv("VELKOR_SKIP_PATHS", "all")
    monkeypatch.setenv("VELKOR_ESTIMATED_START", "0")
    uri = f"file://{tmp_path / 'store'}?ns=g"
    graph = store(velkor.Client(uri), make_graph(17), "flushed")
    client = velkor.Client(uri, cache_bytes=1)
    query = ("MATCH (a:P)-[r:KNOWS]->(b:P) WHERE a.name ENDS WITH '1' AND b.name STARTS WITH 'n2' "
             "RETURN a.k AS a, b.name AS b")
    suffix = text_test(lambda v: v.endswith("1"))
    prefix = text_test(lambda v: v.startswith("n2"))
    expected = sorted((rel[1], prop(graph, rel[2], "name")) for rel in graph.live_rels()
                      if suffix(prop(graph, rel[1], "name")) is True and prefix(prop(graph, rel[2], "name")) is True)
    with RouteEvents() as events:
        got = sorted((r["a"], r["b"]) for r in client.cypher(query).rows())
    assert events["storage::node_table_scan.statement_column"] > 0, dict(events)
    assert got == expected


# Few sources, so the targets are read as nodes rather than scanned: the
# tested properties are read first and the others only for the targets that
# pass. (where, model over (graph, a, rel, b)).
FEW_SOURCES = [
    ("b.name ENDS WITH '1' AND r.w > 0",
     lambda g, a, rel, b: text_test(lambda v: v.endswith("1"))(prop(g, b, "name")) is True
     and less(0, rel_w(g, rel)) is True),
    ("b.city =~ 'c[12]' OR b.name STARTS WITH 'n1'",
     lambda g, a, rel, b: regex("c[12]")(prop(g, b, "city")) is True
     or text_test(lambda v: v.startswith("n1"))(prop(g, b, "name")) is True),
]


@pytest.mark.parametrize("state", ["memtable", "flushed", "layered", "deletions"])
def test_targets_read_as_nodes_are_tested_first_and_answer_as_the_model(tmp_path, state, monkeypatch):
    monkeypatch.setenv("VELKOR_SKIP_PATHS", "all")
    # Targets scanned test here as they are read, not in the scan.
    monkeypatch.setenv("VELKOR_SCANNED_TARGET_TESTS", "0")
    monkeypatch.setenv("VELKOR_ESTIMATED_START", "0")
    # Few targets are read as nodes, not scanned to list the step by rows.
    monkeypatch.setenv("VELKOR_ROWS_TARGET_SCANS", "0")
    client = velkor.Client(f"file://{tmp_path / 'store'}?ns=g")
    graph = store(client, make_graph(29), state, later=later_writes(29))
    for where, keep in FEW_SOURCES:
        query = (f"MATCH (a:P)-[r:KNOWS]->(b:P) WHERE a.k < 40 AND ({where}) "
                 "RETURN a.k AS a, b.k AS b, b.city AS city, count(*) AS n")
        expected = {}
        for rel in graph.live_rels():
            a, b = rel[1], rel[2]
            if a < 40 and keep(graph, a, rel, b) is True:
                key = (a, b, prop(graph, b, "city"))
                expected[key] = expected.get(key, 0) + 1
        for moved in ("1", "0"):
            monkeypatch.setenv("VELKOR_TARGET_TESTS", moved)
            with RouteEvents() as events:
                got = {(r["a"], r["b"], r["city"]): r["n"] for r in client.cypher(query).rows()}
            tested = events["batch::expand.target_tests_first"] + events["batch::expand.target_tests"]
            assert (tested > 0) == (moved == "1"), (query, moved, dict(events))
            # From the tables the few targets are read as nodes (memory's
            # label counts may have them scanned).
            if moved == "1" and state != "memtable":
                assert events["batch::expand.target_tests_first"] > 0, (query, dict(events))
            assert got == expected, (query, moved)
