"""The optimiser never changes an answer: every query runs with the rewrite
passes on and off (VELKOR_OPTIMIZE=off skips them) and both give the same
rows, as multisets, or in order where ORDER BY fixes it. The graph is
generated from fixed seeds, with a declared schema (a unique and an indexed
property, so that seeks are chosen), part of it flushed (so that the
statistics see it) and part only committed, and values that tell the
comparison rules apart: 1 and 1.0, -0.0 and 0.0, NaN, null and strings.
Where a plain reading of the graph answers a query cheaply, both sides
must also give that answer (Cypher's comparisons from pattern_oracle_eval)."""

import json
import math
import os
import random

import pytest

import velkor

from pattern_oracle_eval import compare, equal

SCHEMA = {
    "version": 1,
    "labels": {
        "Person": {"name": "Person", "properties": [
            {"name": "email", "data_type": "Utf8", "nullable": True, "unique": True, "indexed": False},
            {"name": "code", "data_type": "Utf8", "nullable": True, "unique": False, "indexed": True}]},
        "City": {"name": "City", "properties": []},
    },
    "edge_types": {},
    "constraints": [],
}

VALUES = [0, 1, 1.0, 2, 2.5, -0.0, 0.0, float("nan"), None, "a", "b", True, 3, -1]


def _id(n):
    return f"0190a0b0-0000-7000-8000-{n:012x}"


@pytest.fixture(scope="module")
def built(tmp_path_factory):
    """The client and what it holds: nodes by number as (label, properties),
    relationships as a set of (type, source number, target number)."""
    root = tmp_path_factory.mktemp("opt") / "store"
    uri = f"file://{root}?ns=g"
    velkor.Client(uri).commit()
    pointers = sorted((root / "g" / "manifest" / "pointer").glob("p*.json"))
    body = root / json.loads(pointers[-1].read_text())["manifest_path"]
    manifest = json.loads(body.read_text())
    manifest["schema"] = SCHEMA
    body.write_text(json.dumps(manifest))

    client = velkor.Client(uri)
    nodes, rels = {}, set()
    rng = random.Random(19)
    people = list(range(1, 41))
    cities = list(range(100, 106))
    for n in people:
        props = {"name": f"p{n}", "email": f"e{n}@x", "code": f"c{n % 7}"}
        for key in ("age", "x", "y"):
            value = rng.choice(VALUES)
            if value is not None:
                props[key] = value
        client.upsert_node("Person", _id(n), props)
        nodes[n] = ("Person", _as_stored(props))
    for n in cities:
        props = {"name": f"city{n}", "x": rng.choice([1, 1.0, 2, "a"])}
        client.upsert_node("City", _id(n), props)
        nodes[n] = ("City", _as_stored(props))
    for _ in range(90):
        a, b = rng.choice(people), rng.choice(people)
        client.upsert_edge("KNOWS", _id(a), _id(b), {"w": rng.choice([1, 2, 1.0])})
        rels.add(("KNOWS", a, b))
    for n in people:
        city = rng.choice(cities)
        client.upsert_edge("LIVES_IN", _id(n), _id(city), {})
        rels.add(("LIVES_IN", n, city))
    client.commit()
    client.flush()
    # Committed but not flushed: invisible to the statistics, visible to reads.
    for n in range(41, 51):
        props = {"name": f"p{n}", "email": f"e{n}@x", "code": f"c{n % 7}", "age": rng.choice([1, 1.0, 2])}
        client.upsert_node("Person", _id(n), props)
        nodes[n] = ("Person", props)
        friend = rng.choice(people)
        client.upsert_edge("KNOWS", _id(n), _id(friend), {"w": 1})
        rels.add(("KNOWS", n, friend))
    client.commit()
    return client, nodes, rels


def _as_stored(props):
    """The properties as a read gives them back: a property map's text
    writes NaN as null, so NaN reads back as absent."""
    return {k: v for k, v in props.items() if not (isinstance(v, float) and math.isnan(v))}


@pytest.fixture(scope="module")
def graph(built):
    return built[0]


def _canon(value):
    if isinstance(value, float):
        if math.isnan(value):
            return "float:nan"
        return f"float:{value!r}"
    if isinstance(value, dict):
        return "{" + ",".join(f"{k}:{_canon(v)}" for k, v in sorted(value.items())) + "}"
    if isinstance(value, (list, tuple)):
        return "[" + ",".join(_canon(v) for v in value) + "]"
    return f"{type(value).__name__}:{value!r}"


def _run(client, query, params, optimise):
    previous = os.environ.get("VELKOR_OPTIMIZE")
    os.environ["VELKOR_OPTIMIZE"] = "on" if optimise else "off"
    try:
        rows = client.cypher(query, params).rows()
        return "ok", [_canon(row) for row in rows]
    except Exception as error:  # both sides must fail alike
        return "error", f"{type(error).__name__}: {error}"
    finally:
        if previous is None:
            del os.environ["VELKOR_OPTIMIZE"]
        else:
            os.environ["VELKOR_OPTIMIZE"] = previous


def _check(client, query, params=None):
    params = params or {}
    off = _run(client, query, params, False)
    on = _run(client, query, params, True)
    if "ORDER BY" not in query and off[0] == "ok":
        off = ("ok", sorted(off[1]))
        on = ("ok", sorted(on[1])) if on[0] == "ok" else on
    assert on == off, query
    return off


FIXED = [
    # edge-type count
    "MATCH ()-[r:KNOWS]->() RETURN count(r) AS c",
    "MATCH (a)<-[:KNOWS|LIVES_IN]-(b) RETURN count(*) AS c",
    "MATCH (a)-[r:KNOWS]->(a) RETURN count(*) AS c",
    "MATCH ()-[r:NOPE]->() RETURN count(r) AS c",
    # seeks
    "MATCH (n:Person) WHERE n.email = 'e3@x' RETURN n.name AS name",
    "MATCH (n:Person) WHERE n.email = 'e45@x' RETURN n.name AS name",
    "MATCH (n:Person) WHERE n.code = 'c3' RETURN n.name AS name",
    "MATCH (n:Person) WHERE 'c1' = n.code RETURN n.name AS name",
    "MATCH (n:Person) WHERE n.email = $e RETURN n.name AS name",
    "MATCH (n:Person) WHERE n.email = null RETURN n.name AS name",
    "MATCH (n:Person) WHERE n.code = 1 RETURN n.name AS name",
    f"MATCH (n) WHERE id(n) = '{_id(5)}' RETURN n.name AS name",
    f"MATCH (n:City) WHERE id(n) = '{_id(5)}' RETURN n.name AS name",
    f"MATCH (n:Person) WHERE elementId(n) = '{_id(5).upper()}' RETURN n.name AS name",
    "MATCH (n) WHERE id(n) = $id RETURN n.name AS name",
    "MATCH (n) WHERE id(n) = 'junk' RETURN n.name AS name",
    # pushdown and numeric comparison rules
    "MATCH (n:Person) WHERE n.age = 1 RETURN n.name AS name",
    "MATCH (n:Person) WHERE n.age = 1.0 RETURN n.name AS name",
    "MATCH (n:Person) WHERE n.age = 0.0 RETURN n.name AS name",
    "MATCH (n:Person) WHERE n.age = -0.0 RETURN n.name AS name",
    "MATCH (n:Person) WHERE n.age < 2 RETURN n.name AS name",
    "MATCH (n:Person) WHERE 2 > n.age RETURN n.name AS name",
    "MATCH (n:Person) WHERE n.age >= 1 AND n.x <= 2.5 RETURN n.name AS name",
    "MATCH (n:Person) WHERE n.age IN [1, 'a', 2.5, true] RETURN n.name AS name",
    "MATCH (n:Person) WHERE n.age IN [] RETURN n.name AS name",
    "MATCH (n:Person) WHERE n.age IS NULL RETURN n.name AS name",
    "MATCH (n:Person) WHERE n.age IS NOT NULL AND n.y = 'a' RETURN n.name AS name",
    "MATCH (n:Person) WHERE n.age = true RETURN n.name AS name",
    "MATCH (n:Person) WHERE n.age < true RETURN n.name AS name",
    "MATCH (n:Person) WHERE n.age > 'a' RETURN n.name AS name",
    "MATCH (n) WHERE n.x = 1 RETURN n.name AS name",
    # aggregates and barriers
    "MATCH (n:Person) WITH count(*) AS c WHERE false RETURN c",
    "MATCH (n:Person) WITH n.code AS code, count(*) AS c WHERE c > 5 RETURN code, c",
    "MATCH (n:Person) WITH n, count(*) AS c WHERE n.age = 1 RETURN n.name AS name, c",
    "MATCH (n:Person) WITH n ORDER BY n.name LIMIT 5 WHERE n.age = 1 RETURN n.name AS name",
    "MATCH (n:Person) WITH n.age AS age WHERE age > 1 RETURN age",
    # joins
    "MATCH (a:Person), (b:City) WHERE a.x = b.x RETURN a.name AS a, b.name AS b",
    "MATCH (a:Person), (b:Person) WHERE a.age = b.x AND a.name < b.name RETURN a.name AS a, b.name AS b",
    "MATCH (a:Person), (b:Person) WHERE a.y = b.y RETURN a.name AS a, b.name AS b",
    "MATCH (a:Person), (b:Person) WHERE [a.age] = [b.x] RETURN a.name AS a, b.name AS b",
    "MATCH (a:Person), (b:City) WHERE a = b RETURN a.name AS a",
    # decorrelation
    "MATCH (n:Person) WHERE EXISTS { (n)-[:KNOWS]->(m) } RETURN n.name AS name",
    "MATCH (n:Person) WHERE NOT EXISTS { (n)-[:KNOWS]->(:Person) } RETURN n.name AS name",
    "MATCH (n:Person)-[:LIVES_IN]->(c:City) WHERE EXISTS { (c)<-[:LIVES_IN]-(m) WHERE m.age = 1 } "
    "RETURN n.name AS name",
    "MATCH (n:Person) WITH n.name AS n WHERE n <> 'p1' RETURN n",
    # projections and expansions
    "MATCH (a:Person)-[:KNOWS]->(b:Person) RETURN a.name AS a, b.age AS age",
    "MATCH (a:Person)-[:KNOWS]->(b)-[:KNOWS]->(c) WHERE a.age = 1 RETURN a.name AS a, c.name AS c",
    "MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person)-[:KNOWS]->(a) RETURN a.name AS a",
    "MATCH (a:Person) OPTIONAL MATCH (a)-[:KNOWS]->(b:Person) WHERE b.age = 1 RETURN a.name AS a, b.name AS b",
    "MATCH (a:Person) RETURN a ORDER BY a.name LIMIT 3",
    "MATCH (a:Person) RETURN DISTINCT a.code AS code ORDER BY code",
    "MATCH (a:Person) RETURN a.name AS n UNION MATCH (b:City) RETURN b.name AS n",
    "MATCH (a:Person) WHERE a.age = 1 RETURN a.name AS n UNION ALL MATCH (a:City) WHERE a.x = 1 RETURN a.name AS n",
    "MATCH (a:Person) RETURN a.name AS n, [(a)-[:KNOWS]->(b) | b.name] AS friends",
    "MATCH (a:Person) WHERE a.name STARTS WITH 'p1' AND a.age <> 1 RETURN properties(a) AS p",
]


@pytest.mark.parametrize("query", FIXED)
def test_fixed_queries_give_the_same_answer(graph, query):
    _check(graph, query, {"e": "e7@x", "id": None})


def _names(nodes, keep, label="Person"):
    """One row {name} per node of `label` (any when None) that `keep` holds
    for, given its properties."""
    return [{"name": props["name"]} for kind, props in nodes.values()
            if (label is None or kind == label) and keep(props)]


def _holds(op, prop, value):
    return lambda props: compare(op, props.get(prop), value) is True


def _pairs(nodes, right_label, keep):
    return [{"a": a["name"], "b": b["name"]} for kind_a, a in nodes.values() if kind_a == "Person"
            for kind_b, b in nodes.values() if kind_b == right_label and keep(a, b)]


def _knows_from(rels):
    return {a for kind, a, _ in rels if kind == "KNOWS"}


# Queries of FIXED and their rows by a plain reading of the graph.
MODEL_ANSWERS = {
    "MATCH ()-[r:KNOWS]->() RETURN count(r) AS c":
        lambda nodes, rels: [{"c": sum(1 for kind, _, _ in rels if kind == "KNOWS")}],
    "MATCH (a)<-[:KNOWS|LIVES_IN]-(b) RETURN count(*) AS c": lambda nodes, rels: [{"c": len(rels)}],
    "MATCH (a)-[r:KNOWS]->(a) RETURN count(*) AS c":
        lambda nodes, rels: [{"c": sum(1 for kind, a, b in rels if kind == "KNOWS" and a == b)}],
    "MATCH ()-[r:NOPE]->() RETURN count(r) AS c": lambda nodes, rels: [{"c": 0}],
    "MATCH (n:Person) WHERE n.email = 'e3@x' RETURN n.name AS name":
        lambda nodes, rels: _names(nodes, _holds("=", "email", "e3@x")),
    "MATCH (n:Person) WHERE n.email = 'e45@x' RETURN n.name AS name":
        lambda nodes, rels: _names(nodes, _holds("=", "email", "e45@x")),
    "MATCH (n:Person) WHERE n.code = 'c3' RETURN n.name AS name":
        lambda nodes, rels: _names(nodes, _holds("=", "code", "c3")),
    "MATCH (n:Person) WHERE 'c1' = n.code RETURN n.name AS name":
        lambda nodes, rels: _names(nodes, _holds("=", "code", "c1")),
    "MATCH (n:Person) WHERE n.email = $e RETURN n.name AS name":
        lambda nodes, rels: _names(nodes, _holds("=", "email", "e7@x")),
    "MATCH (n:Person) WHERE n.email = null RETURN n.name AS name": lambda nodes, rels: [],
    "MATCH (n:Person) WHERE n.code = 1 RETURN n.name AS name": lambda nodes, rels: [],
    f"MATCH (n) WHERE id(n) = '{_id(5)}' RETURN n.name AS name": lambda nodes, rels: [{"name": "p5"}],
    f"MATCH (n:City) WHERE id(n) = '{_id(5)}' RETURN n.name AS name": lambda nodes, rels: [],
    "MATCH (n) WHERE id(n) = $id RETURN n.name AS name": lambda nodes, rels: [],
    "MATCH (n:Person) WHERE n.age = 1 RETURN n.name AS name": lambda nodes, rels: _names(nodes, _holds("=", "age", 1)),
    "MATCH (n:Person) WHERE n.age = 1.0 RETURN n.name AS name":
        lambda nodes, rels: _names(nodes, _holds("=", "age", 1.0)),
    "MATCH (n:Person) WHERE n.age = 0.0 RETURN n.name AS name":
        lambda nodes, rels: _names(nodes, _holds("=", "age", 0.0)),
    "MATCH (n:Person) WHERE n.age = -0.0 RETURN n.name AS name":
        lambda nodes, rels: _names(nodes, _holds("=", "age", -0.0)),
    "MATCH (n:Person) WHERE n.age < 2 RETURN n.name AS name": lambda nodes, rels: _names(nodes, _holds("<", "age", 2)),
    "MATCH (n:Person) WHERE 2 > n.age RETURN n.name AS name": lambda nodes, rels: _names(nodes, _holds("<", "age", 2)),
    "MATCH (n:Person) WHERE n.age >= 1 AND n.x <= 2.5 RETURN n.name AS name":
        lambda nodes, rels: _names(nodes, lambda p: _holds(">=", "age", 1)(p) and _holds("<=", "x", 2.5)(p)),
    "MATCH (n:Person) WHERE n.age IN [1, 'a', 2.5, true] RETURN n.name AS name":
        lambda nodes, rels: _names(nodes, lambda p: any(_holds("=", "age", v)(p) for v in (1, "a", 2.5, True))),
    "MATCH (n:Person) WHERE n.age IN [] RETURN n.name AS name": lambda nodes, rels: [],
    "MATCH (n:Person) WHERE n.age IS NULL RETURN n.name AS name":
        lambda nodes, rels: _names(nodes, lambda p: p.get("age") is None),
    "MATCH (n:Person) WHERE n.age IS NOT NULL AND n.y = 'a' RETURN n.name AS name":
        lambda nodes, rels: _names(nodes, lambda p: p.get("age") is not None and _holds("=", "y", "a")(p)),
    "MATCH (n:Person) WHERE n.age = true RETURN n.name AS name":
        lambda nodes, rels: _names(nodes, _holds("=", "age", True)),
    "MATCH (n:Person) WHERE n.age < true RETURN n.name AS name":
        lambda nodes, rels: _names(nodes, _holds("<", "age", True)),
    "MATCH (n:Person) WHERE n.age > 'a' RETURN n.name AS name":
        lambda nodes, rels: _names(nodes, _holds(">", "age", "a")),
    "MATCH (n) WHERE n.x = 1 RETURN n.name AS name": lambda nodes, rels: _names(nodes, _holds("=", "x", 1), None),
    "MATCH (a:Person), (b:City) WHERE a.x = b.x RETURN a.name AS a, b.name AS b":
        lambda nodes, rels: _pairs(nodes, "City", lambda a, b: equal(a.get("x"), b.get("x")) is True),
    "MATCH (a:Person), (b:Person) WHERE a.age = b.x AND a.name < b.name RETURN a.name AS a, b.name AS b":
        lambda nodes, rels: _pairs(nodes, "Person", lambda a, b: equal(a.get("age"), b.get("x")) is True
                                   and a["name"] < b["name"]),
    "MATCH (a:Person), (b:Person) WHERE a.y = b.y RETURN a.name AS a, b.name AS b":
        lambda nodes, rels: _pairs(nodes, "Person", lambda a, b: equal(a.get("y"), b.get("y")) is True),
    "MATCH (n:Person) WHERE EXISTS { (n)-[:KNOWS]->(m) } RETURN n.name AS name":
        lambda nodes, rels: [{"name": nodes[n][1]["name"]} for n in _knows_from(rels)],
    "MATCH (n:Person) WHERE NOT EXISTS { (n)-[:KNOWS]->(:Person) } RETURN n.name AS name":
        lambda nodes, rels: [{"name": p["name"]} for n, (kind, p) in nodes.items()
                             if kind == "Person" and n not in _knows_from(rels)],
    "MATCH (a:Person)-[:KNOWS]->(b:Person) RETURN a.name AS a, b.age AS age":
        lambda nodes, rels: [{"a": nodes[a][1]["name"], "age": nodes[b][1].get("age")}
                             for kind, a, b in rels if kind == "KNOWS"],
}


@pytest.mark.parametrize("query", sorted(MODEL_ANSWERS))
def test_fixed_queries_give_the_model_answer(built, query):
    client, nodes, rels = built
    assert query in FIXED
    want = sorted(_canon(row) for row in MODEL_ANSWERS[query](nodes, rels))
    assert _check(client, query, {"e": "e7@x", "id": None}) == ("ok", want)


def test_the_passes_act(graph):
    # A selective unique lookup and the count rewrite answer like the scan.
    lookup = "MATCH (n:Person) WHERE n.email = 'e3@x' RETURN n.name AS name"
    assert _check(graph, lookup) == ("ok", ["{name:str:'p3'}"])
    plans = {optimise: _run(graph, "EXPLAIN " + lookup, {}, optimise) for optimise in (True, False)}
    assert plans[True] != plans[False], plans  # the switch reached the passes
    assert any("NodeByPropertyValue" in row for row in plans[True][1]), plans[True]
    status, rows = _check(graph, "MATCH ()-[r:KNOWS]->() RETURN count(r) AS c")
    assert status == "ok" and len(rows) == 1
    status, rows = _check(graph, "MATCH (n:Person) WITH count(*) AS c WHERE false RETURN c")
    assert status == "ok" and rows == []


def quote(text):
    return f"'{text}'"


def _random_predicate(rng, var):
    prop = rng.choice(["age", "x", "y", "name", "code", "email"])
    literal = rng.choice(["1", "1.0", "0", "-0.0", "2.5", "'a'", "true", "null", "'p3'", "'c2'", "'e4@x'"])
    op = rng.choice(["=", "<", "<=", ">", ">=", "<>"])
    shape = rng.random()
    if shape < 0.5:
        return f"{var}.{prop} {op} {literal}"
    if shape < 0.65:
        return f"{literal} {op} {var}.{prop}"
    if shape < 0.75:
        return f"{var}.{prop} IN [{literal}, {rng.choice(['2', '1.0', quote('a'), '0.0'])}]"
    if shape < 0.85:
        return f"{var}.{prop} IS {rng.choice(['', 'NOT '])}NULL"
    return f"NOT ({var}.{prop} {op} {literal})"


@pytest.mark.parametrize("seed", range(6))
def test_generated_queries_give_the_same_answer(graph, seed):
    rng = random.Random(1000 + seed)
    for _ in range(25):
        shape = rng.randrange(4)
        p1 = _random_predicate(rng, "a")
        p2 = _random_predicate(rng, "b")
        joiner = rng.choice(["AND", "OR"])
        if shape == 0:
            query = f"MATCH (a:Person) WHERE {p1} AND {_random_predicate(rng, 'a')} RETURN a.name AS n"
        elif shape == 1:
            query = f"MATCH (a:Person)-[:KNOWS]->(b) WHERE {p1} {joiner} {p2} RETURN a.name AS a, b.name AS b"
        elif shape == 2:
            prop = rng.choice(["age", "x", "y"])
            query = (f"MATCH (a:Person), (b:Person) WHERE a.{prop} = b.{rng.choice(['age', 'x', 'y'])} AND {p1} "
                     f"RETURN a.name AS a, b.name AS b")
        else:
            query = f"MATCH (a) WITH a, count(*) AS c WHERE {p1} RETURN a.name AS n, c"
        _check(graph, query)


@pytest.mark.parametrize("query", [
    "MATCH (a:Person) MATCH (a)-[:KNOWS*0]->(c) RETURN c.name AS name",
    "MATCH (a:Person)-[:KNOWS*0..2]->(c) WHERE a.age = 1 RETURN c.name AS name, c.age AS age",
    "MATCH p = (a:Person)-[:KNOWS*1..2]->(c) RETURN [x IN nodes(p) | x.name] AS names",
])
def test_walks_that_bind_the_source_node_keep_its_properties(graph, query):
    _check(graph, query)
