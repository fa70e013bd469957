"""sum, avg, min, max and count, with and without DISTINCT, grouped and not,
against Python's own arithmetic over random values: integers and floats,
negatives, nulls (a missing property), and groups whose key is null. The
values are answered from a parameter list (UNWIND), from stored nodes read
by a label scan (part flushed, part only committed) and from the same nodes
passed through WITH first; every answer must equal the plain computation,
kinds included (a sum of integers is an integer, avg is always a float).

Floats are multiples of 1/4 of small size, so every sum is exact whatever
the order of addition; integers and floats never share a value, so that
DISTINCT has no 1 versus 1.0 question to answer."""

import math
import os
import random
import uuid

import pytest

import velkor

AGGREGATES = ("count", "sum", "avg", "min", "max")
GROUPS = ["a", "b", "c", None]


def _value(rng):
    roll = rng.random()
    if roll < 0.2:
        return None
    if roll < 0.6:
        return rng.randint(-40, 40)
    return rng.randint(-40, 40) + rng.choice([0.25, 0.5, 0.75])


def _random_rows(seed, n):
    rng = random.Random(seed)
    # Few distinct values, so that DISTINCT removes something.
    pool = [_value(rng) for _ in range(12)]
    ints = [rng.choice([None, rng.randint(-40, 40)]) for _ in range(8)]
    # v mixes integers and floats; w holds integers only (an Integer sum).
    return [{"g": rng.choice(GROUPS), "v": rng.choice(pool), "w": rng.choice(ints)} for _ in range(n)]


def _expected(values, distinct):
    """What each aggregate gives over `values` (nulls included), computed
    with Python's arithmetic."""
    present = [v for v in values if v is not None]
    if distinct:
        present = list(dict.fromkeys(present))
    total = sum(present)
    return {
        "count": len(present),
        # This engine's sum of no values is null (openCypher's is 0).
        "sum": total if present else None,
        "avg": total / len(present) if present else None,
        "min": min(present) if present else None,
        "max": max(present) if present else None,
    }


def _same(got, want):
    if type(got) is not type(want):
        return False
    if isinstance(want, float):
        return math.isclose(got, want, rel_tol=1e-12, abs_tol=1e-12)
    return got == want


def _columns(var, distinct, prop):
    word = "DISTINCT " if distinct else ""
    return ", ".join(f"{name}({word}{var}.{prop}) AS {name}" for name in AGGREGATES)


def _check(rows, groups, distinct):
    """`rows` of the engine against `groups` (group key -> values)."""
    assert len(rows) == len(groups), rows
    for row in rows:
        key = row.get("g", "*")
        assert key in groups, row
        want = _expected(groups[key], distinct)
        for name in AGGREGATES:
            assert _same(row[name], want[name]), (key, name, row[name], want[name])


def _grouped(rows, prop):
    groups = {}
    for row in rows:
        groups.setdefault(row["g"], []).append(row[prop])
    return groups


def _seeds():
    """11..14, or `AGGREGATE_ORACLE_SEEDS=A:B` (seeds A..B-1)."""
    start, _, stop = os.environ.get("AGGREGATE_ORACLE_SEEDS", "11:15").rpartition(":")
    return range(int(start or 0), int(stop))


@pytest.fixture(scope="module", params=_seeds())
def data(request, tmp_path_factory):
    rows = _random_rows(request.param, 160)
    client = velkor.Client(f"file://{tmp_path_factory.mktemp('aggs') / 'store'}?ns=g")
    for n, row in enumerate(rows):
        props = {k: v for k, v in row.items() if v is not None}
        client.upsert_node("N", str(uuid.UUID(int=n + 1)), props)
        if n == len(rows) // 2:
            client.commit()
            client.flush()
    client.commit()
    return client, rows


@pytest.mark.parametrize("prop", ["v", "w"])
@pytest.mark.parametrize("distinct", [False, True])
def test_aggregates_over_a_list_match_python(data, distinct, prop):
    client, rows = data
    cols = _columns("r", distinct, prop)
    grouped = client.cypher(f"UNWIND $rows AS r RETURN r.g AS g, {cols}", {"rows": rows}).rows()
    _check(grouped, _grouped(rows, prop), distinct)
    whole = client.cypher(f"UNWIND $rows AS r RETURN {cols}", {"rows": rows}).rows()
    _check(whole, {"*": [r[prop] for r in rows]}, distinct)


@pytest.mark.parametrize("prop", ["v", "w"])
@pytest.mark.parametrize("through_with", [False, True])
@pytest.mark.parametrize("distinct", [False, True])
def test_aggregates_over_stored_nodes_match_python(data, distinct, through_with, prop):
    client, rows = data
    cols = _columns("n", distinct, prop)
    match = "MATCH (n:N) WITH n " if through_with else "MATCH (n:N) "
    _check(client.cypher(f"{match}RETURN n.g AS g, {cols}").rows(), _grouped(rows, prop), distinct)
    _check(client.cypher(f"{match}RETURN {cols}").rows(), {"*": [r[prop] for r in rows]}, distinct)
    negative = [r[prop] for r in rows if r[prop] is not None and r[prop] < 0]
    _check(client.cypher(f"{match}WHERE n.{prop} < 0 RETURN {cols}").rows(), {"*": negative}, distinct)


def test_aggregates_of_nothing_and_of_nulls_only(data):
    client, _ = data
    for values in ([], [None, None]):
        for distinct in (False, True):
            got = client.cypher(f"UNWIND $vs AS v WITH {{v: v}} AS r RETURN {_columns('r', distinct, 'v')}",
                                {"vs": values}).rows()
            _check(got, {"*": values}, distinct)
