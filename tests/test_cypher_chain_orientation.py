"""Chains whose far end is the one a lookup finds (a unique name, an
equality in WHERE, a node an earlier clause or part bound) are walked from
that end. The rows must be those of the pattern as written.

The oracle enumerates every binding of the chain in plain Python over a
small graph with a hub, self-loops, relationships of two types and both
directions between the same nodes, a second label and relationships whose end is not stored: no relationship
twice within one MATCH. The graph is read in the storage states memtable,
flushed and layered (later relationships in the memtable over the table)."""

import random

import pytest

import velkor

from pattern_oracle_eval import Adjacency, chains, has_label
from pattern_oracle_graph import STATES, graph_of, node_uuid, store

NODES = 60
HUB = 0
MISSING = 999  # an end of relationships, never stored as a node


def _graph():
    rng = random.Random(3)
    nodes = {n: (("Q" if n % 7 == 3 else "P",), {"name": _name(n), "k": n, "g": n % 4}) for n in range(NODES)}
    rels = []  # (type, src, dst)
    for n in range(1, 40):
        rels.append(("T", n, HUB) if n % 3 else ("T", HUB, n))
    for n in (0, 5, 9):
        rels.append(("T", n, n))
    rels += [("T", 1, 2), ("T", 1, 2), ("S", 1, 2), ("T", 2, 1), ("S", 5, 5)]
    for _ in range(180):
        rels.append((rng.choice("TTS"), rng.randrange(NODES), rng.randrange(NODES)))
    rels += [("T", 4, MISSING), ("T", MISSING, 6)]
    # One relationship per (type, source, target): a later write replaces it.
    last = {rel: i for i, rel in enumerate(rels)}
    return graph_of(nodes, {rel: {"w": i % 5, "rid": i} for rel, i in sorted(last.items(), key=lambda item: item[1])})


LATER = [("T", 10, HUB), ("T", HUB, 11), ("S", 12, 12), ("T", 13, 13)]


def _label(graph, n):
    return graph.nodes[n][0][0]


def _bindings(graph, start_label, steps):
    """Every (nodes, relationship ids) of the chain: steps are (type,
    direction, label)."""
    adjacency = Adjacency(graph)
    plan = [({kind}, direction, has_label(graph, label)) for kind, direction, label in steps]
    for start in adjacency.nodes_with(start_label):
        for nodes, rels in chains(adjacency, start, plan):
            yield tuple(nodes), tuple(graph.rels[rel]["rid"] for rel in rels)


def _name(n):
    return f"n{n}"


def _later(client, graph):
    graph = graph.copy()
    for offset, rel in enumerate(LATER):
        rel_id = NODES * 10 + offset
        client.upsert_edge(rel[0], node_uuid(rel[1]), node_uuid(rel[2]), {"w": rel_id % 5, "rid": rel_id})
        graph.rels[rel] = {"w": rel_id % 5, "rid": rel_id}
    client.commit()
    return graph


@pytest.fixture(scope="module", params=STATES[:3])
def loaded(request, tmp_path_factory):
    client = velkor.Client(f"file://{tmp_path_factory.mktemp('orient') / 'store'}?ns=g")
    client.cypher("CREATE CONSTRAINT FOR (p:P) REQUIRE p.name IS UNIQUE")
    client.commit()
    return client, store(client, _graph(), request.param, _later)


def _rows(client, text, params):
    return sorted(tuple(row.values()) for row in client.cypher(text, params).rows())


# (query, params, oracle: graph -> rows)
def _one_step(direction, start_label="P"):
    def oracle(graph, end):
        return sorted((nodes[0], rels[0], nodes[1])
                      for nodes, rels in _bindings(graph, start_label, [("T", direction, "P")]) if nodes[1] == end)
    return oracle


CASES = [
    ("MATCH (a:P)-[r:T]->(h:P {name: $n}) RETURN a.k, r.rid, h.k", _one_step(">")),
    ("MATCH (a:P)<-[r:T]-(h:P {name: $n}) RETURN a.k, r.rid, h.k", _one_step("<")),
    ("MATCH (a:Q)-[r:T]->(h:P {name: $n}) RETURN a.k, r.rid, h.k", _one_step(">", "Q")),
    ("MATCH (a)-[r:T]->(h:P {name: $n}) RETURN a.k, r.rid, h.k", _one_step(">", None)),
    ("MATCH (a:P)-[r:T]->(h:P) WHERE h.name = $n RETURN a.k, r.rid, h.k", _one_step(">")),
    ("MATCH (h:P {name: $n}) MATCH (a:P)-[r:T]->(h) RETURN a.k, r.rid, h.k", _one_step(">")),
    ("MATCH (h:P {name: $n}), (a:P)<-[r:T]-(h) RETURN a.k, r.rid, h.k", _one_step("<")),
]


@pytest.mark.parametrize("end", [HUB, 1, 2, 5, 12, 13, 30, NODES - 1])
@pytest.mark.parametrize("case", range(len(CASES)))
def test_one_step_from_the_found_end(loaded, case, end):
    client, graph = loaded
    text, oracle = CASES[case]
    assert _rows(client, text, {"n": _name(end)}) == oracle(graph, end), text


@pytest.mark.parametrize("end", [HUB, 1, 2, 5, 13])
def test_two_steps_keep_relationships_apart(loaded, end):
    """Through self-loops and two-way pairs: no relationship twice."""
    client, graph = loaded
    for text, steps in [
        ("MATCH (a:P)-[r:T]->(b)-[s:T]->(h:P {name: $n}) RETURN a.k, r.rid, b.k, s.rid",
         [("T", ">", None), ("T", ">", "P")]),
        ("MATCH (a:P)-[r:T]->(b:P)<-[s:T]-(h:P {name: $n}) RETURN a.k, r.rid, b.k, s.rid",
         [("T", ">", "P"), ("T", "<", "P")]),
        ("MATCH (h:P {name: $n}), (a:P)-[r:T]->(b)-[s:S]->(h) RETURN a.k, r.rid, b.k, s.rid",
         [("T", ">", None), ("S", ">", "P")]),
    ]:
        expected = sorted((nodes[0], rels[0], nodes[1], rels[1])
                          for nodes, rels in _bindings(graph, "P", steps) if nodes[2] == end)
        assert _rows(client, text, {"n": _name(end)}) == expected, text


@pytest.mark.parametrize("end", [HUB, 5, 13])
def test_counts_groups_and_optional_from_the_found_end(loaded, end):
    client, graph = loaded
    one = [b for b in _bindings(graph, None, [("T", ">", "P")]) if b[0][1] == end]
    count = client.cypher("MATCH ()-[:T]->(h:P {name: $n}) RETURN count(*) AS c", {"n": _name(end)}).rows()
    assert count == [{"c": len(one)}]
    groups = {}
    for nodes, _ in one:
        groups[nodes[0] % 4] = groups.get(nodes[0] % 4, 0) + 1
    rows = _rows(client, "MATCH (a)-[:T]->(h:P) WHERE h.name = $n RETURN a.g, count(*)", {"n": _name(end)})
    assert rows == sorted(groups.items())
    optional = sorted((end, nodes[0]) for nodes, _ in _bindings(graph, "Q", [("T", ">", "P")]) if nodes[1] == end)
    rows = _rows(client, "MATCH (h:P {name: $n}) OPTIONAL MATCH (a:Q)-[:T]->(h) RETURN h.k, a.k", {"n": _name(end)})
    assert rows == (optional or [(end, None)])
    assert _label(graph, end) == "P"


def test_an_equality_on_a_frequent_value_gives_the_pattern_rows(loaded):
    client, graph = loaded
    for g in range(4):
        expected = sorted((nodes[0], rels[0], nodes[1]) for nodes, rels in _bindings(graph, "P", [("T", ">", "P")])
                          if nodes[1] % 4 == g)
        rows = _rows(client, "MATCH (a:P)-[r:T]->(h:P) WHERE h.g = $g RETURN a.k, r.rid, h.k", {"g": g})
        assert rows == expected
