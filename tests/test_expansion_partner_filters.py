"""One-hop expansions filtered on the nodes they reach, with values of both
ends, answer what a plain Python model of the graph says.

The executor tests such a filter (`b.age < $y`, `b.level >= 3`, `b.name IN
$names`) once per distinct partner on the tested property alone, makes rows
only for the partners that pass, and reads their other properties, and the
sources' filtered properties, in one batch at the rows their ids are found
at (numbers from flat arrays, texts from the tables' typed side-cars). The
graph has what those reads must get right: properties that are missing,
stored as null, or of mixed kinds (an integer, a float, a text), a label
added after a flush, and nodes flushed then updated, removed or added in
memory, so that a node's newest version is in the memtable while an older
one is in a table."""

import random
from collections import Counter

import pytest

import velkor

from pattern_oracle_eval import Adjacency, evaluate
from pattern_oracle_graph import STATES, add_linked_nodes, detach_delete, graph_of, node_uuid, store

NODES = 700
EDGES = 3000


def _props(rng, i):
    props = {"name": f"n{i:04d}"}
    if rng.random() < 0.85:
        props["age"] = rng.randrange(60)
    if rng.random() < 0.8:
        props["score"] = rng.random() * 100
    roll = rng.random()
    if roll < 0.3:
        props["level"] = rng.randrange(6)
    elif roll < 0.5:
        props["level"] = rng.randrange(12) / 2  # floats, some whole: 3.0 = 3
    elif roll < 0.6:
        props["level"] = rng.choice(["hi", "lo"])
    elif roll < 0.7:
        props["level"] = None
    return props


def _pairs(graph, label="P"):
    """(source, its properties, the partner's) of each KNOWS from a P node to
    a node of `label`."""
    adjacency = Adjacency(graph)
    for s in adjacency.nodes_with("P"):
        for _, d in adjacency.steps(s, {"KNOWS"}, ">"):
            if label in graph.nodes[d][0]:
                yield s, graph.nodes[s][1], graph.nodes[d][1]


def _graph(rng):
    nodes = {i: (("P",), _props(rng, i)) for i in range(1, NODES + 1)}
    rels = {}
    while len(rels) < EDGES:
        # a few hubs on both ends, and some ends without a node
        s = rng.randrange(1, 40) if rng.random() < 0.3 else rng.randrange(1, NODES + 1)
        d = rng.randrange(1, 40) if rng.random() < 0.3 else rng.randrange(1, NODES + 11)
        if s != d:
            rels[("KNOWS", s, d)] = {}
    return graph_of(nodes, rels)


def _later(rng):
    """Newer versions in memory over the table: values changed (one to
    another kind), removed, a label added, nodes deleted and added."""
    def write(client, graph):
        graph = graph.copy()
        for i in rng.sample(range(1, NODES + 1), 60):
            age = rng.choice([rng.randrange(60), "old", 4.5])
            client.cypher("MATCH (n:P {_id: $id}) SET n.age = $age, n.name = $name",
                          {"id": node_uuid(i), "age": age, "name": f"m{i:04d}"})
            graph.nodes[i][1].update(age=age, name=f"m{i:04d}")
        for i in rng.sample(range(1, NODES + 1), 40):
            client.cypher("MATCH (n:P {_id: $id}) REMOVE n.score, n.level", {"id": node_uuid(i)})
            graph.nodes[i][1].pop("score", None)
            graph.nodes[i][1].pop("level", None)
        for i in rng.sample(range(1, NODES + 1), 30):
            client.cypher("MATCH (n:P {_id: $id}) SET n:Q", {"id": node_uuid(i)})
            graph.nodes[i] = (graph.nodes[i][0] + ("Q",), graph.nodes[i][1])
        detach_delete(client, graph, rng.sample(range(1, NODES + 1), 20))
        add_linked_nodes(client, graph, rng, range(NODES + 1, NODES + 41), _props, 5)
        client.commit()
        return graph
    return write


@pytest.fixture(scope="module", params=STATES[:3])
def graph(request, tmp_path_factory):
    directory = tmp_path_factory.mktemp(f"partner-filters-{request.param}")
    client = velkor.Client(f"file://{directory}?ns=g")
    rng = random.Random(41)
    return client, store(client, _graph(rng), request.param, _later(rng))


def _cmp(value, op, bound):
    """Cypher's comparison as a filter keeps it (pattern_oracle_eval): null,
    or a text against a number, is no match."""
    return evaluate(("cmp", op, ("const", value), ("const", bound)), None, {}, {}) is True


def _key(value):
    return round(value, 9) if isinstance(value, float) else value


def _rows(client, query, params=None):
    return Counter(tuple(_key(v) for v in row.values()) for row in client.cypher(query, params or {}).rows())


def _count(client, query, params=None):
    rows = client.cypher(query, params or {}).rows()
    assert len(rows) == 1
    return rows[0]["n"]


# (WHERE, params, model test of (a, b, params)); each is run returning the
# values of both ends, and returning count(*).
FILTERS = [
    ("a.score > $x AND b.age < $y", {"x": 80.0, "y": 10},
     lambda a, b, p: _cmp(a.get("score"), ">", p["x"]) and _cmp(b.get("age"), "<", p["y"])),
    ("b.age < $y", {"y": 10}, lambda a, b, p: _cmp(b.get("age"), "<", p["y"])),
    ("b.level >= 3", {}, lambda a, b, p: _cmp(b.get("level"), ">=", 3)),
    ("b.level = 'hi' AND b.age > $y", {"y": 20},
     lambda a, b, p: _cmp(b.get("level"), "=", "hi") and _cmp(b.get("age"), ">", p["y"])),
    ("b.level = $v", {"v": 3}, lambda a, b, p: _cmp(b.get("level"), "=", 3)),
    ("b.name IN $names", {"names": [f"n{i:04d}" for i in range(1, NODES, 7)] + ["m0010", "nobody"]},
     lambda a, b, p: b["name"] in p["names"]),
    ("b.score > $x AND b.age < $y", {"x": 50.0, "y": 30},
     lambda a, b, p: _cmp(b.get("score"), ">", p["x"]) and _cmp(b.get("age"), "<", p["y"])),
    # A conjunct that reads the source too: made row by row, as before.
    ("b.age < $y AND a.age < b.age", {"y": 30},
     lambda a, b, p: _cmp(b.get("age"), "<", p["y"]) and _cmp(a.get("age"), "<", b.get("age"))),
]


@pytest.mark.parametrize("case", range(len(FILTERS)))
def test_filtered_expansion_rows(graph, case):
    client, model = graph
    where, params, keep = FILTERS[case]
    got = _rows(client, f"MATCH (a:P)-[:KNOWS]->(b:P) WHERE {where} "
                        "RETURN a.name AS a, b.name AS b, b.score AS s, b.level AS l", params)
    want = Counter((a["name"], b["name"], _key(b.get("score")), b.get("level"))
                   for _, a, b in _pairs(model) if keep(a, b, params))
    assert got == want
    assert _count(client, f"MATCH (a:P)-[:KNOWS]->(b:P) WHERE {where} RETURN count(*) AS n", params) == \
        sum(want.values())


def test_filtered_expansion_to_a_second_label(graph):
    client, model = graph
    got = _rows(client, "MATCH (a:P)-[:KNOWS]->(b:Q) WHERE b.age < $y RETURN a.name AS a, b.name AS b", {"y": 40})
    want = Counter((a["name"], b["name"]) for _, a, b in _pairs(model, "Q") if _cmp(b.get("age"), "<", 40))
    assert got == want


def test_filtered_expansion_from_single_sources(graph):
    """A level of one source's partners is a small part of the label: the
    partners' values are read at their rows."""
    client, model = graph
    rng = random.Random(9)
    for source in rng.sample(sorted(model.nodes), 20):
        got = _rows(client, "MATCH (a:P {_id: $id})-[:KNOWS]->(b:P) WHERE b.age < $y "
                            "RETURN b.name AS b, b.score AS s, b.level AS l", {"id": node_uuid(source), "y": 30})
        want = Counter((b["name"], _key(b.get("score")), b.get("level"))
                       for s, a, b in _pairs(model) if s == source and _cmp(b.get("age"), "<", 30))
        assert got == want, source


def test_few_sources_of_a_filtered_scan(graph):
    """A filter over the scan that few nodes pass: their other properties
    are read at their rows."""
    client, model = graph
    got = _rows(client, "MATCH (a:P) WHERE a.score > $x RETURN a.name AS a, a.level AS l, a.age AS g", {"x": 97.0})
    want = Counter((p["name"], p.get("level"), p.get("age")) for labels, p in model.nodes.values()
                   if "P" in labels and _cmp(p.get("score"), ">", 97.0))
    assert got == want
