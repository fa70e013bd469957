"""The first statements after a client opens, over a graph whose node table
is large next to the batches read from it, answer what a plain Python model
of the graph says, in the memtable, flushed, flushed with newer versions in
memory, and flushed twice with deletions.

- One hop returning the partners' names: a batch of a few dozen partners
  of a 20,000-node table is more than the table's pages, so its names are
  read at the partners' rows from the table's typed side-car (a record
  read would decode the table whole).
- An expansion's row count grouped by a property of one end: on a flushed
  graph it is read from the per-node degrees of the relationship tables,
  elsewhere the relationships are listed.

Each statement runs on a freshly opened client (cold), then once more on
the same client (warm)."""

import random
import uuid
from collections import Counter

import pytest

import velkor

from pattern_oracle_eval import Adjacency, has_label
from pattern_oracle_graph import Graph

NODES = 20_000
EDGES = 40_000
CITIES = 7


def _id(n):
    return str(uuid.UUID(int=n))


def _props(rng, i):
    props = {"name": f"n{i:05d}"}
    if rng.random() < 0.9:
        props["city"] = f"c{rng.randrange(CITIES)}"
    return props


def _one_hop_names(graph, names):
    """(a's name, b's name) of each KNOWS between P nodes from a named a."""
    adjacency = Adjacency(graph)
    person = has_label(graph, "P")
    rows = [(graph.nodes[s][1].get("name"), graph.nodes[d][1].get("name"))
            for s in adjacency.nodes_with("P") if graph.nodes[s][1].get("name") in names
            for _, d in adjacency.steps(s, {"KNOWS"}, ">") if person(d)]
    return sorted(rows, key=repr)


def _counts_by(graph, end, target_label=True):
    """How many KNOWS from a P node (to a P node, with `target_label`) per
    city of `end`."""
    adjacency = Adjacency(graph)
    person = has_label(graph, "P")
    counts = Counter()
    for s in adjacency.nodes_with("P"):
        for _, d in adjacency.steps(s, {"KNOWS"}, ">"):
            if not target_label or person(d):
                counts[graph.nodes[s if end == "a" else d][1].get("city")] += 1
    return sorted(counts.items(), key=repr)


def _build(uri, state):
    rng = random.Random(5)
    client = velkor.Client(uri)
    model = Graph()
    for i in range(1, NODES + 1):
        props = _props(rng, i)
        client.upsert_node("P", _id(i), props)
        model.nodes[i] = (("P",), props)

    def add_edges(count, ends):
        added = 0
        while added < count:
            # hubs on both ends, and some ends without a node
            s = rng.randrange(1, 50) if rng.random() < 0.2 else rng.randrange(1, ends)
            d = rng.randrange(1, 50) if rng.random() < 0.2 else rng.randrange(1, ends + 20)
            if ("KNOWS", s, d) not in model.rels:
                client.upsert_edge("KNOWS", _id(s), _id(d), {})
                model.rels[("KNOWS", s, d)] = {}
                added += 1

    add_edges(EDGES, NODES + 1)
    client.commit()
    if state == "memtable":
        return model
    client.flush()
    if state == "flushed":
        return model
    # Newer versions in memory: names and cities changed, a city removed,
    # nodes given another label or deleted with their relationships, nodes
    # and relationships added.
    for i in rng.sample(range(1, NODES + 1), 300):
        props = model.nodes[i][1]
        client.cypher("MATCH (n:P {_id: $id}) SET n.name = $name, n.city = 'moved'",
                      {"id": _id(i), "name": f"m{i:05d}"})
        props.update(name=f"m{i:05d}", city="moved")
    for i in rng.sample(range(1, NODES + 1), 100):
        client.cypher("MATCH (n:P {_id: $id}) REMOVE n.city", {"id": _id(i)})
        model.nodes[i][1].pop("city", None)
    for i in rng.sample(range(100, NODES + 1), 50):
        client.cypher("MATCH (n:P {_id: $id}) REMOVE n:P SET n:Q", {"id": _id(i)})
        model.nodes[i] = (("Q",), model.nodes[i][1])
    for i in rng.sample(range(100, NODES + 1), 50):
        if i not in model.nodes:
            continue
        label = model.nodes[i][0][0]
        client.cypher(f"MATCH (n:{label} {{_id: $id}}) DETACH DELETE n", {"id": _id(i)})
        del model.nodes[i]
        model.rels = {rel: p for rel, p in model.rels.items() if i not in rel[1:]}
    for i in range(NODES + 1, NODES + 101):
        props = _props(rng, i)
        client.upsert_node("P", _id(i), props)
        model.nodes[i] = (("P",), props)
    add_edges(500, NODES + 101)
    client.commit()
    if state == "twice":
        client.flush()
    return model


@pytest.fixture(scope="module", params=["memtable", "flushed", "layered", "twice"])
def graph(request, tmp_path_factory):
    directory = tmp_path_factory.mktemp("cold-expansion")
    uri = f"file://{directory}?ns=g"
    return uri, _build(uri, request.param)


def _rows(client, text, params=None):
    return [tuple(r.values()) for r in client.cypher(text, params or {}).rows()]


def _cold_then_warm(uri, text, params=None):
    client = velkor.Client(uri)
    cold = _rows(client, text, params)
    warm = _rows(client, text, params)
    return sorted(cold, key=repr), sorted(warm, key=repr)


@pytest.mark.parametrize("sources", [3, 12, 40])
def test_one_hop_returns_the_partners_names(graph, sources):
    uri, model = graph
    rng = random.Random(sources)
    people = sorted(v[1]["name"] for v in model.nodes.values() if "P" in v[0])
    names = rng.sample(people, sources) + ["nobody"]
    text = "MATCH (p:P)-[:KNOWS]->(q:P) WHERE p.name IN $names RETURN p.name AS p, q.name AS q"
    cold, warm = _cold_then_warm(uri, text, {"names": names})
    want = _one_hop_names(model, set(names))
    assert len(want) > sources  # more partners than the table has pages
    assert cold == want
    assert warm == want


@pytest.mark.parametrize("text, end, target_label", [
    ("MATCH (a:P)-[:KNOWS]->(b:P) RETURN b.city AS city, count(*) AS n", "b", True),
    ("MATCH (a:P)-[:KNOWS]->(b:P) RETURN a.city AS city, count(*) AS n", "a", True),
    ("MATCH (b:P)<-[:KNOWS]-(a:P) RETURN b.city AS city, count(a) AS n", "b", True),
    ("MATCH (a:P)-[r:KNOWS]->(b) RETURN b.city AS city, count(r) AS n", "b", False),
])
def test_expansion_counts_grouped_by_one_end(graph, text, end, target_label):
    uri, model = graph
    cold, warm = _cold_then_warm(uri, text)
    want = _counts_by(model, end, target_label)
    assert cold == want
    assert warm == want
