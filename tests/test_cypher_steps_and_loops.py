"""Relationship steps over a small graph with self-loops, checked against a
plain Python enumeration of its relationships: a type written twice among
the alternatives is one alternative, an undirected step meets a self-loop
once, and the steps of one pattern never share a relationship (single
steps, two steps in every mix of directions, variable-length walks)."""

import uuid
from collections import Counter

import pytest

import velkor

NAMES = ["a", "b", "c"]
# (type, source, destination); b and c each have a self-loop.
EDGES = [("T", "a", "b"), ("S", "a", "c"), ("T", "b", "b"), ("S", "c", "c"), ("U", "c", "a")]


@pytest.fixture(scope="module")
def client(tmp_path_factory):
    root = tmp_path_factory.mktemp("alternatives")
    client = velkor.Client(f"file://{root}?ns=alternatives")
    ids = {name: str(uuid.UUID(int=(1 << 120) + n)) for n, name in enumerate(NAMES)}
    for name, node_id in ids.items():
        client.upsert_node_with_labels(["N"], node_id, {"name": name})
    for edge_type, src, dst in EDGES:
        client.upsert_edge(edge_type, ids[src], ids[dst], {})
    client.commit()
    return client


def expected(types, direction):
    rows = Counter()
    for edge_type, src, dst in EDGES:
        if types and edge_type not in types:
            continue
        if direction in ("->", "-"):
            rows[(src, edge_type, dst)] += 1
        if direction == "<-" or (direction == "-" and src != dst):
            rows[(dst, edge_type, src)] += 1
    return rows


@pytest.mark.parametrize("types", ["", ":T", ":T|:T", ":T|T|S|T", ":S|U|S", ":X|X"])
@pytest.mark.parametrize("direction", ["->", "<-", "-"])
def test_step_rows_match_the_enumeration(client, types, direction):
    left, right = {"->": ("-", "->"), "<-": ("<-", "-"), "-": ("-", "-")}[direction]
    query = f"MATCH (x){left}[r{types}]{right}(y) RETURN x.name AS x, type(r) AS t, y.name AS y"
    rows = Counter((row["x"], row["t"], row["y"]) for row in client.cypher(query).rows())
    wanted = {t.lstrip(":") for t in types.split("|")} if types else set()
    assert rows == expected(wanted, direction)



def _steps(direction):
    """(from, type, to, edge index) for every way one step can cross an edge."""
    out = []
    for index, (edge_type, src, dst) in enumerate(EDGES):
        if direction in ("->", "-"):
            out.append((src, edge_type, dst, index))
        if direction == "<-" or (direction == "-" and src != dst):
            out.append((dst, edge_type, src, index))
    return out


def two_step_rows(first, second, closed):
    rows = Counter()
    for x, t1, y, e1 in _steps(first):
        for y2, t2, z, e2 in _steps(second):
            if y2 == y and e1 != e2 and (not closed or z == x):
                rows[(x, t1, y, t2, z)] += 1
    return rows


ARROWS = {"->": ("-", "->"), "<-": ("<-", "-"), "-": ("-", "-")}


@pytest.mark.parametrize("closed", [False, True])
@pytest.mark.parametrize("second", ["->", "<-", "-"])
@pytest.mark.parametrize("first", ["->", "<-", "-"])
def test_two_steps_with_self_loops_match_the_enumeration(client, first, second, closed):
    # Two steps never share a relationship; a closed pattern returns to its start.
    l1, r1 = ARROWS[first]
    l2, r2 = ARROWS[second]
    end = "x" if closed else "z"
    query = (f"MATCH (x){l1}[r]{r1}(y){l2}[s]{r2}({end}) "
             f"RETURN x.name AS x, type(r) AS r, y.name AS y, type(s) AS s, {end}.name AS z")
    rows = Counter((row["x"], row["r"], row["y"], row["s"], row["z"]) for row in client.cypher(query).rows())
    assert rows == two_step_rows(first, second, closed)


def trail_rows(direction, low, high):
    """(start, end) of every walk of low..high steps that uses no edge twice."""
    rows = Counter()

    def extend(start, at, used):
        if low <= len(used):
            rows[(start, at)] += 1
        if len(used) == high:
            return
        for x, _, y, index in _steps(direction):
            if x == at and index not in used:
                extend(start, y, used + [index])

    for name in NAMES:
        extend(name, name, [])
    return rows


@pytest.mark.parametrize("low,high", [(1, 1), (1, 2), (2, 3), (0, 2)])
@pytest.mark.parametrize("direction", ["->", "<-", "-"])
def test_variable_length_walks_with_self_loops(client, direction, low, high):
    left, right = ARROWS[direction]
    query = f"MATCH (x:N){left}[*{low}..{high}]{right}(y) RETURN x.name AS x, y.name AS y"
    rows = Counter((row["x"], row["y"]) for row in client.cypher(query).rows())
    assert rows == trail_rows(direction, low, high)
