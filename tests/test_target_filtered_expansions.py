"""One-hop expansions from every node of a label, filtered on the target
alone, returning values of one or both ends, against a plain Python model
of the graph. Such rows come back as the columns' values alone, never a
map per row.

The graph is checked in the storage states memtable, flushed, layered
(newer versions in memory over the table: the filtered property set so
that nodes move into and out of the selection, nodes and relationships
deleted, nodes and relationships added) and twice layered (flushed again,
with such versions over that). Some nodes lack the returned or the
tested properties, nodes of another label have relationships of the same
type, and some relationships end at ids that no node has."""

import random
import uuid
from collections import Counter

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import velkor

from graph_model import Graph
from pattern_oracle_eval import Adjacency

PERSONS = 20000
OTHERS = 1000
GHOSTS = 300
EDGES = 50000


def _key(value):
    return round(value, 9) if isinstance(value, float) else value


def random_props(rng, serial):
    props = {}
    if rng.random() < 0.95:
        props["name"] = f"p{serial:06d}-{rng.getrandbits(32):08x}"
    if rng.random() < 0.95:
        props["age"] = rng.randrange(100)
    if rng.random() < 0.9:
        props["score"] = rng.random() * 1000.0
    return props


def expected_rows(graph, keep, items):
    """The rows of the graph: items are (end, property) pairs."""
    out = Counter()
    adjacency = Adjacency(graph)
    for s in adjacency.nodes_with("Person"):
        for _, d in adjacency.steps(s, {"KNOWS"}, ">"):
            (d_labels, b), a = graph.nodes[d], graph.nodes[s][1]
            if "Person" not in d_labels or not keep(b):
                continue
            out[tuple(_key((a if end == "a" else b).get(name)) for end, name in items)] += 1
    return out


def _write_nodes(path, ids, props):
    table = {"node_id": pa.array([uuid.UUID(i).bytes for i in ids], pa.binary(16))}
    table["name"] = pa.array([p.get("name") for p in props], pa.string())
    table["age"] = pa.array([p.get("age") for p in props], pa.int64())
    table["score"] = pa.array([p.get("score") for p in props], pa.float64())
    pq.write_table(pa.table(table), path)


def _build(directory, state):
    """The graph bulk-loaded from Parquet files, brought to `state`: a
    client and the graph (keyed by id text)."""
    rng = random.Random(53)
    graph = Graph()
    client = velkor.Client(f"file://{directory}?ns=t")
    for label, count in (("Person", PERSONS), ("Other", OTHERS)):
        ids = [str(uuid.UUID(int=rng.getrandbits(128))) for _ in range(count)]
        props = [random_props(rng, len(graph.nodes) + k) for k in range(count)]
        _write_nodes(directory / f"{label}.parquet", ids, props)
        client.load_parquet_nodes(label, str(directory / f"{label}.parquet"))
        graph.nodes.update((i, ((label,), p)) for i, p in zip(ids, props))
    ids = list(graph.nodes)
    ends = ids + [str(uuid.UUID(int=rng.getrandbits(128))) for _ in range(GHOSTS)]
    # A few hubs on both ends.
    hubs = ids[:300]
    while len(graph.rels) < EDGES:
        s = rng.choice(hubs) if rng.random() < 0.2 else rng.choice(ends)
        d = rng.choice(hubs) if rng.random() < 0.3 else rng.choice(ends)
        if s != d:
            graph.rels[("KNOWS", s, d)] = {}
    edges = sorted(rel[1:] for rel in graph.rels)
    pq.write_table(pa.table({"src": pa.array([uuid.UUID(s).bytes for s, _ in edges], pa.binary(16)),
                             "dst": pa.array([uuid.UUID(d).bytes for _, d in edges], pa.binary(16))}),
                   directory / "edges.parquet")
    client.load_parquet_edges("KNOWS", str(directory / "edges.parquet"))
    client.commit()
    if state == "memtable":
        return client, graph
    client.flush()
    if state == "flushed":
        return client, graph
    _change(client, graph, rng, 0)
    if state == "layered":
        return client, graph
    client.flush()
    _change(client, graph, rng, 1)
    return client, graph


def _change(client, graph, rng, round_):
    """Newer versions in memory: ages set into and out of the tested range
    (and to a text), nodes and relationships deleted, nodes and
    relationships added."""
    persons = sorted(i for i, (labels, _) in graph.nodes.items() if "Person" in labels)
    sets = []
    for i in rng.sample(persons, 1500):
        age = rng.choice([rng.randrange(10), rng.randrange(10, 100), "young", None])
        sets.append({"id": i, "age": age})
        if age is None:
            graph.nodes[i][1].pop("age", None)
        else:
            graph.nodes[i][1]["age"] = age
    client.cypher("UNWIND $rows AS r MATCH (n:Person {_id: r.id}) SET n.age = r.age", {"rows": sets})
    gone = rng.sample(persons, 300)
    client.cypher("UNWIND $ids AS i MATCH (n:Person {_id: i}) DETACH DELETE n", {"ids": gone})
    for i in gone:
        del graph.nodes[i]
    gone = set(gone)
    graph.rels = {rel: p for rel, p in graph.rels.items() if rel[1] not in gone and rel[2] not in gone}
    persons = set(graph.nodes) - {i for i, (labels, _) in graph.nodes.items() if "Person" not in labels}
    cut = rng.sample(sorted(rel[1:] for rel in graph.rels if rel[1] in persons and rel[2] in persons), 1000)
    client.cypher("UNWIND $pairs AS p MATCH (a:Person {_id: p[0]})-[r:KNOWS]->(b:Person {_id: p[1]}) DELETE r",
                  {"pairs": [list(e) for e in cut]})
    for s, d in cut:
        del graph.rels[("KNOWS", s, d)]
    live = sorted(graph.nodes)
    for k in range(500):
        node = str(uuid.UUID(int=rng.getrandbits(128)))
        props = random_props(rng, 10_000_000 * (round_ + 1) + k)
        client.upsert_node("Person", node, props)
        graph.nodes[node] = (("Person",), props)
        for _ in range(4):
            s, d = rng.choice(live), node
            if rng.random() < 0.5:
                s, d = d, s
            client.upsert_edge("KNOWS", s, d, {})
            graph.rels[("KNOWS", s, d)] = {}
    client.commit()


@pytest.fixture(scope="module", params=["memtable", "flushed", "layered", "twice layered"])
def graph(request, tmp_path_factory):
    directory = tmp_path_factory.mktemp(f"target-filtered-{request.param.replace(' ', '-')}")
    return _build(directory, request.param)


def _is_number(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool)


# (WHERE, params, the model's test of the target, returned items)
CASES = [
    ("b.age < $y", {"y": 10}, lambda b: _is_number(b.get("age")) and b["age"] < 10,
     [("a", "name"), ("b", "name"), ("b", "score")]),
    ("b.score > $x", {"x": 990.0}, lambda b: _is_number(b.get("score")) and b["score"] > 990.0,
     [("a", "name"), ("b", "name"), ("b", "score")]),
    # The sources' values are not read: only whether storage holds them.
    ("b.age < $y", {"y": 10}, lambda b: _is_number(b.get("age")) and b["age"] < 10,
     [("b", "name"), ("b", "age")]),
    ("b.age >= $y AND b.score < $x", {"y": 95, "x": 500.0},
     lambda b: _is_number(b.get("age")) and b["age"] >= 95 and _is_number(b.get("score")) and b["score"] < 500.0,
     [("a", "age"), ("b", "age"), ("a", "score")]),
]


@pytest.mark.parametrize("case", range(len(CASES)))
def test_target_filtered_rows_follow_the_model(graph, case):
    client, model = graph
    where, params, keep, items = CASES[case]
    returned = ", ".join(f"{end}.{name} AS c{k}" for k, (end, name) in enumerate(items))
    result = client.cypher(f"MATCH (a:Person)-[:KNOWS]->(b:Person) WHERE {where} RETURN {returned}", params)
    assert result.columns == [f"c{k}" for k in range(len(items))]
    got = Counter(tuple(_key(v) for v in row.values()) for row in result.rows())
    want = expected_rows(model, keep, items)
    assert sum(want.values()) > 100
    assert got == want
