"""Counts of one step filtered by a comparison of a property of one end
with a property of the other (`MATCH (a:V)-[:E]->(b:V) WHERE a.x < b.y
RETURN count(*)`), with or without tests of one end against constants. The
oracle is plain Python over the graph's dicts: nodes with their labels and
newest properties, relationships as (type, from, to), and the comparison as
Cypher makes it (numbers across integers and floats, null for a missing
value or for an order between different kinds, `=` false and `<>` true
between them). Every statement is compared for each comparison operator and
kind of value (integers narrow and wide, floats, a column mixing both,
missing values, texts, booleans) in each state the store passes through:
all in the memtable, flushed, flushed with writes pending over it, deleted
in a table, two tables; with the special paths on and off."""

import operator
import random

import pytest

import velkor

from pattern_oracle_eval import Adjacency, has_label
from pattern_oracle_graph import graph_of, node_uuid, write
from route_events import RouteEvents

NODES = 70
SEED = 41
MISSING = 999  # an end of a relationship, never stored as a node
OPS = {"<": operator.lt, "<=": operator.le, ">": operator.gt, ">=": operator.ge, "=": operator.eq,
       "<>": operator.ne}


def _id(n):
    return node_uuid(n)


def _properties(n):
    props = {
        "i": n % 9 - 3,  # narrow integers, negatives among them
        "w": (n % 5) * 2**40 - 2**41 if n % 3 else n % 4,  # integers past 32 bits
        "f": (n % 7) / 2 - 1.0,  # floats, -0.0 never, halves
        "m": n % 6 if n % 2 else (n % 6) + 0.5,  # integers and floats in one column
        "t": f"t{n % 4}",
        "b": n % 3 == 0,
        "g": n % 5,
    }
    if n % 4 == 1:
        props["n"] = n % 8  # present on a quarter of the nodes
    if n == 7:
        props["w"] = 2**62 + 1  # beyond a double's integers
    if n == 8:
        props["w"] = 2**62
    return props


# (source property, target property): each compared under every operator.
PAIRS = [("i", "i"), ("i", "g"), ("w", "w"), ("f", "f"), ("i", "f"), ("f", "w"), ("m", "m"), ("n", "i"),
         ("t", "t"), ("b", "b"), ("i", "t")]

# Further shapes: (text, direction, target label, test of the source, test
# of the target, comparison as (source property, op, target property)).
SHAPES = [
    ("MATCH (a:V)<-[:E]-(b:V) WHERE a.i < b.i RETURN count(*) AS n", "<", "V", None, None, ("i", "<", "i")),
    ("MATCH (a:V)-[r:E]->(b) WHERE b.f >= a.i RETURN count(r) AS n", ">", None, None, None, ("i", "<=", "f")),
    ("MATCH (a:V)-[:E]->(b:V) WHERE a.i <= b.g AND a.g > 1 AND b.t <> 't2' RETURN count(b) AS n", ">", "V",
     lambda p: p.get("g", -1) > 1, lambda p: "t" in p and p["t"] != "t2", ("i", "<=", "g")),
    ("MATCH (a:V {g: 2})-[:E]->(b:W) WHERE a.w > b.w RETURN count(*) AS n, count(a) AS m", ">", "W",
     lambda p: p.get("g") == 2, None, ("w", ">", "w")),
    ("MATCH (a:V)-[:F]->(b:V) WHERE a.i = b.i AND b.n IS NULL RETURN count(*) AS n", ">", "V", None,
     lambda p: "n" not in p, ("i", "=", "i")),
    ("MATCH (a)-[:E]->(b:V) WHERE a.m <> b.i RETURN count(*) AS n", ">", "V", None, None, ("m", "<>", "i")),
    ("MATCH (a:V)-[:E]->(b:V) WHERE a._id < b._id RETURN count(*) AS n", ">", "V", None, None, ("_id", "<", "_id")),
]


def _cypher_compare(op, x, y):
    """True, False or None (null), as Cypher compares two stored values."""
    if x is None or y is None:
        return None
    numbers = [isinstance(v, (int, float)) and not isinstance(v, bool) for v in (x, y)]
    if all(numbers):
        if isinstance(x, float) or isinstance(y, float):
            x, y = float(x), float(y)
        return OPS[op](x, y)
    if numbers[0] or numbers[1] or type(x) is not type(y):
        return {"=": False, "<>": True}.get(op)
    return OPS[op](x, y)


def _value(n, props, name):
    """A node's value of `name`; `_id` reads its id."""
    return _id(n) if name == "_id" else props.get(name)


def _count(graph, kind, direction, source_label, target_label, source_test, target_test, comparison):
    """Steps of `kind` in `direction` between live nodes of the labels (None:
    any) whose properties pass the tests and the comparison."""
    sp, op, tp = comparison
    adjacency = Adjacency(graph)
    fits = has_label(graph, target_label)
    n = 0
    for a in adjacency.nodes_with(source_label):
        a_props = graph.nodes[a][1]
        if source_test and not source_test(a_props):
            continue
        for _, b in adjacency.steps(a, {kind}, direction):
            b_props = graph.nodes[b][1]
            if not fits(b) or target_test and not target_test(b_props):
                continue
            if _cypher_compare(op, _value(a, a_props, sp), _value(b, b_props, tp)) is True:
                n += 1
    return n


# Counts grouped by a property of the source (integers, texts, booleans,
# floats, and one missing on most nodes): (text, grouping property,
# direction, comparison).
GROUPED = [
    ("MATCH (a:V)-[:E]->(b:V) WHERE a.i < b.i RETURN a.g AS k, count(*) AS n", "g", ">", ("i", "<", "i")),
    ("MATCH (a:V)<-[:E]-(b:V) WHERE a.f >= b.i RETURN a.t AS k, count(*) AS n", "t", "<", ("f", ">=", "i")),
    ("MATCH (a:V)-[:E]->(b:V) WHERE a.w <> b.w RETURN a.b AS k, count(b) AS n", "b", ">", ("w", "<>", "w")),
    ("MATCH (a:V)-[:E]->(b:V) WHERE a.i = b.g RETURN a.n AS k, count(*) AS n", "n", ">", ("i", "=", "g")),
    ("MATCH (a:V)-[:E]->(b:V) WHERE a.g > b.i RETURN a.m AS k, count(*) AS n", "m", ">", ("g", ">", "i")),
    ("MATCH (a:V)-[:E]->(b:V) WHERE a.t < b.t RETURN a.g AS k, count(*) AS n", "g", ">", ("t", "<", "t")),
    ("MATCH (a:V)-[:E]->(b:V) WHERE a.i <= b.i RETURN a._id AS k, count(*) AS n", "_id", ">", ("i", "<=", "i")),
]


def _grouped(graph, key, direction, comparison):
    sp, op, tp = comparison
    adjacency = Adjacency(graph)
    v = has_label(graph, "V")
    groups = {}
    for a in adjacency.nodes_with("V"):
        a_props = graph.nodes[a][1]
        for _, b in adjacency.steps(a, {"E"}, direction):
            if v(b) and _cypher_compare(op, a_props.get(sp), graph.nodes[b][1].get(tp)) is True:
                value = _value(a, a_props, key)
                # a group per value as Cypher groups them (True apart from 1)
                groups[(type(value).__name__, value)] = groups.get((type(value).__name__, value), 0) + 1
    return sorted(((k[1], n) for k, n in groups.items()), key=repr)


def _statements():
    for sp, tp in PAIRS:
        for op in OPS:
            yield (f"MATCH (a:V)-[:E]->(b:V) WHERE a.{sp} {op} b.{tp} RETURN count(*) AS n",
                   ("E", ">", "V", "V", None, None, (sp, op, tp)), ["n"])
    for text, direction, target, source_test, target_test, comparison in SHAPES:
        kind = "F" if "[:F]" in text else "E"
        source = None if text.startswith("MATCH (a)") else "V"
        columns = ["n", "m"] if "AS m" in text else ["n"]
        yield text, (kind, direction, source, target, source_test, target_test, comparison), columns


def _check(client, model, state):
    for text, args, columns in _statements():
        n = _count(model, *args)
        assert client.cypher(text).rows() == [{c: n for c in columns}], (state, text)
    for text, key, direction, comparison in GROUPED:
        rows = sorted(((row["k"], row["n"]) for row in client.cypher(text).rows()), key=repr)
        assert rows == _grouped(model, key, direction, comparison), (state, text)


def _graph(tmp_path):
    rng = random.Random(SEED)
    client = velkor.Client(f"file://{tmp_path / 'store'}?ns=g")
    nodes = {n: (("W",) if n % 10 == 3 else ("V",), _properties(n)) for n in range(NODES)}
    rels = set()
    for _ in range(600):  # skewed: low numbers are hubs on both ends
        rels.add((rng.choice("EEEF"), int(rng.random() ** 2 * NODES), int(rng.random() ** 2 * NODES)))
    rels |= {("E", 5, 5), ("E", 4, MISSING), ("E", MISSING, 6)}
    model = graph_of(nodes, sorted(rels))
    write(client, model)
    return client, model


@pytest.fixture
def route_ran(monkeypatch, request):
    """Sets the switch of the test's `skip` parameter; after the test, checks
    that the counting route answered some statement unless switched off."""
    skip = request.node.callspec.params["skip"]
    monkeypatch.setenv("VELKOR_SKIP_PATHS", skip)
    with RouteEvents() as events:
        yield
    assert (events["walker::step_comparison_count.ran"] > 0) == (skip == ""), dict(events)


@pytest.mark.parametrize("skip", ["", "step_comparison_count", "all"])
def test_step_comparisons_count_like_the_model_in_every_state(tmp_path, route_ran, skip):
    client, model = _graph(tmp_path)
    _check(client, model, "memtable")
    client.flush()
    _check(client, model, "flushed")
    _check(client, model, "flushed, again")  # the layout kept from the first

    more = {("E", 1, 2), ("E", 2, 1), ("E", 40, 0), ("F", 7, 7)}
    for kind, src, dst in sorted(more):
        client.upsert_edge(kind, _id(src), _id(dst), {})
    model.rels.update(dict.fromkeys(more, {}))
    client.cypher("MATCH (a:V {g: 4}) SET a.i = 5, a.f = 9.5")
    for labels, props in model.nodes.values():
        if "V" in labels and props["g"] == 4:
            props["i"], props["f"] = 5, 9.5
    client.commit()
    _check(client, model, "flushed and memtable")
    client.flush()
    _check(client, model, "two tables")


# Deletions in memory or in a second table leave these counts to the
# general operators today (the counting route reads one table per type);
# the switch keeps both ways covered should the route take them later.
@pytest.mark.parametrize("skip", ["", "step_comparison_count"])
def test_deletions_count_like_the_model(tmp_path, monkeypatch, skip):
    monkeypatch.setenv("VELKOR_SKIP_PATHS", skip)
    client, model = _graph(tmp_path)
    client.flush()
    client.cypher("MATCH (a:V {i: 0})-[r:E]->(b) WHERE b.g < 2 DELETE r")
    model.rels = {r: p for r, p in model.rels.items()
                  if not (r[0] == "E" and r[1] in model.nodes and "V" in model.nodes[r[1]][0]
                          and model.nodes[r[1]][1]["i"] == 0 and r[2] in model.nodes
                          and model.nodes[r[2]][1]["g"] < 2)}
    client.cypher("MATCH (a:V) WHERE a.g = 3 AND a.i > 2 DETACH DELETE a")
    gone = {n for n, (labels, p) in model.nodes.items() if "V" in labels and p["g"] == 3 and p["i"] > 2}
    for n in gone:
        del model.nodes[n]
    model.rels = {r: p for r, p in model.rels.items() if r[1] not in gone and r[2] not in gone}
    client.commit()
    _check(client, model, "deleted in the memtable")
    client.flush()
    _check(client, model, "deleted in a table")


@pytest.mark.parametrize("skip", ["", "step_comparison_count"])
def test_a_node_deleted_alone_before_one_flush(tmp_path, route_ran, skip):
    # One node table and one table per type: the layout by rows serves,
    # and a relationship whose end is no live row counts nothing.
    client, model = _graph(tmp_path)
    gone = next(n for n in range(NODES) if sum(n in r[1:] for r in model.rels) > 3 and n % 10 != 3)
    client.tombstone_node("V", _id(gone))
    del model.nodes[gone]
    client.commit()
    client.flush()
    _check(client, model, "an end deleted")


@pytest.mark.parametrize("damage", ["flipped", "cut", "gone"])
def test_a_damaged_partner_numbering_is_passed_over(tmp_path, damage):
    # The layout by rows reads the flush's partner numbering; damaged or
    # missing, it is ignored and the answers stay the model's.
    client, model = _graph(tmp_path)
    client.flush()
    del client
    numbered = sorted((tmp_path / "store").rglob("*.ranks.bin"))
    assert numbered
    for path in numbered:
        data = bytearray(path.read_bytes())
        if damage == "gone":
            path.unlink()
            continue
        if damage == "cut":
            data = data[: len(data) // 2]
        else:
            data[len(data) // 3] ^= 0x5A
        path.write_bytes(bytes(data))
    client = velkor.Client(f"file://{tmp_path / 'store'}?ns=g")
    _check(client, model, damage)
