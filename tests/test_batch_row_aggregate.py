"""Aggregations grouped by the scanned node inside a pipeline
(BatchRowAggregate), over an Expand that counts (BatchExpandCount, from
the edge tables' degrees where they decide it), against a plain Python
model.

    MATCH (a:A)-[:R]->(b) WITH a, count(b) AS d RETURN d, count(*) AS n

is the degree distribution: each scanned node is a group of its own,
whose count is the number of relationships its Expand counted, and only
the aggregation above it holds groups. The model enumerates each node's
bindings over the graph's live relationships (test_batch_expand.chains)
and counts them. The store is the pattern oracle's hub-heavy graph in its
storage states (memtable, one table, several tables, deletions); special
paths are skipped so that the batch operators answer, which the route
events and EXPLAIN confirm. The degrees answer where one edge table alone
decides a step (a graph flushed once, every partner a node): the events
show it, and listing where it does not.
"""

from collections import Counter

import pytest

import velkor

from pattern_oracle_graph import STATES, detach_delete, graph_of, load, make_graph, store
from route_events import RouteEvents
from test_batch_expand import BOTH, IN, OUT, chains, prop


def per_node(graph, label, hops):
    """The number of bindings of `hops` from each node of `label` that has
    any: the groups of an aggregation keyed by the node."""
    return Counter(b[0][0] for b in chains(graph, label, hops))


def degree_distribution(g):
    return list(Counter(per_node(g, "A", [({"R"}, OUT, None)]).values()).items())


def undirected_degrees(g):
    return list(Counter(per_node(g, "A", [(None, BOTH, None)]).values()).items())


def labelled_in_degrees(g):
    rows = Counter()
    sums = Counter()
    for key, d in per_node(g, "A", [({"R", "S"}, IN, "B")]).items():
        if d > 1:
            x = prop(g, key, "x")
            rows[x] += 1
            sums[x] += d
    return [(x, sums[x], n) for x, n in rows.items()]


def scanned_only(g):
    n = sum(1 for labels, _ in g.nodes.values() if "B" in labels)
    return [(1, n)] if n else []


def two_steps(g):
    return list(Counter(per_node(g, "A", [({"R"}, OUT, None), ({"S"}, OUT, None)]).values()).items())


def largest_degree(g):
    degrees = per_node(g, "A", [({"T"}, OUT, None)])
    return [(max(degrees.values()) if degrees else None, len(degrees))]


# (statement, model, whether a BatchRowAggregate answers it)
CASES = [
    ("MATCH (a:A)-[:R]->(b) WITH a, count(b) AS d RETURN d, count(*) AS n", degree_distribution, True),
    ("MATCH (a:A)-[r]-(b) WITH a, count(*) AS d, count(r) AS e RETURN d, count(*) AS n",
     undirected_degrees, True),
    ("MATCH (a:A)<-[:R|S]-(b:B) WITH a, a.x AS x, count(b) AS d WHERE d > 1 "
     "RETURN x, sum(d) AS s, count(*) AS n", labelled_in_degrees, True),
    ("MATCH (a:B) WITH a, count(*) AS c RETURN c, count(*) AS n", scanned_only, True),
    # Two steps make a scanned node several rows: the aggregation by the
    # node is the hash aggregation's.
    ("MATCH (a:A)-[:R]->(b)-[:S]->(c) WITH a, count(*) AS d RETURN d, count(*) AS n", two_steps, False),
    ("MATCH (a:A)-[:T]->(b) WITH a, count(b) AS d RETURN max(d) AS m, count(*) AS n", largest_degree, True),
]


def _sorted(rows):
    return sorted(rows, key=repr)


def _check(client, graph):
    failures = []
    for query, model, by_rows in CASES:
        operators = [row["operator"] for row in client.cypher("EXPLAIN " + query).rows()]
        assert ("BatchRowAggregate" in operators) == by_rows, (query, operators)
        with RouteEvents() as events:
            got = [tuple(row.values()) for row in client.cypher(query).rows()]
        assert (events["batch::row_aggregate.ran"] == 1) == by_rows, (query, dict(events))
        expected = model(graph)
        if _sorted(got) != _sorted(expected):
            failures.append(f"{query}\n  velkor: {_sorted(got)[:10]}\n  model:  {_sorted(expected)[:10]}")
    return failures


@pytest.mark.parametrize("state", STATES)
def test_aggregations_by_the_scanned_node_answer_as_the_model(tmp_path, state, monkeypatch):
    monkeypatch.setenv("VELKOR_SKIP_PATHS", "all")
    client = velkor.Client(f"file://{tmp_path / 'store'}?ns=g")
    graph = load(client, make_graph(17), state, 17)
    failures = _check(client, graph)
    assert not failures, "\n".join(failures)


def test_without_batches_the_rows_answer_alike(tmp_path, monkeypatch):
    monkeypatch.setenv("VELKOR_SKIP_PATHS", "all")
    client = velkor.Client(f"file://{tmp_path / 'store'}?ns=g")
    graph = load(client, make_graph(18), "twice layered", 18)
    monkeypatch.setenv("VELKOR_BATCH_EXEC", "0")
    for query, model, _ in CASES:
        assert not any(row["operator"].startswith("Batch") for row in client.cypher("EXPLAIN " + query).rows())
        with RouteEvents() as events:
            got = [tuple(row.values()) for row in client.cypher(query).rows()]
        assert events["batch::pipeline.ran"] == 0
        assert _sorted(got) == _sorted(model(graph)), query


def test_the_switch_leaves_the_node_groups_to_the_hash_aggregation(tmp_path, monkeypatch):
    monkeypatch.setenv("VELKOR_SKIP_PATHS", "all")
    client = velkor.Client(f"file://{tmp_path / 'store'}?ns=g")
    graph = store(client, _star_graph(), "flushed")
    monkeypatch.setenv("VELKOR_BATCH_DEGREES", "0")
    for query, model, _ in CASES:
        operators = [row["operator"] for row in client.cypher("EXPLAIN " + query).rows()]
        assert "BatchRowAggregate" not in operators, (query, operators)
        with RouteEvents() as events:
            got = [tuple(row.values()) for row in client.cypher(query).rows()]
        assert events["batch::row_aggregate.ran"] == 0 and events["batch::expand_count.degrees"] == 0, dict(events)
        assert events["batch::pipeline.ran"] >= 1, (query, dict(events))
        assert _sorted(got) == _sorted(model(graph)), query


def _star_graph():
    """Nodes 0..29 under A (a few under B too); node i links by R to the
    nodes i+1 .. i + i % 5 (below 30), so degrees 0 to 4 repeat; every end
    is a node."""
    nodes = {i: (("A", "B") if i % 7 == 0 else ("A",), {"k": i, "x": i % 3}) for i in range(30)}
    rels = {("R", i, j) for i in range(30) for j in range(i + 1, min(30, i + 1 + i % 5))}
    rels |= {("S", j, i) for (_, i, j) in rels if (i + j) % 3 == 0}
    return graph_of(nodes, rels)


@pytest.mark.parametrize("state", ["memtable", "flushed", "layered", "twice"])
def test_degrees_count_where_one_table_decides_and_listing_elsewhere(tmp_path, state, monkeypatch):
    monkeypatch.setenv("VELKOR_SKIP_PATHS", "all")
    client = velkor.Client(f"file://{tmp_path / 'store'}?ns=g")

    def deleted(client, graph):
        # Two nodes gone with their relationships: the tables still list
        # those, the memtable holds the deletions.
        graph = graph.copy()
        detach_delete(client, graph, (3, 11), label="A")
        return graph

    graph = store(client, _star_graph(), state, later=deleted if state != "flushed" else None)
    failures = _check(client, graph)
    assert not failures, "\n".join(failures)
    query = CASES[0][0]
    with RouteEvents() as events:
        client.cypher(query)
    # One table of R read one way decides each degree only when flushed
    # once and nothing written since.
    assert (events["batch::expand_count.degrees"] == 1) == (state == "flushed"), dict(events)
    assert events["batch::expand_count.ran"] == 1, dict(events)
