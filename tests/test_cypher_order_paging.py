"""ORDER BY with SKIP and LIMIT against a Python reference: a stable sort of
random rows by the engine's total order of values, then the slice. Paging a
few leading rows takes a different route through the engine than sorting
them all, so the cases cover both sides of every boundary: no rows, one row,
SKIP and LIMIT of 0, around a quarter of the rows, at and beyond the row
count, and the largest integer. Seeds are fixed."""

import functools
import math
import random
import re
import uuid

import pytest

import velkor

BIG = 2 ** 63 - 1


@pytest.fixture(scope="module")
def client(tmp_path_factory):
    root = tmp_path_factory.mktemp("paging")
    return velkor.Client(f"file://{root}?ns=p")


def _rank(v):
    # Kinds in the global order: maps, lists, strings, booleans, numbers, null.
    if v is None:
        return 12
    if isinstance(v, bool):
        return 10
    if isinstance(v, (int, float)):
        return 11
    return {dict: 0, list: 3, str: 9}[type(v)]


def _three_way(a, b):
    return (a > b) - (a < b)


def _sequence(a, b, compare):
    for x, y in zip(a, b):
        if c := compare(x, y):
            return c
    return _three_way(len(a), len(b))


def _compare(a, b):
    """The ascending order of two values; null is the greatest."""
    if c := _three_way(_rank(a), _rank(b)):
        return c
    if a is None:
        return 0
    if isinstance(a, (int, float)) and not isinstance(a, bool):
        nan_a = isinstance(a, float) and math.isnan(a)
        nan_b = isinstance(b, float) and math.isnan(b)
        if nan_a or nan_b:  # NaN after every other number
            return _three_way(nan_a, nan_b)
        return _three_way(a, b)  # exact between int and float, as in the engine
    if isinstance(a, str):
        return _three_way(a.encode(), b.encode())
    if isinstance(a, list):
        return _sequence(a, b, _compare)
    if isinstance(a, dict):
        entries = lambda m: sorted(m.items(), key=lambda kv: kv[0].encode())
        return _sequence(entries(a), entries(b),
                         lambda x, y: _three_way(x[0].encode(), y[0].encode()) or _compare(x[1], y[1]))
    return _three_way(a, b)


def _compare_key(a, b, descending):
    if a is None or b is None:  # nulls last in both directions
        return _three_way(a is None, b is None)
    c = _compare(a, b)
    return -c if descending else c


def _expected(rows, directions, skip, limit):
    def compare(x, y):
        for k, descending in enumerate(directions):
            if c := _compare_key(x["k"][k], y["k"][k], descending):
                return c
        return 0
    ordered = sorted(rows, key=functools.cmp_to_key(compare))  # stable
    end = len(ordered) if limit is None else skip + limit
    return [row["i"] for row in ordered[skip:end]]


def _value(rng, kind):
    pick = {
        "integers": lambda: rng.randint(-4, 4),
        "floats": lambda: rng.choice([rng.randint(-3, 3) + 0.5, -0.0, 0.0, float("nan"), float("inf")]),
        "strings": lambda: rng.choice(["", "a", "ab", "b", "B", "é", "ab\x00"]),
        "numbers": lambda: rng.choice([rng.randint(-3, 3), rng.randint(-3, 3) * 0.5, 2 ** 53 + 1, 2.0 ** 53,
                                       float("nan")]),
    }.get(kind)
    if rng.random() < 0.15:
        return None
    if pick:
        return pick()
    return rng.choice([rng.randint(-2, 2), 1.0, float("nan"), "a", "b", True, False, [1, "x"], [1], [], [None],
                       {"k": 1}, {"k": None}, {}, {"a": 1, "k": 0}])


CASES = [(0, None), (0, 0), (0, 1), (2, 3), (0, 15), (0, 16), (5, 12), (0, 59), (0, 60), (59, 1), (60, 1),
         (3, 100), (0, BIG), (BIG, 1), (7, None)]


@pytest.mark.parametrize("kinds", [("integers", "strings"), ("floats", "integers"), ("numbers", "mixed"),
                                   ("mixed", "mixed")])
@pytest.mark.parametrize("seed", range(2))
def test_paged_order_matches_a_stable_sort(client, kinds, seed):
    rng = random.Random(seed)
    rows = [{"i": i, "k": [_value(rng, kinds[0]), _value(rng, kinds[1])]} for i in range(60)]
    for directions in ((False, False), (True, False), (False, True), (True, True)):
        order = ", ".join(f"r.k[{k}] {'DESC' if d else 'ASC'}" for k, d in enumerate(directions))
        for skip, limit in CASES:
            paging = " SKIP $skip" + ("" if limit is None else " LIMIT $limit")
            got = client.cypher(f"UNWIND $rows AS r RETURN r.i AS i ORDER BY {order}{paging}",
                                {"rows": rows, "skip": skip, "limit": limit}).rows()
            assert [row["i"] for row in got] == _expected(rows, directions, skip, limit), (directions, skip, limit)


@pytest.mark.parametrize("count", [0, 1, 2, 3])
def test_few_rows_page_like_many(client, count):
    rows = [{"i": i, "k": [[None, 2, "a"][i % 3], i % 2]} for i in range(count)]
    for skip, limit in [(0, 0), (0, 1), (1, 1), (0, 5), (BIG, BIG)]:
        got = client.cypher("UNWIND $rows AS r RETURN r.i AS i ORDER BY r.k[0] DESC, r.k[1] SKIP $s LIMIT $l",
                            {"rows": rows, "s": skip, "l": limit}).rows()
        assert [row["i"] for row in got] == _expected(rows, (True, False), skip, limit)


def test_a_failing_sort_key_fails_even_when_no_row_is_kept(client):
    # Every row's keys are evaluated, whatever SKIP and LIMIT keep.
    for paging in ("LIMIT 0", "LIMIT 1", "SKIP 9 LIMIT 1", ""):
        with pytest.raises(RuntimeError, match="division by zero"):
            client.cypher(f"UNWIND range(1, 8) AS v RETURN v ORDER BY 1 / (v - 4) {paging}").rows()


def _node_id(n):
    return str(uuid.UUID(int=n))


@pytest.fixture(scope="module")
def graph(tmp_path_factory):
    """Newest versions spread over two flushed tables, committed but
    unflushed writes and writes staged by the Python methods; values of
    several kinds, ties and missing properties."""
    client = velkor.Client(f"file://{tmp_path_factory.mktemp('paged') / 'store'}?ns=g")
    kinds = ["b", 3, None, 2.5, "a", 3.0, True, float("nan")]

    def put(n, labels, size, colour=None):
        props = {"name": f"p{n % 9}"}
        if size is not None:
            props["size"] = size
        if colour is not None:
            props["colour"] = colour
        client.upsert_node_with_labels(labels, _node_id(n), props)

    for n in range(1, 41):
        put(n, ["Item"], kinds[n % len(kinds)], n % 3)
    client.commit()
    client.flush()
    for n in range(1, 8):
        put(n, ["Item"], n % 2, "red")
    put(9, ["Other"], 1)
    client.tombstone_node("Item", _node_id(12))
    client.commit()
    client.flush()
    for n in range(41, 47):
        put(n, ["Item"], n % 4)
    client.tombstone_node("Item", _node_id(13))
    client.commit()
    put(47, ["Item"], 0, "blue")
    client.tombstone_node("Item", _node_id(14))
    return client


def _outcome(client, query, params):
    try:
        return repr(client.cypher(query, params).rows())
    except RuntimeError as error:  # the position differs with the query's text
        return "error: " + re.sub(r" at \[\d+\.\.\d+\)", "", str(error))


@pytest.mark.parametrize("order", ["i.size", "i.size DESC", "i.colour, i.size DESC", "i.name DESC, i.colour",
                                   "i.missing", "toString(i.size) DESC", "coalesce(i.colour, $x) DESC, -i.size"])
@pytest.mark.parametrize("paging", ["LIMIT 5", "SKIP 3 LIMIT 4", "LIMIT 0", "SKIP 50 LIMIT 2", "LIMIT 1000"])
def test_paged_scan_order_matches_the_general_path(graph, order, paging):
    # Passing the node through WITH first takes the general path.
    for where in ("", "WHERE i.size > 0", "WHERE i.name STARTS WITH $p OR i.colour = 1",
                  "WHERE i.name <> 'p3' AND (i.colour IS NULL OR i.size < i.colour)"):
        params = {"x": 1, "p": "p1"}
        fused = _outcome(graph, f"MATCH (i:Item) {where} RETURN i._id AS id, i ORDER BY {order} {paging}", params)
        general = _outcome(graph, f"MATCH (i:Item) {where} WITH i RETURN i._id AS id, i ORDER BY {order} {paging}",
                           params)
        assert fused == general
    scanned = graph.cypher("MATCH (i:Item) RETURN i._id AS id").rows()
    assert len(scanned) == 40 - 1 - 3 + 6 + 1  # node 9 left the label; three deleted


@pytest.mark.parametrize("query", [
    # A filter or a sort key that fails on some rows fails alike, with the
    # first failure the row path meets.
    "MATCH (i:Item) WHERE i.size + 1 > 0 RETURN i.name AS n ORDER BY i.name LIMIT 2",
    "MATCH (i:Item) WHERE i.name <> 'p4' RETURN i.name AS n ORDER BY i.size + 1 LIMIT 2",
    "MATCH (i:Item) WHERE i.colour = 2 RETURN i.name AS n ORDER BY 1 / (i.size - 1) LIMIT 0",
    "MATCH (i:Item) WHERE i.colour = 'red' RETURN i.name AS n ORDER BY 1 / i.size DESC LIMIT 1",
    # One row is not ranked, so its failing key is never evaluated.
    "MATCH (i:Item) WHERE i.colour = 'red' AND i.name = 'p4' RETURN i.name AS n ORDER BY 1 / (i.size - i.size) LIMIT 1",
])
def test_paged_scan_order_fails_like_the_general_path(graph, query):
    general = query.replace(" RETURN", " WITH i RETURN", 1)
    assert _outcome(graph, query, {}) == _outcome(graph, general, {})


def test_paged_scan_order_sees_the_statements_own_writes(tmp_path):
    client = velkor.Client(f"file://{tmp_path / 'store'}?ns=w")
    client.cypher("UNWIND range(1, 20) AS k CREATE (:Item {size: k, k: k})")
    rows = client.cypher("MATCH (j:Item {k: 3}) SET j.size = -9 WITH count(*) AS x "
                         "MATCH (i:Item) RETURN i.k AS k ORDER BY i.size LIMIT 2").rows()
    assert [row["k"] for row in rows] == [3, 1]
    rows = client.cypher("CREATE (:Item {size: 0, k: 99}) WITH 1 AS x "
                         "MATCH (i:Item) RETURN i.k AS k ORDER BY i.size DESC SKIP 19 LIMIT 5").rows()
    assert [row["k"] for row in rows] == [99, 3]
