"""Label scans over flushed node tables read each table's typed-columns
side-car (<uuid>-nodes.typedcols.bin) where it is whole, and the rows'
overflow objects where it is missing, damaged, or lists a property as
untyped. Either way the answers must be a plain Python model's: checked on
a table of property kinds (64-bit integer edges, floats with -0.0, bools,
unicode texts, nulls, a property of mixed kinds, a byte-string property), after
flush, after reopen, under a later unflushed commit, and with the side-cars
deleted or one byte of each flipped."""

import collections
import math
import pathlib
import struct
import uuid

import pytest

import velkor
from graph_model import Graph
from pattern_oracle_graph import drop_node, put_node

I64_MIN, I64_MAX = -(1 << 63), (1 << 63) - 1
TEXTS = ["", "é", "日本語", "😀 x", 'a"b\\c', "line\nbreak"]
FLOATS = [-0.0, 1.5, 1e308, -2.5e-300, 3.0, 123456.789]
PROPERTIES = ["i", "f", "b", "s", "n", "m", "l"]


def _props(k):
    props = {
        "key": k,
        "i": [I64_MIN, I64_MAX, 0, -1, k * 1000003][k % 5],
        "f": FLOATS[k % len(FLOATS)],
        "b": k % 3 == 0,
        "s": TEXTS[k % len(TEXTS)] + ("" if k % 4 else str(k)),
        "m": [1, "1", 2.5][k % 3],  # mixed kinds: no typed column
        "l": bytes([k % 256, 0, 255]),  # bytes: no typed column
    }
    if k % 4 == 0:
        props["n"] = k  # held by some nodes only
    if k % 11 == 0:
        del props["s"]
    return props


def _node_id(k):
    return str(uuid.UUID(int=(k * 2654435761) % (1 << 64) << 64 | k))


def _exact(value):
    """A value with its kind (and a float's sign), so that 1, 1.0 and True differ."""
    if isinstance(value, float):
        return ("float", value, math.copysign(1.0, value))
    if isinstance(value, list):
        return ("list", tuple(_exact(v) for v in value))
    return (type(value).__name__, value)


def _check(client, model):
    by_key = {props["key"]: props for _, props in model.nodes.values()}
    for p in PROPERTIES:
        rows = client.cypher(f"MATCH (x:T) RETURN x.key AS k, x.{p} AS v").rows()
        assert {r["k"]: _exact(r["v"]) for r in rows} == {k: _exact(v.get(p)) for k, v in by_key.items()}, p
        if p != "l":
            grouped = client.cypher(f"MATCH (x:T) RETURN x.{p} AS v, count(*) AS c").rows()
            assert collections.Counter({_exact(r["v"]): r["c"] for r in grouped}) == collections.Counter(
                _exact(v.get(p)) for v in by_key.values()), p
        held = client.cypher(f"MATCH (x:T) WHERE x.{p} IS NOT NULL RETURN count(*) AS c").rows()
        assert held == [{"c": sum(1 for v in by_key.values() if v.get(p) is not None)}], p
    for p, bound in (("i", 0), ("f", 1.5)):
        got = client.cypher(f"MATCH (x:T) WHERE x.{p} > {bound} RETURN count(*) AS c").rows()
        assert got == [{"c": sum(1 for v in by_key.values() if v[p] > bound)}], p


def _sidecars(root):
    return sorted(pathlib.Path(root).rglob("*-nodes.typedcols.bin"))


def _build(root):
    """Two flushed tables (the second with tombstones and newer versions);
    the store's uri and the model (keyed by id text)."""
    uri = f"file://{root}?ns=g"
    client = velkor.Client(uri)
    model = Graph()
    for k in range(1, 241):
        put_node(client, model, _node_id(k), ["T"], _props(k))
    client.commit()
    client.flush()
    for k in range(5, 241, 7):
        drop_node(client, model, _node_id(k))
    for k in range(3, 241, 10):
        if _node_id(k) in model.nodes:
            put_node(client, model, _node_id(k), ["T"], dict(_props(k + 1), key=k))
    client.commit()
    client.flush()
    _check(client, model)  # after flush, on the writing client
    del client
    return uri, model


def test_flush_writes_a_side_car_per_node_table(tmp_path):
    _build(tmp_path / "store")
    assert len(_sidecars(tmp_path / "store")) == 2


@pytest.mark.parametrize("damage", ["intact", "deleted", "flipped"])
def test_scans_answer_as_the_model(tmp_path, damage):
    uri, model = _build(tmp_path / "store")
    flipped = 0
    for path in _sidecars(tmp_path / "store"):
        if damage == "deleted":
            path.unlink()
        elif damage == "flipped":
            # One bit of a stored value: still a well-formed file, which
            # only the checksum tells from the written one.
            data = bytearray(path.read_bytes())
            at = data.find(struct.pack("<q", I64_MAX))
            if at >= 0:
                data[at] ^= 0x40
                path.write_bytes(bytes(data))
                flipped += 1
    assert flipped == (1 if damage == "flipped" else 0)
    _check(velkor.Client(uri), model)  # reopened: the first scans decode the tables

    # A later commit, not flushed, overlays new values on the tables' rows.
    client = velkor.Client(uri)
    for k in range(1, 241, 6):
        if _node_id(k) in model.nodes:
            props = dict(_props(k), key=k, i=I64_MAX - k, s="überschrieben", f=-0.0)
            props.pop("n", None)
            put_node(client, model, _node_id(k), ["T"], props)
    client.commit()
    _check(client, model)
    del client
    _check(velkor.Client(uri), model)
