"""Filtered counts, filtered group-bys and top-k over flushed node tables
whose numeric columns are read as flat typed arrays: the answers must be a
plain Python model's, with the evaluator's rules for numbers (an integer
against a float compares as two doubles, NaN is unordered and sorts after
every number, -0.0 equals 0.0, nulls fail every test and sort last).
Checked on disjoint flushed tables (the array form), with a column whose
kind differs between tables and one of mixed kinds (the coded form), under
unflushed versions and deletes, and after reopening."""

import math

import pytest

import velkor
from graph_model import Graph
from pattern_oracle_graph import drop_node, put_node  # ids ascend with the keys: tables flushed in turn are disjoint

I64_MIN, I64_MAX = -(1 << 63), (1 << 63) - 1
# Stored floats are finite (the store keeps NaN and infinities as no value);
# NaN and infinities come in as the compared constant.
FLOATS = [-0.0, 0.0, 1.5, -1.5, -1e300, 1e300, 9007199254740992.0, 2.5, -2.5e-300]
INTS = [I64_MIN, I64_MAX, 0, -1, 1, 9007199254740993, 2, 100]
CITIES = ["a", "b", "c"]
OPS = ["<", ">", "<=", ">=", "=", "<>"]
CONSTANTS = ["0", "0.0", "-0.0", "1.5", "1", "9007199254740993", "9007199254740992.0", "0.0/0.0", "null", "'x'",
             "1e300", "-1.0/0.0", "1.0/0.0"]


def _props(k, table):
    props = {"key": k, "city": CITIES[k % 3]}
    if k % 7:
        props["f"] = FLOATS[k % len(FLOATS)]
    if k % 5:
        props["i"] = INTS[k % len(INTS)]
    # One kind per table, another in the next: the column is read coded.
    props["t"] = k if table == 0 else float(k)
    props["m"] = [1, 1.0, 2, -0.0][k % 4]  # integers and floats in one column: read coded
    return props


def _constant(text):
    if text == "0.0/0.0":
        return float("nan")
    if text == "-1.0/0.0":
        return float("-inf")
    if text == "1.0/0.0":
        return float("inf")
    if text == "null":
        return None
    if text == "'x'":
        return "x"
    return float(text) if "." in text or "e" in text else int(text)


def _number(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool)


def _test(op, x, c):
    """The predicate `x op c` as the evaluator decides it (None: null)."""
    if x is None or c is None:
        return False
    if not (_number(x) and _number(c)):
        if op in ("=", "<>"):
            return op == "<>"  # values of different kinds are unequal
        return False  # and unordered
    if not (isinstance(x, int) and isinstance(c, int)):
        x, c = float(x), float(c)
    if op == "=":
        return x == c
    if op == "<>":
        return x != c
    if isinstance(x, float) and (math.isnan(x) or math.isnan(c)):
        return False
    return {"<": x < c, ">": x > c, "<=": x <= c, ">=": x >= c}[op]


def _sort_key(v):
    """Ascending order of one kind of number: NaN after every number."""
    return (1, 0.0) if isinstance(v, float) and math.isnan(v) else (0, v)


def _same(a, b):
    """Equal values, NaN equal to NaN, -0.0 to 0.0 (ties come in id order)."""
    if isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b):
        return True
    return type(a) is type(b) and a == b


def _check(client, graph):
    model = {k: props for k, (_, props) in graph.nodes.items()}
    nodes = [model[k] for k in sorted(model)]
    for prop in ("f", "i", "t", "m"):
        for op in OPS:
            for text in CONSTANTS:
                c = _constant(text)
                want = [n for n in nodes if _test(op, n.get(prop), c)]
                got = client.cypher(f"MATCH (x:T) WHERE x.{prop} {op} {text} RETURN count(*) AS n").rows()
                assert got == [{"n": len(want)}], (prop, op, text)
                grouped = client.cypher(
                    f"MATCH (x:T) WHERE x.{prop} {op} {text} RETURN x.city AS city, count(*) AS n").rows()
                counts = {}
                for n in want:
                    counts[n["city"]] = counts.get(n["city"], 0) + 1
                assert {r["city"]: r["n"] for r in grouped} == counts, (prop, op, text)
        held = [n[prop] for n in nodes if prop in n]
        absent = len(nodes) - len(held)
        for descending in (False, True):
            word = "DESC" if descending else "ASC"
            # Equal keys come in id order; only the values are compared.
            order = sorted(held, key=_sort_key, reverse=descending)
            for skip, limit in ((0, 10), (3, 7), (len(nodes) - 4, 10)):
                rows = client.cypher(
                    f"MATCH (x:T) RETURN x.{prop} AS v ORDER BY x.{prop} {word} SKIP {skip} LIMIT {limit}").rows()
                want = (order + [None] * absent)[skip:skip + limit]
                assert len(rows) == len(want), (prop, word, skip)
                for r, w in zip(rows, want):
                    assert (r["v"] is None and w is None) or _same(r["v"], w), (prop, word, skip, r["v"], w)
            filtered = client.cypher(
                f"MATCH (x:T) WHERE x.{prop} > 0 RETURN x.key AS k ORDER BY x.{prop} {word} LIMIT 5").rows()
            ranked = sorted((n for n in nodes if _test(">", n.get(prop), 0)),
                            key=lambda n: _sort_key(n[prop]), reverse=descending)
            assert len(filtered) == min(5, len(ranked)), prop
            assert all(_same(model[r["k"]][prop], n[prop]) for r, n in zip(filtered, ranked)), prop


def _build(root, tables):
    uri = f"file://{root}?ns=g"
    client = velkor.Client(uri)
    model = Graph()
    k = 0
    for table in range(tables):
        for _ in range(120):
            k += 1
            put_node(client, model, k, ["T"], _props(k, table))
        client.commit()
        client.flush()
    return uri, client, model


@pytest.mark.parametrize("tables", [1, 2])
def test_flushed_tables_answer_as_the_model(tmp_path, tables):
    uri, client, model = _build(tmp_path / "store", tables)
    _check(client, model)
    del client
    _check(velkor.Client(uri), model)  # reopened: cold arrays
    _check(velkor.Client(uri), model)


def test_unflushed_versions_and_deletes_over_flushed_tables(tmp_path):
    uri, client, model = _build(tmp_path / "store", 2)
    _check(client, model)  # the arrays are cached now
    for k in range(3, 240, 11):
        drop_node(client, model, k)
    for k in range(2, 240, 13):
        if k in model.nodes:
            put_node(client, model, k, ["T"], dict(model.nodes[k][1], f=-0.0, i=I64_MIN + k, m=float(k)))
    client.commit()
    _check(client, model)  # memory versions over the tables: read coded
    client.flush()
    _check(client, model)  # tombstones and newer versions in a third table
    del client
    _check(velkor.Client(uri), model)

