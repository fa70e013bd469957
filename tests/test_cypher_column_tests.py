"""A labelled scan filtered on tests of its node's properties (=, <>, <, <=,
>, >=, IN a list, IS NULL, IS NOT NULL, and conjunctions of them) against
parameters or literals, returning some properties, whole nodes or a count.
Each answer must equal a plain Python model of Cypher's comparisons over the
nodes' newest versions: numbers compare across Integer and Float, texts with
texts; a text never equals a number and ordering across kinds is null, as is
any comparison with a missing property; `<>` holds between any two present
values that are not equal. The nodes have several versions (two flushed
tables and unflushed writes over them, one changing a property's kind),
deletions, and several labels; or a single flushed table."""

import itertools

import pytest

import velkor

from graph_model import Graph
from pattern_oracle_eval import compare
from pattern_oracle_graph import put_node

MIXED = [1, 2, 2.0, 2.5, -0.0, 0, -7, "a", "b", "", True, False, None]
FLOATS = [0.5, 1.0, 2.5, -0.0, 0.0, -1e300, 3.25, None]
INTS = [0, 1, 2, 3, -5, 2, None, 7, 1 << 40]
TEXTS = ["a", "b", "B", "", "é", None, "b2"]
NODES = 60


def _in(value, items):
    if value is None:
        return None if items else False
    return any(compare("=", value, item) is True for item in items)


def _props(k):
    props = {"k": k, "v": MIXED[k % len(MIXED)], "f": FLOATS[k % len(FLOATS)], "i": INTS[k % len(INTS)],
             "s": TEXTS[k % len(TEXTS)], "b": [True, False, None][k % 3]}
    return {name: value for name, value in props.items() if value is not None}


def _build(path, state):
    """state: "memtable" (all in memory), "twice layered" (two flushed tables
    and writes over them) or "flushed" (everything flushed once, so each row is
    its node's only version)."""
    flushed = state == "twice layered"
    client = velkor.Client(f"file://{path}?ns=g")
    model = Graph()  # the newest version of each node
    nodes = model.nodes
    for k in range(NODES):
        put_node(client, model, k, ["T"], _props(k))
    put_node(client, model, NODES, ["U"], {"k": NODES, "v": 2, "f": 1.0, "i": 2, "s": "b"})
    client.commit()
    if flushed:
        client.flush()
    # A second version of some nodes: other values, a property gone, another label, deletions.
    for k in range(0, NODES, 5):
        put_node(client, model, k, ["T"], {**_props(k + 1), "k": k})
    client.commit()
    client.cypher("MATCH (n:T) WHERE n.k IN [3, 17] REMOVE n.i, n.f")
    for k in (3, 17):
        nodes[k][1].pop("i", None)
        nodes[k][1].pop("f", None)
    client.cypher("MATCH (n:T) WHERE n.k IN [6, 21] SET n:U")
    for k in (6, 21):
        nodes[k] = (nodes[k][0] + ("U",), nodes[k][1])
    client.cypher("MATCH (n:T) WHERE n.k IN [8, 33] DETACH DELETE n")
    for k in (8, 33):
        model.cypher_delete(k, detach=True)
    if flushed:
        client.flush()
    # Unflushed writes over the tables: a property changing kind, a deletion.
    client.cypher("MATCH (n:T) WHERE n.k IN [2, 11] SET n.i = 'x', n.f = 2")
    for k in (2, 11):
        nodes[k][1].update(i="x", f=2)
    client.cypher("MATCH (n:T {k: 12}) DETACH DELETE n")
    model.cypher_delete(12, detach=True)
    put_node(client, model, NODES + 1, ["T", "U"], {"k": NODES + 1, "v": 2.0, "i": 3, "s": "a"})
    client.commit()
    if state == "flushed":
        client.flush()
    return client, nodes


@pytest.fixture(scope="module", params=["memtable", "twice layered", "flushed"])
def graph(request, tmp_path_factory):
    return _build(tmp_path_factory.mktemp("coltests") / "store", request.param)


CONSTANTS = [2, 2.0, 2.5, -0.0, float("nan"), 1 << 40, "b", "", True]
OPS = ["=", "<>", "<", ">", "<=", ">="]
PROPS = ["v", "f", "i", "s", "b"]


def _cases():
    """(where, parameters, model test of a node's properties)."""
    for prop, op, constant in itertools.product(PROPS, OPS, CONSTANTS):
        yield (f"n.{prop} {op} $c", {"c": constant},
               lambda p, prop=prop, op=op, c=constant: compare(op, p.get(prop), c))
    for prop in PROPS:
        yield f"n.{prop} IS NULL", {}, lambda p, prop=prop: prop not in p
        yield f"n.{prop} IS NOT NULL", {}, lambda p, prop=prop: prop in p
        for items in ([2, "b", 2.5], [], ["a", "", "B"], [False], list(range(-6, 9)) + [0.5, 1e300]):
            yield (f"n.{prop} IN $list", {"list": items},
                   lambda p, prop=prop, items=items: _in(p.get(prop), items))
    # Conjunctions, the constant on either side.
    yield ("n.i >= $a AND $b > n.f AND n.s <> $c", {"a": 1, "b": 2.6, "c": "b"},
           lambda p: _all(compare(">=", p.get("i"), 1), compare(">", 2.6, p.get("f")),
                          compare("<>", p.get("s"), "b")))
    yield ("n.v IN $l AND n.b = true AND n.i IS NOT NULL", {"l": [1, 2, "a"]},
           lambda p: _all(_in(p.get("v"), [1, 2, "a"]), compare("=", p.get("b"), True), "i" in p))


def _all(*truths):
    return all(t is True for t in truths)


CASES = list(_cases())


def _passing(nodes, test):
    return sorted(k for k, (labels, p) in nodes.items() if "T" in labels and test(p) is True)


def test_tested_scans_match_the_model(graph):
    client, nodes = graph
    for where, params, test in CASES:
        passing = _passing(nodes, test)
        label = (where, params)
        count = client.cypher(f"MATCH (n:T) WHERE {where} RETURN count(*) AS c", params).rows()
        assert count == [{"c": len(passing)}], label
        rows = client.cypher(f"MATCH (n:T) WHERE {where} RETURN n.k AS k, n.s AS s, n.v AS v", params).rows()
        got = sorted((r["k"], r["s"], r["v"]) for r in rows)
        want = [(k, nodes[k][1].get("s"), nodes[k][1].get("v")) for k in passing]
        assert [(k, s, repr(v)) for k, s, v in got] == [(k, s, repr(v)) for k, s, v in want], label
        whole = client.cypher(f"MATCH (n:T) WHERE {where} RETURN n", params).rows()
        assert sorted(r["n"]["properties"]["k"] for r in whole) == passing, label


def _literal(value):
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, str):
        return "'" + value + "'"
    return repr(value)


@pytest.mark.parametrize("prop", PROPS)
def test_property_maps_in_the_pattern_match_the_model(graph, prop):
    client, nodes = graph
    for constant in [2, 2.0, 2.5, 1 << 40, "b", "", True, False]:
        passing = _passing(nodes, lambda p: compare("=", p.get(prop), constant))
        text = f"MATCH (n:T {{{prop}: {_literal(constant)}}}) RETURN n.k AS k, n.i AS i"
        rows = client.cypher(text).rows()
        assert sorted(r["k"] for r in rows) == passing, text
        assert all(r["i"] == nodes[r["k"]][1].get("i") for r in rows), text
