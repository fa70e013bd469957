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

import collections
import json
import os
import subprocess
import sys
import textwrap

import pytest

import velkor

from pattern_oracle_graph import STATES, load, make_graph

# --- The model ---------------------------------------------------------------------


class Model:
    def __init__(self, graph):
        self.graph = graph
        self.rels = graph.live_rels()  # (type, src, dst) -> props

    def labels(self, node):
        return self.graph.nodes[node][0]

    def k(self, node):
        return self.graph.nodes[node][1]["k"]

    def steps(self, types, direction):
        """node -> [(rel, partner)] of one step: `>` along, `<` against, `-`
        either way (a self-loop once)."""
        out = collections.defaultdict(list)
        for rel in self.rels:
            kind, src, dst = rel
            if types is not None and kind not in types:
                continue
            if direction in (">", "-"):
                out[src].append((rel, dst))
            if direction == "<" or (direction == "-" and src != dst):
                out[dst].append((rel, src))
        return out

    def linked(self, a, b, types, direction):
        return any(partner == b for _, partner in self.steps(types, direction)[a])


def closed_walks(model, specs, labels=None):
    """The bindings (nodes, rels) of the walks that take each step of
    `specs` [(types, direction)] in turn from a node back to it, no
    relationship twice; nodes[i] carries labels[i] when given."""
    tables = [model.steps(types, direction) for types, direction in specs]
    found = []

    def go(i, nodes, rels):
        node = nodes[-1]
        for rel, partner in tables[i][node]:
            if rel in rels:
                continue
            if i + 1 == len(specs):
                if partner == nodes[0]:
                    found.append((list(nodes), rels + [rel]))
                continue
            if labels and labels[i + 1] and labels[i + 1] not in model.labels(partner):
                continue
            go(i + 1, nodes + [partner], rels + [rel])

    for start in sorted(model.graph.nodes):
        if labels and labels[0] and labels[0] not in model.labels(start):
            continue
        go(0, [start], [])
    return found


R, S, T = {"R"}, {"S"}, {"T"}
RS = {"R", "S"}


def _count(specs, labels=None):
    return lambda m: [(len(closed_walks(m, specs, labels)),)]


def _pairs(specs):
    return lambda m: [(m.k(n[0]), m.k(n[1])) for n, _ in closed_walks(m, specs)]


def _weights_agree(m):
    walks = closed_walks(m, [(R, ">"), (None, ">")])
    return [(sum(1 for _, (r, s) in walks if m.rels[r].get("w") == m.rels[s].get("w")),)]


def _not_friends(m):
    """Per a, the c two R steps away (two relationships) without an R
    relationship from a to c, c not a."""
    step = m.steps(R, ">")
    out = []
    for a in sorted(m.graph.nodes):
        far = {c for r1, b in step[a] for r2, c in step[b] if r1 != r2}
        far = {c for c in far if c != a and not m.linked(a, c, R, ">")}
        if far:
            out.append((m.k(a), len(far)))
    return out


def _semi_both(m):
    """Rows (a)-[:R]->(b), (c)-[:S]->(b) with an R or S relationship either
    way between a and c."""
    r, s = m.steps(R, ">"), m.steps(S, "<")
    return [(sum(1 for a in m.graph.nodes for _, b in r[a] for _, c in s[b] if m.linked(a, c, RS, "-")),)]


def _anti_pairs(m):
    a_nodes = [n for n in m.graph.nodes if "A" in m.labels(n)]
    b_nodes = [n for n in m.graph.nodes if "B" in m.labels(n)]
    return [(sum(1 for a in a_nodes for b in b_nodes if not m.linked(a, b, None, ">")),)]


def _optional_back(m):
    rows = []
    r = m.steps(R, ">")
    for a in m.graph.nodes:
        for _, b in r[a]:
            back = [rel for rel, p in m.steps(S, ">")[b] if p == a]
            rows += [(m.k(a), m.k(b), True) for _ in back] or [(m.k(a), m.k(b), False)]
    return rows


def _exists_back(m):
    r, back = m.steps(R, ">"), m.steps(None, ">")
    return [(sum(1 for a in m.graph.nodes for _, b in r[a] if any(p == a for _, p in back[b])),)]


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
    return client, Model(load(client, graph, request.param, 11))


@pytest.mark.parametrize("mode", MODES, ids=lambda m: ",".join(f"{k}={v}" for k, v in m.items()) or "default")
def test_bound_steps_match_the_model(stored, mode, monkeypatch):
    client, model = stored
    for name, value in mode.items():
        monkeypatch.setenv(name, value)
    failures = []
    for query, expected in CASES:
        want = sorted(map(_key, expected(model)))
        got = sorted(_key(tuple(row.values())) for row in client.cypher(query).rows())
        if got != want:
            failures.append(f"{query}\n  velkor: {got[:6]} ({len(got)} rows)\n  model:  {want[:6]} ({len(want)} rows)")
    assert not failures, "\n".join(failures)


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


@pytest.mark.parametrize("close", ["1", "0"])
def test_a_closing_step_holds_no_open_paths(close):
    env = dict(os.environ, VELKOR_FACTORIZE="1", VELKOR_CLOSE_CYCLES=close, VELKOR_MEMORY_GUARD=str(160 << 20))
    env.pop("VELKOR_WCOJ", None)
    query = "MATCH (a:K)-[:E]->(b:K)-[:E]->(c:K)<-[:E]-(a) RETURN count(*) AS n"
    done = subprocess.run([sys.executable, "-c", _RING], input=query, capture_output=True, text=True,
                          timeout=600, env=env)
    assert done.returncode == 0, done.stderr[-2000:]
    outcome = json.loads(done.stdout.strip().splitlines()[-1])
    if close == "1":
        assert outcome == [[5000 * 11]], outcome
    else:
        # Listing the open paths first passes the guard: the closing route
        # is what keeps the statement within it.
        assert isinstance(outcome, str) and "would hold" in outcome, outcome
