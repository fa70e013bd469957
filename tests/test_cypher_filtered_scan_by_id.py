"""A labelled scan filtered on property tests (by parameter or literal)
whose statement returns whole nodes: the passing nodes, few or many, come
back in id order with every property and label of their newest version, as
a plain model of the writes says, from the memtable, from flushed tables,
and from flushed tables with newer writes over them."""

import uuid

import pytest

import velkor

from pattern_oracle_graph import STATES


def _id(n):
    return str(uuid.UUID(int=0x0190A0B0000070008000000000000000 + n))


NODES = 400


def _props(n):
    props = {"k": n, "tag": f"t{n % 50}", "g": n % 50, "name": f"n{n}"}
    if n % 7 == 0:
        props["x"] = 1.0 if n % 2 == 0 else 1  # mixed kinds: 1 = 1.0 in Cypher
    if n % 11 == 0:
        del props["tag"]
    return props


def _build(path, state):
    client = velkor.Client(f"file://{path}?ns=g")
    model = {}  # n -> (labels, properties)
    for n in range(NODES):
        client.upsert_node("P", _id(n), _props(n))
        model[n] = (["P"], _props(n))
    client.upsert_node("Q", _id(NODES), {"k": 3, "tag": "t3", "g": 3})  # another label
    client.commit()
    if state == "memtable":
        return client, model
    client.flush()
    if state == "flushed":
        return client, model
    client.cypher("MATCH (p:P) WHERE p.k = 3 SET p.tag = 't4', p.g = 4")
    model[3][1].update(tag="t4", g=4)
    client.cypher("MATCH (p:P) WHERE p.k = 4 REMOVE p.name")
    del model[4][1]["name"]
    client.cypher("MATCH (p:P) WHERE p.k = 54 SET p:R, p.extra = [1, 2]")
    model[54] = (["P", "R"], {**model[54][1], "extra": [1, 2]})
    client.cypher("MATCH (p:P) WHERE p.k = 104 DELETE p")
    del model[104]
    client.cypher("MATCH (p:P) WHERE p.k = 155 REMOVE p.tag")
    del model[155][1]["tag"]
    client.upsert_node("P", _id(NODES + 1), {"k": NODES + 1, "tag": "t4", "g": 4, "x": 1})
    model[NODES + 1] = (["P"], {"k": NODES + 1, "tag": "t4", "g": 4, "x": 1})
    client.commit()
    return client, model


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
    expected = [(_id(n), labels, props) for n, (labels, props) in sorted(model.items()) if test(props)]
    assert got == expected
