"""count(DISTINCT end) over two-step chains from many sources and over
variable-length walks, the shapes the path count answers from distinct
ends alone (bits over an adjacency block's partners, a breadth-first
reach over nodes).

The oracle enumerates every path in plain Python over a small graph with a
hub, self-loops, relationships of two types and both directions between the
same nodes, cycles, nodes of a third label and relationships whose end is
not stored: no relationship twice within one MATCH, nodes tested for their label
and property where the pattern puts them. The graph is read in the
storage states memtable, flushed and layered (later relationships in the
memtable over the table)."""

import collections
import random

import pytest

import velkor

from pattern_oracle_eval import Adjacency, chains, walks
from pattern_oracle_graph import STATES, graph_of, node_uuid, store

NODES = 150
SEED = 5
MISSING = 999  # an end of relationships, never stored as a node


def _graph():
    """Nodes of one label each with name and x, relationships (type, src, dst)."""
    rng = random.Random(SEED)
    nodes = {n: (("C" if n % 11 == 5 else "B" if n % 3 == 0 else "A",), {"name": f"n{n}", "x": n % 4})
             for n in range(NODES)}
    rels = set()
    for n in range(1, 60):
        rels.add(("R", 0, n) if n % 2 else ("R", n, 0))  # node 0 is a hub
    for n in (0, 2, 9, 30):
        rels.add(("R", n, n))
    rels |= {("S", 3, 3), ("S", 1, 2), ("R", 1, 2), ("R", 2, 1), ("S", 2, 1), ("R", 7, 8), ("R", 8, 7)}
    for _ in range(420):
        rels.add((rng.choice("RRS"), rng.randrange(NODES), rng.randrange(NODES)))
    rels |= {("R", 4, MISSING), ("R", MISSING, 6), ("S", 12, MISSING)}
    return graph_of(nodes, sorted(rels))


LATER = [("R", 10, 11), ("R", 11, 10), ("S", 0, 5), ("R", 20, 20), ("R", 5, MISSING)]


def _label(graph, n):
    return graph.nodes[n][0][0]


def _fits(graph, label, test):
    return lambda n: (n in graph.nodes and (not label or _label(graph, n) == label)
                      and (not test or test(graph.nodes[n][1]["x"])))


def _chain_ends(graph, steps, start):
    """The end of every path of the chain from `start`."""
    plan = [(types or None, direction, _fits(graph, label, test)) for types, direction, label, test in steps]
    return [nodes[-1] for nodes, _ in chains(Adjacency(graph), start, plan)]


def _walk_ends(graph, types, direction, start, low, high, label, test):
    """The end of every walk of low..high hops from `start`, no relationship twice."""
    fits = _fits(graph, label, test)
    return {end for end, _ in walks(Adjacency(graph), start, types or None, direction, low, high) if fits(end)}


def _arrow(types, direction, hops=""):
    inner = ":" + "|".join(types) if types else ""
    return f"-[{inner}{hops}]->" if direction == ">" else f"<-[{inner}{hops}]-"


X_GT1 = ("q.x > 1", lambda x: x > 1)

# (source label, steps: (types, direction, label, (where on q, test) or None))
CHAINS = [
    ("A", [(("R",), ">", "A", None), (("R",), ">", "A", None)]),
    (None, [(("R",), ">", None, None), (("R",), ">", None, None)]),
    (None, [(("R",), ">", "B", None), (("R",), ">", None, None)]),
    ("A", [(("R",), ">", None, None), (("R",), ">", "A", X_GT1)]),
    (None, [(("R",), ">", None, None), (("R",), "<", None, None)]),
    (None, [(("R",), "<", None, None), (("R",), ">", "A", None)]),
    (None, [(("R",), "<", None, None), (("R",), "<", None, None)]),
    (None, [(("R",), ">", None, None), (("S",), ">", None, None)]),
    (None, [(("R", "S"), ">", None, None), (("R",), ">", None, None)]),
]

# How the counts are grouped: by the source's name, by its x, or not at all.
GROUPINGS = {
    "name": ("p.name AS k, ", lambda p: f"n{p}"),
    "x": ("p.x AS k, ", lambda p: p % 4),
    "none": ("", None),
}


def _later(client, graph):
    graph = graph.copy()
    for rel in LATER:
        client.upsert_edge(rel[0], node_uuid(rel[1]), node_uuid(rel[2]), {})
        graph.rels[rel] = {}
    client.commit()
    return graph


@pytest.fixture(scope="module", params=STATES[:3])
def loaded(request, tmp_path_factory):
    client = velkor.Client(f"file://{tmp_path_factory.mktemp('ends') / 'store'}?ns=g")
    return client, store(client, _graph(), request.param, _later)


def _chain_query(first, steps, grouping):
    text = f"MATCH (p{':' + first if first else ''})"
    where = []
    for index, (types, direction, label, test) in enumerate(steps):
        name = "q" if index == len(steps) - 1 else ""
        text += _arrow(types, direction) + f"({name}{':' + label if label else ''})"
        if test:
            where.append(test[0])
    if where:
        text += " WHERE " + " AND ".join(where)
    keys = GROUPINGS[grouping][0]
    return text + f" RETURN {keys}count(DISTINCT q) AS n" + (" ORDER BY k" if keys else "")


@pytest.mark.parametrize("grouping", GROUPINGS)
@pytest.mark.parametrize("index", range(len(CHAINS)))
def test_two_step_distinct_ends_match_the_plain_enumeration(loaded, index, grouping):
    client, graph = loaded
    first, steps = CHAINS[index]
    plain = [(s[0], s[1], s[2], s[3][1] if s[3] else None) for s in steps]
    key = GROUPINGS[grouping][1]
    ends = collections.defaultdict(set)
    for p in range(NODES):
        if not first or _label(graph, p) == first:
            found = set(_chain_ends(graph, plain, p))
            if found or not key:
                ends[key(p) if key else None] |= found
    if key:
        expected = sorted([k, len(v)] for k, v in ends.items())
    else:
        expected = [[None, len(ends[None])]]
    rows = client.cypher(_chain_query(first, steps, grouping)).rows()
    got = [[r.get("k"), r["n"]] for r in rows]
    assert got == expected, _chain_query(first, steps, grouping)


def test_two_step_distinct_ends_from_a_list_of_names(loaded):
    """The benchmark's shape: sources sought by a list of names, hubs among them."""
    client, graph = loaded
    sources = [p for p in range(NODES) if _label(graph, p) == "A"][:70] + [0]
    steps = [(("R",), ">", None, None), (("R",), ">", "A", None)]
    expected = sorted([f"n{p}", len(set(_chain_ends(graph, steps, p)))] for p in set(sources))
    rows = client.cypher("MATCH (p:A)-[:R]->(:Person)-[:R]->(q:A) WHERE p.name IN $names "
                         "RETURN p.name AS p, count(DISTINCT q) AS n", {"names": [f"n{p}" for p in sources]}).rows()
    assert rows == []  # no node is a Person
    rows = client.cypher("MATCH (p)-[:R]->()-[:R]->(q:A) WHERE p.name IN $names "
                         "RETURN p.name AS p, count(DISTINCT q) AS n ORDER BY p",
                         {"names": [f"n{p}" for p in sources]}).rows()
    assert [[r["p"], r["n"]] for r in rows] == [e for e in expected if e[1]]


# (types, direction, low, high, end label, (where on b, test) or None)
WALKS = [
    (("R",), ">", 1, 3, None, None),
    (("R",), ">", 1, 3, "A", None),
    (("R",), "<", 1, 3, "A", None),
    (("R", "S"), ">", 1, 3, None, None),
    ((), ">", 1, 2, "B", None),
    (("R",), ">", 0, 2, "A", None),
    (("R",), ">", 1, 1, None, None),
    (("R",), ">", 1, 4, "A", ("b.x > 1", lambda x: x > 1)),
    (("R",), ">", 2, 3, None, None),
]


@pytest.mark.parametrize("start", [0, 1, 2, 3, 5, 30])
@pytest.mark.parametrize("index", range(len(WALKS)))
def test_walk_distinct_ends_match_the_plain_enumeration(loaded, index, start):
    client, graph = loaded
    types, direction, low, high, label, test = WALKS[index]
    query = (f"MATCH (a {{name: 'n{start}'}}){_arrow(types, direction, f'*{low}..{high}')}(b{':' + label if label else ''})"
             + (f" WHERE {test[0]}" if test else "") + " RETURN count(DISTINCT b) AS n")
    ends = _walk_ends(graph, types, direction, start, low, high, label, test[1] if test else None)
    assert client.cypher(query).rows() == [{"n": len(ends)}], query


def test_walk_distinct_ends_grouped_by_the_source(loaded):
    client, graph = loaded
    query = "MATCH (a:B)-[:R*1..2]->(b:A) RETURN a.x AS k, count(DISTINCT b) AS d ORDER BY k"
    ends = collections.defaultdict(set)
    for a in range(NODES):
        if _label(graph, a) == "B":
            found = _walk_ends(graph, ("R",), ">", a, 1, 2, "A", None)
            if found:
                ends[a % 4] |= found
    assert client.cypher(query).rows() == [{"k": k, "d": len(v)} for k, v in sorted(ends.items())]
