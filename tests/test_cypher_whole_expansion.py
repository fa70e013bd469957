"""Expansions from a whole label scan: the scanned nodes are expanded many at
a time (their partners read together, the edge tables' adjacency read whole
once the sources are many), and a count over such an expansion makes no
rows. Each query must give exactly the rows of a Python model of the graph,
of the same query with the adjacency path switched off, and of one query
per source node.

The graph has two flushed table generations (the second with deleted edges
and nodes), committed memtable edges and deletions on top, a second edge
type, edges to ids that no node has, and targets of two labels."""

import random
import uuid
from collections import Counter

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import velkor

from pattern_oracle_eval import Adjacency, has_label
from pattern_oracle_graph import graph_of
from route_events import RouteEvents

PERSONS = 500
CITIES = 60
GHOSTS = 15
KNOWS = 2600
LIKES = 400


def _build(directory, stage):
    """The graph up to `stage` (1: one flushed generation; 3: everything)
    and its model: live nodes by id with their labels, live edges."""
    rng = random.Random(27)
    persons = [uuid.UUID(int=rng.getrandbits(128)) for _ in range(PERSONS)]
    cities = [uuid.UUID(int=rng.getrandbits(128)) for _ in range(CITIES)]
    ghosts = [uuid.UUID(int=rng.getrandbits(128)) for _ in range(GHOSTS)]
    nodes = {p: "Person" for p in persons} | {c: "City" for c in cities}
    ends = persons + cities + ghosts

    def pairs(count):
        out = set()
        while len(out) < count:
            out.add((rng.choice(persons + cities), rng.choice(ends)))  # self loops included
        return sorted(out)

    knows, likes = pairs(KNOWS), pairs(LIKES)
    first, second, third = knows[: KNOWS // 2], knows[KNOWS // 2: KNOWS * 3 // 4], knows[KNOWS * 3 // 4:]
    ages = [rng.randrange(100) for _ in persons]
    pq.write_table(pa.table({"node_id": pa.array([p.bytes for p in persons], pa.binary(16)),
                             "age": pa.array(ages, pa.int64()),
                             "score": pa.array([((a * 7) % 30) / 3 for a in ages], pa.float64())}),
                   directory / "persons.parquet")
    pq.write_table(pa.table({"src": pa.array([s.bytes for s, _ in first], pa.binary(16)),
                             "dst": pa.array([d.bytes for _, d in first], pa.binary(16))}),
                   directory / "knows.parquet")
    client = velkor.Client(f"file://{directory / 'db'}?ns=whole")
    client.load_parquet_nodes("Person", str(directory / "persons.parquet"))
    for c in cities:
        client.upsert_node("City", str(c), {})
    client.load_parquet_edges("KNOWS", str(directory / "knows.parquet"))
    for s, d in likes:
        client.upsert_edge("LIKES", str(s), str(d), {})
    client.commit()
    client.flush()
    edges = {("KNOWS", s, d) for s, d in first} | {("LIKES", s, d) for s, d in likes}
    if stage >= 2:
        # A second generation: new edges, deleted edges and deleted nodes.
        for s, d in second:
            client.upsert_edge("KNOWS", str(s), str(d), {"w": 1})
        edges |= {("KNOWS", s, d) for s, d in second}
        for s, d in rng.sample(first, 150):
            client.tombstone_edge("KNOWS", str(s), str(d))
            edges.discard(("KNOWS", s, d))
        for p in rng.sample(persons, 20):
            client.tombstone_node("Person", str(p))
            del nodes[p]
        client.commit()
        client.flush()
    if stage >= 3:
        # The memtable on top: new edges, edges deleted from both tables,
        # a deleted edge written again, a deleted city.
        for s, d in third:
            client.upsert_edge("KNOWS", str(s), str(d), {})
        edges |= {("KNOWS", s, d) for s, d in third}
        for s, d in rng.sample(first + second, 120):
            client.tombstone_edge("KNOWS", str(s), str(d))
            edges.discard(("KNOWS", s, d))
        s, d = first[0]
        client.upsert_edge("KNOWS", str(s), str(d), {})
        edges.add(("KNOWS", s, d))
        gone = rng.choice(cities)
        client.tombstone_node("City", str(gone))
        del nodes[gone]
        client.commit()
    return client, nodes, edges


# Stage 1 is one flushed table; stage 3 two, with writes and deletions
# committed over them.
@pytest.fixture(scope="module", params=[1, 3], ids=["flushed", "twice layered"])
def graph(request, tmp_path_factory):
    return _build(tmp_path_factory.mktemp("whole"), request.param)


# (arrow, edge types, target label): the pattern
# (a:Person)<arrow[:types]>(b[:label]).
SHAPES = [
    ("->", "KNOWS", None),
    ("->", "KNOWS", "Person"),
    ("->", "KNOWS", "City"),
    ("<-", "KNOWS", None),
    ("<-", "KNOWS", "Person"),
    ("-", "KNOWS", None),
    ("->", None, None),
    ("-", "KNOWS|LIKES", "City"),
]


def _pattern(arrow, types, label):
    rel = f"[:{types}]" if types else "[]"
    left, right = ("<-", "-") if arrow == "<-" else ("-", "->" if arrow == "->" else "-")
    return f"(a:Person){left}{rel}{right}(b{':' + label if label else ''})"


def _model_rows(nodes, edges, arrow, types, label):
    """(a, b) per row, as the pattern matches in the model (pattern_oracle_eval
    steps: both ways, a self loop is one relationship)."""
    graph = graph_of({n: ((kind,), {}) for n, kind in nodes.items()}, edges)
    adjacency = Adjacency(graph)
    ends = has_label(graph, label)
    way = {"->": ">", "<-": "<", "-": "-"}[arrow]
    wanted = set(types.split("|")) if types else None
    return Counter((str(a), str(b)) for a in adjacency.nodes_with("Person")
                   for _, b in adjacency.steps(a, wanted, way) if ends(b))


def _rows(client, query, params=None):
    return Counter((r["a"], r["b"]) for r in client.cypher(query, params or {}).rows())


@pytest.mark.parametrize("shape", SHAPES, ids=[_pattern(*s) for s in SHAPES])
def test_rows_and_counts_match_the_model(graph, shape, monkeypatch):
    client, nodes, edges = graph
    pattern = _pattern(*shape)
    expected = _model_rows(nodes, edges, *shape)
    assert _rows(client, f"MATCH {pattern} RETURN a._id AS a, b._id AS b") == expected
    with_rel = pattern.replace("[:", "[r:").replace("[]", "[r]")
    for counted in ("count(*)", "count(b)", "count(a)", "count(r)"):
        got = client.cypher(f"MATCH {with_rel} RETURN {counted} AS n").rows()
        assert got == [{"n": sum(expected.values())}], counted
    # The same with the adjacency path off: every node read by itself, no
    # block built (that the path runs when on: the test below).
    monkeypatch.setenv("VELKOR_ADJACENCY", "0")
    with RouteEvents() as events:
        assert _rows(client, f"MATCH {pattern} RETURN a._id AS a, b._id AS b") == expected
        assert client.cypher(f"MATCH {pattern} RETURN count(*) AS n").rows() == [{"n": sum(expected.values())}]
    assert events["adjacency.block_built"] == 0


@pytest.mark.parametrize("stage", [1, 3], ids=["flushed", "twice layered"])
def test_the_adjacency_path_runs_only_when_on(tmp_path, monkeypatch, stage):
    # The module's graph keeps its blocks from test to test; a store of its
    # own shows them built when the path is on and never when it is off.
    client, nodes, edges = _build(tmp_path, stage)
    expected = {shape: _model_rows(nodes, edges, *shape) for shape in SHAPES}

    def read(shape):
        pattern = _pattern(*shape)
        with RouteEvents() as events:
            assert _rows(client, f"MATCH {pattern} RETURN a._id AS a, b._id AS b") == expected[shape], shape
            assert client.cypher(f"MATCH {pattern} RETURN count(*) AS n").rows() == [
                {"n": sum(expected[shape].values())}], shape
        return events["adjacency.block_built"]

    monkeypatch.setenv("VELKOR_ADJACENCY", "0")
    assert [read(shape) for shape in SHAPES] == [0] * len(SHAPES)
    monkeypatch.delenv("VELKOR_ADJACENCY")
    built = [read(shape) for shape in SHAPES]
    assert built[0] >= 1, built  # the first read of the type and direction builds its block


def test_rows_match_one_query_per_source(graph):
    client, nodes, _ = graph
    pattern = "(a:Person {_id: $id})-[r:KNOWS]-(b)"
    whole = Counter()
    for row in client.cypher("MATCH (a:Person)-[r:KNOWS]-(b) RETURN a._id AS a, b._id AS b, b.age AS age, "
                             "r.w AS out").rows():
        whole[(row["a"], row["b"], row["age"], row["out"])] += 1
    one_by_one = Counter()
    for node, label in nodes.items():
        if label != "Person":
            continue
        for row in client.cypher(f"MATCH {pattern} RETURN a._id AS a, b._id AS b, b.age AS age, "
                                 "r.w AS out", {"id": str(node)}).rows():
            one_by_one[(row["a"], row["b"], row["age"], row["out"])] += 1
    assert whole == one_by_one
    assert sum(whole.values()) > 1000


def test_grouped_counts_match_the_model(graph):
    client, nodes, edges = graph
    expected = Counter()
    for (a, b), n in _model_rows(nodes, edges, "->", "KNOWS", "Person").items():
        expected[a] += n
    got = {r["a"]: r["n"] for r in client.cypher(
        "MATCH (a:Person)-[:KNOWS]->(b:Person) RETURN a._id AS a, count(*) AS n").rows()}
    assert got == dict(expected)


@pytest.mark.parametrize("shape", SHAPES, ids=[_pattern(*s) for s in SHAPES])
def test_counts_grouped_by_one_end_match_the_model(graph, shape):
    # Grouped by a property of the source or of the target: each
    # node stands for the rows it is in. The same with a projection between
    # MATCH and RETURN runs the operators one after the other.
    client, nodes, edges = graph
    pattern = _pattern(*shape).replace("[:", "[r:").replace("[]", "[r]")
    ages = {str(r["id"]): r["age"] for r in client.cypher(
        "MATCH (n) RETURN n._id AS id, n.age AS age").rows()}
    rows = _model_rows(nodes, edges, *shape)
    for end in ("a", "b"):
        expected = Counter()
        for (a, b), n in rows.items():
            expected[ages[a if end == "a" else b]] += n
        for counted in ("count(*)", f"count({end})", "count(r)"):
            ret = f"RETURN {end}.age AS age, {counted} AS n, count(*) AS m"
            got = client.cypher(f"MATCH {pattern} {ret}").rows()
            assert {r["age"]: r["n"] for r in got} == dict(expected), (end, counted)
            assert all(r["n"] == r["m"] for r in got)
            assert got == client.cypher(f"MATCH {pattern} WITH a, r, b, 1 AS one {ret}").rows(), (end, counted)


@pytest.mark.parametrize("shape", SHAPES[:6], ids=[_pattern(*s) for s in SHAPES[:6]])
def test_counts_of_filtered_expansions_match_the_operators(graph, shape):
    # Filters reading both ends are kept per combination of the values they
    # read; the counts (bare or grouped by either end) must be those of the
    # operators one after the other, and so must a failure.
    client, nodes, edges = graph
    pattern = _pattern(*shape)
    rows = _model_rows(nodes, edges, *shape)
    ages = {str(r["id"]): r["age"] for r in client.cypher(
        "MATCH (n) RETURN n._id AS id, n.age AS age").rows()}
    scores = {str(r["id"]): r["score"] for r in client.cypher(
        "MATCH (n) RETURN n._id AS id, n.score AS score").rows()}
    wheres = {
        "a.age < b.age": lambda x, y, _, __: x is not None and y is not None and x < y,
        "b.age IS NULL OR a.age > 50": lambda x, y, _, __: y is None or (x is not None and x > 50),
        "a.age + coalesce(b.age, 7) > 60 AND a.age <> $skip": lambda x, y, _, __: x is not None and x + (
            7 if y is None else y) > 60 and x != 13,
        # Two properties of each end.
        "a.age > b.score AND a.score < coalesce(b.age, 99)": lambda x, y, sx, sy: (
            x is not None and sy is not None and x > sy and sx < (99 if y is None else y)),
    }
    for where, keep in wheres.items():
        expected = sum(n for (a, b), n in rows.items() if keep(ages[a], ages[b], scores[a], scores[b]))
        for ret in ("RETURN count(*) AS n", "RETURN a.age AS k, count(b) AS n", "RETURN b.age AS k, count(*) AS n"):
            got = client.cypher(f"MATCH {pattern} WHERE {where} {ret}", {"skip": 13}).rows()
            assert sum(r["n"] for r in got) == expected, (where, ret)
            assert got == client.cypher(f"MATCH {pattern} WITH a, b, 1 AS one WHERE {where} {ret}",
                                        {"skip": 13}).rows(), (where, ret)
    failing = "a.age / (a.age - a.age) > coalesce(b.age, 0)"
    with pytest.raises(RuntimeError) as fused:
        client.cypher(f"MATCH {pattern} WHERE {failing} RETURN count(*) AS n").rows()
    with pytest.raises(RuntimeError) as operators:
        client.cypher(f"MATCH {pattern} WITH a, b, 1 AS one WHERE {failing} RETURN count(*) AS n").rows()
    assert str(fused.value).split(" at [")[0] == str(operators.value).split(" at [")[0]


def _unordered(rows):
    """Rows as a sorted list, each collected list sorted and each float to
    9 digits: what a query without ORDER BY fixes whatever the order its
    rows are folded in."""
    def value(v):
        if isinstance(v, float):
            return float(f"{v:.9g}")
        if isinstance(v, list):
            return sorted((value(x) for x in v), key=repr)
        return v
    return sorted((tuple(sorted((k, value(v)) for k, v in row.items())) for row in rows), key=repr)


@pytest.mark.parametrize("shape", SHAPES, ids=[_pattern(*s) for s in SHAPES])
def test_aggregates_of_either_end_match_the_operators(graph, shape):
    # Aggregates of plain properties of either end, folded by the batch
    # pipeline, give what the row operators give: sums, averages, extremes,
    # collected lists and DISTINCT; from a labelled source or from every
    # node.
    client, _, _ = graph
    aggregates = ("sum(b.score) AS s, avg(a.score) AS m, min(b.age) AS lo, max(a.score) AS hi, "
                  "collect(b.score) AS c, count(DISTINCT b.age) AS d, count(b.age) AS n, count(*) AS rows")
    for source in ("(a:Person)", "(a)"):
        pattern = _pattern(*shape).replace("(a:Person)", source)
        for head in ("", "a.age AS k, ", "b.age AS k, ", "a.age AS k, a.score AS j, ", "b._id AS k, b.age AS j, ",
                     "a._id AS k, "):
            for where in ("", "WHERE a.age < coalesce(b.age, 50) "):
                got = client.cypher(f"MATCH {pattern} {where}RETURN {head}{aggregates}").rows()
                assert _unordered(got) == _unordered(client.cypher(
                    f"MATCH {pattern} WITH a, b, 1 AS one {where}RETURN {head}{aggregates}").rows()), (
                        source, head, where)


def test_edge_type_count_matches_the_model(graph, monkeypatch):
    # Edges to ghosts and deleted nodes are stored but matched by no pattern.
    client, nodes, edges = graph
    for types in ("KNOWS", "LIKES", "KNOWS|LIKES"):
        wanted = set(types.split("|"))
        expected = sum(1 for t, s, d in edges if t in wanted and s in nodes and d in nodes)
        query = f"MATCH ()-[r:{types}]->() RETURN count(r) AS n"
        assert client.cypher(query).rows() == [{"n": expected}], types
        monkeypatch.setenv("VELKOR_ADJACENCY", "0")
        with RouteEvents() as events:
            assert client.cypher(query).rows() == [{"n": expected}], types
        assert events["adjacency.block_built"] == 0, types
        monkeypatch.delenv("VELKOR_ADJACENCY")


def test_counts_over_filtered_sources_match_their_rows(graph):
    client, _, _ = graph
    for pattern in ("(a:Person)-[:KNOWS]->(b)", "(a:Person)<-[:KNOWS]-(b:Person)", "(a)-[:KNOWS]-(b:City)"):
        for where in ("a.age > 40", "a.age IS NULL"):
            rows = client.cypher(f"MATCH {pattern} WHERE {where} RETURN a._id AS a, b._id AS b").rows()
            count = client.cypher(f"MATCH {pattern} WHERE {where} RETURN count(*) AS n").rows()
            assert count == [{"n": len(rows)}], (pattern, where)


def test_counts_from_any_source_match_the_model(graph):
    # (Both ends bare, a count is the edge type's count: checked below.)
    client, nodes, edges = graph
    knows = [(s, d) for t, s, d in edges if t == "KNOWS"]
    expected = {
        "(a)<-[:KNOWS]-(b:Person)": sum(1 for s, d in knows if d in nodes and nodes.get(s) == "Person"),
        "(a)-[:KNOWS]->(b:City)": sum(1 for s, d in knows if s in nodes and nodes.get(d) == "City"),
        "(a:City)<-[:KNOWS]-(b)": sum(1 for s, d in knows if nodes.get(d) == "City" and s in nodes),
    }
    for pattern, n in expected.items():
        assert client.cypher(f"MATCH {pattern} RETURN count(*) AS n").rows() == [{"n": n}], pattern
