"""The multiway (worst-case-optimal) join through Cypher: with
VELKOR_FACTORIZE and VELKOR_WCOJ on, cyclic patterns are planned as one
MultiwayJoin, and their counts agree with networkx on random and skewed
graphs; with VELKOR_WCOJ off the same queries give the same rows.

Cypher matches nodes homomorphically (two variables may bind one node) but
no relationship twice in one MATCH, so the number of rows of a directed
k-cycle pattern is the number of closed walks of length k that use k
different edges: the trace of the k-th power of the adjacency matrix that
networkx builds, less the walks that repeat an edge (counted by a plain
enumeration). (That these patterns are planned as a MultiwayJoin is
tested on the optimiser in C++.) Each graph is partly flushed (partner lists from the CSR
adjacency) and partly only committed (from the memtable)."""

import random

import networkx as nx
import numpy as np
import pytest

import velkor

from route_events import RouteEvents

TRIANGLE = "MATCH (a:P)-[:K]->(b:P)-[:K]->(c:P)-[:K]->(a) RETURN count(*) AS n"
CYCLE4 = "MATCH (a:P)-[:K]->(b:P)-[:K]->(c:P)-[:K]->(d:P)-[:K]->(a) RETURN count(*) AS n"


def _id(n):
    return f"0190a0b0-0000-7000-8000-{n:012x}"


def _switches(monkeypatch, wcoj):
    monkeypatch.setenv("VELKOR_FACTORIZE", "1")
    monkeypatch.setenv("VELKOR_WCOJ", "1" if wcoj else "0")


def _load(uri, nodes, edges, flush_share=0.7):
    """Nodes 0..nodes-1 labelled P with property w, edges of type K; the
    first share of the edges is flushed, the rest only committed."""
    client = velkor.Client(uri)
    for n in range(nodes):
        client.upsert_node("P", _id(n), {"w": n % 5})
    cut = int(len(edges) * flush_share)
    for s, d in edges[:cut]:
        client.upsert_edge("K", _id(s), _id(d), {})
    client.commit()
    client.flush()
    for s, d in edges[cut:]:
        client.upsert_edge("K", _id(s), _id(d), {})
    client.commit()
    return client


def _random_edges(rng, nodes, count):
    return [(rng.randrange(nodes), rng.randrange(nodes)) for _ in range(count)]


def _skewed_edges(rng, nodes, count):
    # Chung-Lu with power-law weights: a few hubs take most edges.
    weights = [(i + 1) ** -0.9 for i in range(nodes)]
    return [tuple(rng.choices(range(nodes), weights, k=2)) for _ in range(count)]


def _closed_walks(nodes, edges, length):
    graph = nx.DiGraph()
    graph.add_nodes_from(range(nodes))
    graph.add_edges_from(edges)
    matrix = nx.to_numpy_array(graph, nodelist=range(nodes), dtype=np.int64)
    return int(np.trace(np.linalg.matrix_power(matrix, length))), graph


def _walks_repeating_an_edge(graph, length):
    """Closed walks of `length` edges that use some edge twice."""

    def walks(start, at, used, left):
        if left == 0:
            return 1 if at == start and len(set(used)) < len(used) else 0
        return sum(walks(start, nxt, used + [(at, nxt)], left - 1) for nxt in graph.successors(at))

    return sum(walks(n, n, [], length) for n in graph.nodes)


@pytest.mark.parametrize("shape", ["random", "skewed"])
def test_cycle_counts_match_networkx(tmp_path, monkeypatch, shape):
    _switches(monkeypatch, True)
    rng = random.Random(23 if shape == "random" else 29)
    nodes = 60
    edges = (_random_edges if shape == "random" else _skewed_edges)(rng, nodes, 420)
    client = _load(f"file://{tmp_path / 'store'}?ns=g", nodes, edges)

    triangles, graph = _closed_walks(nodes, edges, 3)
    # A closed 3-walk repeats an edge only around a self-loop, a 4-walk also
    # back and forth over one edge pair twice.
    repeating = _walks_repeating_an_edge(graph, 3)
    assert repeating > 0
    assert client.cypher(TRIANGLE).rows() == [{"n": triangles - repeating}]
    walks4 = _closed_walks(nodes, edges, 4)[0] - _walks_repeating_an_edge(graph, 4)
    assert client.cypher(CYCLE4).rows() == [{"n": walks4}]
    # Without self-loops every closed 3-walk is a rotation of a 3-cycle.
    loopless = graph.copy()
    loopless.remove_edges_from(nx.selfloop_edges(graph))
    cycles = sum(1 for c in nx.simple_cycles(loopless, length_bound=3) if len(c) == 3)
    walks = _closed_walks(nodes, list(loopless.edges()), 3)[0]
    assert walks == 3 * cycles


CYCLIC = [
    "MATCH (a:P)-[:K]->(b:P)-[:K]->(c:P)-[:K]->(a) RETURN a.w AS a, b.w AS b, c.w AS c",
    "MATCH (a:P)-[:K]->(b:P)<-[:K]-(c:P)-[:K]->(a) RETURN a.w AS a, b.w AS b, c.w AS c",
    "MATCH (a:P)-[:K|J]->(b:P)-[:K]->(c:P)-[:J|K]->(a) RETURN a.w AS a, b.w AS b, c.w AS c",
    "MATCH (a:P)-[:K]->(b:P)-[:K]->(a) RETURN a.w AS a, b.w AS b",
    "MATCH (a:P)-[:K]->(a) RETURN a.w AS a",
    "MATCH (a:P {w: 2})-[:K]->(b:P)-[:K]->(c:P)-[:K]->(a) RETURN b.w AS b, c.w AS c",
    "MATCH (a:P)-[:K]->(b:P)-[:K]->(c:P)-[:K]->(a) WHERE a.w > b.w RETURN a.w AS a, c.w AS c",
    "MATCH (a:P)-[:K]->(b:P)-[:K]->(c:P)-[:K]->(d:P)-[:K]->(a) RETURN a.w AS a, count(*) AS n",
    "MATCH (a:P)-[:K]->(b:P), (b)-[:K]->(c:P), (a)-[:K]->(c) RETURN count(*) AS n",
    "MATCH (a:P)-[:K]->(b:P)-[:K]->(c:Q)-[:K]->(a) RETURN count(*) AS n",
]


def test_wcoj_on_and_off_give_the_same_rows(tmp_path, monkeypatch):
    rng = random.Random(31)
    nodes = 30
    edges = _skewed_edges(rng, nodes, 200)
    client = _load(f"file://{tmp_path / 'store'}?ns=g", nodes, edges)
    for s, d in _random_edges(rng, nodes, 60):
        client.upsert_edge("J", _id(s), _id(d), {})
    client.upsert_node_with_labels(["P", "Q"], _id(3), {"w": 3})
    client.commit()

    def rows(query, wcoj):
        _switches(monkeypatch, wcoj)
        return sorted(sorted(row.items()) for row in client.cypher(query).rows())

    joined = {True: 0, False: 0}
    for query in CYCLIC:
        with RouteEvents() as on_events:
            on = rows(query, True)
        with RouteEvents() as off_events:
            off = rows(query, False)
        assert on == off, query
        joined[True] += on_events["walker::count_multiway_join.ran"]
        joined[False] += off_events["walker::count_multiway_join.ran"]
    # The counting join answered some of them, and none with the switch off.
    assert joined[True] > 0 and joined[False] == 0, joined
