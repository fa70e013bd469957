"""A labelled scan filtered on property tests (by parameter or literal)
whose statement returns whole nodes: the passing nodes, few or many, come
back in id order with every property and label of their newest version, as
a plain model of the writes says, from the memtable, from flushed tables,
and from flushed tables with newer writes over them."""

import pytest

import velkor

from pattern_oracle_graph import STATES, graph_of, put_node, store, stored_id

NODES = 400


def _props(n):
    props = {"k": n, "tag": f"t{n % 50}", "g": n % 50, "name": f"n{n}"}
    if n % 7 == 0:
        props["x"] = 1.0 if n % 2 == 0 else 1  # mixed kinds: 1 = 1.0 in Cypher
    if n % 11 == 0:
        del props["tag"]
    return props


def _later(client, graph):
    """Cypher writes over the flushed table: values set and removed, a
    label added, a node deleted, and a node written by the client."""
    graph = graph.copy()
    client.cypher("MATCH (p:P) WHERE p.k = 3 SET p.tag = 't4', p.g = 4")
    graph.nodes[3][1].update(tag="t4", g=4)
    client.cypher("MATCH (p:P) WHERE p.k = 4 REMOVE p.name")
    del graph.nodes[4][1]["name"]
    client.cypher("MATCH (p:P) WHERE p.k = 54 SET p:R, p.extra = [1, 2]")
    graph.nodes[54] = (("P", "R"), {**graph.nodes[54][1], "extra": [1, 2]})
    client.cypher("MATCH (p:P) WHERE p.k = 104 DELETE p")
    graph.cypher_delete(104, detach=False)
    client.cypher("MATCH (p:P) WHERE p.k = 155 REMOVE p.tag")
    del graph.nodes[155][1]["tag"]
    put_node(client, graph, NODES + 1, ["P"], {"k": NODES + 1, "tag": "t4", "g": 4, "x": 1})
    client.commit()
    return graph


def _build(path, state):
    client = velkor.Client(f"file://{path}?ns=g")
    nodes = {n: (("P",), _props(n)) for n in range(NODES)}
    nodes[NODES] = (("Q",), {"k": 3, "tag": "t3", "g": 3})  # another label
    return client, store(client, graph_of(nodes, {}), state, later=_later)


@pytest.fixture(scope="module", params=STATES[:3])
def built(request, tmp_path_factory):
    return _build(tmp_path_factory.mktemp("byid") / "store", request.param)


def _num_eq(a, b):
    return a is not None and not isinstance(a, bool) and a == b


# (where, params, model test): few pass (by id), and many pass (record scan).
CASES = [
    ("p.tag = $v", {"v": "t4"}, lambda p: p.get("tag") == "t4"),
    ("p.tag = 't4'", {}, lambda p: p.get("tag") == "t4"),
    ("p.g = $v AND p.k > $lo", {"v": 4, "lo": 100}, lambda p: p.get("g") == 4 and p["k"] > 100),
    ("p.g = 4 AND p.k > 100", {}, lambda p: p.get("g") == 4 and p["k"] > 100),
    ("p.tag IN $v", {"v": ["t4", "t9", "nope"]}, lambda p: p.get("tag") in ("t4", "t9")),
    ("p.x = $v", {"v": 1}, lambda p: _num_eq(p.get("x"), 1)),
    ("p.x = 1.0", {}, lambda p: _num_eq(p.get("x"), 1)),
    ("$v = p.g", {"v": 4.0}, lambda p: _num_eq(p.get("g"), 4)),
    ("p.tag = $v", {"v": None}, lambda p: False),
    ("p.tag IN $v", {"v": ["t4", None]}, lambda p: p.get("tag") == "t4"),
    ("p.g = $v", {"v": "4"}, lambda p: False),
    ("p.g = $v", {"v": 5}, lambda p: p["g"] == 5),
    ("p.g < $v", {"v": 40}, lambda p: p["g"] < 40),
    ("p.k >= 0", {}, lambda p: True),
]


@pytest.mark.parametrize("where, params, test", CASES, ids=[f"{c[0]}|{c[1]}" for c in CASES])
def test_whole_nodes_of_a_filtered_scan_match_the_model(built, where, params, test):
    client, model = built
    rows = client.cypher(f"MATCH (p:P) WHERE {where} RETURN p", params).rows()
    got = [(r["p"]["id"], sorted(r["p"]["labels"]), r["p"]["properties"]) for r in rows]
    expected = [(stored_id(n), sorted(labels), props) for n, (labels, props) in sorted(model.nodes.items())
                if "P" in labels and test(props)]
    assert got == expected
