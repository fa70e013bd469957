"""Scans of nodes whose newest versions sit in a committed but unflushed
memtable (after a reopen, recovery replays the log into it) decode only the
label and the properties a statement reads. Each statement is answered by
the plain model of graph_model.py, with the projected decoding forced, with
the memtable's columns kept across statements (the route that serves such
a memtable by default), and with both off (whole records); the route of
each is seen to run.

The graph mixes labels (a node may carry two), typed and missing values,
nodes deleted and rewritten after their first commit, and a store where a
flushed table lies under the memtable.
"""

import random
import shutil
import uuid

import pytest

import velkor
from graph_model import Graph, canon
from route_events import RouteEvents

ROUTE = "storage::memory_versions.projected"
COLUMNS_ROUTE = "storage::memory_versions.columns"
# mode -> (the switches, the route expected to run)
MODES = {
    "force": ({"VELKOR_MEMTABLE_PROJECTED_READS": "force", "VELKOR_MEMTABLE_COLUMNS": "0"}, ROUTE),
    "columns": ({"VELKOR_MEMTABLE_PROJECTED_READS": "force", "VELKOR_MEMTABLE_COLUMNS": "1"}, COLUMNS_ROUTE),
    "0": ({"VELKOR_MEMTABLE_PROJECTED_READS": "0"}, None),
}


def set_mode(monkeypatch, mode):
    for name, value in MODES[mode][0].items():
        monkeypatch.setenv(name, value)


def route_ran(events, mode):
    """The mode's route ran, and no other memory route."""
    return all((events[route] > 0) == (route == MODES[mode][1]) for route in (ROUTE, COLUMNS_ROUTE))
CITIES = ["Oslo", "Lima", "Pune", None]


def build_graph(seed):
    rng = random.Random(seed)
    graph = Graph()
    for i in range(300):
        labels = {"Person"} if i % 5 else {"Person", "Admin"}
        if i % 7 == 0:
            labels = {"Movie"}
        props = {"name": f"n{i:04d}", "age": rng.randrange(0, 90)}
        if rng.random() < 0.8:
            props["city"] = rng.choice(CITIES[:3])
        if rng.random() < 0.3:
            props["score"] = rng.random() * 10
        if rng.random() < 0.1:
            props["age"] = "old"  # a text among the numbers
        graph.nodes[str(uuid.UUID(int=rng.getrandbits(128), version=4))] = (labels, props)
    return graph


def write(client, graph, ids):
    for node_id in ids:
        labels, props = graph.nodes[node_id]
        client.upsert_node_with_labels(sorted(labels), node_id, props)


def change(client, graph, rng):
    """Deletes some nodes and rewrites others, in the client and the model."""
    for node_id in rng.sample(sorted(graph.nodes), 30):
        client.tombstone_node(sorted(graph.nodes[node_id][0])[0], node_id)
        graph.delete_node(node_id)
    for node_id in rng.sample(sorted(graph.nodes), 30):
        labels, props = graph.nodes[node_id]
        props = {k: v for k, v in props.items() if k != "city"}
        props["age"] = rng.randrange(0, 90)
        write_one(client, graph, node_id, labels, props)


def write_one(client, graph, node_id, labels, props):
    client.upsert_node_with_labels(sorted(labels), node_id, props)
    graph.nodes[node_id] = (labels, props)


def model_rows(graph, label, test=None):
    return [props for labels, props in graph.nodes.values() if label in labels and (test is None or test(props))]


def int_over(props, bound):
    value = props.get("age")
    return isinstance(value, int) and value > bound


STATEMENTS = [
    ("MATCH (n:Person) RETURN count(n) AS c", lambda g: [[len(model_rows(g, "Person"))]]),
    ("MATCH (n:Admin) RETURN count(*) AS c", lambda g: [[len(model_rows(g, "Admin"))]]),
    ("MATCH (n:Person) WHERE n.age > 40 RETURN count(*) AS c",
     lambda g: [[len(model_rows(g, "Person", lambda p: int_over(p, 40)))]]),
    ("MATCH (n:Person) RETURN n.city AS city, count(*) AS c ORDER BY city",
     lambda g: sorted(([k, v] for k, v in _counts(model_rows(g, "Person"), "city").items()),
                      key=lambda r: (r[0] is None, r[0] or ""))),
    ("MATCH (n:Movie) WHERE n.city = 'Lima' RETURN n.name AS name ORDER BY name",
     lambda g: [[p["name"]] for p in sorted(model_rows(g, "Movie", lambda p: p.get("city") == "Lima"),
                                            key=lambda p: p["name"])]),
    ("MATCH (n:Person) RETURN n.name AS name, n.score AS score, labels(n) AS labels ORDER BY name",
     lambda g: sorted([p["name"], canon(p.get("score")), sorted(labels)]
                      for labels, p in g.nodes.values() if "Person" in labels)),
    ("MATCH (n:Person) WHERE n.name STARTS WITH 'n01' RETURN count(*) AS c",
     lambda g: [[len(model_rows(g, "Person", lambda p: p["name"].startswith("n01")))]]),
]


def _counts(rows, name):
    out = {}
    for props in rows:
        out[props.get(name)] = out.get(props.get(name), 0) + 1
    return out


def answers(client, text):
    rows = [list(row.values()) for row in client.cypher(text).rows()]
    if "labels" in text:
        rows = [[name, canon(score), sorted(labels)] for name, score, labels in rows]
    return rows


@pytest.fixture(scope="module", params=["memtable", "over_table"])
def stored(request, tmp_path_factory):
    """A store whose newest node versions are committed, unflushed, and
    the model of it. `over_table`: half the nodes were flushed first."""
    graph = build_graph(7)
    uri = f"file://{tmp_path_factory.mktemp('projected') / 'store'}?ns=g"
    client = velkor.Client(uri)
    names = sorted(graph.nodes)
    if request.param == "over_table":
        write(client, graph, names[:150])
        client.commit()
        client.flush()
        write(client, graph, names[150:])
    else:
        write(client, graph, names)
    client.commit()
    change(client, graph, random.Random(8))
    client.commit()
    del client
    return uri, graph


@pytest.mark.parametrize("text,expected", STATEMENTS, ids=[s[0] for s in STATEMENTS])
@pytest.mark.parametrize("mode", sorted(MODES))
def test_memtable_scans_match_the_model(stored, text, expected, mode, monkeypatch):
    uri, graph = stored
    set_mode(monkeypatch, mode)
    client = velkor.Client(uri)  # recovery puts the committed versions in the memtable
    with RouteEvents() as events:
        got = answers(client, text)
    assert got == expected(graph)
    assert route_ran(events, mode)


WRITES = [
    ("CREATE (:Person:Admin {name: 'zz', age: 88})",
     lambda g: g.nodes.update({"new": ({"Person", "Admin"}, {"name": "zz", "age": 88})})),
    ("MATCH (n:Person) WHERE n.age < 20 SET n.age = 99",
     lambda g: [p.update(age=99) for labels, p in g.nodes.values()
                if "Person" in labels and isinstance(p.get("age"), int) and p["age"] < 20]),
    ("MATCH (n:Admin) DETACH DELETE n",
     lambda g: [g.nodes.pop(i) for i in [i for i, (labels, _) in g.nodes.items() if "Admin" in labels]]),
]


@pytest.mark.parametrize("write_text,apply", WRITES, ids=[w[0] for w in WRITES])
@pytest.mark.parametrize("mode", sorted(MODES))
def test_own_writes_over_a_projected_memtable(stored, write_text, apply, mode, monkeypatch, tmp_path):
    """A statement reads its own writes beside the projected committed
    versions: new nodes, changed values, deleted nodes."""
    uri, graph = stored
    source = uri[len("file://"):uri.index("?")]
    shutil.copytree(source, tmp_path / "store")
    set_mode(monkeypatch, mode)
    graph = graph.clone()
    apply(graph)
    client = velkor.Client(f"file://{tmp_path / 'store'}?ns=g")
    text = write_text + " WITH count(*) AS done MATCH (n:Person) WHERE n.age > 40 RETURN count(*) AS c"
    with RouteEvents() as events:
        got = answers(client, text)
    assert got == [[len(model_rows(graph, "Person", lambda p: int_over(p, 40)))]]
    assert route_ran(events, mode)
