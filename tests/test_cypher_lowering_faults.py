"""Statements that once gave wrong answers without an error: shortest paths
whose ends carry property maps, pattern predicates with property maps below
OR, CASE or a projection, result columns that share a name, ORDER BY names
that are not in scope, and EXPLAIN running what it was only asked to show.
Computed answers are checked against networkx or a plain Python reading of
the fixture."""

import random

import networkx as nx
import pytest

import velkor
from tck_support import tck_dir


def _client(tmp_path_factory, name):
    return velkor.Client(f"file://{tmp_path_factory.mktemp(name) / 'store'}?ns=g")


# --- shortestPath / allShortestPaths against networkx -------------------------------

SEED = 7
NODES = 30


@pytest.fixture(scope="module", params=["memtable", "flushed"])
def random_graph(tmp_path_factory, request):
    rng = random.Random(SEED)
    graph = nx.gnm_random_graph(NODES, 42, seed=SEED)
    client = _client(tmp_path_factory, "shortest")
    edges = [[u, v] if rng.random() < 0.5 else [v, u] for u, v in graph.edges()]
    client.cypher("UNWIND range(0, $n - 1) AS k CREATE (:N {k: k})", {"n": NODES})
    client.cypher("UNWIND $edges AS e MATCH (a:N {k: e[0]}), (b:N {k: e[1]}) CREATE (a)-[:E]->(b)",
                  {"edges": edges})
    if request.param == "flushed":
        client.flush()
    pairs = [(s, t) for s in range(NODES) for t in range(NODES) if s != t]
    return client, graph, rng.sample(pairs, 40)


SHORTEST_FORMS = {
    "map": "MATCH p = {f}((a:N {{k: $s}})-[*..12]-(b:N {{k: $t}})) RETURN length(p) AS l",
    "where": "MATCH p = {f}((a:N)-[*..12]-(b:N)) WHERE a.k = $s AND b.k = $t RETURN length(p) AS l",
    "bound": "MATCH (a:N {{k: $s}}), (b:N {{k: $t}}) MATCH p = {f}((a)-[*..12]-(b)) RETURN length(p) AS l",
    "target map": "MATCH (a:N {{k: $s}}) MATCH p = {f}((a)-[*..12]-(b:N {{k: $t}})) RETURN length(p) AS l",
}


@pytest.mark.parametrize("form", sorted(SHORTEST_FORMS))
def test_shortest_path_lengths_match_networkx(random_graph, form):
    client, graph, pairs = random_graph
    query = SHORTEST_FORMS[form].format(f="shortestPath")
    for s, t in pairs:
        rows = client.cypher(query, {"s": s, "t": t}).rows()
        expected = [{"l": nx.shortest_path_length(graph, s, t)}] if nx.has_path(graph, s, t) else []
        assert rows == expected, (s, t)


@pytest.mark.parametrize("form", sorted(SHORTEST_FORMS))
def test_all_shortest_paths_match_networkx(random_graph, form):
    client, graph, pairs = random_graph
    query = SHORTEST_FORMS[form].format(f="allShortestPaths")
    for s, t in pairs:
        rows = client.cypher(query, {"s": s, "t": t}).rows()
        expected = []
        if nx.has_path(graph, s, t):
            length = nx.shortest_path_length(graph, s, t)
            expected = [{"l": length}] * len(list(nx.all_shortest_paths(graph, s, t)))
        assert rows == expected, (s, t)


HUB_NODES = 24


@pytest.fixture(scope="module", params=["memtable", "flushed"])
def hub_multigraph(tmp_path_factory, request):
    """Two hubs, parallel relationships, self-loops and two types, each
    relationship numbered by `i`."""
    rng = random.Random(SEED)
    edges = [(hub, rng.randrange(2, HUB_NODES)) for hub in (0, 1) for _ in range(10)]
    edges += [(rng.randrange(HUB_NODES), rng.randrange(HUB_NODES)) for _ in range(26)]
    edges += [(k, k) for k in rng.sample(range(HUB_NODES), 4)]  # self-loops
    edges = [(v, u, kind) if rng.random() < 0.5 else (u, v, kind) for u, v in edges for kind in [rng.choice("EF")]]
    # Parallel relationships: of the other type, or the other way round (a
    # pair holds one relationship of a type each way).
    for u, v, kind in rng.sample(edges, 10):
        edges.append((u, v, "F" if kind == "E" else "E") if rng.random() < 0.5 else (v, u, kind))
    edges = list(dict.fromkeys(edges))
    typed = [[u, v, i, kind] for i, (u, v, kind) in enumerate(edges)]
    client = _client(tmp_path_factory, "hubs")
    client.cypher("UNWIND range(0, $n - 1) AS k CREATE (:N {k: k})", {"n": HUB_NODES})
    for kind in ["E", "F"]:
        client.cypher(f"UNWIND $edges AS e MATCH (a:N {{k: e[0]}}), (b:N {{k: e[1]}}) CREATE (a)-[:{kind} {{i: e[2]}}]->(b)",
                      {"edges": [e[:3] for e in typed if e[3] == kind]})
    if request.param == "flushed":
        client.flush()
    graph = nx.MultiDiGraph()
    graph.add_nodes_from(range(HUB_NODES))
    for u, v, i, _ in typed:
        graph.add_edge(u, v, key=i)
    pairs = [(s, t) for s in range(HUB_NODES) for t in range(HUB_NODES) if s != t]
    return client, graph, rng.sample(pairs, 60)


def _expected_walks(graph, s, t, arrow):
    """Every shortest walk from s to t as (node keys, relationship numbers),
    from networkx's node paths times the relationships at each step."""
    walked = {"->": graph, "<-": graph.reverse(copy=True), "-": graph.to_undirected(as_view=True)}[arrow]
    if not nx.has_path(walked, s, t):
        return []

    def relationships(u, v):
        keys = list(graph[u][v]) if arrow in ("->", "-") and graph.has_edge(u, v) else []
        if arrow in ("<-", "-") and graph.has_edge(v, u):
            keys += list(graph[v][u])
        return keys

    walks = []
    for nodes in nx.all_shortest_paths(walked, s, t):
        choices = [[]]
        for u, v in zip(nodes, nodes[1:]):
            choices = [made + [i] for made in choices for i in relationships(u, v)]
        walks += [(list(nodes), made) for made in choices]
    return sorted(walks)


@pytest.mark.parametrize("arrow", ["->", "<-", "-"])
def test_all_shortest_paths_on_a_multigraph_with_hubs_match_networkx(hub_multigraph, arrow):
    client, graph, pairs = hub_multigraph
    left, right = {"->": ("-", "->"), "<-": ("<-", "-"), "-": ("-", "-")}[arrow]
    pattern = "(a){l}[{r}*..10]{rr}(b)"
    query = ("MATCH (a:N {{k: $s}}), (b:N {{k: $t}}) MATCH p = allShortestPaths(" + pattern + ") "
             "RETURN [x IN nodes(p) | x.k] AS ks, [r IN relationships(p) | r.i] AS rs")
    # A relationship variable keeps the walk of every level: the order to keep.
    walked = query.format(l=left, r="w", rr=right)
    bound = query.format(l=left, r="", rr=right)
    for s, t in pairs:
        rows = client.cypher(bound, {"s": s, "t": t}).rows()
        assert sorted((row["ks"], row["rs"]) for row in rows) == _expected_walks(graph, s, t, arrow), (s, t)
        assert rows == client.cypher(walked, {"s": s, "t": t}).rows(), (s, t)


def test_shortest_path_to_every_target_of_a_label(random_graph):
    client, graph, _ = random_graph
    query = ("MATCH p = shortestPath((a:N {k: $s})-[*..12]-(b:N)) WHERE b.k <> $s "
             "RETURN b.k AS k, length(p) AS l ORDER BY k")
    for s in range(0, NODES, 7):
        lengths = nx.single_source_shortest_path_length(graph, s)
        expected = [{"k": k, "l": lengths[k]} for k in sorted(lengths) if k != s]
        assert client.cypher(query, {"s": s}).rows() == expected, s


def test_all_shortest_paths_on_a_grid(tmp_path):
    # Many shortest paths share their nodes: each must still come back once.
    grid = nx.convert_node_labels_to_integers(nx.grid_2d_graph(4, 5))
    client = velkor.Client(f"file://{tmp_path / 'store'}?ns=g")
    client.cypher("UNWIND range(0, 19) AS k CREATE (:N {k: k})")
    client.cypher("UNWIND $edges AS e MATCH (a:N {k: e[0]}), (b:N {k: e[1]}) CREATE (a)-[:E]->(b)",
                  {"edges": [list(edge) for edge in grid.edges()]})
    query = SHORTEST_FORMS["map"].format(f="allShortestPaths")
    for s, t in [(0, 19), (0, 18), (3, 16), (7, 12), (5, 6)]:
        expected = len(list(nx.all_shortest_paths(grid, s, t)))
        rows = client.cypher(query, {"s": s, "t": t}).rows()
        assert rows == [{"l": nx.shortest_path_length(grid, s, t)}] * expected, (s, t)


def test_shortest_path_with_a_lower_bound_above_one(tmp_path):
    # a-b directly and a-c-b: at least two hops finds the longer way.
    client = velkor.Client(f"file://{tmp_path / 'store'}?ns=g")
    client.cypher("CREATE (a:N {k: 0})-[:E]->(b:N {k: 1}), (a)-[:E]->(:N {k: 2})-[:E]->(b)")
    for form in ["shortestPath", "allShortestPaths"]:
        rows = client.cypher(f"MATCH p = {form}((a:N {{k: 0}})-[*2..4]-(b:N {{k: 1}})) RETURN length(p) AS l").rows()
        assert rows == [{"l": 2}], form


# --- Pattern predicates with property maps ------------------------------------------


@pytest.fixture(scope="module", params=["memtable", "flushed"])
def chains(tmp_path_factory, request):
    client = _client(tmp_path_factory, "predicates")
    client.cypher("CREATE (:P {name: 'a'})-[:R {w: 1}]->(:P {name: 'c'}), "
                  "(:P {name: 'b', age: 200})-[:R {w: 2}]->(:P {name: 'd'})")
    if request.param == "flushed":
        client.flush()
    return client


TO_C = "EXISTS((a)-->(:P {name: 'c'}))"
PREDICATE_CASES = [
    (f"WHERE {TO_C}", ["a"]),
    ("WHERE (a)-->(:P {name: 'c'})", ["a"]),
    (f"WHERE a.age > 100 OR {TO_C}", ["a", "b"]),
    ("WHERE a.age > 100 OR (a)-->(:P {name: 'c'})", ["a", "b"]),
    (f"WHERE NOT {TO_C}", ["b", "c", "d"]),
    (f"WHERE NOT (coalesce(a.age, 0) > 100 OR {TO_C})", ["c", "d"]),
    (f"WHERE CASE WHEN {TO_C} THEN true ELSE false END", ["a"]),
    (f"WHERE a.name = 'zz' OR {TO_C} = true", ["a"]),
    ("WHERE a.age > 100 OR EXISTS((a)-[:R {w: 1}]->())", ["a", "b"]),
    ("WHERE a.name = 'zz' OR EXISTS((a)-[:R {w: 2}]->(:P {name: 'd'}))", ["b"]),
    ("WHERE a.name = 'zz' OR EXISTS((a)-[:R {w: 2}]->(:P {name: 'c'}))", []),
    ("WHERE a.name = 'zz' OR EXISTS { (a)-->(x) WHERE x.name = 'c' }", ["a"]),
    ("WHERE a.name = 'zz' OR EXISTS { (a)-[r]->(x) WHERE r.w = 2 }", ["b"]),
]


@pytest.mark.parametrize("where,expected", PREDICATE_CASES)
def test_pattern_predicates_see_properties_wherever_written(chains, where, expected):
    rows = chains.cypher(f"MATCH (a:P) {where} RETURN a.name AS n ORDER BY n").rows()
    assert [row["n"] for row in rows] == expected


PROJECTED_CASES = [
    f"MATCH (a:P) RETURN a.name AS n, {TO_C} AS v ORDER BY n",
    f"MATCH (a:P) RETURN a.name AS n, CASE WHEN {TO_C} THEN true ELSE false END AS v ORDER BY n",
    f"MATCH (a:P) WITH a, {TO_C} AS v RETURN a.name AS n, v ORDER BY n",
    "MATCH (a:P) RETURN a.name AS n, EXISTS((a)-[:R {w: 1}]->()) AS v ORDER BY n",
]


@pytest.mark.parametrize("query", PROJECTED_CASES)
def test_pattern_predicates_as_values(chains, query):
    assert [(row["n"], row["v"]) for row in chains.cypher(query).rows()] == [
        ("a", True), ("b", False), ("c", False), ("d", False)]


# --- Result columns that share a name -----------------------------------------------


@pytest.mark.parametrize("query", [
    "RETURN 1 AS x, 2 AS x",
    "MATCH (m:P) RETURN m.name, m.name",
    "MATCH (m:P) RETURN m.name AS n, m.age AS n",
    "WITH 1 AS a, 2 AS a RETURN a",
    "MATCH (m:P) RETURN *, m",
    "MATCH (m:P) WITH m.name AS x, count(*) AS x RETURN x",
])
def test_columns_with_one_name_are_refused(chains, query):
    with pytest.raises(ValueError, match="ColumnNameConflict: Multiple result columns with the same name"):
        chains.cypher(query)


def test_columns_with_distinct_names_still_run(chains):
    assert chains.cypher("RETURN 1 AS x, 1 AS y").rows() == [{"x": 1, "y": 1}]
    rows = chains.cypher("MATCH (m:P {name: 'a'}) RETURN m.name, m.name AS other").rows()
    assert rows == [{"m.name": "a", "other": "a"}]


# --- Names out of scope after WITH and RETURN ---------------------------------------


@pytest.mark.parametrize("query,name", [
    ("WITH 1 AS a WITH a ORDER BY nope RETURN a", "nope"),
    ("UNWIND [1, 2] AS a WITH a ORDER BY nope RETURN a", "nope"),
    ("WITH 1 AS a RETURN a ORDER BY nope", "nope"),
    ("WITH 1 AS a RETURN a ORDER BY a + nope SKIP 1", "nope"),
    ("MATCH (n:P) WITH n.name AS x WITH x ORDER BY n.name RETURN x", "n"),
    ("MATCH (n:P) RETURN DISTINCT n.name ORDER BY n.age", "n"),
    ("MATCH (n:P) WITH DISTINCT n.name AS x ORDER BY n.age RETURN x", "n"),
    ("MATCH (n:P) RETURN n.name AS x, count(*) AS c ORDER BY n.age", "n"),
    ("MATCH (n:P) WITH count(*) AS c ORDER BY n.age + count(*) RETURN c", "n"),
])
def test_names_out_of_scope_are_refused_when_lowered(chains, query, name):
    with pytest.raises(ValueError, match=f"BindingNotFound: binding `{name}` is not in scope"):
        chains.cypher(query)


def _outline_statements(feature, number):
    """The statements of one scenario outline of the TCK, one per example
    row, with the example's values put in."""
    lines = next(tck_dir().rglob(f"{feature}.feature")).read_text(encoding="utf-8").splitlines()
    start = next(i for i, line in enumerate(lines) if line.strip().startswith(f"Scenario Outline: {number}"))
    query = start + next(k for k, line in enumerate(lines[start:]) if "executing query" in line)
    quotes = [i for i in range(query, len(lines)) if lines[i].strip() == '"""'][:2]
    template = "\n".join(line.strip() for line in lines[quotes[0] + 1:quotes[1]])
    table = start + next(k for k, line in enumerate(lines[start:]) if line.strip() == "Examples:") + 1
    rows = []
    while table < len(lines) and lines[table].strip().startswith("|"):
        rows.append([cell.strip() for cell in lines[table].strip().strip("|").split("|")])
        table += 1
    header, examples = rows[0], rows[1:]
    statements = []
    for example in examples:
        text = template
        for key, value in zip(header, example):
            text = text.replace(f"<{key}>", value)
        statements.append(text)
    return statements


@pytest.mark.parametrize("feature,number,count", [("WithOrderBy1", "[46]", 10), ("Pattern1", "[10]", 15)])
def test_tck_outlines_of_undefined_variables_fail_when_lowered(tmp_path, feature, number, count):
    client = velkor.Client(f"file://{tmp_path / 'store'}?ns=g")
    client.cypher("CREATE (:A), (:A), (:B), (:B), (:C)")
    statements = _outline_statements(feature, number)
    assert len(statements) == count
    for statement in statements:
        with pytest.raises(ValueError, match="BindingNotFound"):
            client.cypher(statement)


@pytest.mark.parametrize("query,expected", [
    ("MATCH (n:P) WHERE (n)-[:R]->(:P {name: 'c'}) RETURN n.name AS x", ["a"]),
    ("MATCH (n:P), (m:P {name: 'd'}) WHERE (n)-[:R]->(m) RETURN n.name AS x", ["b"]),
    ("MATCH (n:P) WHERE EXISTS { (n)-[r]->(m) WHERE m.name = 'd' } RETURN n.name AS x", ["b"]),
    ("MATCH (n:P {name: 'a'}) RETURN [(n)-[r]->(m) | m.name] AS x", [["c"]]),
])
def test_patterns_with_bound_or_their_own_names_still_run(chains, query, expected):
    assert [row["x"] for row in chains.cypher(query).rows()] == expected


def test_aggregate_in_order_by_of_a_plain_projection_is_refused(chains):
    with pytest.raises(ValueError, match="aggregate function in ORDER BY"):
        chains.cypher("MATCH (n:P) RETURN n.name ORDER BY max(n.age)")


NAMES = ["a", "b", "c", "d"]


@pytest.mark.parametrize("query,expected", [
    ("MATCH (n:P) RETURN n.name AS x ORDER BY n.name", NAMES),
    ("MATCH (n:P) WITH n.name AS x ORDER BY n.name RETURN x", NAMES),
    ("MATCH (n:P) RETURN DISTINCT n.name AS x ORDER BY n.name", NAMES),
    ("MATCH (n:P) WITH DISTINCT n ORDER BY n.name RETURN n.name AS x", NAMES),
    ("MATCH (n:P) RETURN n.name AS x, count(*) AS c ORDER BY n.name", NAMES),
    ("MATCH (n:P) RETURN n.name AS x, count(*) AS c ORDER BY n.name + count(*) DESC", NAMES[::-1]),
    ("MATCH (n:P) WITH n, n.name AS x ORDER BY x DESC RETURN x", NAMES[::-1]),
])
def test_names_in_scope_still_order(chains, query, expected):
    assert [row["x"] for row in chains.cypher(query).rows()] == expected


# --- EXPLAIN shows the plan and runs nothing ----------------------------------------


def _state(client):
    nodes = client.cypher("MATCH (n) RETURN n.v AS v, n.x AS x ORDER BY v").rows()
    rels = client.cypher("MATCH ()-[r]->() RETURN count(r) AS c").rows()
    return nodes, rels


@pytest.mark.parametrize("query,operator", [
    ("EXPLAIN MATCH (n:K) DETACH DELETE n", "DetachDelete"),
    ("EXPLAIN MATCH (n:K) DELETE n", "Delete"),
    ("EXPLAIN CREATE (:K {v: 9})", "Create"),
    ("EXPLAIN MATCH (n:K) SET n.x = 1", "Set"),
    ("EXPLAIN MATCH (n:K) REMOVE n.v", "Remove"),
    ("EXPLAIN MERGE (n:K {v: 5})", "Merge"),
    ("EXPLAIN MATCH (a:K {v: 1}), (b:K {v: 2}) CREATE (a)-[:T]->(b)", "Create"),
    ("EXPLAIN UNWIND [1, 2] AS i FOREACH (j IN [i] | CREATE (:K {v: j}))", "Foreach"),
    ("explain raw verbose MATCH (n:K) RETURN n.v AS v", "NodeScan"),
])
def test_explain_returns_the_plan_and_changes_nothing(tmp_path, query, operator):
    client = velkor.Client(f"file://{tmp_path / 'store'}?ns=g")
    client.cypher("CREATE (:K {v: 1}), (:K {v: 2})")
    before = _state(client)
    result = client.cypher(query)
    assert result.columns == ["operator", "depth", "estimated_rows", "detail"]
    rows = result.rows()
    assert rows[0]["depth"] == 0 and operator in [row["operator"] for row in rows]
    assert all(isinstance(row["estimated_rows"], float) and isinstance(row["depth"], int) for row in rows)
    assert _state(client) == before
    client.commit()
    reopened = velkor.Client(f"file://{tmp_path / 'store'}?ns=g")
    assert _state(reopened) == before


def test_explain_of_a_schema_command_creates_nothing(tmp_path):
    client = velkor.Client(f"file://{tmp_path / 'store'}?ns=g")
    for query in ["EXPLAIN CREATE INDEX FOR (n:K) ON (n.v)",
                  "EXPLAIN CREATE CONSTRAINT FOR (n:K) REQUIRE n.v IS UNIQUE"]:
        with pytest.raises(ValueError):
            client.cypher(query)
    assert client.cypher("SHOW INDEXES").rows() == []
    assert client.cypher("SHOW CONSTRAINTS").rows() == []


# --- a statement that reads and returns nothing ---------------------------------------

@pytest.mark.parametrize("query, last", [
    ("MATCH (n)-[r]->(m)", "MATCH"),
    ("OPTIONAL MATCH (n)", "OPTIONAL MATCH"),
    ("MATCH (n) WITH n", "WITH"),
    ("UNWIND [1, 2] AS x", "UNWIND"),
    ("MATCH (n) RETURN n UNION MATCH (n)", "MATCH"),
    ("EXPLAIN MATCH (n)", "MATCH"),
])
def test_a_statement_that_ends_in_a_reading_clause_is_refused(tmp_path_factory, query, last):
    client = _client(tmp_path_factory, "noreturn")
    client.cypher("CREATE (:A {x: 1})-[:R]->(:A {x: 2})")
    with pytest.raises(ValueError, match=rf"^Cypher lower error: InvalidClauseComposition: a query cannot end with "
                                         rf"{last}: it must end with RETURN, an update clause or a CALL"):
        client.cypher(query)


# Each statement with what it returns and what the graph holds afterwards
# (x, y, z of the two nodes), read by a plain query.
_AFTER = "MATCH (n:A) RETURN n.x AS x, n.y AS y, n.z AS z ORDER BY x"
_UNCHANGED = [{"x": 1, "y": None, "z": None}, {"x": 2, "y": None, "z": None}]


@pytest.mark.parametrize("query, returned, after", [
    ("MATCH (n:A) SET n.y = 1", [], [{"x": 1, "y": 1, "z": None}, {"x": 2, "y": 1, "z": None}]),
    ("MATCH (n:A) CALL { WITH n MATCH (n)-->(m) RETURN m } RETURN count(*) AS c", [{"c": 1}], _UNCHANGED),
    ("CALL algo.degree()", [(1, 0, 1), (1, 1, 0)], _UNCHANGED),
    ("MATCH (n:A) WHERE EXISTS { MATCH (n)-->(m) } RETURN count(n) AS c", [{"c": 1}], _UNCHANGED),
    ("MATCH (n:A) FOREACH (x IN [1] | SET n.z = x)", [], [{"x": 1, "y": None, "z": 1},
                                                           {"x": 2, "y": None, "z": 1}]),
])
def test_statements_ending_in_return_writes_or_calls_still_run(tmp_path_factory, query, returned, after):
    client = _client(tmp_path_factory, "noreturn")
    client.cypher("CREATE (:A {x: 1})-[:R]->(:A {x: 2})")
    rows = client.cypher(query).rows()
    if query.startswith("CALL algo.degree"):
        # (degree, in, out) of the two nodes: the start and the end of R.
        rows = sorted((r["degree"], r["in_degree"], r["out_degree"]) for r in rows)
    assert rows == returned
    assert client.cypher(_AFTER).rows() == after
