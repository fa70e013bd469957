"""Aggregates over every relationship of some types (`MATCH (a)-[r:T]->(b)
... RETURN sum(r.w)`), which the batch executor answers by a relationship
scan, against a plain Python enumeration of the pattern over the graph of
pattern_oracle_graph.py: relationships whose end is no node or a deleted
node, self-loops, both directions, several types, labels on either end,
with the graph in the memtable, flushed, layered under memtable writes
(over one table and over two), in several tables, with a table of
deletions, and reopened. Values keep their kinds (1 and 1.0 differ),
and collect() lists in the row executor's order (nodes by id, types as
listed, outgoing before incoming, partners by id). Each statement must have run
the relationship scan (its count event)."""

import math

import pytest

from pattern_oracle_graph import MORE_STATES, STATES, make_graph, node_uuid, open_state
from route_events import RouteEvents

SCAN_EVENT = "batch::relationship_scan.ran"
SEED = 3


def with_mixed_weights(graph):
    """Relationships of a type `F` whose `w` is a float, an integer, a
    text or missing, beside the graph's integer weights."""
    graph = graph.copy()
    keys = sorted(graph.nodes)
    for i, a in enumerate(keys[:30]):
        b = keys[(i * 7 + 3) % len(keys)]
        if i % 5 == 4:
            props = {}
        elif i % 7 == 3:
            props = {"w": "t%d" % i}
        elif i % 3 == 0:
            props = {"w": i}
        else:
            props = {"w": i * 0.1 + 0.05}
        graph.rels[("F", a, b)] = props
    graph.rels[("F", keys[5], keys[5])] = {"w": 0.3}
    # `G`: float weights between live nodes, two self-loops.
    for i, a in enumerate(keys[:20]):
        b = a if i in (4, 11) else keys[(i * 3 + 1) % len(keys)]
        graph.rels[("G", a, b)] = {"w": i * 0.5 + 0.25}
    return graph


@pytest.fixture(scope="module", params=STATES[:3] + STATES[4:5] + MORE_STATES)
def store(request, tmp_path_factory):
    uri = f"file://{tmp_path_factory.mktemp('relscan') / 'store'}?ns=g"
    return open_state(uri, with_mixed_weights(make_graph(SEED)), request.param, SEED)


def pattern_rows(graph, types, direction, a_label=None, b_label=None):
    """The relationships' property maps in the row executor's order."""
    live = graph.live_rels()
    out = []
    for a in sorted(graph.nodes):
        if a_label and a_label not in graph.nodes[a][0]:
            continue
        for t in types:
            found = []
            if direction in ("out", "both"):
                found += sorted((d, p) for (tt, s, d), p in live.items() if tt == t and s == a)
            if direction in ("in", "both"):
                found += sorted((s, p) for (tt, s, d), p in live.items()
                                if tt == t and d == a and not (direction == "both" and s == d))
            for b, props in found:
                if b_label and b_label not in graph.nodes[b][0]:
                    continue
                out.append(props)
    return out


def arrow(direction, types):
    body = "[r:%s]" % "|".join(types)
    return {"out": "-%s->" % body, "in": "<-%s-" % body, "both": "-%s-" % body}[direction]


def numbers(values):
    return [v for v in values if isinstance(v, (int, float)) and not isinstance(v, bool)]


def cypher_sum(values):
    total = 0
    for v in numbers(values):
        total = total + v
    return total


def group_mod(values):
    groups = {}
    for v in values:
        k = v % 2 if v is not None else None
        groups[k] = groups.get(k, 0) + 1
    return groups


# (types, direction, a label, b label, RETURN items, expected from the w values of the rows)
CASES = [
    (("R",), "out", None, None, "sum(r.w) AS s, count(*) AS n, min(r.w) AS lo, max(r.w) AS hi",
     lambda ws: {"s": cypher_sum(ws), "n": len(ws), "lo": min(ws), "hi": max(ws)}),
    (("R", "S"), "out", None, None, "count(*) AS n, collect(r.w) AS ws",
     lambda ws: {"n": len(ws), "ws": ws}),
    (("R",), "both", None, None, "count(r) AS n, collect(r.w) AS ws",
     lambda ws: {"n": len(ws), "ws": ws}),
    (("S",), "in", "A", "B", "sum(r.w) AS s, count(r.nope) AS none",
     lambda ws: {"s": cypher_sum(ws), "none": 0}),
    (("F",), "out", None, None, "collect(r.w) AS ws, count(r.w) AS n",
     lambda ws: {"ws": [w for w in ws if w is not None], "n": len([w for w in ws if w is not None])}),
    (("F", "T"), "both", "A", None, "collect(r.w) AS ws",
     lambda ws: {"ws": [w for w in ws if w is not None]}),
]


def test_aggregates_match_the_enumeration(store):
    client, graph = store
    failures = []
    for types, direction, a_label, b_label, items, expect in CASES:
        a = "(a:%s)" % a_label if a_label else "(a)"
        b = "(b:%s)" % b_label if b_label else "(b)"
        query = f"MATCH {a}{arrow(direction, types)}{b} RETURN {items}"
        want = expect([p.get("w") for p in pattern_rows(graph, types, direction, a_label, b_label)])
        with RouteEvents() as events:
            got = client.cypher(query).rows()
        if events[SCAN_EVENT] != 1:
            failures.append(f"{query}: relationship scan ran {events[SCAN_EVENT]} times")
        if got != [want] or [type(v) for v in got[0].values()] != [type(v) for v in want.values()]:
            failures.append(f"{query}\n  velkor: {got}\n  oracle: {[want]}")
    assert not failures, "\n".join(failures)


def test_numbers_among_texts(store):
    # A text compared with a number is null: the Filter keeps the numbers,
    # integers and floats, whose sum is the floats' kind.
    client, graph = store
    ws = numbers(p.get("w") for p in pattern_rows(graph, ("F",), "both"))
    with RouteEvents() as events:
        rows = client.cypher("MATCH (a)-[r:F]-(b) WHERE r.w < 100 RETURN sum(r.w) AS s, avg(r.w) AS m").rows()
    assert events[SCAN_EVENT] == 1
    # Floats are summed with compensation: equal to the plain sum within rounding.
    assert rows[0]["s"] == pytest.approx(cypher_sum(ws), rel=1e-12) and isinstance(rows[0]["s"], float)
    assert rows[0]["m"] == pytest.approx(cypher_sum(ws) / len(ws))


def test_the_relationship_itself_read_per_row(store):
    # id(r) is worked out per row with the relationship bound: a scan that
    # left its ends out reads them then.
    client, graph = store
    for t in ("R", "F"):  # F's ends are all live nodes when flushed: no ends read at first
        live = [key for key in graph.live_rels() if key[0] == t]
        for _ in range(2):  # the second run may find the ends' verdict kept
            with RouteEvents() as events:
                rows = client.cypher(f"MATCH ()-[r:{t}]->() RETURN count(DISTINCT id(r)) AS n, count(r) AS m").rows()
            assert events[SCAN_EVENT] == 1
            assert rows == [{"n": len(live), "m": len(live)}]
    undirected = client.cypher("MATCH ()-[r:R]-() RETURN count(DISTINCT r) AS n, count(r) AS m").rows()
    live = [key for key in graph.live_rels() if key[0] == "R"]
    assert undirected == [{"n": len(live), "m": len(pattern_rows(graph, ("R",), "both"))}]


def test_order_free_aggregates_over_both_directions(store, request):
    # Counts, sums and extremes of one kind of number do not depend on the
    # rows' order: once the ends are known live (kept from an earlier scan
    # of a store with nothing in memory), the directions' rows are handed on
    # one after the other. The answers stay those of the pattern.
    client, graph = store
    state = request.node.callspec.params["store"]
    for types in (("G",), ("G", "F")):
        rows = pattern_rows(graph, types, "both")
        ws = numbers(p.get("w") for p in rows)
        floats = [w for w in ws if isinstance(w, float)]
        query = (f"MATCH (a){arrow('both', types)}(b) WHERE r.w < 100 "
                 "RETURN count(*) AS n, sum(r.w) AS s, avg(r.w) AS m, max(r.w) AS hi")
        for run in range(2):  # the second run may find the ends' verdicts kept
            with RouteEvents() as events:
                got = client.cypher(query).rows()
            assert events[SCAN_EVENT] == 1
            if run == 1 and types == ("G",) and state == "flushed":
                assert events["batch::relationship_scan.parts_in_turn"] == 1
            assert got[0]["n"] == len(ws)
            assert got[0]["s"] == pytest.approx(cypher_sum(ws), rel=1e-12)
            assert got[0]["m"] == pytest.approx(cypher_sum(ws) / len(ws), rel=1e-12)
            assert got[0]["hi"] == max(ws) and isinstance(got[0]["hi"], type(max(ws)))
            if types == ("G",):
                assert got[0]["hi"] == max(floats)


def test_remainders_of_floats_by_integers(store):
    client, graph = store
    ws = numbers(p.get("w") for p in pattern_rows(graph, ("F",), "out"))
    want = [math.fmod(w, 2) if isinstance(w, float) else w % 2 for w in ws]
    got = client.cypher("MATCH (a)-[r:F]->(b) WHERE r.w < 100 RETURN collect(r.w % 2) AS m").rows()
    assert got == [{"m": want}] and [type(v) for v in got[0]["m"]] == [type(v) for v in want]
    with pytest.raises(RuntimeError, match="integer division by zero"):
        client.cypher("MATCH (a)-[r:F]->(b) WHERE r.w < 100 RETURN sum(r.w % 0) AS m").rows()


@pytest.mark.parametrize("direction", ["out", "in", "both"])
def test_filters_and_groups_match_the_enumeration(store, direction):
    client, graph = store
    ws = [p.get("w") for p in pattern_rows(graph, ("R", "S", "T"), direction)]
    with RouteEvents() as events:
        filtered = client.cypher(f"MATCH (a){arrow(direction, ('R', 'S', 'T'))}(b) WHERE r.w > 0 "
                                 "RETURN count(*) AS n").rows()
        grouped = client.cypher(f"MATCH (){arrow(direction, ('R', 'S', 'T'))}() "
                                "RETURN r.w % 2 AS k, count(*) AS n").rows()
        distinct = client.cypher(f"MATCH (){arrow(direction, ('R', 'S', 'T'))}() RETURN DISTINCT r.w AS w").rows()
    assert events[SCAN_EVENT] == 3
    assert filtered == [{"n": len([w for w in ws if w > 0])}]
    assert {row["k"]: row["n"] for row in grouped} == group_mod(ws)
    assert sorted(row["w"] for row in distinct) == sorted(set(ws))


def test_explain_shows_the_scan_and_ends_read_keep_the_rows(store):
    client, graph = store
    explained = [row["operator"] for row in client.cypher("EXPLAIN MATCH ()-[r:R]->() RETURN sum(r.w) AS s").rows()]
    assert "BatchRelationshipScan" in explained
    # An end read above the expansion takes the row executor, with the same answer.
    with RouteEvents() as events:
        rows = client.cypher("MATCH (a)-[r:R]->(b) RETURN a.k AS k, sum(r.w) AS s").rows()
    assert events[SCAN_EVENT] == 0
    want = {}
    live = graph.live_rels()
    for (t, s, d), p in live.items():
        if t == "R":
            k = graph.nodes[s][1]["k"]
            want[k] = want.get(k, 0) + p["w"]
    assert {row["k"]: row["s"] for row in rows} == want
    assert node_uuid(0) < node_uuid(1)  # the enumeration's order is the ids' order


# Statements whose plan the relationship scan answers, and ones it must
# leave to the row executor (a range, an optional step, an end read above,
# an end bound earlier, labels the scan cannot test, the relationship
# handed on by a top-k).
PLANS = [
    ("MATCH (a:A)-[r:R|S]->(b:B) WHERE r.w > 1 RETURN r.w AS w, count(*) AS n", True),
    ("MATCH ()-[r:R]-() RETURN DISTINCT r.w AS w", True),
    ("MATCH ()-[r:R]->() WITH r.w AS w ORDER BY w LIMIT 3 RETURN w", False),
    ("MATCH (a)-[r:R*1..2]->(b) RETURN count(*) AS n", False),
    ("MATCH ()-[r:R]-() RETURN count(DISTINCT r) AS n", False),
    ("MATCH (a:A) OPTIONAL MATCH (a)-[r:R]->(b) RETURN sum(r.w) AS s", False),
    ("MATCH (a)-[r:R]->(b) RETURN b.k AS k, sum(r.w) AS s", False),
    ("MATCH (a)-[r:R]->(a) RETURN sum(r.w) AS s", False),
    ("MATCH (a)-[r:R]->(b:A:B) RETURN sum(r.w) AS s", False),
    ("MATCH (a)-[r]->(b) RETURN count(r.w) AS n", False),
    ("MATCH ()-[r:R]->() RETURN r ORDER BY r.w LIMIT 2", False),
]


@pytest.mark.parametrize("query,chosen", PLANS)
def test_the_plan_says_when_the_scan_runs(store, query, chosen):
    client, _ = store
    explained = [row["operator"] for row in client.cypher("EXPLAIN " + query).rows()]
    assert ("BatchRelationshipScan" in explained) == chosen, explained
    with RouteEvents() as events:
        client.cypher(query).rows()
    assert events[SCAN_EVENT] == (1 if chosen else 0)


@pytest.mark.parametrize("direction", ["out", "both"])
def test_groups_keyed_by_the_relationship_itself(store, direction):
    # The group key is the relationship: its type and ends from the scanned
    # columns, its properties read whole for the group's row.
    client, graph = store
    with RouteEvents() as events:
        rows = client.cypher(f"MATCH (){arrow(direction, ('R', 'G'))}() RETURN r, count(*) AS n").rows()
    assert events[SCAN_EVENT] == 1
    got = sorted((r["r"]["edge_type"], r["r"]["src"], r["r"]["dst"], r["r"]["properties"].get("w"), r["n"])
                 for r in rows)
    want = sorted((t, node_uuid(s), node_uuid(d), p.get("w"), 1 if direction == "out" or s == d else 2)
                  for (t, s, d), p in graph.live_rels().items() if t in ("R", "G"))
    assert got == want
