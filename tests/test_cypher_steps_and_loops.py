"""Relationship steps over a small graph with self-loops, checked against a
plain Python enumeration of its relationships: a type written twice among
the alternatives is one alternative, an undirected step meets a self-loop
once, and the steps of one pattern never share a relationship (single
steps, two steps in every mix of directions, variable-length walks)."""

import uuid
from collections import Counter

import pytest

import velkor

from pattern_oracle_eval import Adjacency, chains, closed_chains, walks
from pattern_oracle_graph import graph_of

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


# The graph as pattern_oracle_eval walks it; directions as its steps name them.
ADJACENCY = Adjacency(graph_of({name: (("N",), {"name": name}) for name in NAMES}, EDGES))
WAY = {"->": ">", "<-": "<", "-": "-"}


def expected(types, direction):
    rows = Counter()
    for x in NAMES:
        for rel, y in ADJACENCY.steps(x, types or None, WAY[direction]):
            rows[(x, rel[0], y)] += 1
    return rows


@pytest.mark.parametrize("types", ["", ":T", ":T|:T", ":T|T|S|T", ":S|U|S", ":X|X"])
@pytest.mark.parametrize("direction", ["->", "<-", "-"])
def test_step_rows_match_the_enumeration(client, types, direction):
    left, right = {"->": ("-", "->"), "<-": ("<-", "-"), "-": ("-", "-")}[direction]
    query = f"MATCH (x){left}[r{types}]{right}(y) RETURN x.name AS x, type(r) AS t, y.name AS y"
    rows = Counter((row["x"], row["t"], row["y"]) for row in client.cypher(query).rows())
    wanted = {t.lstrip(":") for t in types.split("|")} if types else set()
    assert rows == expected(wanted, direction)



def two_step_rows(first, second, closed):
    rows = Counter()
    for x in NAMES:
        steps = [(None, WAY[first], None), (None, WAY[second], None)]
        found = closed_chains(ADJACENCY, x, steps) if closed else chains(ADJACENCY, x, steps)
        for (_, y, z), (r, s) in found:
            rows[(x, r[0], y, s[0], z)] += 1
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
    return Counter((name, end) for name in NAMES for end, _ in walks(ADJACENCY, name, None, WAY[direction], low, high))


@pytest.mark.parametrize("low,high", [(1, 1), (1, 2), (2, 3), (0, 2)])
@pytest.mark.parametrize("direction", ["->", "<-", "-"])
def test_variable_length_walks_with_self_loops(client, direction, low, high):
    left, right = ARROWS[direction]
    query = f"MATCH (x:N){left}[*{low}..{high}]{right}(y) RETURN x.name AS x, y.name AS y"
    rows = Counter((row["x"], row["y"]) for row in client.cypher(query).rows())
    assert rows == trail_rows(direction, low, high)
