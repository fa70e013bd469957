"""Aggregations grouped by a node variable against a plain Python model.

A batch aggregation keyed by a variable reads of each group's node only
what the operators above read: nothing when they count its groups alone
(the route's event "batch::aggregate.keys_by_identity"), the properties
they read through the names a WITH passes it on as, and the node whole
where it is returned, handed to a function or goes on past what the
physical plan follows. The answers stay the model's in every storage
state; with VELKOR_BATCH_EXEC=0 the row executor answers the same.

Node variables compared by identity (`c = a`, `d <> b`) keep a statement
on the batches (its pipeline runs), with the model's answers.

Special paths are skipped so that the batch operators answer."""

from collections import Counter

import pytest

import velkor

from pattern_oracle_graph import STATES, make_graph, store
from route_events import RouteEvents

MATCH = "MATCH (a:A)-[r:R]->(b) "


def degrees(graph):
    """Per end b of an R from an A: its number of such relationships."""
    out = Counter()
    for kind, src, dst in graph.live_rels():
        if kind == "R" and "A" in graph.nodes[src][0]:
            out[dst] += 1
    return out


def props(graph, key):
    return graph.nodes[key][1]


# (statement after MATCH, whether the groups are their nodes' identity
# alone, the model's rows (sorted) from the graph and the degrees)
CASES = [
    ("WITH b, count(*) AS deg WHERE deg > 1 RETURN count(*) AS n, max(deg) AS m", True,
     lambda g, d: [(sum(1 for v in d.values() if v > 1), max((v for v in d.values() if v > 1), default=None))]),
    ("WITH b AS x, count(*) AS deg WITH x, deg WHERE deg > 2 RETURN count(*) AS n", True,
     lambda g, d: [(sum(1 for v in d.values() if v > 2),)]),
    ("WITH b, count(*) AS deg WHERE deg > 1 RETURN b.k AS k, deg ORDER BY k", False,
     lambda g, d: sorted((props(g, b)["k"], v) for b, v in d.items() if v > 1)),
    ("WITH b AS x, count(*) AS deg WITH x AS y, deg RETURN y.x AS x, sum(deg) AS s", False,
     lambda g, d: Counter_sum((props(g, b).get("x"), v) for b, v in d.items())),
    ("WITH b, count(*) AS deg RETURN properties(b) AS p, deg", False,
     lambda g, d: sorted((sorted(props(g, b).items()), v) for b, v in d.items())),
    ("WITH b, count(*) AS deg RETURN labels(b) AS l, b.k AS k, deg", False,
     lambda g, d: sorted((sorted(g.nodes[b][0]), props(g, b)["k"], v) for b, v in d.items())),
    ("RETURN b.k AS k, count(*) AS deg", False,
     lambda g, d: sorted((props(g, b)["k"], v) for b, v in d.items())),
]


def Counter_sum(pairs):  # noqa: N802 - reads as the model's sum per key
    out = {}
    for key, value in pairs:
        out[key] = out.get(key, 0) + value
    return list(out.items())


def normal(value):
    if isinstance(value, dict):
        return sorted((k, normal(v)) for k, v in value.items())
    if isinstance(value, list):
        return sorted((normal(v) for v in value), key=repr)
    return value


def rows_of(client, statement):
    rows = client.cypher(statement).rows()
    return sorted((tuple(normal(v) for v in row.values()) for row in rows), key=repr)


@pytest.mark.parametrize("state", STATES[:4])
def test_groups_of_nodes_answer_as_the_model(tmp_path, state, monkeypatch):
    monkeypatch.setenv("VELKOR_SKIP_PATHS", "all")
    # The chains stay met from their A ends: from b, a scan of every node,
    # each scanned row would be its group, and no group kept by identity.
    monkeypatch.setenv("VELKOR_BATCH_ALL_NODES", "0")
    client = velkor.Client(f"file://{tmp_path / 'store'}?ns=g")
    graph = store(client, make_graph(31), state)
    d = degrees(graph)
    failures = []
    for statement, by_identity, model in CASES:
        query = MATCH + statement
        with RouteEvents() as events:
            got = rows_of(client, query)
        assert events["batch::pipeline.ran"] >= 1, (query, dict(events))
        assert (events["batch::aggregate.keys_by_identity"] == 1) == by_identity, (query, dict(events))
        expected = sorted((tuple(normal(v) for v in row) for row in model(graph, d)), key=repr)
        if got != expected:
            failures.append(f"{query}\n  velkor: {got[:6]}\n  model:  {expected[:6]}")
        monkeypatch.setenv("VELKOR_BATCH_EXEC", "0")
        rows = rows_of(client, query)
        monkeypatch.delenv("VELKOR_BATCH_EXEC")
        if rows != expected:
            failures.append(f"(rows) {query}\n  velkor: {rows[:6]}\n  model:  {expected[:6]}")
    assert not failures, "\n".join(failures)


def paths(graph, hops):
    """Every (a, b, c, ...) of `hops` R steps from an A, each relationship once."""
    out_of = {}
    for rel in sorted(graph.live_rels()):
        if rel[0] == "R":
            out_of.setdefault(rel[1], []).append(rel)
    found = []

    def walk(nodes, used):
        if len(nodes) == hops + 1:
            found.append(tuple(nodes))
            return
        for rel in out_of.get(nodes[-1], []):
            if rel not in used:
                walk(nodes + [rel[2]], used | {rel})

    for a in sorted(graph.nodes):
        if "A" in graph.nodes[a][0]:
            walk([a], frozenset())
    return found


# Node variables compared by identity in a pipeline's filter: (statement,
# hops, the model's test of a path (a, b, c[, d]) in the graph).
SAME_NODE_CASES = [
    ("MATCH (a:A)-[:R]->(b)-[:R]->(c) WHERE c = a RETURN a.k AS k, count(*) AS n", 2, lambda g, p: p[2] == p[0]),
    ("MATCH (a:A)-[:R]->(b)-[:R]->(c) WHERE a <> c AND b.x = 1 RETURN a.k AS k, count(*) AS n", 2,
     lambda g, p: p[2] != p[0] and props(g, p[1]).get("x") == 1),
    ("MATCH (a:A)-[:R]->(b)-[:R]->(c)-[:R]->(d) WHERE NOT (c = a AND d = b) RETURN a.k AS k, count(*) AS n", 3,
     lambda g, p: not (p[2] == p[0] and p[3] == p[1])),
    ("MATCH (a:A)-[:R]->(b)-[:R]->(c)-[:R]->(d) WHERE d = d AND (c = b OR d <> a) RETURN a.k AS k, count(*) AS n",
     3, lambda g, p: p[2] == p[1] or p[3] != p[0]),
]


@pytest.mark.parametrize("state", STATES[:4])
def test_node_identity_comparisons_run_on_batches_as_the_model(tmp_path, state, monkeypatch):
    monkeypatch.setenv("VELKOR_SKIP_PATHS", "all")
    client = velkor.Client(f"file://{tmp_path / 'store'}?ns=g")
    graph = store(client, make_graph(37), state)
    failures = []
    for statement, hops, keep in SAME_NODE_CASES:
        with RouteEvents() as events:
            got = rows_of(client, statement)
        assert events["batch::pipeline.ran"] == 1, (statement, dict(events))
        counts = Counter(p[0] for p in paths(graph, hops) if keep(graph, p))
        expected = sorted(((props(graph, a)["k"], n) for a, n in counts.items()), key=repr)
        if got != expected:
            failures.append(f"{statement}\n  velkor: {got[:6]}\n  model:  {expected[:6]}")
    assert not failures, "\n".join(failures)
