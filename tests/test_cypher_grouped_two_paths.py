"""Two-step path counts grouped or filtered by the source, in each state the
graph's relationships and labels may be in: only committed, flushed, flushed
with more in the memtable, deleted (a relationship, a node with its
relationships) before and after a flush, and labels changed after the flush.

The oracle is a plain Python enumeration of the paths over a model of the
graph: a hub, self-loops, relationships both ways between two nodes, two
types, a relationship whose end was never stored, and a second label on
some nodes that the patterns test on the middle node or the end. No
relationship is taken twice within one MATCH."""

import collections
import random
import uuid

import pytest

import velkor

from pattern_oracle_eval import Adjacency, chains, has_label
from pattern_oracle_graph import graph_of
from route_events import RouteEvents

NODES = 30
MISSING = 99  # an end of a relationship, never stored as a node


def _id(n):
    return str(uuid.UUID(int=0x0190A0B0000070008000000000000000 + n))


def _x(n):
    return n % 3


def _y(n):
    """Held by two nodes in three; the others group under null."""
    return n % 5 if n % 3 else None


def _graph():
    rng = random.Random(23)
    nodes = {}
    for n in range(NODES):
        props = {"i": n, "x": _x(n)}
        if _y(n) is not None:
            props["y"] = _y(n)
        nodes[n] = (("V", "H") if n % 4 == 0 else ("V",), props)
    rels = set()
    for n in range(1, NODES):
        rels.add(("E", 0, n) if n % 3 else ("E", n, 0))  # node 0 is a hub
    rels |= {("E", 0, 0), ("E", 4, 4), ("E", 7, 7), ("F", 4, 4), ("E", 5, 6), ("E", 6, 5)}
    rels |= {("E", 3, MISSING), ("E", MISSING, 8)}
    for _ in range(60):
        kind = "E" if rng.random() < 0.8 else "F"
        rels.add((kind, int(rng.random() ** 2 * NODES), int(rng.random() ** 2 * NODES)))
    return graph_of(nodes, rels)


def _relabel(graph, n, add=(), drop=()):
    labels, props = graph.nodes[n]
    graph.nodes[n] = (tuple(label for label in labels if label not in drop) + tuple(add), props)


def _paths(graph, source_label, steps):
    """Per source, its paths of `steps` ((type, direction, label) each)."""
    adjacency = Adjacency(graph)
    plan = [({kind}, direction, has_label(graph, label)) for kind, direction, label in steps]
    out = collections.Counter()
    for a in adjacency.nodes_with(source_label):
        out[a] += len(list(chains(adjacency, a, plan)))
    return out


def _arrow(kind, direction):
    return f"-[:{kind}]->" if direction == ">" else f"<-[:{kind}]-"


# (source label, ((type, direction, label of b), (type, direction, label of c)))
PATTERNS = [
    ("V", (("E", ">", "V"), ("E", ">", "V"))),
    (None, (("E", ">", None), ("E", ">", None))),
    ("V", (("E", ">", "H"), ("E", ">", None))),
    (None, (("E", ">", None), ("E", ">", "H"))),
    ("V", (("E", ">", None), ("E", "<", None))),
    (None, (("E", "<", None), ("E", ">", "V"))),
    ("H", (("E", "<", None), ("E", "<", None))),
    (None, (("E", ">", None), ("F", ">", None))),
    (None, (("F", "<", "V"), ("E", "<", "H"))),
]

FORMS = {
    "by x": "RETURN a.x AS k, count(*) AS n ORDER BY k",
    "by node": "RETURN a.i AS k, count(c) AS n ORDER BY k",
    "by y": "RETURN a.y AS k, count(*) AS n ORDER BY k",
    "filtered": "WITH a, b, c WHERE a.x <> 1 RETURN count(*) AS n",
    "where": "WHERE a.x = 2 RETURN count(*) AS n",
}


def _query(source_label, steps, form):
    (k1, d1, l1), (k2, d2, l2) = steps
    text = (f"MATCH (a{':' + source_label if source_label else ''}){_arrow(k1, d1)}"
            f"(b{':' + l1 if l1 else ''}){_arrow(k2, d2)}(c{':' + l2 if l2 else ''}) ")
    return text + FORMS[form]


def _expected(graph, source_label, steps, form):
    per = _paths(graph, source_label, steps)
    if form.startswith("by "):
        key = {"by x": _x, "by y": _y, "by node": lambda a: a}[form]
        tally = collections.Counter()
        for a, n in per.items():
            tally[key(a)] += n
        # ascending, null last
        ordered = sorted(tally.items(), key=lambda item: (item[0] is None, item[0] or 0))
        return [{"k": k, "n": n} for k, n in ordered if n]
    wanted = (lambda a: _x(a) != 1) if form == "filtered" else (lambda a: _x(a) == 2)
    return [{"n": sum(n for a, n in per.items() if wanted(a))}]


def _load(tmp_path, graph):
    client = velkor.Client(f"file://{tmp_path / 'store'}?ns=g")
    for n, (_, props) in sorted(graph.nodes.items()):
        client.upsert_node("V", _id(n), props)
    client.commit()
    client.cypher("MATCH (n:V) WHERE n.i % 4 = 0 SET n:H")
    for kind, src, dst in sorted(graph.rels):
        client.upsert_edge(kind, _id(src), _id(dst), {})
    client.commit()
    return client


def _check(client, graph, state):
    for source_label, steps in PATTERNS:
        for form in FORMS:
            query = _query(source_label, steps, form)
            assert client.cypher(query).rows() == _expected(graph, source_label, steps, form), (state, query)


def test_grouped_two_paths_match_the_plain_enumeration_in_every_state(tmp_path):
    graph = _graph()
    client = _load(tmp_path, graph)
    _check(client, graph, "committed")
    client.flush()
    _check(client, graph, "flushed")

    # Labels changed in the memtable over flushed relationships.
    client.cypher("MATCH (n:V) WHERE n.i IN [4, 6] REMOVE n:H")
    client.cypher("MATCH (n:V) WHERE n.i IN [5, 9] SET n:H")
    client.commit()
    _relabel(graph, 4, drop=("H",))
    _relabel(graph, 5, add=("H",))
    _relabel(graph, 9, add=("H",))
    _check(client, graph, "labels changed")

    # More relationships in the memtable, then a second table of them.
    more = {("E", 1, 2), ("E", 2, 1), ("E", 9, 9), ("F", 0, 3), ("E", 11, 0)}
    for kind, src, dst in sorted(more):
        client.upsert_edge(kind, _id(src), _id(dst), {})
    client.commit()
    graph.rels.update(dict.fromkeys(more, {}))
    _check(client, graph, "flushed and memtable")
    client.flush()
    _check(client, graph, "two tables")

    # A relationship and a node (with its relationships) deleted.
    client.cypher("MATCH (a:V {i: 0})-[r:E]->(b:V) WHERE b.i < 8 DELETE r")
    client.cypher("MATCH (n:V {i: 5}) DETACH DELETE n")
    client.commit()
    graph.rels = {r: p for r, p in graph.rels.items() if not (r[0] == "E" and r[1] == 0 and r[2] < 8)}
    graph.rels = {r: p for r, p in graph.rels.items() if 5 not in (r[1], r[2])}
    del graph.nodes[5]
    _check(client, graph, "deleted in the memtable")
    client.flush()
    _check(client, graph, "deleted in a table")


@pytest.mark.parametrize("skip", ["", "path_count", "all"])
def test_grouped_two_paths_agree_with_the_switch(tmp_path, monkeypatch, skip):
    graph = _graph()
    client = _load(tmp_path, graph)
    client.flush()
    monkeypatch.setenv("VELKOR_SKIP_PATHS", skip)
    with RouteEvents() as events:
        _check(client, graph, f"flushed, skipping {skip!r}")
    # The counting route answered unless it was switched off.
    assert (events["walker::path_count.ran"] > 0) == (skip == ""), dict(events)
