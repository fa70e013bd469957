"""Variable-length walks whose distinct ends alone are used (DISTINCT, or
aggregates that are all DISTINCT, min or max) against a plain Python
enumeration of the walks that take no relationship twice, over the pattern
oracle's graph in each of its storage states; beside them, statements that
read the walks themselves (a count of walks, the relationships, two hops at
least, either way, a later step kept apart from them), which keep walking
walk by walk. Each runs with the
special paths on and skipped."""

import pytest

import velkor

from pattern_oracle_eval import Adjacency, walks
from pattern_oracle_graph import STATES, load, make_graph
from route_events import RouteEvents


def _walks(graph, types, direction, low, high):
    """start -> [(end, relationships)] of every walk of low..high hops that
    takes no relationship twice."""
    adjacency = Adjacency(graph)
    starts = graph.nodes if low == 0 else adjacency.linked_nodes()
    return {start: list(walks(adjacency, start, types, direction, low, high)) for start in starts}


def _k(graph, node):
    return graph.nodes[node][1]["k"]


def _has(graph, node, label):
    return label is None or label in graph.nodes[node][0]


def _per_start(types, direction, low, high, make, start_label=None, end_label=None):
    def expected(graph):
        rows = []
        for start, found in _walks(graph, types, direction, low, high).items():
            if not _has(graph, start, start_label):
                continue
            found = [(end, rels) for end, rels in found if _has(graph, end, end_label)]
            if found:
                rows += make(graph, start, found)
        return rows
    return expected


def _x(graph, node):
    return graph.nodes[node][1].get("x")


def _then_one_more(graph):
    """Per a, the distinct c of a walk of 1..2 R steps and one more R step
    that the walk did not take."""
    adjacency = Adjacency(graph)
    rows = []
    for start, found in _walks(graph, {"R"}, ">", 1, 2).items():
        ends = {c for b, used in found for rel, c in adjacency.steps(b, {"R"}, ">") if rel not in used}
        if ends:
            rows.append((_k(graph, start), len(ends)))
    return rows


CASES = [
    ("MATCH (a)-[:R*1..3]->(c) RETURN a.k AS a, count(DISTINCT c) AS n",
     _per_start({"R"}, ">", 1, 3, lambda g, a, ws: [(_k(g, a), len({e for e, _ in ws}))])),
    ("MATCH (a:A)-[*1..2]->(c:B) WITH DISTINCT a, c RETURN a.k AS a, c.k AS c",
     _per_start(None, ">", 1, 2, lambda g, a, ws: [(_k(g, a), _k(g, e)) for e in {e for e, _ in ws}], "A", "B")),
    ("MATCH (a)<-[:R|S*1..4]-(c) RETURN a.k AS a, min(c.k) AS lo, max(c.k) AS hi, count(DISTINCT c.x) AS xs",
     _per_start({"R", "S"}, "<", 1, 4, lambda g, a, ws: [(
         _k(g, a), min(_k(g, e) for e, _ in ws), max(_k(g, e) for e, _ in ws),
         len({_x(g, e) for e, _ in ws if _x(g, e) is not None}))])),
    ("MATCH (a)-[:R*1..3]->(c) WHERE c.k < 20 RETURN DISTINCT a.k AS a, c.k % 3 AS m",
     _per_start({"R"}, ">", 1, 3, lambda g, a, ws: [(_k(g, a), m) for m in {_k(g, e) % 3 for e, _ in ws
                                                                           if _k(g, e) < 20}])),
    # The walks themselves are read: walk by walk.
    ("MATCH (a)-[:R*1..3]->(c) RETURN a.k AS a, count(c) AS n",
     _per_start({"R"}, ">", 1, 3, lambda g, a, ws: [(_k(g, a), len(ws))])),
    # The relationship variable of a walk is its last hop's relationship,
    # not a list: size() and length() of it are null.
    ("MATCH (a)-[r:R*1..3]->(c) RETURN a.k AS a, c.k AS c, r.w AS w, size(r) AS s, length(r) AS l",
     _per_start({"R"}, ">", 1, 3, lambda g, a, ws: [(_k(g, a), _k(g, e), g.rels[rels[-1]]["w"], None, None)
                                                    for e, rels in ws])),
    ("MATCH (a)-[:R*1..2]->(b)-[:R]->(c) RETURN a.k AS a, count(DISTINCT c) AS n", _then_one_more),
    ("MATCH (a)-[:R*2..3]->(c) RETURN a.k AS a, count(DISTINCT c) AS n",
     _per_start({"R"}, ">", 2, 3, lambda g, a, ws: [(_k(g, a), len({e for e, _ in ws}))])),
    ("MATCH (a)-[:R*1..3]-(c) RETURN a.k AS a, count(DISTINCT c) AS n",
     _per_start({"R"}, "-", 1, 3, lambda g, a, ws: [(_k(g, a), len({e for e, _ in ws}))])),
]


def _key(row):
    return tuple(repr(v) for v in row)


@pytest.fixture(scope="module", params=STATES)
def stored(request, tmp_path_factory):
    graph = make_graph(5, nodes=30)
    client = velkor.Client(f"file://{tmp_path_factory.mktemp('ends') / 'store'}?ns=g")
    return client, load(client, graph, request.param, 5)


@pytest.mark.parametrize("skip", ["", "all"])
def test_distinct_ends_match_the_walks(stored, skip, monkeypatch):
    client, graph = stored
    monkeypatch.setenv("VELKOR_SKIP_PATHS", skip)
    failures = []
    with RouteEvents() as events:
        for query, expected in CASES:
            want = sorted(map(_key, expected(graph)))
            got = sorted(_key(tuple(row.values())) for row in client.cypher(query).rows())
            if got != want:
                failures.append(f"{query}\n  velkor: {got[:6]} ({len(got)} rows)\n  model:  {want[:6]} ({len(want)} rows)")
    assert not failures, "\n".join(failures)
    # The path count answered unless it was switched off.
    assert (events["walker::path_count.ran"] > 0) == (skip == ""), dict(events)
