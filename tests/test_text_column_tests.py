"""Text tests (STARTS WITH, ENDS WITH, CONTAINS, `=~` against a literal or
a parameter, and `=` / IN on texts) worked out over a node table's column
at once, against a plain Python model.

Three places take them: the node scan under the Filter of the scanned node
(EXPLAIN's scan detail ", text tests", event "batch::scan.text_column_test"),
the scan of an expansion's targets (", tests in the scan", event
"batch::expand.target_tests_in_scan") and the fused aggregation over a scan
(once per distinct value, event "walker::scan_aggregate.text_test"). The tested property holds texts,
integers, floats, booleans and nothing; the store holds the graph in
memory, in one or several tables, with nodes changed in memory over the
tables and deleted. Each statement runs with the route and with its switch
off (VELKOR_TEXT_COLUMN_TESTS=0, VELKOR_SCANNED_TARGET_TESTS=0), and answers
as the model both ways. A pattern that does not compile fails the
statement the same way with the switches on and off.

Special paths are skipped so that the batch operators answer."""

import random
import re

import pytest

import velkor

from pattern_oracle_graph import drop_node, graph_of, put_node, store
from route_events import RouteEvents

NODES = 1200
STATES = ["memtable", "flushed", "layered", "twice", "several tables", "deletions"]


def _node(rng, k):
    props = {"k": k}
    roll = rng.random()
    if roll < 0.75:
        props["name"] = f"n{k}"
    elif roll < 0.8:
        props["name"] = k  # an integer: no text test holds
    elif roll < 0.85:
        props["name"] = k + 0.5
    elif roll < 0.9:
        props["name"] = k % 2 == 0
    return props


def make_graph(seed):
    rng = random.Random(seed)
    nodes = {k: (("P",), _node(rng, k)) for k in range(NODES)}
    rels = {("KNOWS", rng.randrange(NODES), rng.randrange(NODES)) for _ in range(3 * NODES)}
    return graph_of(nodes, rels)


def later_writes(seed):
    """Nodes given new values (in memory, over the tables) and deleted."""
    def later(client, graph):
        rng = random.Random(seed + 1)
        graph = graph.copy()
        for k in rng.sample(sorted(graph.nodes), 80):
            put_node(client, graph, k, ("P",), _node(rng, k))
        client.commit()
        for k in rng.sample(sorted(graph.nodes), 50):
            drop_node(client, graph, k)
        client.commit()
        return graph
    return later


def texts(test):
    """A string predicate as Cypher answers it: None where the value is no text."""
    return lambda v: test(v) if isinstance(v, str) else None


def equal_text(text):
    return lambda v: None if v is None else (isinstance(v, str) and v == text)


# (predicate of `x.name` as Cypher, parameters, model of one value, its
# kind: "text" a text test, "column" another column test, "other" neither;
# whether its values let a scan take it)
PREDICATES = [
    ("{v}.name STARTS WITH 'n1'", {}, texts(lambda v: v.startswith("n1")), "text", True),
    ("{v}.name ENDS WITH $s", {"s": "7"}, texts(lambda v: v.endswith("7")), "text", True),
    ("{v}.name CONTAINS '2'", {}, texts(lambda v: "2" in v), "text", True),
    ("{v}.name CONTAINS ''", {}, texts(lambda v: True), "text", True),
    ("{v}.name =~ 'n[0-9]*5'", {}, texts(lambda v: re.fullmatch("n[0-9]*5", v) is not None), "text", True),
    ("{v}.name =~ $p", {"p": "(?i)N1.?"}, texts(lambda v: re.fullmatch("(?i)N1.?", v) is not None), "text", True),
    # A parameter that is no text: no value passes, and the Filter decides.
    ("{v}.name STARTS WITH $s", {"s": 1}, lambda v: None, "text", False),
    ("{v}.name =~ $p", {"p": None}, lambda v: None, "text", False),
    ("{v}.name =~ $p", {"p": ["n1"]}, lambda v: None, "text", False),
    ("{v}.name = 'n15'", {}, equal_text("n15"), "column", True),
    ("{v}.name IN ['n1', 'n22', 3]", {},
     lambda v: None if v is None else (v in ("n1", "n22") or (type(v) is int and v == 3)), "column", True),
    ("NOT {v}.name ENDS WITH '3'", {}, lambda v: None if not isinstance(v, str) else not v.endswith("3"), "other",
     False),
    ("{v}.name STARTS WITH 'n1' AND {v}.k < 900", {}, None, "text", True),
]


def verdict(where_model, graph, node):
    """Whether `node` passes the predicate (None: unknown)."""
    value = graph.nodes[node][1].get("name")
    if where_model is None:  # the conjunction of the table's last row
        starts = texts(lambda v: v.startswith("n1"))(value)
        return starts is True and node < 900
    return where_model(value)


ROUTE_SWITCHES = ("VELKOR_TEXT_COLUMN_TESTS", "VELKOR_SCANNED_TARGET_TESTS", "VELKOR_TESTED_COLUMNS_UNREAD",
                  "VELKOR_TEXT_TEST_WALKS")


def _switches(monkeypatch, on):
    for name in ROUTE_SWITCHES:
        if on:
            monkeypatch.delenv(name, raising=False)
        else:
            monkeypatch.setenv(name, "0")


def _details(client, query, params):
    return [row.get("detail") or "" for row in client.cypher("EXPLAIN " + query, params).rows()]


@pytest.fixture
def batch_only(monkeypatch):
    monkeypatch.setenv("VELKOR_SKIP_PATHS", "all")
    # The patterns walked as written, from their first node.
    monkeypatch.setenv("VELKOR_ESTIMATED_START", "0")
    monkeypatch.setenv("VELKOR_MIDDLE_STARTS", "0")
    monkeypatch.setenv("VELKOR_BATCH_FOLDS", "0")


@pytest.mark.parametrize("state", STATES)
def test_scanned_node_text_tests_answer_as_the_model(tmp_path, state, monkeypatch, batch_only):
    client = velkor.Client(f"file://{tmp_path / 'store'}?ns=g")
    graph = store(client, make_graph(7), state, later=later_writes(7))
    failures = []
    for where, params, model, kind, usable in PREDICATES:
        query = f"MATCH (n:P) WHERE {where.format(v='n')} RETURN n.k AS k, count(*) AS c"
        expected = sorted(k for k in graph.nodes if verdict(model, graph, k) is True)
        for on in (True, False):
            _switches(monkeypatch, on)
            details = _details(client, query, params)
            shown = any(d.endswith(", text tests") for d in details)
            assert shown == (on and kind == "text"), (where, on)
            # `name` is read by the scan's tests alone: not read as values
            # where the scan took every test of it. (`=` and IN are the
            # scan's own predicates: no column of them is read.)
            tested_only = any(", name tested only" in d for d in details)
            assert tested_only == (on and kind == "text"), (where, on, details)
            with RouteEvents() as events:
                got = sorted(r["k"] for r in client.cypher(query, params).rows())
            assert events["batch::pipeline.ran"] == 1, (where, dict(events))
            ran = events["batch::scan.text_column_test"] > 0
            assert ran == (shown and usable), (where, on, dict(events))
            unread = events["batch::scan.tested_column_unread"] > 0
            assert unread == (tested_only and usable), (where, on, dict(events))
            if got != expected:
                failures.append(f"{where} {params} (on: {on}): {len(got)} nodes, model {len(expected)}")
    assert not failures, "\n".join(failures)


@pytest.mark.parametrize("state", STATES)
def test_target_text_tests_in_the_scan_answer_as_the_model(tmp_path, state, monkeypatch, batch_only):
    client = velkor.Client(f"file://{tmp_path / 'store'}?ns=g")
    graph = store(client, make_graph(11), state, later=later_writes(11))
    rels = sorted(graph.live_rels())
    failures = []
    for where, params, model, kind, usable in PREDICATES:
        query = (f"MATCH (a:P)-[r:KNOWS]->(b:P) WHERE {where.format(v='b')} "
                 "RETURN a.k AS a, b.k AS b, count(*) AS n")
        expected = {}
        for _, a, b in rels:
            if verdict(model, graph, b) is True:
                expected[(a, b)] = expected.get((a, b), 0) + 1
        for on in (True, False):
            _switches(monkeypatch, on)
            plan = client.cypher("EXPLAIN " + query, params).rows()
            shown = any((row.get("detail") or "").endswith(", tests in the scan") for row in plan)
            # NOT of a text test is no column test: the expansion's own tests
            # decide it. (Tests of a parameter stay with the Filter.)
            tested = any(row["operator"] == "BatchExpandTested" for row in plan)
            assert shown == (on and tested and kind != "other"), (where, on)
            with RouteEvents() as events:
                got = {(r["a"], r["b"]): r["n"] for r in client.cypher(query, params).rows()}
            assert events["batch::pipeline.ran"] == 1, (where, dict(events))
            ran = events["batch::expand.target_tests_in_scan"] > 0
            assert ran == (shown and usable), (where, on, dict(events))
            if got != expected:
                failures.append(f"{where} {params} (on: {on}): {len(got)} pairs, model {len(expected)}")
    assert not failures, "\n".join(failures)


@pytest.mark.parametrize("state", ["memtable", "layered", "deletions"])
def test_fused_scan_aggregates_test_texts_per_value_as_the_model(tmp_path, state, monkeypatch):
    """The fused aggregation over a scan decides a Filter that is one text
    test once per distinct value, without the evaluator."""
    client = velkor.Client(f"file://{tmp_path / 'store'}?ns=g")
    graph = store(client, make_graph(5), state, later=later_writes(5))
    failures = []
    for where, params, model, kind, usable in PREDICATES:
        query = f"MATCH (n:P) WHERE {where.format(v='n')} RETURN count(*) AS c, min(n.k) AS lo, max(n.k) AS hi"
        passing = [k for k in graph.nodes if verdict(model, graph, k) is True]
        expected = [len(passing), min(passing, default=None), max(passing, default=None)]
        for on in (True, False):
            _switches(monkeypatch, on)
            with RouteEvents() as events:
                rows = client.cypher(query, params).rows()
            ran = events["walker::scan_aggregate.text_test"] > 0
            assert ran == (on and kind == "text" and usable), (where, on, dict(events))
            got = [rows[0]["c"], rows[0]["lo"], rows[0]["hi"]]
            if got != expected:
                failures.append(f"{where} {params} (on: {on}): {got}, model {expected}")
    assert not failures, "\n".join(failures)


# Patterns that do not compile: the statement fails the same way with the
# tests over the columns and without.
BAD_PATTERNS = [
    "MATCH (n:P) WHERE n.name =~ '(a' RETURN count(*) AS n",
    "MATCH (n:P) WHERE n.name =~ $p RETURN n.k AS k, count(*) AS n",
    "MATCH (n:P) WHERE n.name STARTS WITH 'n1' AND n.name =~ $p RETURN n.k AS k",
    "MATCH (a:P)-[r:KNOWS]->(b:P) WHERE b.name =~ '[' RETURN a.k AS a, b.k AS b",
    "MATCH (a:P)-[r:KNOWS]->(b:P) WHERE b.name ENDS WITH '1' AND b.name =~ $p RETURN count(*) AS n",
]


def outcome(client, query, params):
    try:
        return client.cypher(query, params).rows()
    except Exception as failed:  # noqa: BLE001 - the error's text is the answer compared
        return str(failed)


@pytest.mark.parametrize("state", ["memtable", "flushed"])
def test_patterns_that_do_not_compile_fail_as_without_the_column_tests(tmp_path, state, monkeypatch, batch_only):
    client = velkor.Client(f"file://{tmp_path / 'store'}?ns=g")
    store(client, make_graph(3), state)
    for query in BAD_PATTERNS:
        outcomes = []
        for on in (True, False):
            _switches(monkeypatch, on)
            outcomes.append(outcome(client, query, {"p": "*x"}))
        assert outcomes[0] == outcomes[1], query
        assert "invalid regular expression" in str(outcomes[0]), (query, outcomes[0])


# Properties that hold texts alone, so that the tables' side-cars hold them
# typed: `tag` a distinct text or nothing, `grp` one of a few (coded).
def _texts_node(rng, k):
    props = {"k": k, "grp": f"g{rng.randrange(6)}"}
    if rng.random() < 0.85:
        props["tag"] = f"t{k}"
    return props


def make_texts_graph(seed):
    rng = random.Random(seed)
    nodes = {k: (("P",), _texts_node(rng, k)) for k in range(NODES)}
    return graph_of(nodes, set())


def later_texts_writes(seed):
    def later(client, graph):
        rng = random.Random(seed + 1)
        graph = graph.copy()
        for k in rng.sample(sorted(graph.nodes), 80):
            put_node(client, graph, k, ("P",), _texts_node(rng, k))
        client.commit()
        for k in rng.sample(sorted(graph.nodes), 50):
            drop_node(client, graph, k)
        client.commit()
        return graph
    return later


# (predicate of `n`, parameters, model of the node's properties; all but
# the last are tests the scan takes)
TEXT_ONLY_PREDICATES = [
    ("n.tag STARTS WITH 't1'", {}, lambda p: texts(lambda v: v.startswith("t1"))(p.get("tag"))),
    ("n.tag ENDS WITH $s", {"s": "7"}, lambda p: texts(lambda v: v.endswith("7"))(p.get("tag"))),
    ("n.tag =~ 't[0-9]*5'", {}, lambda p: texts(lambda v: re.fullmatch("t[0-9]*5", v) is not None)(p.get("tag"))),
    ("n.grp CONTAINS '3'", {}, lambda p: texts(lambda v: "3" in v)(p.get("grp"))),
    ("n.grp =~ $p", {"p": "g[12]"}, lambda p: texts(lambda v: re.fullmatch("g[12]", v) is not None)(p.get("grp"))),
    ("n.tag CONTAINS '1' AND n.grp ENDS WITH '4'", {},
     lambda p: texts(lambda v: "1" in v)(p.get("tag")) is True and p.get("grp", "").endswith("4")),
    # The parameter is no text: the Filter decides, the column is read.
    ("n.tag STARTS WITH $s", {"s": 3}, lambda p: None),
]

# Switches per mode: every route on; the tests over the columns without
# the chunk walks and with the tested columns read; none.
TEXT_ONLY_MODES = {
    "all": {},
    "coded": {"VELKOR_TESTED_COLUMNS_UNREAD": "0", "VELKOR_TEXT_TEST_WALKS": "0"},
    "none": {name: "0" for name in ROUTE_SWITCHES},
}


@pytest.mark.parametrize("state", ["memtable", "flushed", "layered", "several tables", "deletions"])
def test_text_tests_over_side_car_chunks_answer_as_the_model(tmp_path, state, monkeypatch):
    """A text test of a property nothing else reads is worked out over the
    tables' side-car chunks (plain and coded), the property not read as
    values; in the batch pipeline and in a count over the scan."""
    client = velkor.Client(f"file://{tmp_path / 'store'}?ns=g")
    graph = store(client, make_texts_graph(13), state, later=later_texts_writes(13))
    # (statement, in the batch pipeline, whether the tested properties are
    # read as values too)
    queries = [
        ("MATCH (n:P) WHERE {where} RETURN n.k AS k, count(*) AS c", True, False),
        ("MATCH (n:P) WHERE {where} RETURN n.k AS k, n.tag AS t, n.grp AS g, count(*) AS c", True, True),
        ("MATCH (n:P) WHERE {where} RETURN count(*) AS c", False, False),
    ]
    failures = []
    for where, params, model in TEXT_ONLY_PREDICATES:
        passing = sorted(k for k, (_, props) in graph.nodes.items() if model(props) is True)
        usable = params.get("s") != 3
        for template, batch, read in queries:
            query = template.format(where=where)
            expected = ([{"k": k, "t": graph.nodes[k][1].get("tag"), "g": graph.nodes[k][1].get("grp"), "c": 1}
                         for k in passing]
                        if read else [{"k": k, "c": 1} for k in passing] if batch else [{"c": len(passing)}])
            for mode, switches in TEXT_ONLY_MODES.items():
                for name in ROUTE_SWITCHES:
                    monkeypatch.delenv(name, raising=False)
                for name, value in switches.items():
                    monkeypatch.setenv(name, value)
                for name, value in (("VELKOR_SKIP_PATHS", "all"), ("VELKOR_BATCH_FOLDS", "0")):
                    if batch:
                        monkeypatch.setenv(name, value)
                    else:
                        monkeypatch.delenv(name, raising=False)
                with RouteEvents() as events:
                    got = client.cypher(query, params).rows()
                if batch:
                    got = sorted(got, key=lambda r: r["k"])
                    assert events["batch::pipeline.ran"] == 1, (where, mode, dict(events))
                    unread = events["batch::scan.tested_column_unread"] > 0
                    assert unread == (mode == "all" and usable and not read), (where, mode, dict(events))
                else:
                    counted = events["walker::column_filtered_scan.text_test"] > 0
                    assert counted == (mode != "none" and usable), (where, mode, dict(events))
                walked = events["storage::scan_label_projected.walked_text_test"] > 0
                # (The pipeline's scan first finds its nodes reading no
                # property, then reads those asked of the same nodes.)
                walks = mode == "all" and usable and state != "memtable"
                assert walked == walks, (query, mode, dict(events))
                if got != expected:
                    failures.append(f"{query} {params} ({mode}): {got[:3]}..., model {expected[:3]}...")
    assert not failures, "\n".join(failures)


@pytest.mark.parametrize("state", ["memtable", "flushed", "deletions"])
def test_ordered_pages_of_text_tested_scans_leave_the_fused_scan_for_the_pipeline(tmp_path, state, monkeypatch):
    """ORDER BY ... LIMIT over a text-tested scan: the pipeline, whose scan
    takes the text tests, answers instead of the fused ScanTopN (which the
    same statement keeps without those tests), with the model's page."""
    client = velkor.Client(f"file://{tmp_path / 'store'}?ns=g")
    graph = store(client, make_graph(11), state, later=later_writes(11))
    failures = []
    for where, params, model, kind, usable in PREDICATES:
        if kind != "text" or not usable:
            continue
        query = f"MATCH (n:P) WHERE {where.format(v='n')} RETURN n.k AS k ORDER BY k DESC SKIP 2 LIMIT 7"
        expected = sorted((k for k in graph.nodes if verdict(model, graph, k) is True), reverse=True)[2:9]
        for on in (True, False):
            _switches(monkeypatch, on)
            operators = [row["operator"] for row in client.cypher("EXPLAIN " + query, params).rows()]
            if ("ScanTopN" in operators) == on:
                failures.append(f"{where} (on: {on}): {operators}")
            got = [r["k"] for r in client.cypher(query, params).rows()]
            if got != expected:
                failures.append(f"{where} {params} (on: {on}): {got}, model {expected}")
    assert not failures, "\n".join(failures)
