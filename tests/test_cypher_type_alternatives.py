"""One relationship step with type alternatives and a direction, over a
small graph with self-loops, checked against a plain Python enumeration of
the relationships: a type written twice is one alternative, and an
undirected step meets a self-loop once."""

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


@pytest.mark.parametrize("query", [
    "RETURN 1 AS a UNION ALL RETURN 2 AS a UNION RETURN 3 AS a",
    "RETURN 1 AS a UNION RETURN 2 AS a UNION ALL RETURN 2 AS a",
])
def test_mixing_union_and_union_all_is_refused(client, query):
    with pytest.raises(ValueError, match="InvalidClauseComposition: UNION and UNION ALL cannot be mixed"):
        client.cypher(query)


def test_union_alone_or_union_all_alone_runs(client):
    distinct = client.cypher("RETURN 1 AS a UNION RETURN 1 AS a UNION RETURN 2 AS a").rows()
    every = client.cypher("RETURN 1 AS a UNION ALL RETURN 1 AS a UNION ALL RETURN 2 AS a").rows()
    assert sorted(r["a"] for r in distinct) == [1, 2]
    assert sorted(r["a"] for r in every) == [1, 1, 2]
