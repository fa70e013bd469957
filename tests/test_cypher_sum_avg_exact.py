"""sum and avg against Python's exact arithmetic (fractions.Fraction), over
a table of cases at the edges of the 64-bit Integer range, mixed Integer
and Float values, nulls and DISTINCT, through every query shape that folds
them differently: a list unwound, a label scan answered from property
columns, a grouped and an ungrouped one-hop expansion (fused), the same
expansion with a computed argument (streamed), and the general operators
behind a WITH. An Integer sum outside the 64-bit range fails as `+` does;
every other answer is the Float or Integer nearest the exact value."""

import math
import uuid
from fractions import Fraction

import pytest

import velkor

MAX = 2**63 - 1
MIN = -(2**63)
INF = float("inf")

CASES = [
    [MAX, 1],                     # the overflow of the issue
    [MIN, -1],                    # negative overflow
    [MAX, MAX, MAX, MAX],         # far out; the mean is MAX
    [MIN, MIN],
    [MAX, 1, -1],                 # the exact total fits, whatever the order
    [MAX, MIN, MAX],
    [MAX - 1, 1],                 # exactly at the edge
    [MIN + 1, -1],
    [MAX, 0.5],                   # mixed: the Float nearest the exact total
    [10**16, 1, 1],               # 1e16 + 1 + 1 one by one in Floats stays 1e16
    [1e16, 1, 1],
    [0.1, 0.2, 0.3],
    [None, 5, None, 7],
    [None, None],
    [3, -3.0],
    [2, 3, 4],
]
DISTINCT_CASES = [
    [MAX, MAX, 1],                # distinct values overflow
    [MAX, MAX],
    [2, 2, 4],
    [0.5, 0.5, MAX],
]


def _exact(values, distinct=False):
    """(sum, avg) as Python computes them exactly: None for no values, the
    string "overflow" for an Integer sum outside 64 bits."""
    present = [v for v in values if v is not None]
    if distinct:
        seen, kept = set(), []
        for v in present:
            if (type(v), v) not in seen:
                seen.add((type(v), v))
                kept.append(v)
        present = kept
    if not present:
        return None, None
    exact = sum(Fraction(v) for v in present)
    mean = float(exact / len(present))
    if all(isinstance(v, int) for v in present):
        return (int(exact) if MIN <= exact <= MAX else "overflow"), mean
    return float(exact), mean


def _uid(n):
    return str(uuid.UUID(int=n))


@pytest.fixture(scope="module")
def client(tmp_path_factory):
    """Case k: nodes labelled Ck holding its values as `x` (a missing
    property for None), each reached from one hub Hk by an R relationship.
    Half the cases are flushed to a table, the rest stay in the memtable."""
    client = velkor.Client(f"file://{tmp_path_factory.mktemp('sumavg') / 'store'}?ns=g")
    n = 0
    for k, values in enumerate(CASES + DISTINCT_CASES):
        n += 1
        hub = _uid(n)
        client.upsert_node("H%d" % k, hub, {"name": "h%d" % k})
        for v in values:
            n += 1
            client.upsert_node("C%d" % k, _uid(n), {} if v is None else {"x": v})
            client.upsert_edge("R", hub, _uid(n), {})
        if k % 2 == 0:
            client.commit()
            client.flush()
    client.commit()
    return client


def _shapes(k, agg):
    return {
        "scan": f"MATCH (n:C{k}) RETURN {agg('n.x')}",
        "general": f"MATCH (n:C{k}) WITH n RETURN {agg('n.x')}",
        "expand": f"MATCH (h:H{k})-[:R]->(b) RETURN {agg('b.x')}",
        "expand grouped": f"MATCH (h:H{k})-[:R]->(b) RETURN h.name AS k, {agg('b.x')}",
        "expand streamed": f"MATCH (h:H{k})-[:R]->(b) RETURN h.name AS k, {agg('coalesce(b.x, null)')}",
        "expand general": f"MATCH (h:H{k})-[:R]->(b) WITH h, b RETURN h.name AS k, {agg('b.x')}",
    }


def _run(client, query, params=None):
    try:
        row = client.cypher(query, params or {}).rows()[0]
        return row["s"], row["a"]
    except RuntimeError as error:
        message = str(error)
        assert "integer overflow in `sum`" in message, message
        return "overflow", None


def _same(got, want):
    if isinstance(want, float) and math.isnan(want):
        return isinstance(got, float) and math.isnan(got)
    return got == want and type(got) is type(want)


def _check(got, want, label):
    got_sum, got_avg = got
    want_sum, want_avg = want
    assert _same(got_sum, want_sum), (label, got_sum, want_sum)
    if want_sum != "overflow":  # the overflow stops the query before avg is seen
        assert _same(got_avg, want_avg), (label, got_avg, want_avg)


@pytest.mark.parametrize("k", range(len(CASES)))
def test_sum_and_avg_are_exact_in_every_shape(client, k):
    values = CASES[k]
    want = _exact(values)
    agg = lambda e: f"sum({e}) AS s, avg({e}) AS a"  # noqa: E731
    _check(_run(client, "UNWIND $xs AS x RETURN sum(x) AS s, avg(x) AS a", {"xs": values}), want, "unwind")
    for shape, query in _shapes(k, agg).items():
        _check(_run(client, query), want, shape)
    # avg alone never overflows.
    row = client.cypher(f"MATCH (n:C{k}) RETURN avg(n.x) AS a").rows()[0]
    assert _same(row["a"], want[1])


@pytest.mark.parametrize("offset", range(len(DISTINCT_CASES)))
def test_distinct_sum_and_avg_are_exact_in_every_shape(client, offset):
    k = len(CASES) + offset
    values = DISTINCT_CASES[offset]
    want = _exact(values, distinct=True)
    agg = lambda e: f"sum(DISTINCT {e}) AS s, avg(DISTINCT {e}) AS a"  # noqa: E731
    query = "UNWIND $xs AS x RETURN sum(DISTINCT x) AS s, avg(DISTINCT x) AS a"
    _check(_run(client, query, {"xs": values}), want, "unwind")
    for shape, query in _shapes(k, agg).items():
        _check(_run(client, query), want, shape)


@pytest.mark.parametrize("values", [[INF, 1], [1e308, 1e308], [INF, -INF], [MAX, -INF]])
def test_infinities_and_nan_follow_float_addition(client, values):
    # Stored properties cannot hold them (a non-finite F64 is stored as
    # null), so they come from a list.
    want = (sum(float(v) for v in values), sum(float(v) for v in values) / len(values))
    got = _run(client, "UNWIND $xs AS x RETURN sum(x) AS s, avg(x) AS a", {"xs": values})
    assert _same(got[0], want[0]) and _same(got[1], want[1]), (got, want)


def test_overflow_error_text_matches_plus(client):
    with pytest.raises(RuntimeError) as plus:
        client.cypher("RETURN $a + $b AS s", {"a": MAX, "b": 1}).rows()
    with pytest.raises(RuntimeError) as total:
        client.cypher("UNWIND [$a, $b] AS x RETURN sum(x) AS s", {"a": MAX, "b": 1}).rows()
    assert str(plus.value).split(" at [")[0].replace("`+`", "`sum`") == str(total.value).split(" at [")[0]
