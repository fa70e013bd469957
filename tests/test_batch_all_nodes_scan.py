"""Pipelines whose source is a scan of every node (a pattern node without
a label, BatchAllNodesScan) against a plain Python model.

The graph is the pattern oracle's hub-heavy one with some of its nodes
left without labels, and writes over it: nodes only in the memtable (one
without labels, one of two labels), nodes deleted, a node whose labels are
all taken away. Each node must come once whatever its labels, across
every table, the memtable and the deletions. The statements scan every
node (with tests pushed into the scan, and grouped), expand from such a
scan to a labelled or an unlabelled target, and meet a chain from its
unlabelled far end. Each answers as the model with the scan and as the
model again with it switched off (VELKOR_BATCH_ALL_NODES=0, the row
executor scanning), the route events and EXPLAIN showing which ran.
"""

from collections import Counter
import random

import pytest

import velkor

from pattern_oracle_graph import drop_node, make_graph, put_node, put_rel, store
from route_events import RouteEvents
from test_batch_expand import BOTH, IN, OUT, chains, grouped, prop, rel_prop, total


def live_nodes(g):
    return sorted(g.nodes.items())


def by_x(g):
    rows = Counter()
    sums = Counter()
    for _, (_, p) in live_nodes(g):
        rows[p.get("x")] += 1
        sums[p.get("x")] += p["k"]
    return [(x, n, sums[x]) for x, n in rows.items()]


def passing_tests(g):
    return [(sum(1 for _, (_, p) in live_nodes(g) if p.get("x") == 1 and p["k"] > 10),)]


def label_sets(g):
    counts = Counter(tuple(sorted(labels)) for _, (labels, p) in live_nodes(g) if p["k"] < 30)
    return [(list(labels), n) for labels, n in counts.items()]


def to_labelled(g):
    binds = [b for b in chains(g, None, [({"R"}, IN, "A")]) if prop(g, b[0][0], "x") == 2]
    return [(k, len(bs)) for k, bs in grouped(binds, lambda b: prop(g, b[0][0], "k")).items()]


def to_unlabelled(g):
    binds = [b for b in chains(g, None, [(None, OUT, None)]) if prop(g, b[0][0], "x") == 1]
    rows = sorted((prop(g, b[0][0], "k"), prop(g, b[0][1], "k"), rel_prop(g, b[1][0], "w")) for b in binds)
    return rows[:7]


def from_unlabelled_end(g):
    binds = chains(g, "A", [({"R"}, OUT, None), ({"S"}, OUT, None)])
    return [(k, len(bs)) for k, bs in grouped(binds, lambda b: prop(g, b[0][2], "k")).items()]


def linked_to_b(g):
    return [(k,) for k in {prop(g, b[0][0], "k") for b in chains(g, None, [({"T"}, BOTH, "B")])}]


def two_steps_summed(g):
    binds = [b for b in chains(g, "A", [({"R", "S"}, OUT, None), (None, OUT, None)]) if prop(g, b[0][2], "x") == 3]
    return [(len(binds), total(prop(g, b[0][1], "k") for b in binds))]


# (statement, model, ordered)
CASES = [
    ("MATCH (n) RETURN n.x AS x, count(*) AS c, sum(n.k) AS s", by_x, False),
    ("MATCH (n) WHERE n.x = 1 AND n.k > 10 RETURN count(DISTINCT n) AS c", passing_tests, False),
    ("MATCH (n) WHERE n.k < 30 RETURN labels(n) AS l, count(*) AS c", label_sets, False),
    ("MATCH (b)<-[r:R]-(a:A) WHERE b.x = 2 RETURN b.k AS k, count(*) AS c", to_labelled, False),
    ("MATCH (a)-[r]->(b) WHERE a.x = 1 RETURN a.k AS a, b.k AS b, r.w AS w ORDER BY a, b, w LIMIT 7",
     to_unlabelled, True),
    ("MATCH (a:A)-[:R]->(b)-[:S]->(c) WITH c, count(*) AS n RETURN c.k AS k, n", from_unlabelled_end, False),
    ("MATCH (n)-[:T]-(m:B) RETURN DISTINCT n.k AS k", linked_to_b, False),
    ("MATCH (c)<-[r2]-(b)<-[r1:R|S]-(a:A) WHERE c.x = 3 RETURN count(*) AS n, sum(b.k) AS s",
     two_steps_summed, False),
]


def _graph(seed):
    """make_graph's nodes, every fifth from the fourth without labels."""
    graph = make_graph(seed, nodes=60)
    for key in sorted(graph.nodes)[3::5]:
        graph.nodes[key] = ((), graph.nodes[key][1])
    return graph


def _writes(seed):
    """Writes over what is stored: new nodes (none, one or two labels) tied
    to stored ones, two nodes deleted, one stripped of its labels."""
    rng = random.Random(seed)
    fresh = iter(range(500, 600))

    def later(client, graph):
        graph = graph.copy()
        stored = sorted(graph.nodes)
        for labels in ((), ("A",), ("A", "B"), ("C",), ()):
            key = next(fresh)
            put_node(client, graph, key, labels, {"k": key, "x": rng.randrange(4)})
            for _ in range(3):
                other = rng.choice(stored)
                rel = (rng.choice("RST"), key, other) if rng.random() < 0.5 else (rng.choice("RST"), other, key)
                put_rel(client, graph, rel, {"w": rng.randrange(3)})
        for key in rng.sample(stored[2:], 2):
            drop_node(client, graph, key)
        key = rng.choice(sorted(k for k in graph.nodes if graph.nodes[k][0]))
        put_node(client, graph, key, (), graph.nodes[key][1])
        client.commit()
        return graph

    return later


def _normal(row):
    return tuple(sorted(v) if isinstance(v, list) else v for v in row)


def _answers(client, query, ordered):
    got = [_normal(tuple(row.values())) for row in client.cypher(query).rows()]
    return got if ordered else sorted(got, key=repr)


def _expected(graph, model, ordered):
    rows = [_normal(row) for row in model(graph)]
    return rows if ordered else sorted(rows, key=repr)


def _failures(client, graph, scanned):
    failures = []
    for query, model, ordered in CASES:
        operators = [row["operator"] for row in client.cypher("EXPLAIN " + query).rows()]
        assert ("BatchAllNodesScan" in operators) == scanned, (query, operators)
        with RouteEvents() as events:
            got = _answers(client, query, ordered)
        assert events["batch::all_nodes_scan.ran"] == (1 if scanned else 0), (query, dict(events))
        expected = _expected(graph, model, ordered)
        if got != expected:
            failures.append(f"{query}\n  velkor: {got[:10]}\n  model:  {expected[:10]}")
    return failures


@pytest.mark.parametrize("state", ["memtable", "flushed", "twice layered", "several tables", "deletions"])
def test_scans_of_every_node_answer_as_the_model_with_the_source_and_without(tmp_path, state, monkeypatch):
    monkeypatch.setenv("VELKOR_SKIP_PATHS", "all")
    client = velkor.Client(f"file://{tmp_path / 'store'}?ns=g")
    writes = _writes(31)
    graph = store(client, _graph(31), state, later=writes, first=writes)
    assert any(not labels for labels, _ in graph.nodes.values())
    assert any(len(labels) == 2 for labels, _ in graph.nodes.values())
    failures = _failures(client, graph, True)
    monkeypatch.setenv("VELKOR_BATCH_ALL_NODES", "0")
    failures += _failures(client, graph, False)
    assert not failures, "\n".join(failures)
