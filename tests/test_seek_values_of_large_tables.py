"""Seeks through CREATE INDEX over tables large enough that a seek's few
rows are read from parts of the typed-column side-car, not its whole
chunks, give what a plain Python model of the graph gives: over a
bulk-loaded table, a second flushed table that overrides some of its
nodes and adds others, and unflushed changes; cold and warm, with the
default cache, with none (cache_bytes=0) and with a tiny one; and with a
side-car damaged anywhere (the tables then answer)."""

import pathlib
import random
import shutil
import uuid

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

from graph_model import Graph
from pattern_oracle_graph import churn, put_node

velkor = pytest.importorskip("velkor")

NODES = 20000
TAGS = NODES // 4  # about four nodes per tag
QUERY = ("MATCH (p:P) WHERE p.tag = $t "
         "RETURN p._id AS id, p.name AS name, p.score AS score, p.town AS town, p.flag AS flag")
RETURNED = ["name", "score", "town", "flag"]


def _props(rng, n):
    props = {"tag": rng.randrange(TAGS), "name": f"name-{n:06d}-{rng.getrandbits(40):010x}",
             "town": f"town{rng.randrange(6)}", "flag": rng.random() < 0.5}
    if rng.random() < 0.8:
        props["score"] = rng.random() * 1000
    return props


def _expected(graph, tag):
    return sorted((node, *(props.get(p) for p in RETURNED))
                  for node, (_, props) in graph.nodes.items() if props["tag"] == tag)


def _check(client, model, tags):
    for tag in tags:
        rows = client.cypher(QUERY, {"t": tag}).rows()
        got = sorted((r["id"], *(r[p] for p in RETURNED)) for r in rows)
        assert got == _expected(model, tag), tag


@pytest.fixture(scope="module")
def store(tmp_path_factory):
    """A bulk-loaded table, a second flushed table over it and unflushed
    changes; the store's root, its uri and the model."""
    rng = random.Random(11)
    root = tmp_path_factory.mktemp("largeseek")
    model = Graph()
    ids = [uuid.UUID(int=rng.getrandbits(128)) for _ in range(NODES)]
    rows = [_props(rng, n) for n in range(NODES)]
    table = {"node_id": pa.array([u.bytes for u in ids], pa.binary(16))}
    for name, kind in [("tag", pa.int64()), ("name", pa.string()), ("score", pa.float64()),
                       ("town", pa.string()), ("flag", pa.bool_())]:
        table[name] = pa.array([r.get(name) for r in rows], kind)
    pq.write_table(pa.table(table), root / "nodes.parquet")
    for node, props in zip(ids, rows):
        model.nodes[str(node)] = (frozenset({"P"}), props)
    uri = f"file://{root / 'db'}?ns=g"
    client = velkor.Client(uri)
    client.cypher("CREATE INDEX FOR (p:P) ON (p.tag)")
    client.load_parquet_nodes("P", str(root / "nodes.parquet"))
    client.commit()
    client.flush()

    def change(count, flush):
        churn(client, model, rng, count, lambda labels, props: _props(rng, rng.randrange(NODES)), deleted=0.2)
        for n in range(count // 4):
            node = str(uuid.UUID(int=rng.getrandbits(128)))
            put_node(client, model, node, ["P"], _props(rng, NODES + n))
        client.commit()
        if flush:
            client.flush()

    change(3000, flush=True)
    change(300, flush=False)
    del client
    return root, uri, model


def _tags(seed, count=60):
    rng = random.Random(seed)
    return [rng.randrange(TAGS) for _ in range(count)] + [TAGS + 1]  # the last finds nothing


def _sidecars(root):
    return sorted(pathlib.Path(root).rglob("*-nodes.typedcols.bin"))


@pytest.mark.parametrize("cache_bytes", [None, 0, 1 << 16])
def test_seeks_return_the_models_values(store, cache_bytes):
    _, uri, model = store
    assert len(_sidecars(store[0])) == 2
    client = velkor.Client(uri) if cache_bytes is None else velkor.Client(uri, cache_bytes=cache_bytes)
    tags = _tags(1)
    _check(client, model, tags)  # cold: a chunk's first reads fetch blocks, later ones the chunk
    _check(client, model, tags)  # warm


@pytest.mark.parametrize("where", [0.05, 0.2, 0.35, 0.5, 0.65, 0.8, 0.95, 0.999])
def test_a_damaged_side_car_never_changes_an_answer(store, tmp_path, where):
    root, _, model = store
    copy = tmp_path / "store"
    shutil.copytree(root / "db", copy)
    for path in _sidecars(copy):
        data = bytearray(path.read_bytes())
        data[int(len(data) * where)] ^= 0x10
        path.write_bytes(bytes(data))
    client = velkor.Client(f"file://{copy}?ns=g")
    tags = _tags(2, 30)
    _check(client, model, tags)
    _check(client, model, tags)
