"""An equality seek through CREATE INDEX that returns some properties of
the nodes it finds gives what a plain Python model of the graph gives:
with the nodes in the memtable, flushed, updated and deleted over flushed
tables, in two tables where the newer overrides the older, after reopening,
and with each table's typed-columns side-car missing, damaged or cut short.
The returned properties are of every kind the side-car holds (integers,
floats with -0.0, booleans, unicode texts, a text of few values), of mixed
kinds (which it does not), and missing on some nodes; the sought values
are of several kinds (1 finds 1.0, "1" finds no 1, 0 finds -0.0), and the
sought property comes back as stored (-0.0 keeps its sign)."""

import math
import pathlib
import random
import shutil

import pytest

from graph_model import Graph
from pattern_oracle_eval import holding
from pattern_oracle_graph import add_nodes, churn

velkor = pytest.importorskip("velkor")

SOUGHT = [0, 1, 1.0, 2.5, "1", "a", "é", True, False, 7, "missing", -0.0]
STORED = [0, 1, 1.0, 2.5, "1", "a", "é", True, False, -0.0]
TEXTS = ["", "é", "日本語", "😀 x", 'a"b\\c', "line\nbreak"]
RETURNED = ["name", "age", "score", "flag", "town", "mixed"]
QUERIES = [
    "MATCH (n:P {v: $x}) RETURN n._id AS id, " + ", ".join(f"n.{p} AS {p}" for p in RETURNED),
    "MATCH (n:P) WHERE n.v = $x RETURN n._id AS id, n.name AS name, n.v AS v",
]


def _exact(value):
    """A value with its kind (and a float's sign), so that 1, 1.0 and True differ."""
    if isinstance(value, float):
        return ("float", value, math.copysign(1.0, value))
    return (type(value).__name__, value)


def random_props(rng):
    props = {"v": rng.choice(STORED), "name": rng.choice(TEXTS) + str(rng.randrange(10**6)),
             "age": rng.randrange(-3, 90), "score": rng.choice([-0.0, 0.5, 1e300, rng.random()]),
             "flag": rng.random() < 0.5, "town": f"town{rng.randrange(4)}",
             "mixed": rng.choice([1, "1", 2.5])}
    for name in ("name", "age", "score", "flag", "town"):
        if rng.random() < 0.15:
            del props[name]
    if rng.random() < 0.05:
        del props["v"]
    return props


def expected(graph, sought, names):
    return sorted((node, *(_exact(graph.nodes[node][1].get(p)) for p in names))
                  for node in holding(graph, "P", "v", sought))


def _check(client, model):
    for query, names in zip(QUERIES, [RETURNED, ["name", "v"]]):
        for sought in SOUGHT:
            rows = client.cypher(query, {"x": sought}).rows()
            got = sorted((r["id"], *(_exact(r[p]) for p in names)) for r in rows)
            assert got == expected(model, sought, names), (query, sought)
    plan = [r["operator"] for r in client.cypher("EXPLAIN " + QUERIES[0], {"x": 1}).rows()]
    assert "NodeByPropertyValue" in plan, plan


def _sidecars(root):
    return sorted(pathlib.Path(root).rglob("*-nodes.typedcols.bin"))


@pytest.fixture(scope="module")
def store(tmp_path_factory):
    """Two flushed tables and an unflushed commit over them; the uri and
    the model."""
    root = tmp_path_factory.mktemp("seekprops") / "store"
    uri = f"file://{root}?ns=g"
    client = velkor.Client(uri)
    client.cypher("CREATE INDEX FOR (p:P) ON (p.v)")
    client.commit()
    rng = random.Random(7)
    model = Graph()

    def add(count):
        add_nodes(client, model, rng, count, [["P"], ["P"], ["P", "Q"], ["Q"]], lambda labels: random_props(rng))

    def rewrite(count):
        churn(client, model, rng, count, lambda labels, props: random_props(rng))

    add(400)
    client.commit()
    _check(client, model)  # the memtable alone
    client.flush()
    _check(client, model)
    rewrite(120)
    add(60)
    client.commit()
    _check(client, model)  # updates and deletions over one table
    client.flush()
    _check(client, model)  # the newer table overrides the older
    rewrite(50)
    client.commit()
    _check(client, model)
    del client
    return root, uri, model


def test_seeks_return_the_models_properties(store):
    _, uri, model = store
    _check(velkor.Client(uri), model)  # reopened: the first seeks read cold


@pytest.mark.parametrize("damage", ["deleted", "flipped", "cut"])
def test_a_damaged_side_car_falls_back_to_the_tables(store, tmp_path, damage):
    root, _, model = store
    copy = tmp_path / "store"
    shutil.copytree(root, copy)
    sidecars = _sidecars(copy)
    assert len(sidecars) == 2
    for path in sidecars:
        data = bytearray(path.read_bytes())
        if damage == "deleted":
            path.unlink()
            continue
        if damage == "flipped":
            # One bit of a town (a coded column's values) and of a name (a
            # plain column's): the file stays well formed, and only the
            # chunks' checksums tell it from the written one.
            for text in ("town", "日本語"):
                at = data.find(text.encode())
                assert at >= 0
                data[at + 1] ^= 0x01
        else:
            data = data[: len(data) // 2]
        path.write_bytes(bytes(data))
    _check(velkor.Client(f"file://{copy}?ns=g"), model)
