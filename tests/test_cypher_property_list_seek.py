"""A filter keeping the nodes of a label whose unique or indexed property is
in a list (`p.name IN $names`) is answered by one lookup per distinct
element. Its rows are checked against a plain Python model (Cypher's IN: a
null element matches nothing, numbers compare by value, true is not 1, a
node appears once, in ascending id order) and against the scan, reached by
wrapping the predicate in coalesce(..., false), which no lookup recognises
(each plan shows which of the two it is).
The graph's newest versions lie in flushed tables, in committed writes, or
both, or in a second table over an older one, with updates and deletes."""

import random
import re
import uuid

import pytest

import velkor

from graph_model import Graph
from pattern_oracle_eval import holding
from pattern_oracle_graph import STATES, drop_node, put_node

POOL = [0, 1, 2, -3, 2**40, 1.0, 2.5, -0.0, 0.0, float("nan"), "1", "a", "", "é", True, False]


def _id(n):
    return str(uuid.UUID(int=(n * 0x9E3779B97F4A7C15) % (1 << 128)))


def expected(graph, prop, values):
    """The P nodes, in id order, whose `prop` is one of `values`."""
    return sorted({n for v in values for n in holding(graph, "P", prop, v)})


def _build(root, stage):
    client = velkor.Client(f"file://{root}?ns=g")
    client.cypher("CREATE CONSTRAINT FOR (n:P) REQUIRE n.name IS UNIQUE")
    client.cypher("CREATE INDEX FOR (n:P) ON (n.v)")
    graph = Graph()  # keyed by id text
    rng = random.Random(11)

    def add(first, last):
        for n in range(first, last):
            labels = rng.choice([["P"], ["P"], ["P"], ["Q"], ["P", "Q"]])
            props = {"v": rng.choice(POOL), "w": n % 4}
            if labels == ["Q"] or rng.random() < 0.9:
                props["name"] = f"n{n}"
            put_node(client, graph, _id(n), labels, props)

    add(0, 60)
    client.commit()
    if stage != "memtable":
        client.flush()
    if stage in ("layered", "twice"):
        add(60, 80)
        for n in rng.sample(range(60), 10):
            drop_node(client, graph, _id(n))
        for n in rng.sample(sorted(graph.nodes), 10):
            labels, props = graph.nodes[n]
            put_node(client, graph, n, labels, {**props, "v": rng.choice(POOL)})
        client.commit()
    if stage == "twice":
        # Older versions stay listed in the first table's directories.
        client.flush()
    return client, graph


@pytest.fixture(scope="module", params=STATES[:4])
def stored(request, tmp_path_factory):
    return _build(tmp_path_factory.mktemp("inlist") / "store", request.param)


NAME_LISTS = [
    ["n1", "n3", "n3", None, "zz", "n70", "n3"],
    [f"n{n}" for n in range(0, 80, 3)][::-1],
    [None],
    [],
    ["n5", 5, 5.0, True],
]
V_LISTS = [
    [1, None, 1, "a"],
    [1.0],
    [2, 2.5, "1", False],
    [-0.0],
    [float("nan"), ""],
    [True, 0],
    POOL,
    [],
]


def _answer(client, query, params):
    try:
        rows = client.cypher(query, params).rows()
    except Exception as error:  # both paths must fail alike
        # The two queries differ in text, so positions in messages differ.
        return "error", re.sub(r" at \[\d+\.\.\d+\)", "", f"{type(error).__name__}: {error}")
    return "ok", [row["id"] for row in rows]


def _check(client, predicate, params):
    fast = f"MATCH (p:P) WHERE {predicate} RETURN p._id AS id"
    scan = f"MATCH (p:P) WHERE coalesce({predicate}, false) RETURN p._id AS id"
    got = _answer(client, fast, params)
    assert got == _answer(client, scan, params), (fast, params)
    # The two routes compared are the lookups and the scan.
    assert "NodeByPropertyValue" in _operators(client, fast, params), fast
    assert "NodeByPropertyValue" not in _operators(client, scan, params), scan
    return got


def _operators(client, query, params):
    return [row["operator"] for row in client.cypher("EXPLAIN " + query, params).rows()]


@pytest.mark.parametrize("prop, lists", [("name", NAME_LISTS), ("v", V_LISTS)])
def test_list_answers_like_the_model(stored, prop, lists):
    client, graph = stored
    for values in lists:
        held = expected(graph, prop, values)
        assert _check(client, f"p.{prop} IN $xs", {"xs": values}) == ("ok", held), values
        narrowed = [n for n in held if graph.nodes[n][1]["w"] > 1]
        assert _check(client, f"p.w > 1 AND p.{prop} IN $xs", {"xs": values}) == ("ok", narrowed), values


def test_literal_lists(stored):
    client, graph = stored
    status, rows = _check(client, "p.name IN ['n2', null, 'n2', 'n4']", {})
    assert (status, rows) == ("ok", expected(graph, "name", ["n2", "n4"]))
    status, rows = _check(client, "p.v IN [1, 'a', 1.0]", {})
    assert (status, rows) == ("ok", expected(graph, "v", [1, "a"]))


@pytest.mark.parametrize("value", [None, "n1", 3, {"a": "n1"}])
def test_a_parameter_that_is_no_list_answers_as_before(stored, value):
    for prop in ("name", "v"):
        got = _check(stored[0], f"p.{prop} IN $xs", {"xs": value})
        if value is None:
            assert got == ("ok", []), prop  # `x IN null` is null: no row passes

