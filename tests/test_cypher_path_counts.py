"""Counts of paths over chains of steps and variable-length walks, which
the row executor counts depth-first without making a row per path.

The oracle is a plain Python enumeration of every path over the same small
graph (a hub, self-loops, relationships of two types between the same
nodes, both directions, and a relationship whose end node does not exist):
no relationship twice within one MATCH, nodes tested for their label and
properties where the pattern puts them. Each query is compared as
count(*), count(DISTINCT end) and counts per group, before and after the
relationships are flushed; a larger graph with Pareto degrees is checked
against networkx."""

import collections
import random
import uuid

import networkx as nx
import pytest

import velkor

from pattern_oracle_eval import Adjacency, chains, walks
from pattern_oracle_graph import STATES, graph_of

NODES = 12
SEED = 11
MISSING = 99  # an end of relationships, never stored as a node


def _id(n):
    return str(uuid.UUID(int=0x0190A0B0000070008000000000000000 + n))


def _graph(extra_nodes=(), extra_rels=()):
    """Nodes of one label each with properties name and x, relationships
    (type, src, dst), and `extra_nodes` ((key, label, x)) and `extra_rels`
    beside them."""
    rng = random.Random(SEED)
    nodes = {n: (("A" if n % 3 else "B",), {"name": f"n{n}", "x": n % 4}) for n in range(NODES)}
    rels = set()
    for n in range(1, NODES):
        rels.add(("R", 0, n) if n % 2 else ("R", n, 0))  # node 0 is a hub
    for n in (0, 2, 5):
        rels.add(("R", n, n))
    rels.add(("S", 3, 3))
    for _ in range(22):
        rels.add((rng.choice("RS"), rng.randrange(NODES), rng.randrange(NODES)))
    rels |= {("S", 1, 2), ("R", 1, 2), ("R", 2, 1), ("S", 4, 0), ("R", 4, MISSING), ("R", MISSING, 6)}
    for key, label, x in extra_nodes:
        nodes[key] = ((label,), {"name": f"n{key}", "x": x})
    return graph_of(nodes, sorted(rels | set(extra_rels)))


def _label(graph, n):
    return graph.nodes[n][0][0]


def _x(graph, n):
    return graph.nodes[n][1]["x"]


def _fits(graph, label, test):
    """The node test of a step: its label and its test on x (None: none)."""
    return lambda n: n in graph.nodes and (not label or _label(graph, n) == label) and (not test or test(_x(graph, n)))


def _chain_paths(graph, steps, start, closing=False):
    """Every (path's nodes, relationships) of the chain of `steps` ((types,
    direction, label, test on x)) from `start`; with `closing`, the last
    step returns to `start`."""
    plan = [(types or None, direction, _fits(graph, label, test)) for types, direction, label, test in steps]
    if closing:
        types, direction, fits = plan[-1]
        plan[-1] = (types, direction, lambda n: n == start and fits(n))
    return list(chains(Adjacency(graph), start, plan))


def _walk_ends(graph, types, direction, start, low, high, label):
    """The end of every walk of low..high hops from `start` (no relationship twice)."""
    return [end for end, _ in walks(Adjacency(graph), start, types or None, direction, low, high)
            if not label or _label(graph, end) == label]


def _arrow(types, direction, hops=""):
    inner = ":" + "|".join(types) if types else ""
    left, right = {">": ("-", "->"), "<": ("<-", "-"), "-": ("-", "-")}[direction]
    return f"{left}[{inner}{hops}]{right}"


GT1 = ("x > 1", lambda x: x > 1)
EVEN = ("x % 2 = 0", lambda x: x % 2 == 0)

# (first node's label, steps with (types, direction, label, (where, test)))
CHAINS = [
    ("A", [(("R",), ">", "A", None), (("R",), ">", "A", None)]),
    (None, [(("R",), ">", None, None), (("R",), "<", None, None)]),
    (None, [((), "-", None, None), ((), "-", None, None)]),
    (None, [(("R", "S"), "-", None, None), (("R",), "<", None, None)]),
    (None, [(("R",), ">", None, None), (("S",), ">", None, None)]),
    (None, [(("R",), "<", None, GT1), (("R",), ">", "A", EVEN)]),
    (None, [(("R",), ">", None, None), (("R",), ">", None, None), (("R",), ">", None, None)]),
    (None, [((), "-", None, None), ((), "-", None, None), ((), "-", None, None)]),
    ("A", [(("R",), ">", "B", None), ((), "<", None, EVEN), (("R",), "-", "A", GT1)]),
    (None, [(("R", "S"), "-", "A", None), (("R", "S"), "-", None, None), (("S",), "-", None, None)]),
]


def _chain_query(first, steps, ret, closing=False):
    text = f"MATCH (a{':' + first if first else ''})"
    where = []
    names = "bcdefg"
    for (types, direction, label, test), name in zip(steps, names):
        if closing and name == names[len(steps) - 1]:
            text += _arrow(types, direction) + "(a)"
            break
        text += _arrow(types, direction) + f"({name}{':' + label if label else ''})"
        if test:
            where.append(f"{name}.{test[0]}")
    if where:
        text += " WHERE " + " AND ".join(where)
    end = names[len(steps) - 1]
    return text + " " + ret.format(end=end)


def _write(client, graph):
    for n, (labels, props) in sorted(graph.nodes.items()):
        client.upsert_node(labels[0], _id(n), props)
    for kind, src, dst in graph.rels:
        client.upsert_edge(kind, _id(src), _id(dst), {})
    client.commit()


FORMS = {
    "count": "RETURN count(*) AS n",
    "distinct": "RETURN count(DISTINCT {end}) AS n, count({end}) AS m",
    "groups": "RETURN a.x AS k, count(*) AS n ORDER BY k",
}


def _chain_expected(graph, first, steps, form, closing=False):
    plain = [(s[0], s[1], s[2], s[3][1] if s[3] else None) for s in steps]
    per_source = {a: [nodes[-1] for nodes, _ in _chain_paths(graph, plain, a, closing)]
                  for a in range(NODES) if not first or _label(graph, a) == first}
    if form == "count":
        return [{"n": sum(len(e) for e in per_source.values())}]
    if form == "distinct":
        ends = [e for found in per_source.values() for e in found]
        return [{"n": len(set(ends)), "m": len(ends)}]
    tally = collections.Counter()
    for a, found in per_source.items():
        tally[_x(graph, a)] += len(found)
    return [{"k": k, "n": n} for k, n in sorted(tally.items()) if n]


@pytest.fixture(scope="module", params=STATES[:2])
def loaded(request, tmp_path_factory):
    graph = _graph()
    client = velkor.Client(f"file://{tmp_path_factory.mktemp('paths') / 'store'}?ns=g")
    _write(client, graph)
    if request.param == "flushed":
        client.flush()
    return client, graph


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("index", range(len(CHAINS)))
def test_chain_counts_match_the_plain_enumeration(loaded, form, index):
    client, graph = loaded
    first, steps = CHAINS[index]
    query = _chain_query(first, steps, FORMS[form])
    assert client.cypher(query).rows() == _chain_expected(graph, first, steps, form), query


# Chains whose last step returns to the first node (its label and test
# are the first node's): cycles of two to four relationships.
CYCLES = [
    (None, [(("R",), ">", None, None), (("R",), ">", None, None)]),
    (None, [((), "-", None, None), ((), "-", None, None)]),
    (None, [(("R",), ">", None, None), (("R",), ">", None, None), (("R",), ">", None, None)]),
    ("A", [(("R",), ">", "A", None), (("R",), ">", "A", None), (("R",), ">", None, None)]),
    (None, [((), "-", None, None), ((), "-", None, None), ((), "-", None, None)]),
    (None, [(("R", "S"), "-", None, GT1), (("R",), "<", None, None), (("S",), "-", None, None)]),
    (None, [(("R",), ">", None, None)] * 4),
    (None, [((), "-", None, None)] * 4),
    ("B", [(("R", "S"), "-", "A", None), (("R",), "<", None, EVEN), (("R",), "-", None, None),
           (("S", "R"), ">", None, None)]),
    (None, [(("R",), ">", None, None), (("R",), "<", None, None), (("R",), ">", None, None),
            (("R",), "<", None, None)]),
]


@pytest.mark.parametrize("form", ["count", "groups"])
@pytest.mark.parametrize("index", range(len(CYCLES)))
def test_cycle_counts_match_the_plain_enumeration(loaded, form, index):
    client, graph = loaded
    first, steps = CYCLES[index]
    query = _chain_query(first, steps, FORMS[form], closing=True)
    assert client.cypher(query).rows() == _chain_expected(graph, first, steps, form, closing=True), query


WALKS = [
    (("R",), ">", 1, 3, None),
    (("R",), "<", 1, 3, None),
    ((), "-", 1, 3, None),
    (("R", "S"), "-", 2, 3, "A"),
    (("R",), "-", 0, 2, "B"),
    (("S",), "-", 1, 4, None),
]


@pytest.mark.parametrize("start", [0, 1, 2, 3])
@pytest.mark.parametrize("index", range(len(WALKS)))
def test_walk_counts_match_the_plain_enumeration(loaded, index, start):
    client, graph = loaded
    types, direction, low, high, label = WALKS[index]
    query = (f"MATCH (a {{name: 'n{start}'}}){_arrow(types, direction, f'*{low}..{high}')}"
             f"(b{':' + label if label else ''}) RETURN count(*) AS n, count(DISTINCT b) AS d")
    ends = list(_walk_ends(graph, types, direction, start, low, high, label))
    assert client.cypher(query).rows() == [{"n": len(ends), "d": len(set(ends))}], query


WHOLE_WALKS = WALKS + [(("R",), ">", 1, 2, None), (("R",), ">", 2, 2, None), ((), "-", 1, 2, None)]


@pytest.mark.parametrize("first", [None, "A"])
@pytest.mark.parametrize("index", range(len(WHOLE_WALKS)))
def test_walks_from_every_source_match_the_plain_enumeration(loaded, index, first):
    client, graph = loaded
    types, direction, low, high, label = WHOLE_WALKS[index]
    query = (f"MATCH (a{':' + first if first else ''}){_arrow(types, direction, f'*{low}..{high}')}"
             f"(b{':' + label if label else ''}) RETURN count(*) AS n")
    ends = [e for a in range(NODES) if not first or _label(graph, a) == first
            for e in _walk_ends(graph, types, direction, a, low, high, label)]
    assert client.cypher(query).rows() == [{"n": len(ends)}], query


def test_walk_counts_grouped_by_the_source(loaded):
    client, graph = loaded
    query = "MATCH (a:B)-[:R*1..2]-(b) RETURN a.name AS k, count(*) AS n, count(DISTINCT b) AS d ORDER BY k"
    expected = []
    for a in sorted((n for n in range(NODES) if _label(graph, n) == "B"), key=lambda n: f"n{n}"):
        ends = list(_walk_ends(graph, ("R",), "-", a, 1, 2, None))
        if ends:
            expected.append({"k": f"n{a}", "n": len(ends), "d": len(set(ends))})
    assert client.cypher(query).rows() == expected


@pytest.mark.parametrize("count", [
    "MATCH (a)-[:R]->(b)-[:R]->(c) RETURN count(*) AS n",
    "CALL { MATCH (a)-[:R]->(b)-[:R]->(c) RETURN count(*) AS n } RETURN n",
])
def test_counts_see_the_staged_writes_of_their_statement(tmp_path, count):
    client = velkor.Client(f"file://{tmp_path / 'store'}?ns=g")
    _write(client, _graph())
    client.flush()
    rows = client.cypher(
        "MATCH (h {name: 'n0'}) CREATE (h)-[:R]->(:A {name: 'new', x: 3})-[:R]->(h) "
        "WITH count(*) AS made " + count).rows()
    staged = _graph(extra_nodes=[(NODES, "A", 3)], extra_rels=[("R", 0, NODES), ("R", NODES, 0)])
    plain = [(("R",), ">", None, None)] * 2
    expected = sum(len(list(_chain_paths(staged, plain, a))) for a in range(NODES + 1))
    assert rows == [{"n": expected}]


def _pareto_graph(nodes, edges, seed):
    rng = random.Random(seed)
    weights = [rng.paretovariate(1.3) for _ in range(nodes)]
    pairs = set()
    while len(pairs) < edges:
        src, dst = rng.choices(range(nodes), weights, k=2)
        pairs.add((src, dst))
    return sorted(pairs)


def test_hub_graph_counts_match_networkx(tmp_path):
    nodes, pairs = 300, _pareto_graph(300, 3000, 3)
    client = velkor.Client(f"file://{tmp_path / 'store'}?ns=g")
    for n in range(nodes):
        client.upsert_node("V", _id(n), {"x": n % 5})
    for src, dst in pairs:
        client.upsert_edge("E", _id(src), _id(dst), {})
    client.commit()
    client.flush()
    g = nx.DiGraph(pairs)
    g.add_nodes_from(range(nodes))
    assert max(d for _, d in g.degree()) > 200  # the graph has the hubs it is about

    # Directed 2-paths: a relationship is never taken twice by the two steps
    # unless it is a self-loop, which the second step could take again.
    loops = sum(1 for s, d in pairs if s == d)
    two = sum(g.in_degree(b) * g.out_degree(b) for b in g) - loops
    assert client.cypher("MATCH (a:V)-[:E]->(b:V)-[:E]->(c:V) RETURN count(*) AS n").rows() == [{"n": two}]

    # Directed 3-paths, enumerated from each middle relationship.
    three = 0
    for b, c in pairs:
        firsts = [(a, b) for a in g.predecessors(b) if (a, b) != (b, c)]
        thirds = [(c, d) for d in g.successors(c) if (c, d) != (b, c)]
        three += sum(1 for r1 in firsts for r3 in thirds if r1 != r3)
    rows = client.cypher("MATCH (a:V)-[:E]->(b:V)-[:E]->(c:V)-[:E]->(d:V) RETURN count(*) AS n").rows()
    assert rows == [{"n": three}]

    # 2-hop counts per group of the first node.
    per = collections.Counter()
    for a in g:
        per[a % 5] += sum(g.out_degree(b) - (1 if b == a and (a, a) in pairs else 0)
                          for b in g.successors(a))
    rows = client.cypher("MATCH (a:V)-[:E]->(b:V)-[:E]->(c:V) RETURN a.x AS k, count(*) AS n ORDER BY k").rows()
    assert rows == [{"k": k, "n": n} for k, n in sorted(per.items()) if n]

    # Directed triangles and 4-cycles, each relationship once per cycle: the
    # self-loops let a cycle pass through one node twice.
    succ = {n: set(g.successors(n)) for n in g}
    pred = {n: set(g.predecessors(n)) for n in g}
    triangles = four = 0
    for a in g:
        for b in succ[a]:
            for c in succ[b]:
                if a in succ[c] and len({(a, b), (b, c), (c, a)}) == 3:
                    triangles += 1
                for d in succ[c] & pred[a]:
                    if len({(a, b), (b, c), (c, d), (d, a)}) == 4:
                        four += 1
    rows = client.cypher("MATCH (a:V)-[:E]->(b:V)-[:E]->(c:V)-[:E]->(a) RETURN count(*) AS n").rows()
    assert rows == [{"n": triangles}]
    rows = client.cypher("MATCH (a:V)-[:E]->(b:V)-[:E]->(c:V)-[:E]->(d:V)-[:E]->(a) RETURN count(*) AS n").rows()
    assert rows == [{"n": four}]

    # Distinct ends of walks of 1..3 hops from the hubs: with no relationship
    # walked twice, the nodes within 3 hops, and the hub itself when a
    # cycle of at most 3 relationships returns to it.
    hubs = sorted(g, key=g.out_degree, reverse=True)[:3]
    for hub in hubs:
        distance = nx.single_source_shortest_path_length(g, hub, cutoff=3)
        near = set(distance) - {hub}
        back = any(p in distance and distance[p] + 1 <= 3 for p in g.predecessors(hub))
        expected = len(near) + (1 if back else 0)
        rows = client.cypher(f"MATCH (a:V)-[:E*1..3]->(b:V) WHERE a.x = {hub % 5} AND id(a) = '{_id(hub)}' "
                             "RETURN count(DISTINCT b) AS n").rows()
        assert rows == [{"n": expected}]


def test_two_paths_of_one_type_match_the_plain_count_in_every_state(tmp_path):
    # Read from the tables' degrees once flushed; the memtable's
    # relationships, deletions, a second table and a partner of another
    # label leave the count to the adjacency blocks. Each state is compared.
    nodes, rng = 80, random.Random(5)
    pairs = {(int(rng.random() ** 3 * nodes), int(rng.random() ** 3 * nodes)) for _ in range(700)}
    pairs |= {(4, 4), (9, 9)}
    client = velkor.Client(f"file://{tmp_path / 'store'}?ns=g")
    for n in range(nodes):
        client.upsert_node("V", _id(n), {"i": n})
    for src, dst in sorted(pairs):
        client.upsert_edge("E", _id(src), _id(dst), {})
    client.commit()

    def check(state):
        graph = graph_of({n: (("V",), {}) for n in range(nodes)}, {("E", src, dst) for src, dst in pairs})
        plain = [(("E",), ">", "V", None)] * 2
        expected = sum(len(_chain_paths(graph, plain, a)) for a in range(nodes))
        rows = client.cypher("MATCH (a:V)-[:E]->(b:V)-[:E]->(c:V) RETURN count(*) AS n").rows()
        assert rows == [{"n": expected}], state

    check("memtable")
    client.flush()
    check("flushed")
    more = {(1, 2), (2, 1), (7, 7), (60, 0)}
    for src, dst in sorted(more):
        client.upsert_edge("E", _id(src), _id(dst), {})
    client.commit()
    pairs |= more
    check("flushed and memtable")
    client.flush()
    check("two tables")
    client.cypher("MATCH (a:V {i: 0})-[r:E]->(b:V) WHERE b.i < 10 DELETE r")
    client.commit()
    pairs = {p for p in pairs if not (p[0] == 0 and p[1] < 10)}
    check("deleted in the memtable")
    client.flush()
    check("deleted in a table")
    client.cypher("MATCH (a:V {i: 1}) CREATE (a)-[:E]->(:W)")
    client.commit()
    client.flush()
    check("a partner of another label")
