"""Nodes found by id or by a unique or indexed property, however the query
spells it: the test in a WHERE over a multi-hop chain (written from either
end), among other conjuncts, as an IN list, and with its value taken from a
parameter, an UNWIND element, a WITH, a node of an earlier MATCH or the
other end of a comma pattern. Each answer is compared with a plain Python
evaluation over the model of pattern_oracle_graph, in its storage states
(memory, flushed, several tables with deletions and rewrites); EXPLAIN
shows the seek and no label scan."""

import collections

import pytest

import velkor
from pattern_oracle_eval import Adjacency, equal
from pattern_oracle_graph import MISSING, load, make_graph, node_uuid

SEED = 5
STATES = ("memtable", "flushed", "twice layered", "wide layered")


@pytest.fixture(scope="module", params=STATES)
def store(request, tmp_path_factory):
    client = velkor.Client(f"file://{tmp_path_factory.mktemp('seeks') / 'store'}?ns=g")
    graph = load(client, make_graph(SEED), request.param, SEED)
    return client, graph, request.param


# --- The model ---------------------------------------------------------------


def _live(graph, key, label=None):
    return key in graph.nodes and (label is None or label in graph.nodes[key][0])


def _key(graph, value):
    """The live node whose id() is exactly `value`, or None."""
    if not hasattr(graph, "by_uuid"):
        graph.by_uuid = {node_uuid(key): key for key in graph.nodes}
    return graph.by_uuid.get(value) if isinstance(value, str) else None


def _steps(graph, kind, direction, at):
    """(relationship, partner) of each step from `at` (a self-loop once when
    undirected), by the graph's Adjacency, made once."""
    if not hasattr(graph, "adjacency"):
        graph.adjacency = Adjacency(graph)
    return graph.adjacency.steps(at, {kind}, direction)


def _prop(graph, key, name):
    return graph.nodes[key][1].get(name)


def two_hop_distinct(graph, p):
    a = _key(graph, p["id"])
    if a is None or not _live(graph, a, "A"):
        return [(0,)]
    ends = {c for r1, m in _steps(graph, "R", ">", a) for r2, c in _steps(graph, "R", ">", m) if r1 != r2}
    return [(len(ends),)]


def chain_with_conjuncts(graph, p):
    a = _key(graph, p["id"])
    if a is None:
        return []
    return [(b, c) for r1, b in _steps(graph, "R", ">", a) for r2, c in _steps(graph, "S", ">", b)
            if _prop(graph, b, "k") >= 0 and c != a]


def in_list_undirected(graph, p):
    keys = {_key(graph, v) for v in p["ids"] if isinstance(v, str)} - {None}
    return [(a, b) for a in keys if _live(graph, a, "A") for _, b in _steps(graph, "R", "-", a)]


def unwound_incoming(graph, p):
    rows = []
    for value in p["ids"]:
        a = _key(graph, value) if isinstance(value, str) else None
        if a is not None:
            rows += [(a, b) for _, b in _steps(graph, "R", "<", a)]
    return rows


def with_value(graph, p):
    a = _key(graph, p["id"])
    if a is None or not _live(graph, a, "A"):
        return []
    return [(a, b) for _, b in _steps(graph, "S", ">", a)]


def earlier_match(graph, p):
    x = _key(graph, p["id"])
    if x is None:
        return []
    return [(y, b) for _, y in _steps(graph, "S", ">", x) if _live(graph, y, "A") for _, b in _steps(graph, "R", ">", y)]


def comma_ends(graph, p):
    a, b = _key(graph, p["id"]), _key(graph, p["id2"])
    if a is None or b is None or not _live(graph, a, "A"):
        return []
    return [(a, b)]


def unique_per_row(graph, p):
    x = _key(graph, p["id"])
    if x is None or not _live(graph, x, "B"):
        return []
    return [(b, c) for b in graph.nodes
            if _live(graph, b, "B") and equal(_prop(graph, b, "u"), _prop(graph, x, "u")) is True
            for _, c in _steps(graph, "R", ">", b)]


def unique_in_list(graph, p):
    return [(b, c) for b in graph.nodes if _live(graph, b, "B")
            and any(equal(_prop(graph, b, "u"), v) is True for v in p["us"]) for _, c in _steps(graph, "T", ">", b)]


def indexed_unwound(graph, p):
    return [(v, a, c) for v in p["xs"] for a in graph.nodes
            if _live(graph, a, "A") and equal(_prop(graph, a, "x"), v) is True
            for _, c in _steps(graph, "R", ">", a)]


# (query, model, the seek EXPLAIN shows, whether it needs flushed nodes)
SPELLINGS = [
    ("MATCH (a:A)-[:R]->()-[:R]->(c) WHERE id(a) = $id RETURN count(DISTINCT c) AS n",
     two_hop_distinct, "NodeById", False),
    ("MATCH (c)<-[:R]-()<-[:R]-(a:A) WHERE id(a) = $id RETURN count(DISTINCT c) AS n",
     two_hop_distinct, "NodeById", False),
    ("MATCH (a)-[:R]->(b)-[:S]->(c) WHERE b.k >= 0 AND $id = id(a) AND c.k <> a.k RETURN b.k AS b, c.k AS c",
     chain_with_conjuncts, "NodeById", False),
    ("MATCH (a:A)-[:R]-(b) WHERE id(a) IN $ids RETURN a.k AS a, b.k AS b", in_list_undirected, "NodeById", False),
    ("UNWIND $ids AS i MATCH (a)<-[:R]-(b) WHERE id(a) = i RETURN a.k AS a, b.k AS b",
     unwound_incoming, "NodeById", False),
    ("WITH $id AS t MATCH (a:A)-[:S]->(b) WHERE elementId(a) = t RETURN a.k AS a, b.k AS b",
     with_value, "NodeById", False),
    ("MATCH (x)-[:S]->(y) WHERE id(x) = $id MATCH (a:A)-[:R]->(b) WHERE id(a) = id(y) RETURN a.k AS y, b.k AS b",
     earlier_match, "NodeById", False),
    ("MATCH (a:A), (b) WHERE id(a) = $id AND id(b) = $id2 RETURN a.k AS a, b.k AS b", comma_ends, "NodeById", False),
    ("MATCH (x:B) WHERE id(x) = $id MATCH (b:B)-[:R]->(c) WHERE b.u = x.u RETURN b.k AS b, c.k AS c",
     unique_per_row, "NodeByPropertyValue", True),
    ("MATCH (b:B)-[:T]->(c) WHERE b.u IN $us RETURN b.k AS b, c.k AS c", unique_in_list, "NodeByPropertyValue", False),
    ("UNWIND $xs AS v MATCH (a:A)-[:R]->(c) WHERE a.x = v RETURN v AS v, a.k AS a, c.k AS c",
     indexed_unwound, "NodeByPropertyValue", True),
]


def _params(graph):
    live = sorted(k for k in graph.nodes if k < MISSING)  # not the fillers of the wide state
    gone = sorted(graph.gone)[:1] + [MISSING]
    ids = [node_uuid(k) for k in live[:3] + live[7::9] + gone]
    odd = [None, 3, node_uuid(live[4]).upper(), node_uuid(live[5]).replace("-", "")]
    out = []
    for i, value in enumerate(ids + odd):
        out.append({"id": value, "id2": ids[(i + 3) % len(ids)], "ids": ids[i:] + odd + ids[:2],
                    "us": [0, 1.0, 2, "3", None, 7.5, i], "xs": [i % 4, (i + 1) % 4, 2.0, None, "1"]})
    # Long enough that a batch of rows reads its nodes in one batch lookup.
    out.append(dict(out[0], ids=(ids + odd) * 12, xs=list(range(4)) * 30))
    return out


@pytest.mark.parametrize("spelling", range(len(SPELLINGS)))
def test_seek_spellings_match_the_model(store, spelling):
    client, graph, _ = store
    query, model, _, _ = SPELLINGS[spelling]
    for params in _params(graph):
        rows = [tuple(row.values()) for row in client.cypher(query, params).rows()]
        assert collections.Counter(rows) == collections.Counter(model(graph, params)), (query, params)


@pytest.mark.parametrize("spelling", range(len(SPELLINGS)))
def test_explain_shows_the_seek(store, spelling):
    client, _, state = store
    query, _, seek, needs_flushed = SPELLINGS[spelling]
    if needs_flushed and state == "memtable":
        pytest.skip("a property seek per row waits for the label's tables")
    operators = [row["operator"] for row in client.cypher("EXPLAIN " + query).rows()]
    assert seek in operators, (query, operators)
    assert "NodeScan" not in operators, (query, operators)
