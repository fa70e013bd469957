"""Aggregates, DISTINCT and LIMIT over variable-length walks, plain and
under OPTIONAL MATCH with a WHERE, against the plain Python enumeration of
pattern_oracle_eval.py over a small graph with hubs, cycles, self-loops and
relationships of several types, in the memtable and flushed; each with the
special paths on and skipped, so that the streaming pipeline answers too.

The walks of such a statement pass through the pipeline into the aggregate
as they are made: a child process under a small memory guard answers one
whose walks together hold far more than the guard."""

import collections
import json
import os
import subprocess
import sys
import textwrap

import pytest

import velkor

from pattern_oracle_eval import Adjacency, evaluate, match
from pattern_oracle_graph import load, make_graph
from pattern_oracle_queries import NodeSpec, RelSpec, key, total
from route_events import RouteEvents


def _node(var, *labels):
    return NodeSpec(var, labels)


def _step(direction, hops, types=None, props=(), var=""):
    return RelSpec(var, types, direction, hops, list(props))


def _prop(var, name):
    return ("prop", var, name)


def _cmp(op, left, right):
    return ("cmp", op, left, right)


# (query, start node spec, step, end node spec, WHERE, optional, what each
# group or row gives). `returns`: "count" (a.k, count(b)), "rows" (a.k, b.k),
# or a function of one group's bindings.
def _count(bs):
    return len([b for b in bs if "b" in b])


CASES = [
    ("MATCH (a) OPTIONAL MATCH (a)-[*1..4]-(b) WHERE b.x <> 1.0 RETURN a.k AS a, count(b) AS c",
     _node("a"), _step("-", (1, 4)), _node("b"), _cmp("<>", _prop("b", "x"), ("const", 1.0)), True, "count"),
    ("MATCH (a:B) OPTIONAL MATCH (a)-[*1..3]->(b:A) WHERE b.k < a.k "
     "RETURN a.k AS a, count(b) AS c, sum(b.x) AS s",
     _node("a", "B"), _step(">", (1, 3)), _node("b", "A"), _cmp("<", _prop("b", "k"), _prop("a", "k")), True,
     "count-sum"),
    ("MATCH (a) OPTIONAL MATCH p = (a)-[:R*1..3]->(b) WHERE b.x = 2 RETURN a.k AS a, count(p) AS c",
     _node("a"), _step(">", (1, 3), ("R",)), _node("b"), _cmp("=", _prop("b", "x"), ("const", 2)), True, "count"),
    ("MATCH (a:B) OPTIONAL MATCH (a)-[*1..2]-(b) WHERE b.x > 1 RETURN a.k AS a, b.k AS b",
     _node("a", "B"), _step("-", (1, 2)), _node("b"), _cmp(">", _prop("b", "x"), ("const", 1)), True, "rows"),
    ("MATCH (a)-[*1..3]->(b) RETURN a.k AS a, count(*) AS c",
     _node("a"), _step(">", (1, 3)), _node("b"), None, False, "count"),
    ("MATCH (a)-[*1..4]-(b) WHERE b.x <> 1.0 RETURN a.k AS a, count(b) AS c",
     _node("a"), _step("-", (1, 4)), _node("b"), _cmp("<>", _prop("b", "x"), ("const", 1.0)), False, "count"),
    ("MATCH (a)-[*1..3]->(b) RETURN a.k AS a, count(DISTINCT b) AS c",
     _node("a"), _step(">", (1, 3)), _node("b"), None, False, "distinct"),
    ("MATCH (a)-[*1..3]->(b) RETURN a.k AS a, collect(b.x) AS c",
     _node("a"), _step(">", (1, 3)), _node("b"), None, False, "collect"),
    ("MATCH (a)-[:R*1..3 {w: 1}]-(b) RETURN a.k AS a, count(*) AS c",
     _node("a"), _step("-", (1, 3), ("R",), [("w", ("const", 1))]), _node("b"), None, False, "count"),
    ("MATCH (a:A)-[:R|S*2..3]-(b) WHERE b.x < 2 RETURN a.k AS a, count(*) AS c",
     _node("a", "A"), _step("-", (2, 3), ("R", "S")), _node("b"), _cmp("<", _prop("b", "x"), ("const", 2)), False,
     "count"),
    ("MATCH (a)-[*1..3]-(b) RETURN a.k AS a, b.k AS b LIMIT 7",
     _node("a"), _step("-", (1, 3)), _node("b"), None, False, "some rows"),
    ("MATCH (a) OPTIONAL MATCH (a)-[*1..3]-(b) WHERE b.x = 0 RETURN a.k AS a, b.k AS b LIMIT 9",
     _node("a"), _step("-", (1, 3)), _node("b"), _cmp("=", _prop("b", "x"), ("const", 0)), True, "some rows"),
]


def _expected(graph, start, step, end, where, optional, returns):
    """Rows as the model gives them: per start node, its walks' bindings
    (or the start alone when optional and none passes)."""
    adjacency = Adjacency(graph)
    groups = collections.defaultdict(list)
    rows = []
    for outer in match(graph, adjacency, [[start]], {}, {}):
        found = [b for b in match(graph, adjacency, [[NodeSpec("a"), step, end]], outer, {})
                 if where is None or evaluate(where, graph, b, {}) is True]
        if not found and not optional:
            continue
        bindings = found or [outer]
        groups[outer["a"][1]] += bindings
        rows += bindings
    k = lambda b, var: graph.nodes[b[var][1]][1]["k"] if var in b else None  # noqa: E731
    x = lambda b: graph.nodes[b["b"][1]][1].get("x")  # noqa: E731
    if returns in ("rows", "some rows"):
        return [(k(b, "a"), k(b, "b")) for b in rows]
    out = []
    for a, bs in groups.items():
        a_k = graph.nodes[a][1]["k"]
        if returns == "count":
            out.append((a_k, _count(bs)))
        elif returns == "count-sum":
            out.append((a_k, _count(bs), total(x(b) for b in bs if "b" in b)))
        elif returns == "distinct":
            out.append((a_k, len({b["b"] for b in bs})))
        elif returns == "collect":
            out.append((a_k, sorted((x(b) for b in bs if x(b) is not None), key=key)))
    return out


@pytest.fixture(scope="module", params=["memtable", "flushed"])
def stored(request, tmp_path_factory):
    graph = make_graph(7, nodes=12)
    client = velkor.Client(f"file://{tmp_path_factory.mktemp('walks') / 'store'}?ns=g")
    return client, load(client, graph, request.param, 7)


@pytest.mark.parametrize("skip", ["", "all"])
def test_walk_aggregates_match_the_enumeration(stored, skip, monkeypatch):
    client, graph = stored
    monkeypatch.setenv("VELKOR_SKIP_PATHS", skip)
    failures = []
    counted = 0  # statements the path-counting route answered
    for query, *shape in CASES:
        expected = _expected(graph, *shape)
        with RouteEvents() as events:
            got = [tuple(row.values()) for row in client.cypher(query).rows()]
        counted += events["walker::path_count.ran"] > 0
        if shape[-1] == "collect":
            got = [(a, sorted(values, key=key)) for a, values in got]
        if shape[-1] == "some rows":
            limit = int(query.rsplit("LIMIT", 1)[1])
            left = collections.Counter(key(r) for r in expected)
            left.subtract(key(r) for r in got)
            agrees = len(got) == min(limit, len(expected)) and min(left.values(), default=0) >= 0
        else:
            agrees = sorted(map(key, got)) == sorted(map(key, expected))
        if not agrees:
            failures.append(f"{query}\n  velkor: {sorted(got, key=key)[:8]}\n  model:  {sorted(expected, key=key)[:8]}")
    assert not failures, "\n".join(failures)
    # Some of the grouped counts take the counting route, unless switched off.
    assert (counted > 0) == (skip == ""), counted


# A ring of 40 nodes, each related to the 1st, 3rd, 7th and 12th next: an
# undirected walk of up to five hops from each node has about 2,400 ends,
# 90,000 walks in all, whose rows hold far more than the guard.
_RING = textwrap.dedent("""
    import json, sys, velkor
    c = velkor.Client("memory://walks")
    c.cypher("UNWIND range(0, 39) AS i CREATE (:K {i: i, x: i % 3})")
    c.cypher("MATCH (a:K), (b:K) WHERE (b.i - a.i + 40) % 40 IN [1, 3, 7, 12] CREATE (a)-[:E]->(b)")
    try:
        rows = c.cypher(sys.stdin.read()).rows()
        outcome = sorted((r["a"], r["c"]) for r in rows)
    except Exception as e:  # a PanicException (a BaseException) would escape
        outcome = type(e).__name__ + " " + str(e)
    peak = int(open("/proc/self/status").read().split("VmHWM:")[1].split()[0]) * 1024
    print(json.dumps({"outcome": outcome, "peak": peak}))
""")


def _ring_walks(hops):
    """Per node, its undirected walks of 1..hops relationships ending on a
    node whose x is not 1, each relationship taken at most once."""
    rels = [(i, (i + d) % 40) for i in range(40) for d in (1, 3, 7, 12)]
    by_node = collections.defaultdict(list)
    for n, (src, dst) in enumerate(rels):
        by_node[src].append((n, dst))
        by_node[dst].append((n, src))

    def walk(node, used):
        count = 0
        for rel, partner in by_node[node]:
            if rel in used:
                continue
            count += partner % 3 != 1
            if len(used) + 1 < hops:
                count += walk(partner, used | {rel})
        return count
    return [(i, walk(i, frozenset())) for i in range(40)]


def test_a_grouped_count_of_optional_walks_holds_less_than_the_walks():
    guard = 64 << 20
    env = dict(os.environ, VELKOR_MEMORY_GUARD=str(guard))
    query = "MATCH (a:K) OPTIONAL MATCH (a)-[*1..5]-(b) WHERE b.x <> 1 RETURN a.i AS a, count(b) AS c"
    done = subprocess.run([sys.executable, "-c", _RING], input=query, capture_output=True, text=True,
                          timeout=300, env=env)
    assert done.returncode == 0, done.stderr[-2000:]
    got = json.loads(done.stdout.strip().splitlines()[-1])
    assert got["outcome"] == [list(pair) for pair in _ring_walks(5)], str(got["outcome"])[:300]
    assert got["peak"] < guard + (256 << 20), got["peak"]
