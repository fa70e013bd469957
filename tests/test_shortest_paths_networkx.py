"""shortestPath and allShortestPaths between bound ends, against networkx.

A small graph with skewed degrees (a few hubs), self-loops, pairs joined
both ways and by two relationship types, nodes without relationships and
relationships whose other end is not stored, in the storage states
memtable, flushed and layered (half the relationships flushed, the rest
committed on top).
For ends that differ, networkx gives the shortest length and every
shortest path as nodes; each such path stands for as many walks as there
are choices of relationship at each step. A walk that returns to its start
(a == b) is checked against a plain enumeration of walks that take no
relationship twice, as the pattern's relationships must be distinct."""

import collections
import math
import random

import networkx as nx
import pytest

import velkor

from pattern_oracle_eval import Adjacency
from pattern_oracle_graph import STATES, graph_of, node_uuid, store

NODES = 40
EDGES = 90
SEED = 23
MISSING = 999  # the other end of a few relationships, never stored


def _graph():
    rng = random.Random(SEED)
    nodes = {n: (("A" if n % 3 else "B",), {"k": n}) for n in range(NODES)}
    weights = [1.0 / (n + 1) ** 0.9 for n in range(NODES - 4)]  # the last four nodes stay alone
    order = list(range(NODES - 4))
    rng.shuffle(order)  # hubs are not the first ids
    rels = set()
    while len(rels) < EDGES:
        src, dst = (order[i] for i in rng.choices(range(NODES - 4), weights=weights, k=2))
        rels.add((rng.choice("RRS"), src, dst))
    rels |= {("R", 5, 5), ("S", 7, 7), ("R", 1, 2), ("S", 1, 2), ("R", 2, 1), ("R", 3, MISSING),
             ("S", MISSING, 4)}
    # A relationship's w names its ends.
    return graph_of(nodes, {(kind, src, dst): {"w": src * 1000 + dst} for kind, src, dst in sorted(rels)})


PAIRS = [(a, b) for a, b in random.Random(SEED + 1).sample([(a, b) for a in range(NODES) for b in range(NODES)], 36)]
PAIRS += [(0, 0), (5, 5), (1, 1), (2, 2), (NODES - 1, NODES - 1), (1, NODES - 2), (1, 2), (2, 1), (3, 4), (4, 3)]


@pytest.fixture(scope="module", params=STATES[:3])
def loaded(request, tmp_path_factory):
    client = velkor.Client(f"file://{tmp_path_factory.mktemp('shortest') / 'store'}?ns=g")
    return client, store(client, _graph(), request.param)


def _steps(graph, types, direction):
    """Every relationship usable as a step: (relationship, from, to) in the
    walking direction, over stored nodes only."""
    adjacency = Adjacency(graph)
    return [(rel, u, v) for u in adjacency.keys for rel, v in adjacency.steps(u, types or None, direction)]


def _expected_walks(graph, a, b, types, direction, low, high, label):
    """Node sequences of the shortest walks (a multiset: one entry per walk)."""
    if label and label not in graph.nodes[b][0]:
        return collections.Counter()
    steps = _steps(graph, types, direction)
    if a == b:
        return _closed_walks(steps, a, low, high)
    if low > 1:
        return _trails(steps, a, b, low, high)
    g = nx.DiGraph()
    g.add_nodes_from(range(NODES))
    ways = collections.Counter()
    for _, u, v in steps:
        g.add_edge(u, v)
        ways[(u, v)] += 1
    if not nx.has_path(g, a, b) or nx.shortest_path_length(g, a, b) > high:
        return collections.Counter()
    walks = collections.Counter()
    for path in nx.all_shortest_paths(g, a, b):
        walks[tuple(path)] += math.prod(ways[(u, v)] for u, v in zip(path, path[1:]))
    return walks


def _closed_walks(steps, a, low, high):
    """Shortest walks from a back to a of low..high steps, no relationship twice."""
    if low == 0:
        return collections.Counter({(a,): 1})
    by_node = collections.defaultdict(list)
    for rel, u, v in steps:
        by_node[u].append((rel, v))
    for length in range(max(low, 1), high + 1):
        found = collections.Counter()

        def go(at, path, used):
            if len(path) - 1 == length:
                if at == a:
                    found[tuple(path)] += 1
                return
            for rel, v in by_node[at]:
                if rel not in used:
                    go(v, path + [v], used | {rel})

        go(a, [a], frozenset())
        if found:
            return found
    return collections.Counter()


def _trails(steps, a, b, low, high):
    """The walks from a to b of the least length in low..high that take no
    relationship twice (they may pass a node again), by a search pruned
    with each node's distance to b."""
    g = nx.DiGraph()
    g.add_nodes_from(range(NODES))
    by_node = collections.defaultdict(list)
    for rel, u, v in steps:
        g.add_edge(u, v)
        by_node[u].append((rel, v))
    to_b = nx.single_source_shortest_path_length(g.reverse(copy=True), b)
    for length in range(low, high + 1):
        found = collections.Counter()

        def go(at, path, used):
            left = length - (len(path) - 1)
            if left == 0:
                if at == b:
                    found[tuple(path)] += 1
                return
            for rel, v in by_node[at]:
                if rel not in used and to_b.get(v, high + 1) <= left - 1:
                    go(v, path + [v], used | {rel})

        go(a, [a], frozenset())
        if found:
            return found
    return collections.Counter()


def _pattern(types, direction, low, high, label):
    inner = (":" + "|".join(types) if types else "") + f"*{low if low != 1 else ''}..{high}"
    left, right = {">": ("-", "->"), "<": ("<-", "-"), "-": ("-", "-")}[direction]
    return f"(a){left}[{inner}]{right}(b{':' + label if label else ''})"


RETURNED = ("RETURN [x IN nodes(p) | x.k] AS ks, "
            "[r IN relationships(p) | [type(r), r.w]] AS rs")

# (types, direction, lower bound, upper bound, label of b)
FORMS = [
    ((), ">", 1, 6, None),
    ((), "<", 1, 6, None),
    ((), "-", 1, 4, None),
    (("R",), ">", 1, 8, None),
    (("R",), "-", 1, 3, None),
    (("S", "R"), "<", 1, 5, None),
    (("S",), "-", 1, 6, None),
    ((), ">", 0, 6, None),
    ((), ">", 1, 2, None),
    ((), "-", 1, 6, "B"),
    (("R",), ">", 1, 6, "A"),
    ((), ">", 2, 6, None),
    (("R",), "-", 3, 5, None),
    ((), "<", 2, 4, "A"),
]


def _check_walk(graph, ks, rs, types, direction):
    """Each relationship of the path joins its neighbours in the path as the pattern allows."""
    assert len(rs) == len(ks) - 1
    for (kind, w), u, v in zip(rs, ks, ks[1:]):
        start, end = divmod(w, 1000)  # a relationship's w names its ends
        assert not types or kind in types
        assert (kind, start, end) in graph.rels
        assert (direction in ">-" and (start, end) == (u, v)) or (direction in "<-" and (start, end) == (v, u))


@pytest.mark.parametrize("form", range(len(FORMS)))
def test_shortest_paths_match_networkx(loaded, form):
    client, graph = loaded
    types, direction, low, high, label = FORMS[form]
    pattern = _pattern(types, direction, low, high, label)
    for a, b in PAIRS:
        ends = f"MATCH (a {{k: {a}}}), (b {{k: {b}}}) "
        expected = _expected_walks(graph, a, b, types, direction, low, high, label)
        every = client.cypher(ends + f"MATCH p = allShortestPaths({pattern}) " + RETURNED).rows()
        assert collections.Counter(tuple(row["ks"]) for row in every) == expected, (pattern, a, b)
        for row in every:
            _check_walk(graph, row["ks"], row["rs"], types, direction)
        assert len({tuple(tuple(r) for r in row["rs"]) for row in every}) == len(every)
        one = client.cypher(ends + f"MATCH p = shortestPath({pattern}) " + RETURNED).rows()
        assert len(one) == (1 if expected else 0), (pattern, a, b)
        if one:
            assert tuple(one[0]["ks"]) in expected, (pattern, a, b)
            _check_walk(graph, one[0]["ks"], one[0]["rs"], types, direction)
        optional = client.cypher(ends + f"OPTIONAL MATCH p = shortestPath({pattern}) "
                                 "RETURN length(p) AS n").rows()
        assert optional == [{"n": len(next(iter(expected))) - 1 if expected else None}], (pattern, a, b)


# Predicates on the path's nodes and relationships keep the shortest walks that pass them.
WHERE = [
    ("all(x IN nodes(p) WHERE x.k <> 0)", lambda ks: 0 not in ks),
    ("none(x IN nodes(p)[1..-1] WHERE x:B)", lambda ks: all(k % 3 for k in ks[1:-1])),
    ("size(nodes(p)) > 2", lambda ks: len(ks) > 2),
]


@pytest.mark.parametrize("where", range(len(WHERE)))
def test_all_shortest_paths_filtered_on_the_path(loaded, where):
    client, graph = loaded
    text, test = WHERE[where]
    for types, direction in [((), ">"), (("R", "S"), "-")]:
        pattern = _pattern(types, direction, 1, 6, None)
        for a, b in PAIRS:
            expected = _expected_walks(graph, a, b, types, direction, 1, 6, None)
            expected = collections.Counter({ks: n for ks, n in expected.items() if test(ks)})
            rows = client.cypher(f"MATCH (a {{k: {a}}}), (b {{k: {b}}}) MATCH p = allShortestPaths({pattern}) "
                                 f"WHERE {text} " + RETURNED).rows()
            assert collections.Counter(tuple(row["ks"]) for row in rows) == expected, (pattern, text, a, b)


# The ends found by their ids, in one comma pattern (each a seek, so the
# search starts from two nodes rather than from every pair of a product).
@pytest.mark.parametrize("form", [0, 1, 2, 5, 11, 12, 13])
def test_shortest_paths_between_ends_found_by_id(loaded, form):
    client, graph = loaded
    types, direction, low, high, label = FORMS[form]
    pattern = _pattern(types, direction, low, high, label)
    ends = "MATCH (a), (b) WHERE id(a) = $a AND id(b) = $b "
    for a, b in PAIRS:
        params = {"a": node_uuid(a), "b": node_uuid(b)}
        expected = _expected_walks(graph, a, b, types, direction, low, high, label)
        every = client.cypher(ends + f"MATCH p = allShortestPaths({pattern}) " + RETURNED, params).rows()
        assert collections.Counter(tuple(row["ks"]) for row in every) == expected, (pattern, a, b)
        one = client.cypher(ends + f"MATCH p = shortestPath({pattern}) RETURN [x IN nodes(p) | x.k] AS ks",
                            params).rows()
        assert len(one) == (1 if expected else 0) and (not one or tuple(one[0]["ks"]) in expected), (pattern, a, b)
    operators = [row["operator"] for row in
                 client.cypher("EXPLAIN " + ends + f"MATCH p = shortestPath({pattern}) RETURN length(p)").rows()]
    assert operators.count("NodeById") == 2 and "NodeScan" not in operators, operators
