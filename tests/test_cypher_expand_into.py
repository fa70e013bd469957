"""Steps between two bound nodes (ExpandInto), cycles closed by them, and
pattern predicates between bound nodes, against plain Python counts over the
pattern oracle's graph (hubs, self-loops, one relationship per type between
two nodes, relationships to no node) in each of its storage states: rows of
reciprocal relationships, triangles and four-cycles over one type, several
or any, directed or not; an optional step back; anti and semi patterns.

Each statement runs with the closing of cycles on and off
(VELKOR_CLOSE_CYCLES=0), with the special paths skipped, and in the
factorised executor, whose closing step must not hold the open paths: under
a small memory guard it still answers."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

import velkor

from pattern_oracle_eval import Adjacency, chains, closed_chains, has_label
from pattern_oracle_graph import STATES, load, make_graph
from route_events import RouteEvents

# --- Answers by enumeration over the graph ----------------------------------------
# Each case's answer takes the graph's Adjacency (pattern_oracle_eval).

R, S, T = {"R"}, {"S"}, {"T"}
RS = {"R", "S"}


def _k(m, node):
    return m.graph.nodes[node][1]["k"]


def closed_walks(m, specs, labels=None):
    """The bindings (nodes, rels) of the walks that take each step of
    `specs` [(types, direction)] in turn from a node back to it, no
    relationship twice; nodes[i] carries labels[i] when given."""
    labels = labels or [None] * len(specs)
    steps = [(types, direction, has_label(m.graph, label))
             for (types, direction), label in zip(specs, labels[1:] + [None])]
    return [(nodes[:-1], rels) for start in m.linked_nodes(labels[0])
            for nodes, rels in closed_chains(m, start, steps)]


def _count(specs, labels=None):
    return lambda m: [(len(closed_walks(m, specs, labels)),)]


def _pairs(specs):
    return lambda m: [(_k(m, n[0]), _k(m, n[1])) for n, _ in closed_walks(m, specs)]


def _weights_agree(m):
    walks = closed_walks(m, [(R, ">"), (None, ">")])
    rels = m.graph.rels
    return [(sum(1 for _, (r, s) in walks if rels[r].get("w") == rels[s].get("w")),)]


def _not_friends(m):
    """Per a, the c two R steps away (two relationships) without an R
    relationship from a to c, c not a."""
    out = []
    for a in m.linked_nodes():
        far = {nodes[-1] for nodes, _ in chains(m, a, [(R, ">", None)] * 2)}
        far = {c for c in far if c != a and not m.linked(a, c, R, ">")}
        if far:
            out.append((_k(m, a), len(far)))
    return out


def _semi_both(m):
    """Rows (a)-[:R]->(b), (c)-[:S]->(b) with an R or S relationship either
    way between a and c."""
    return [(sum(1 for a in m.out for _, b in m.steps(a, R, ">") for _, c in m.steps(b, S, "<")
                 if m.linked(a, c, RS, "-")),)]


def _anti_pairs(m):
    return [(sum(1 for a in m.nodes_with("A") for b in m.nodes_with("B") if not m.linked(a, b, None, ">")),)]


def _optional_back(m):
    rows = []
    for a in m.out:
        for _, b in m.steps(a, R, ">"):
            back = [rel for rel, p in m.steps(b, S, ">") if p == a]
            rows += [(_k(m, a), _k(m, b), True) for _ in back] or [(_k(m, a), _k(m, b), False)]
    return rows


def _exists_back(m):
    return [(sum(1 for a in m.out for _, b in m.steps(a, R, ">") if m.linked(b, a, None, ">")),)]


CASES = [
    ("MATCH (a)-[:R]->(b)-[:R]->(a) RETURN count(*) AS n", _count([(R, ">"), (R, ">")])),
    ("MATCH (a)-[:R]->(b)-[:R]->(a) RETURN a.k AS a, b.k AS b", _pairs([(R, ">"), (R, ">")])),
    ("MATCH (a)-->(b)-->(a) RETURN count(*) AS n", _count([(None, ">"), (None, ">")])),
    ("MATCH (a)-[:R|S]-(b)<-[:S]-(a) RETURN count(*) AS n", _count([(RS, "-"), (S, "<")])),
    ("MATCH (a)-[r:R]->(b)-[s]->(a) WHERE r.w = s.w RETURN count(*) AS n",
     _weights_agree),
    ("MATCH (a)-[:R]->(b)-[:R]->(c)-[:R]->(a) RETURN count(*) AS n", _count([(R, ">")] * 3)),
    ("MATCH (a)-->(b)-->(c)-->(a) RETURN count(*) AS n", _count([(None, ">")] * 3)),
    ("MATCH (a)-[:R]-(b)-[:R]-(c)-[:R]-(a) RETURN count(*) AS n", _count([(R, "-")] * 3)),
    ("MATCH (a)-[:R]->(b)-[:S|T]->(c)<-[:R]-(a) RETURN count(*) AS n",
     _count([(R, ">"), ({"S", "T"}, ">"), (R, "<")])),
    ("MATCH (a:A)-[:R]->(b)-[:R]->(c:B)-[:R]->(a) RETURN count(*) AS n",
     _count([(R, ">")] * 3, labels=["A", None, "B"])),
    ("MATCH (a)-[:R]->(b)-[:R]->(c)-[:R]->(d)-[:R]->(a) RETURN count(*) AS n", _count([(R, ">")] * 4)),
    ("MATCH (a)-[:R|S]-(b)-->(c)-[:R]-(d)<--(a) RETURN count(*) AS n",
     _count([(RS, "-"), (None, ">"), (R, "-"), (None, "<")])),
    ("MATCH (a)-[:R]->()-[:R]->(c) WHERE NOT (a)-[:R]->(c) AND a <> c RETURN a.k AS a, count(DISTINCT c) AS n",
     _not_friends),
    ("MATCH (a)-[:R]->(b), (c)-[:S]->(b) WHERE (a)-[:R|S]-(c) RETURN count(*) AS n", _semi_both),
    ("MATCH (a:A), (b:B) WHERE NOT (a)-->(b) RETURN count(*) AS n", _anti_pairs),
    ("MATCH (a)-[:R]->(b) OPTIONAL MATCH (b)-[s:S]->(a) RETURN a.k AS a, b.k AS b, s IS NOT NULL AS back",
     _optional_back),
    ("MATCH (a)-[:R]->(b) WHERE EXISTS { (b)-->(a) } RETURN count(*) AS n", _exists_back),
]


MODES = [
    {},
    {"VELKOR_CLOSE_CYCLES": "0"},
    {"VELKOR_SKIP_PATHS": "all"},
    {"VELKOR_FACTORIZE": "1"},
    {"VELKOR_FACTORIZE": "1", "VELKOR_CLOSE_CYCLES": "0"},
]


def _key(row):
    return tuple(repr(v) for v in row)


@pytest.fixture(scope="module", params=STATES)
def stored(request, tmp_path_factory):
    graph = make_graph(11, nodes=40)
    client = velkor.Client(f"file://{tmp_path_factory.mktemp('into') / 'store'}?ns=g")
    return client, Adjacency(load(client, graph, request.param, 11))


@pytest.mark.parametrize("mode", MODES, ids=lambda m: ",".join(f"{k}={v}" for k, v in m.items()) or "default")
def test_bound_steps_match_the_model(stored, mode, monkeypatch):
    client, model = stored
    for name, value in mode.items():
        monkeypatch.setenv(name, value)
    failures = []
    with RouteEvents() as events:
        for query, expected in CASES:
            want = sorted(map(_key, expected(model)))
            got = sorted(_key(tuple(row.values())) for row in client.cypher(query).rows())
            if got != want:
                failures.append(f"{query}\n  velkor: {got[:6]} ({len(got)} rows)\n  model:  {want[:6]} ({len(want)} rows)")
    assert not failures, "\n".join(failures)
    # Each switch turned its route off, and only that one.
    factorized = mode.get("VELKOR_FACTORIZE") == "1"
    routes = {"walker::expand.closing_cycle": mode.get("VELKOR_CLOSE_CYCLES") != "0",
              "walker::path_count.ran": "VELKOR_SKIP_PATHS" not in mode and not factorized,
              "walker::execute_factor": factorized}
    assert {name: events[name] > 0 for name in routes} == routes, dict(events)


@pytest.mark.parametrize("query,operator", [
    ("EXPLAIN MATCH (a)-[:R]->(b)-[:R]->(a) RETURN count(*) AS n", "ExpandInto"),
    ("EXPLAIN MATCH (a)-[:R]->(b) OPTIONAL MATCH (b)-[s:S]->(a) RETURN count(s) AS n", "OptionalExpandInto"),
    ("EXPLAIN MATCH (a)-[:R]->(b)-[:R*1..2]->(a) RETURN count(*) AS n", "Expand"),
])
def test_explain_names_the_step_between_bound_nodes(tmp_path, query, operator):
    client = velkor.Client(f"file://{tmp_path / 'store'}?ns=g")
    client.cypher("CREATE (a:K)-[:R]->(b:K)-[:R]->(a)")
    operators = [row["operator"] for row in client.cypher(query).rows()]
    assert operator in operators, operators
    if operator == "Expand":
        assert not any(name.endswith("Into") for name in operators), operators


# A ring of 5,000 nodes, each related to the 12 nodes 1, 2, 4, ..., 2,048
# ahead: 60,000 relationships and 720,000 open two-step paths, of which
# only those with two equal steps close into a triangle (i -> i+d -> i+2d
# with i -> i+2d): 11 per node. The factorised executor, under a guard far
# below what the open paths hold, answers only by never holding them.
_RING = textwrap.dedent("""
    import json, sys, uuid, velkor
    n, steps = 5000, [1 << e for e in range(12)]
    node = lambda i: str(uuid.UUID(int=0x0190A0B0000070008000000000000000 + i))
    c = velkor.Client("memory://ring")
    for i in range(n):
        c.upsert_node("K", node(i), {"i": i})
    for i in range(n):
        for d in steps:
            c.upsert_edge("E", node(i), node((i + d) % n), {})
    c.commit()
    try:
        rows = c.cypher(sys.stdin.read()).rows()
        outcome = [list(r.values()) for r in rows]
    except Exception as e:
        outcome = type(e).__name__ + " " + str(e)
    print(json.dumps(outcome))
""")


# count(a) reads a variable, so the rows are made; count(*) is the
# physical plan's ClosingCount, which makes none whatever the route.
@pytest.mark.parametrize("close,counted", [("1", "a"), ("0", "a"), ("0", "*")])
def test_a_closing_step_holds_no_open_paths(close, counted):
    env = dict(os.environ, VELKOR_FACTORIZE="1", VELKOR_CLOSE_CYCLES=close, VELKOR_MEMORY_GUARD=str(160 << 20))
    env.pop("VELKOR_WCOJ", None)
    query = f"MATCH (a:K)-[:E]->(b:K)-[:E]->(c:K)<-[:E]-(a) RETURN count({counted}) AS n"
    done = subprocess.run([sys.executable, "-c", _RING], input=query, capture_output=True, text=True,
                          timeout=600, env=env)
    assert done.returncode == 0, done.stderr[-2000:]
    outcome = json.loads(done.stdout.strip().splitlines()[-1])
    if close == "1" or counted == "*":
        assert outcome == [[5000 * 11]], outcome
    else:
        # Listing the open paths first passes the guard: the closing route
        # is what keeps the statement within it.
        assert isinstance(outcome, str) and "would hold" in outcome, outcome
