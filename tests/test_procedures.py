"""CALL procedures through the real module: the graph algorithms against
networkx on generated directed graphs (parallel edges through two edge
types, self-loops, endpoints that no label scan returns), YIELD projection,
exact error texts, and search.bm25 against a small reference of its
formulas."""

import math
import os
import random
import re
import uuid

import networkx as nx
import pytest

import velkor
from route_events import RouteEvents


@pytest.fixture
def client(file_ns):
    uri, _, _ = file_ns
    return velkor.Client(uri)


def _id(n):
    return str(uuid.UUID(int=n))


def _node_id(row, key="node_id"):
    return row[key]["id"]


def build(client, seed, n_nodes, n_edges, skew=False, weights=False, tables="none"):
    """A random directed multigraph in both velkor and networkx. `tables`:
    "none" keeps everything in the memtable, "all" flushes it to tables,
    "mixed" flushes half the edges, then adds the rest and deletes a few
    flushed ones; "mixed-flushed" then flushes those too (two tables, the
    second holding the deletions)."""
    rng = random.Random(seed)
    ids = [_id(rng.getrandbits(128)) for _ in range(n_nodes)]
    labelled = ids[: n_nodes - 3]  # the last three exist only as edge ends
    for node in labelled:
        client.upsert_node("N", node, {})
    g = nx.MultiDiGraph()
    g.add_nodes_from(ids)
    seen = set()
    for i in range(n_edges):
        if tables in ("mixed", "mixed-flushed") and i == n_edges // 2:
            client.commit()
            client.flush()
        if skew:  # a few hubs take most edges
            src = ids[min(int(rng.paretovariate(1.2)) - 1, n_nodes - 1)]
            dst = ids[rng.randrange(n_nodes)] if rng.random() < 0.5 else ids[min(int(rng.paretovariate(1.2)) - 1, n_nodes - 1)]
        else:
            src, dst = rng.choice(ids), rng.choice(ids)
        if rng.random() < 0.05:
            dst = src
        edge_type = rng.choice(["A", "B"])
        if (edge_type, src, dst) in seen:
            continue
        seen.add((edge_type, src, dst))
        props = {}
        w = 1.0
        if weights:
            w = rng.choice([rng.uniform(0.1, 5.0), rng.randint(1, 4)])
            props["weight"] = w
        client.upsert_edge(edge_type, src, dst, props)
        g.add_edge(src, dst, weight=float(w), type=edge_type)
    if tables in ("mixed", "mixed-flushed"):
        for edge_type, src, dst in sorted(seen)[:10]:
            client.tombstone_edge(edge_type, src, dst)
            for key, data in list(g.get_edge_data(src, dst).items()):
                if data["type"] == edge_type:
                    g.remove_edge(src, dst, key)
    for node in ids:  # keep edge-only ends in the graph only when they met an edge
        if g.degree(node) == 0 and node not in labelled:
            g.remove_node(node)
    client.commit()
    if tables in ("all", "mixed-flushed"):
        client.flush()
    return g


# (seed, nodes, edges, skewed, where the edges live, weighted, adjacency cache on)
GRAPHS = [(1, 60, 150, False, "none", True, True), (2, 200, 700, False, "all", True, True),
          (3, 150, 600, True, "mixed", True, True), (4, 40, 30, False, "none", True, True),
          (5, 120, 500, True, "all", False, True), (6, 120, 500, False, "mixed", False, True),
          (7, 120, 500, False, "mixed", False, False), (8, 120, 500, False, "mixed-flushed", False, True),
          (9, 120, 500, True, "mixed-flushed", True, True)]


@pytest.fixture(params=GRAPHS, ids=lambda p: f"seed{p[0]}-n{p[1]}-m{p[2]}{'-skew' if p[3] else ''}-{p[4]}"
                                              f"{'' if p[5] else '-unweighted'}{'' if p[6] else '-nocsr'}")
def graph(request, client, monkeypatch):
    seed, n, m, skew, tables, weights, csr = request.param
    monkeypatch.setenv("VELKOR_ADJACENCY", "1" if csr else "0")
    return client, build(client, seed, n, m, skew=skew, weights=weights, tables=tables)


def _partition(rows, key):
    parts = {}
    for row in rows:
        parts.setdefault(row[key], set()).add(_node_id(row))
    return parts


def _assert_component_rows(rows, key):
    numbers = [row[key] for row in rows]
    assert sorted(set(numbers)) == list(range(len(set(numbers))))
    assert [(row[key], _node_id(row)) for row in rows] == sorted((row[key], _node_id(row)) for row in rows)


def test_wcc_and_scc_partitions_match_networkx(graph):
    client, g = graph
    wcc = client.cypher("CALL algo.wcc() YIELD node_id, component").rows()
    assert len(wcc) == g.number_of_nodes()
    _assert_component_rows(wcc, "component")
    assert sorted(map(sorted, _partition(wcc, "component").values())) == sorted(
        map(sorted, nx.weakly_connected_components(g)))
    scc = client.cypher("CALL algo.scc()").rows()
    _assert_component_rows(scc, "component")
    assert sorted(map(sorted, _partition(scc, "component").values())) == sorted(
        map(sorted, nx.strongly_connected_components(g)))
    # Closing order: a component is numbered after every component it reaches.
    number = {_node_id(r): r["component"] for r in scc}
    for u, v in g.edges():
        assert number[u] >= number[v]


def test_degree_matches_networkx(graph):
    client, g = graph
    rows = client.cypher("CALL algo.degree()").rows()
    assert list(rows[0]) == ["degree", "in_degree", "node_id", "out_degree"]
    # One row for each node of the graph, none twice, none left out.
    assert sorted(_node_id(row) for row in rows) == sorted(g.nodes())
    for row in rows:
        node = _node_id(row)
        assert (row["in_degree"], row["out_degree"], row["degree"]) == (
            g.in_degree(node), g.out_degree(node), g.in_degree(node) + g.out_degree(node))
    assert [(-r["degree"], _node_id(r)) for r in rows] == sorted((-r["degree"], _node_id(r)) for r in rows)


def test_the_adjacency_cache_keeps_the_copy_only_when_on(graph):
    # With the cache on, the second call reads the copy the first one kept;
    # with it off, each call builds its own and no adjacency block is built.
    client, g = graph
    on = os.environ["VELKOR_ADJACENCY"] != "0"
    expected = {node: (g.in_degree(node), g.out_degree(node)) for node in g.nodes()}
    with RouteEvents() as events:
        for _ in range(2):
            rows = client.cypher("CALL algo.degree()").rows()
            assert {_node_id(r): (r["in_degree"], r["out_degree"]) for r in rows} == expected
    assert (events["graph_copy.built"], events["graph_copy.reused"]) == ((1, 1) if on else (2, 0))
    if not on:
        assert events["adjacency.block_built"] == 0


def _simple_undirected(g):
    u = nx.Graph()
    u.add_nodes_from(g.nodes())
    u.add_edges_from((a, b) for a, b in g.edges() if a != b)
    return u


def test_triangles_and_clustering_match_networkx(graph):
    client, g = graph
    rows = client.cypher("CALL algo.triangle_count() YIELD node_id, triangles, coefficient").rows()
    u = _simple_undirected(g)
    triangles, clustering = nx.triangles(u), nx.clustering(u)
    assert len(rows) == u.number_of_nodes()
    for row in rows:
        node = _node_id(row)
        assert row["triangles"] == triangles[node]
        assert row["coefficient"] == pytest.approx(clustering[node], abs=1e-12)
    assert [(-r["triangles"], _node_id(r)) for r in rows] == sorted((-r["triangles"], _node_id(r)) for r in rows)


def test_shortest_paths_match_networkx(graph):
    client, g = graph
    simple = nx.DiGraph()
    simple.add_nodes_from(g.nodes())
    for a, b, w in g.edges(data="weight"):
        if w >= 0 and (not simple.has_edge(a, b) or simple[a][b]["weight"] > w):
            simple.add_edge(a, b, weight=w)
    sources = sorted(g.nodes(), key=g.out_degree, reverse=True)[:3]
    for source in sources:
        rows = client.cypher("CALL algo.shortest_path({source: $s}) YIELD node_id, distance, hops",
                             {"s": source}).rows()
        expected = nx.single_source_shortest_path_length(simple, source)
        assert {_node_id(r): (r["distance"], r["hops"]) for r in rows} == {
            k: (float(v), v) for k, v in expected.items()}
        assert _node_id(rows[0]) == source
        rows = client.cypher("CALL algo.shortest_path({source: $s, weighted: true})", {"s": source}).rows()
        expected = nx.single_source_dijkstra_path_length(simple, source)
        got = {_node_id(r): r["distance"] for r in rows}
        assert got.keys() == expected.keys()
        for k, v in expected.items():
            assert got[k] == pytest.approx(v, rel=1e-12)
        assert [(r["distance"], _node_id(r)) for r in rows] == sorted((r["distance"], _node_id(r)) for r in rows)


def test_pagerank_matches_networkx_power_iteration(graph):
    _assert_pagerank_matches_networkx(*graph)


def test_pagerank_spread_over_threads_matches_networkx(client):
    # Past 65,536 edges each iteration runs on the scan threads (bit for bit
    # the one-thread scores, as the graph library's test checks on unit and
    # other weights); dangling nodes, self-loops and parallel edges (two
    # types) included.
    weights = True
    g = build(client, 12, 30000, 70000, skew=False, weights=weights, tables="mixed-flushed")
    for u, v, data in list(g.edges(data=True))[:200:3]:
        other = "B" if data["type"] == "A" else "A"
        if not any(d["type"] == other for d in g.get_edge_data(u, v).values()):
            client.upsert_edge(other, u, v, {"weight": data["weight"]} if weights else {})
            g.add_edge(u, v, weight=data["weight"], type=other)
    client.commit()
    assert g.number_of_edges() > 1 << 16
    assert any(g.out_degree(n) == 0 for n in g) and nx.number_of_selfloops(g) > 0
    assert any(g.number_of_edges(u, v) > 1 for u, v in g.edges())
    _assert_pagerank_matches_networkx(client, g)


def _assert_pagerank_matches_networkx(client, g):
    from networkx.algorithms.link_analysis.pagerank_alg import _pagerank_python

    tol = 1e-10
    expected = _pagerank_python(g, alpha=0.85, max_iter=1000, tol=tol, weight="weight")
    # networkx stops when the summed change falls below n * tol.
    rows = client.cypher("CALL algo.pagerank({tolerance: $t, max_iterations: 1000}) YIELD node_id, score",
                         {"t": g.number_of_nodes() * tol}).rows()
    assert len(rows) == g.number_of_nodes()
    for row in rows:
        assert row["score"] == pytest.approx(expected[_node_id(row)], abs=1e-9)
    assert [(-r["score"], _node_id(r)) for r in rows] == sorted((-r["score"], _node_id(r)) for r in rows)


def test_label_propagation_invariants(graph):
    client, g = graph
    rows = client.cypher("CALL algo.label_propagation()").rows()
    assert list(rows[0]) == ["community", "node_id"]
    _assert_component_rows(rows, "community")
    wcc = {_node_id(r): r["component"] for r in client.cypher("CALL algo.wcc()").rows()}
    for community in _partition(rows, "community").values():
        assert len({wcc[n] for n in community}) == 1
    zero = client.cypher("CALL algo.label_propagation({max_iterations: 0})").rows()
    assert sorted(r["community"] for r in zero) == list(range(len(zero)))


def test_label_propagation_finds_cliques(client):
    for base in (0, 10):
        for a in range(base, base + 5):
            for b in range(a + 1, base + 5):
                client.upsert_edge("E", _id(a + 1), _id(b + 1), {})
    client.upsert_edge("E", _id(20), _id(20), {})  # a self-loop only: alone
    client.commit()
    rows = client.cypher("CALL algo.label_propagation({max_iterations: 20})").rows()
    parts = sorted(sorted(p) for p in _partition(rows, "community").values())
    assert parts == [sorted(_id(i) for i in range(1, 6)), sorted(_id(i) for i in range(11, 16)), [_id(20)]]


def test_small_graph_rows_exactly(client):
    a, b, c = _id(1), _id(2), _id(3)
    for node in (a, b, c):
        client.upsert_node("N", node, {})
    client.upsert_edge("E", a, b, {"weight": 2})
    client.upsert_edge("E", b, c, {"weight": "heavy"})
    client.commit()
    scc = client.cypher("CALL algo.scc() YIELD node_id, component").rows()
    assert [(_node_id(r), r["component"]) for r in scc] == [(c, 0), (b, 1), (a, 2)]
    paths = client.cypher(f"CALL algo.shortest_path({{source: '{a}', weighted: true}}) "
                          "YIELD node_id AS n, distance AS d, hops").rows()
    assert [(r["n"]["id"], r["d"], r["hops"]) for r in paths] == [(a, 0.0, 0), (b, 2.0, 1), (c, 3.0, 2)]
    twice = client.cypher("CALL algo.pagerank({max_iterations: 0}) YIELD score AS x, score AS y").rows()
    assert twice == [{"x": 1 / 3, "y": 1 / 3}] * 3
    bare = client.cypher("CALL wcc()").rows()
    assert [r["component"] for r in bare] == [0, 0, 0]


def test_empty_graph_yields_no_rows(client):
    for call in ("algo.wcc()", "algo.scc()", "algo.degree()", "algo.pagerank()", "algo.triangle_count()",
                 "algo.label_propagation()", f"algo.shortest_path({{source: '{_id(1)}'}})"):
        assert client.cypher(f"CALL {call}").rows() == []


def _fails(client, query, message, params=None):
    with pytest.raises(RuntimeError) as raised:
        client.cypher(query, params or {})
    assert str(raised.value) == f"Cypher execution error: EvalError: {message} at [0..0)"


@pytest.mark.parametrize("query, message", [
    ("CALL algo.wcc({})", "algo.wcc takes no arguments"),
    ("CALL algo.scc(1)", "algo.scc takes no arguments"),
    ("CALL algo.degree({})", "algo.degree takes no arguments"),
    ("CALL algo.triangle_count(1)", "algo.triangle_count takes no arguments"),
    ("CALL bm25()", "unknown procedure `algo.bm25` (supported: algo.wcc, algo.scc, algo.pagerank, algo.degree, "
                    "algo.triangle_count, algo.label_propagation, algo.shortest_path)"),
    ("CALL Algo.wcc()", "unknown procedure namespace `Algo` (supported: `algo`, `search`)"),
    ("CALL a.b.wcc()", "unknown procedure namespace `a.b` (supported: `algo`, `search`)"),
    ("CALL search.fts()", "unknown procedure `search.fts` (supported: search.bm25)"),
    ("CALL algo.pagerank() YIELD rank", "procedure `algo.pagerank` has no output column `rank` (available: node_id, score)"),
    ("CALL algo.pagerank({}, {})", "algo.pagerank takes at most one (map) argument"),
    ("CALL algo.pagerank('x')", "algo.pagerank expects a single map argument, e.g. {damping: 0.9}"),
    ("CALL algo.pagerank({damping: 'x', tolerance: 'y'})", "algo.pagerank `damping` must be a number"),
    ("CALL algo.pagerank({max_iterations: 10.0})", "algo.pagerank `max_iterations` must be a non-negative integer"),
    ("CALL algo.pagerank({max_iterations: -1})", "algo.pagerank `max_iterations` must be a non-negative integer"),
    ("CALL algo.pagerank({tolerance: null})", "algo.pagerank `tolerance` must be a number"),
    ("CALL algo.pagerank({tolerance: 0.0 / 0.0})", "algo.pagerank `tolerance` must be a number"),
    ("CALL algo.pagerank({damping: 0.0 / 0.0})", "algo.pagerank `damping` must be a number from 0 to 1"),
    ("CALL algo.pagerank({damping: 1.5})", "algo.pagerank `damping` must be a number from 0 to 1"),
    ("CALL algo.pagerank({damping: -0.1})", "algo.pagerank `damping` must be a number from 0 to 1"),
    ("CALL algo.shortest_path()", 'algo.shortest_path requires one map argument with a `source`, e.g. {source: "<uuid>"}'),
    ("CALL algo.shortest_path([1])", 'algo.shortest_path expects a single map argument, e.g. {source: "<uuid>"}'),
    ("CALL algo.shortest_path({weighted: true})", "algo.shortest_path requires a `source` (node-id string or node)"),
    ("CALL algo.shortest_path({source: 'nope'})", "algo.shortest_path `source` is not a valid node id: nope"),
    ("CALL algo.shortest_path({source: 7})", "algo.shortest_path `source` must be a node-id string or a node"),
    (f"CALL algo.shortest_path({{source: '{_id(1)}', weighted: 1}})", "algo.shortest_path `weighted` must be a boolean"),
    ("CALL algo.label_propagation({}, {})", "algo.label_propagation takes at most one (map) argument"),
    ("CALL algo.label_propagation([1])",
     "algo.label_propagation expects a single map argument, e.g. {max_iterations: 20}"),
    ("CALL algo.label_propagation({max_iterations: 2.0})",
     "algo.label_propagation `max_iterations` must be a non-negative integer"),
])
def test_procedure_errors_have_exact_texts(client, query, message):
    _fails(client, query, message)


def test_argument_evaluation_errors_pass_unchanged(client):
    with pytest.raises(RuntimeError, match=re.escape("parameter `$opts` not provided")):
        client.cypher("CALL algo.pagerank($opts)")
    assert client.cypher("CALL algo.pagerank($opts)", {"opts": {"damping": 1}}).rows() == []


# --- search.bm25 ----------------------------------------------------------------------------------------------------


def _is_token_char(ch):
    import unicodedata
    if ch.isascii():
        return ch.isalnum()
    return ch.isalpha() or unicodedata.category(ch) in ("Nd", "Nl", "No")


def _tokenize(text):
    tokens, current = [], []
    for ch in text:
        if _is_token_char(ch):
            current.append(ch)
        elif current:
            tokens.append("".join(current))
            current = []
    if current:
        tokens.append("".join(current))
    return ["".join(c.lower() if c.isascii() else c for c in t) for t in tokens]


def _bm25_reference(docs, query):
    """{node id: score} of the documents (id -> text or None) that match."""
    terms = sorted(set(_tokenize(query)))
    texts = {k: _tokenize(v) for k, v in docs.items() if v is not None}
    n = len(texts)
    avgdl = max(sum(map(len, texts.values())) / n, 1.0) if n else 1.0
    df = {t: sum(1 for toks in texts.values() if t in toks) for t in terms}
    idf = {t: math.log(((n - df[t]) + 0.5) / (df[t] + 0.5) + 1) for t in terms}
    scores = {}
    for k, toks in texts.items():
        counts = [toks.count(t) for t in terms]
        if not any(counts):
            continue
        norm = ((len(toks) / avgdl) * 0.75 + 0.25) * 1.5
        scores[k] = sum(((tf * 2.5) * idf[t]) / (norm + tf) for t, tf in zip(terms, counts) if tf)
    return scores


def test_bm25_scores_match_the_reference(client):
    rng = random.Random(7)
    words = ["graph", "node", "Edge", "rank", "École", "école", "MP3", "x2", "données", "٣٤", "don't", "Foo_Bar"]
    docs = {}
    for i in range(1, 80):
        node = _id(i)
        title = " ".join(rng.choice(words) for _ in range(rng.randint(0, 3)))
        body = " ".join(rng.choice(words) for _ in range(rng.randint(0, 12)))
        props = {"title": title, "body": body}
        if i % 9 == 0:
            props = {"title": 5}  # no text: not a document
        client.upsert_node("Doc", node, props)
        texts = [v for v in (props.get("title"), props.get("body")) if isinstance(v, str)]
        docs[node] = " ".join(texts) if texts else None
    client.upsert_node("Other", _id(500), {"title": "graph graph"})
    client.commit()
    for query in ["graph", "node rank", "école", "ÉCOLE", "mp3 don", "foo bar", "٣٤ données", "t"]:
        rows = client.cypher("CALL search.bm25({label: 'Doc', text_properties: ['title', 'body'], query: $q})",
                             {"q": query}).rows()
        expected = _bm25_reference(docs, query)
        got = {r["node"]["id"]: r["score"] for r in rows}
        assert got.keys() == expected.keys(), query
        for k, v in expected.items():
            assert got[k] == pytest.approx(v, rel=1e-12)
        assert [(-r["score"], r["node"]["id"]) for r in rows] == sorted((-r["score"], r["node"]["id"]) for r in rows)
    top = client.cypher("CALL search.bm25({label: 'Doc', text_property: 'body', query: 'graph', k: 2}) "
                        "YIELD node, score").rows()
    assert len(top) == 2 and top[0]["node"]["label"] == "Doc"


def test_bm25_edge_cases(client):
    client.upsert_node("Doc", _id(2), {"body": "alpha beta"})
    client.upsert_node("Doc", _id(1), {"body": "beta alpha"})
    client.upsert_node("Doc", _id(3), {"body": "   "})
    client.commit()
    q = "CALL search.bm25({label: $l, text_property: 'body', query: $q, k: $k})"
    assert client.cypher(q, {"l": "Nothing", "q": "!!!", "k": 5}).rows() == []
    assert client.cypher(q, {"l": "Doc", "q": "alpha", "k": 0}).rows() == []
    tie = client.cypher(q, {"l": "Doc", "q": "alpha", "k": 10}).rows()
    assert [r["node"]["id"] for r in tie] == [_id(1), _id(2)]
    assert tie[0]["score"] == tie[1]["score"]
    # N = 3 (the blank text counts), df = 2, dl = avgdl... computed by the reference.
    expected = _bm25_reference({_id(1): "beta alpha", _id(2): "alpha beta", _id(3): "   "}, "alpha")
    assert tie[0]["score"] == pytest.approx(expected[_id(1)], rel=1e-12)
    twice = client.cypher("CALL search.bm25({label: 'Doc', text_properties: ['body', 'body'], "
                          "text_property: 5, query: 'alpha'})").rows()
    assert len(twice) == 2


@pytest.mark.parametrize("args, message", [
    ("", "search.bm25 requires one map argument, e.g. {label: 'Note', text_property: 'body', query: $q}"),
    ("[1]", "search.bm25 expects a single map argument, e.g. {label: 'Note', text_property: 'body', query: $q}"),
    ("{query: 'a', text_property: 'b'}", "search.bm25 requires a `label` string"),
    ("{label: 'L', text_property: 'b'}", "search.bm25 requires a `query` string"),
    ("{label: 'L', query: 'a', text_properties: 'b'}", "search.bm25 `text_properties` must be a list of strings"),
    ("{label: 'L', query: 'a', text_properties: []}", "search.bm25 `text_properties` must be non-empty"),
    ("{label: 'L', query: 'a', text_properties: ['b', 1], text_property: 'c'}",
     "search.bm25 `text_properties` must be a list of strings"),
    ("{label: 'L', query: 'a', text_property: 1}", "search.bm25 `text_property` must be a string"),
    ("{label: 'L', query: 'a'}", "search.bm25 requires `text_property` (string) or `text_properties` (list)"),
    ("{label: 'L', query: 'a', text_property: 'b', k: null}", "search.bm25 `k` must be a non-negative integer"),
    ("{label: 'L', query: 'a', text_property: 'b', k: -1}", "search.bm25 `k` must be a non-negative integer"),
    ("{label: 'L', query: 'a', text_property: 'b', k: 1.0}", "search.bm25 `k` must be a non-negative integer"),
])
def test_bm25_argument_errors(client, args, message):
    _fails(client, f"CALL search.bm25({args})", message)


def test_a_flushed_table_of_many_ranges_matches_networkx(client, tmp_path):
    """A table large enough to be read in several key ranges at once, with
    ends that no label scan returns, before and after a commit that leaves
    the graph as it is."""
    import pyarrow as pa
    import pyarrow.parquet as pq

    rng = random.Random(17)
    n_nodes, n_edges = 20_000, 400_000
    ids = [_id(rng.getrandbits(128)) for _ in range(n_nodes)]
    labelled = ids[: n_nodes - 500]
    pairs = list(dict.fromkeys(
        (ids[min(int(rng.paretovariate(1.3)) - 1, n_nodes - 1)] if rng.random() < 0.3 else rng.choice(ids),
         rng.choice(ids)) for _ in range(n_edges)))
    pq.write_table(pa.table({"node_id": pa.array([uuid.UUID(i).bytes for i in labelled], pa.binary(16))}),
                   tmp_path / "nodes.parquet")
    pq.write_table(pa.table({"src": pa.array([uuid.UUID(a).bytes for a, _ in pairs], pa.binary(16)),
                             "dst": pa.array([uuid.UUID(b).bytes for _, b in pairs], pa.binary(16))}),
                   tmp_path / "edges.parquet")
    client.load_parquet_nodes("N", str(tmp_path / "nodes.parquet"))
    client.load_parquet_edges("E", str(tmp_path / "edges.parquet"))
    client.commit()
    client.flush()
    g = nx.DiGraph()
    g.add_nodes_from(labelled)
    g.add_edges_from(pairs)

    for _ in range(2):
        degrees = {_node_id(r): (r["in_degree"], r["out_degree"]) for r in client.cypher("CALL algo.degree()").rows()}
        assert degrees == {n: (g.in_degree(n), g.out_degree(n)) for n in g.nodes()}
        wcc = client.cypher("CALL algo.wcc()").rows()
        assert sorted(map(sorted, _partition(wcc, "component").values())) == sorted(
            map(sorted, nx.weakly_connected_components(g)))
        client.cypher("MATCH (n:N) WITH n LIMIT 10 SET n.seen = true")
        client.commit()
