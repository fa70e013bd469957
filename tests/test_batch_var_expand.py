"""Variable-length steps on column batches against a plain Python model.

Each statement matches a variable-length step (perhaps after a one-hop
step) from a labelled scan and keeps only distinct ends: count(DISTINCT),
min, max or a DISTINCT projection. The model enumerates every walk of the
range over the graph's live relationships, no relationship twice in one
match (cycles, self-loops, pairs joined both ways and by two types), and
works out the answer in Python. The store is the pattern oracle's
hub-heavy graph in its storage states. Where the sink ignores repeated
rows, nothing above reads the rows' other bindings and the step is
directed from a lower bound of 0 or 1, the batch operator answers
(EXPLAIN's BatchVarExpandDistinct, its route event); the other statements
stay with the row executor, and both answer as the model."""

from collections import defaultdict

import networkx as nx
import pytest

import velkor

from pattern_oracle_graph import load, make_graph
from route_events import RouteEvents

OUT, IN, BOTH = "out", "in", "both"


def _steps(graph):
    """Per node, its (relationship, partner, way) in each direction."""
    by_node = defaultdict(list)
    for rel in sorted(graph.live_rels()):
        _, src, dst = rel
        by_node[src].append((rel, dst, OUT))
        by_node[dst].append((rel, src, IN))
    return by_node


def _moves(by_node, node, types, direction):
    for rel, partner, way in by_node[node]:
        if types is not None and rel[0] not in types:
            continue
        if direction == BOTH:
            # An undirected self-loop is one move, not two.
            if way == IN and rel[1] == rel[2]:
                continue
        elif way != direction:
            continue
        yield rel, partner


def walk_ends(graph, start, taken, types, direction, lo, hi):
    """The ends of the walks of lo..hi moves from `start` that take no
    relationship of `taken` nor any twice."""
    by_node = _steps(graph)
    ends = set()

    def go(node, used, moves):
        if lo <= moves:
            ends.add(node)
        if moves == hi:
            return
        for rel, partner in _moves(by_node, node, types, direction):
            if rel not in used:
                go(partner, used | {rel}, moves + 1)

    go(start, frozenset(taken), 0)
    return ends


def labelled(graph, label):
    return sorted(k for k, (labels, _) in graph.nodes.items() if label in labels)


def has_label(graph, key, label):
    return label is None or label in graph.nodes[key][0]


def prop(graph, key, name):
    return graph.nodes[key][1].get(name)


def pairs(graph, source_label, first, step, end_label=None, source_test=lambda g, a: True):
    """(source, end) of every match: an optional one-hop `first` (types,
    direction), then the variable-length `step` (types, direction, lo, hi)."""
    by_node = _steps(graph)
    out = set()
    for a in labelled(graph, source_label):
        if not source_test(graph, a):
            continue
        starts = [(a, ())]
        if first is not None:
            starts = [(m, (rel,)) for rel, m in _moves(by_node, a, *first)]
        for m, taken in starts:
            for b in walk_ends(graph, m, taken, *step):
                if has_label(graph, b, end_label):
                    out.add((a, b))
    return out


def ends_count(g):
    return [(len({b for _, b in pairs(g, "A", None, ({"R"}, OUT, 1, 3))}),)]


def ends_by_y(g):
    ends = {b for _, b in pairs(g, "A", None, ({"R", "S"}, IN, 1, 2), "B") if prop(g, b, "x") == 1}
    groups = defaultdict(set)
    for b in ends:
        groups[prop(g, b, "y")].add(b)
    return [(y, len(bs)) for y, bs in groups.items()]


def distinct_from_zero(g):
    return [(k,) for k in {prop(g, b, "k") for _, b in pairs(g, "A", None, (None, OUT, 0, 2), "A")}]


def least_and_most(g):
    ends = {b for _, b in pairs(g, "A", None, (None, OUT, 1, 4), source_test=lambda g, a: prop(g, a, "k") % 3 == 0)}
    ks = [prop(g, b, "k") for b in ends]
    xs = {prop(g, b, "x") for b in ends if prop(g, b, "x") is not None}
    return [(min(ks) if ks else None, max(ks) if ks else None, len(xs))]


def after_one_hop(g):
    return [(len({b for _, b in pairs(g, "B", ({"R"}, OUT), ({"S", "R"}, OUT, 1, 2))}),)]


def after_same_type_hop(g):
    return [(len({b for _, b in pairs(g, "A", ({"R"}, OUT), ({"R"}, OUT, 1, 2))}),)]


def undirected(g):
    return [(len({b for _, b in pairs(g, "A", None, ({"R"}, BOTH, 1, 2))}),)]


def per_source(g):
    groups = defaultdict(set)
    for a, b in pairs(g, "A", None, (None, OUT, 1, 2)):
        groups[prop(g, a, "k")].add(b)
    return [(k, len(bs)) for k, bs in groups.items()]


def source_and_end(g):
    return [(a_k, b_k) for a_k, b_k in {(prop(g, a, "k"), prop(g, b, "k")) for a, b in pairs(g, "A", None, (None, OUT, 0, 2), "A")}]


def open_range(g):
    return [(len({b for _, b in pairs(g, "C", None, ({"T", "S"}, IN, 1, 40))}),)]


# (statement, model, batch: whether the batch operator answers)
CASES = [
    ("MATCH (a:A)-[:R*1..3]->(b) RETURN count(DISTINCT b) AS n", ends_count, True),
    ("MATCH (a:A)<-[:R|S*..2]-(b:B) WHERE b.x = 1 RETURN b.y AS y, count(DISTINCT b) AS n", ends_by_y, True),
    ("MATCH (a:A)-[*0..2]->(b:A) RETURN DISTINCT b.k AS k", distinct_from_zero, True),
    ("MATCH (a:A)-[*1..4]->(b) WHERE a.k % 3 = 0 RETURN min(b.k) AS lo, max(b.k) AS hi, count(DISTINCT b.x) AS xs",
     least_and_most, True),
    ("MATCH (a:B)-[:R]->(m)-[:S|R*1..2]->(b) RETURN count(DISTINCT b) AS n", after_one_hop, None),
    ("MATCH (a:A)-[:R]->(m)-[:R*1..2]->(b) RETURN count(DISTINCT b) AS n", after_same_type_hop, None),
    ("MATCH (a:C)<-[:T|S*]-(b) RETURN count(DISTINCT b) AS n", open_range, True),
    ("MATCH (a:A)-[:R*1..2]-(b) RETURN count(DISTINCT b) AS n", undirected, False),
    ("MATCH (a:A)-[*1..2]->(b) RETURN a.k AS k, count(DISTINCT b) AS n", per_source, False),
    # DISTINCT rows that read the source: its walks' ends are not one set.
    ("MATCH (a:A)-[*0..2]->(b:A) RETURN DISTINCT a.k AS a, b.k AS b", source_and_end, False),
]


def _normal(rows):
    return sorted((tuple(row.values()) for row in rows), key=repr)


@pytest.mark.parametrize("state", ["memtable", "layered", "twice layered"])
def test_distinct_ends_answer_as_the_model(tmp_path, state, monkeypatch):
    monkeypatch.setenv("VELKOR_SKIP_PATHS", "all")
    client = velkor.Client(f"file://{tmp_path / 'store'}?ns=g")
    graph = load(client, make_graph(21), state, 21)
    failures = []
    for query, model, batch in CASES:
        operators = [row["operator"] for row in client.cypher("EXPLAIN " + query).rows()]
        if batch is not None:
            assert ("BatchVarExpandDistinct" in operators) == batch, (query, operators)
        with RouteEvents() as events:
            got = _normal(client.cypher(query).rows())
        if batch:
            assert events["batch::var_expand.ran"] == 1, (query, dict(events))
        expected = sorted(model(graph), key=repr)
        if got != expected:
            failures.append(f"{query}\n  velkor: {got[:10]}\n  model:  {expected[:10]}")
    assert not failures, "\n".join(failures)


def test_distinct_ends_are_the_nodes_networkx_reaches(tmp_path, monkeypatch):
    # Every node but a source is an end exactly when it lies within the
    # range's reach of some source (a shortest walk repeats nothing).
    client = velkor.Client(f"file://{tmp_path / 'store'}?ns=g")
    graph = load(client, make_graph(22), "layered", 22)
    g = nx.MultiDiGraph()
    g.add_nodes_from(graph.nodes)
    for kind, src, dst in graph.live_rels():
        g.add_edge(src, dst, kind=kind)
    sources = labelled(graph, "A")
    for hops in (1, 2, 3, 5):
        reached = set()
        for s in sources:
            reached |= {n for n, d in nx.single_source_shortest_path_length(g, s, cutoff=hops).items() if d >= 1}
        rows = client.cypher(f"MATCH (a:A)-[*1..{hops}]->(b) RETURN DISTINCT b.k AS k").rows()
        got = {row["k"] for row in rows}
        assert got - set(sources) == reached - set(sources), hops
        assert got == {b for _, b in pairs(graph, "A", None, (None, OUT, 1, hops))}, hops


def test_without_batches_the_rows_answer_alike(tmp_path, monkeypatch):
    monkeypatch.setenv("VELKOR_BATCH_EXEC", "0")
    client = velkor.Client(f"file://{tmp_path / 'store'}?ns=g")
    graph = load(client, make_graph(23), "twice", 23)
    for query, model, _ in CASES:
        assert not any(row["operator"].startswith("Batch") for row in client.cypher("EXPLAIN " + query).rows())
        assert _normal(client.cypher(query).rows()) == sorted(model(graph), key=repr), query
