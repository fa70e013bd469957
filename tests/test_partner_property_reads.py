"""Expansions that read a few properties of the nodes they reach, and filters
of a scanned node's properties against parameters, answer what a plain
Python model of the graph says: on nodes that are only committed, flushed,
and flushed then updated (properties set and removed, labels added, nodes
deleted, new nodes and relationships committed on top).

The executor reads such partners as ids with only the properties the plan
reads (the label's scan columns for a large level, the nodes' records for a
small one), and tests such filters on the scan's columns; a node returned
whole must still carry every property and label. Missing properties read
as null: a filter on one drops the row."""

import random
from collections import Counter

import pytest

import velkor

from pattern_oracle_eval import Adjacency
from pattern_oracle_graph import STATES, add_linked_nodes, detach_delete, graph_of, node_uuid, store

NODES = 300
EDGES = 1200
CITIES = ["Oslo", "Lima", "Pune", "Kyiv"]


def _knows(graph, label=None):
    """(a, b) properties of every KNOWS whose ends are live, a a P node (b:
    any live node, or one labelled `label`)."""
    for _, (a, b) in _knows_labelled(graph, label):
        yield a, b


def _knows_labelled(graph, label=None):
    """As _knows, with the labels of b: (labels, (a, b))."""
    adjacency = Adjacency(graph)
    for s in adjacency.nodes_with("P"):
        for _, d in adjacency.steps(s, {"KNOWS"}, ">"):
            if label is None or label in graph.nodes[d][0]:
                yield graph.nodes[d][0], (graph.nodes[s][1], graph.nodes[d][1])


def _props(rng, i):
    props = {"name": f"n{i:04d}", "city": rng.choice(CITIES)}
    if rng.random() < 0.8:
        props["age"] = rng.randrange(60)
    if rng.random() < 0.7:
        props["score"] = rng.random() * 100
    if rng.random() < 0.3:
        props["note"] = "x" * rng.randrange(1, 40)  # read by no query but the whole ones
    return props


def _graph(rng):
    nodes = {i: (("P",), _props(rng, i)) for i in range(1, NODES + 1)}
    rels = {}
    while len(rels) < EDGES:
        s, d = rng.randrange(1, NODES + 1), rng.randrange(1, NODES + 11)  # some ends have no node
        if s != d:
            rels[("KNOWS", s, d)] = {}
    return graph_of(nodes, rels)


def _second_label(client, graph):
    """Every seventh node gets the label Q by a Cypher write."""
    graph = graph.copy()
    for i in range(7, NODES + 1, 7):
        client.cypher("MATCH (n:P {_id: $id}) SET n:Q", {"id": node_uuid(i)})
        graph.nodes[i] = (("P", "Q"), graph.nodes[i][1])
    return graph


def _later(rng):
    """Updates in memory over the table."""
    def write(client, graph):
        graph = graph.copy()
        for i in rng.sample(range(1, NODES + 1), 40):
            age = rng.randrange(60)
            client.cypher("MATCH (n:P {_id: $id}) SET n.age = $age, n.name = $name",
                          {"id": node_uuid(i), "age": age, "name": f"m{i:04d}"})
            graph.nodes[i][1].update(age=age, name=f"m{i:04d}")
        for i in rng.sample(range(1, NODES + 1), 30):
            client.cypher("MATCH (n:P {_id: $id}) REMOVE n.score, n.city", {"id": node_uuid(i)})
            graph.nodes[i][1].pop("score", None)
            graph.nodes[i][1].pop("city", None)
        for i in rng.sample(range(1, NODES + 1), 20):
            client.cypher("MATCH (n:P {_id: $id}) SET n:Q", {"id": node_uuid(i)})
            labels = graph.nodes[i][0]
            graph.nodes[i] = (labels if "Q" in labels else labels + ("Q",), graph.nodes[i][1])
        detach_delete(client, graph, rng.sample(range(1, NODES + 1), 15))
        add_linked_nodes(client, graph, rng, range(NODES + 1, NODES + 31), _props, 4)
        client.commit()
        return graph
    return write


@pytest.fixture(scope="module", params=STATES[:3])
def graph(request, tmp_path_factory):
    directory = tmp_path_factory.mktemp(f"partners-{request.param}")
    client = velkor.Client(f"file://{directory}?ns=g")
    rng = random.Random(23)
    return client, store(client, _graph(rng), request.param, _later(rng), _second_label)


def _rows(client, query, params=None):
    return Counter(tuple(_key(v) for v in row.values()) for row in client.cypher(query, params or {}).rows())


def _key(value):
    if isinstance(value, float):
        return round(value, 9)
    if isinstance(value, dict):
        return (tuple(sorted(value.get("labels", []))),
                tuple(sorted((k, _key(v)) for k, v in value.get("properties", {}).items())))
    return value


def _lt(value, bound):
    return value is not None and value < bound


def _gt(value, bound):
    return value is not None and value > bound


# (query, params, model rows from (model, params)): each a Counter of tuples.
EXPANSIONS = [
    ("MATCH (a:P)-[:KNOWS]->(b:P) RETURN a.name AS a, b.name AS b, b.age AS age", {},
     lambda m, p: Counter((a["name"], b["name"], b.get("age")) for a, b in _knows(m, "P"))),
    ("MATCH (a:P)-[:KNOWS]->(b:Q) RETURN b.name AS b, b.score AS s", {},
     lambda m, p: Counter((b["name"], _key(b.get("score"))) for a, b in _knows(m, "Q"))),
    ("MATCH (a:P)-[:KNOWS]->(b) RETURN b.city AS c", {},
     lambda m, p: Counter((b.get("city"),) for a, b in _knows(m))),
    ("MATCH (a:P)-[:KNOWS]->(b:P) WHERE a.score > $x AND b.age < $y RETURN a.name AS a, b.name AS b, b.score AS s",
     {"x": 70.0, "y": 20},
     lambda m, p: Counter((a["name"], b["name"], _key(b.get("score"))) for a, b in _knows(m, "P")
                          if _gt(a.get("score"), p["x"]) and _lt(b.get("age"), p["y"]))),
    ("MATCH (a:P)-[:KNOWS]->(b:P) RETURN a.name AS a, b AS b", {},
     lambda m, p: Counter((a["name"], _key({"labels": list(m_labels), "properties": b}))
                          for (a, b), m_labels in _with_labels(m))),
    ("MATCH (a:P)-[:KNOWS]->(b:P) RETURN count(*) AS n", {},
     lambda m, p: Counter({(sum(1 for _ in _knows(m, "P")),): 1})),
]


def _with_labels(graph):
    for labels, (a, b) in _knows_labelled(graph, "P"):
        yield (a, b), labels


@pytest.mark.parametrize("case", range(len(EXPANSIONS)))
def test_expansion_reads_what_the_model_holds(graph, case):
    client, model = graph
    query, params, expected = EXPANSIONS[case]
    assert _rows(client, query, params) == expected(model, params)


def test_expansion_from_single_sources(graph):
    """A level of one source's partners is mostly small against the label:
    the partners' records are read, not the label's columns."""
    client, model = graph
    rng = random.Random(5)
    for nid in rng.sample(sorted(model.nodes), 25):
        got = _rows(client, "MATCH (a:P {_id: $id})-[:KNOWS]->(b:P) RETURN b.name AS b, b.score AS s, b.note AS t",
                    {"id": node_uuid(nid)})
        want = Counter()
        for _, s, d in model.rels:
            if s == nid and d in model.nodes and "P" in model.nodes[d][0]:
                props = model.nodes[d][1]
                want[(props["name"], _key(props.get("score")), props.get("note"))] += 1
        assert got == want, nid


def _scan(model, test):
    return Counter((props["name"],) for labels, props in model.nodes.values() if "P" in labels and test(props))


FILTERS = [
    ("p.name IN $v", lambda m: sorted(p["name"] for _, p in m.nodes.values())[::9] + ["nobody"],
     lambda props, v: props["name"] in v),
    ("p.name IN $v", lambda m: ["n0003", 5, None, "m0010"],  # mixed kinds and a null: the general path
     lambda props, v: props["name"] in v),
    ("p.age IN $v", lambda m: [3, 7.0, 11], lambda props, v: props.get("age") in v),
    ("p.score > $v", lambda m: 50, lambda props, v: _gt(props.get("score"), v)),
    ("$v >= p.age", lambda m: 12, lambda props, v: props.get("age") is not None and v >= props["age"]),
    ("p.age = $v", lambda m: 30.0, lambda props, v: props.get("age") == v),
    ("p.city = $v AND p.age < 40", lambda m: "Lima",
     lambda props, v: props.get("city") == v and _lt(props.get("age"), 40)),
    ("p.city > $v", lambda m: None, lambda props, v: False),
    ("p.name IN $v", lambda m: [], lambda props, v: False),
]


@pytest.mark.parametrize("case", range(len(FILTERS)))
def test_filtered_scan_keeps_what_the_model_keeps(graph, case):
    client, model = graph
    predicate, value, test = FILTERS[case]
    v = value(model)
    got = _rows(client, f"MATCH (p:P) WHERE {predicate} RETURN p.name AS name", {"v": v})
    assert got == _scan(model, lambda props: test(props, v))


def test_filtered_scan_then_expansion(graph):
    """The benchmark's shape: names in a list, then the partners' names."""
    client, model = graph
    names = sorted(p["name"] for _, p in model.nodes.values())[::11]
    got = _rows(client, "MATCH (p:P)-[:KNOWS]->(q:P) WHERE p.name IN $names RETURN p.name AS p, q.name AS q",
                {"names": names})
    want = Counter((a["name"], b["name"]) for a, b in _knows(model, "P") if a["name"] in names)
    assert got == want
