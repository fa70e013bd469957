"""Nodes handed on by a batch top-k (ORDER BY in a WITH, no LIMIT: every
row kept and sorted) against a plain Python model: whole, from a labelled
scan and from an unlabelled target (nodes of one label or of several,
each read once however many rows hold it). Every storage state; with VELKOR_BATCH_EXEC=0 the row
executor answers the same.

Special paths are skipped so that the batch operators answer."""

import pytest

import velkor

from pattern_oracle_graph import MORE_STATES, STATES, make_graph, store
from route_events import RouteEvents


def pairs(graph):
    """(a, b) per live R from an A, one per relationship."""
    return [(s, d) for (kind, s, d) in sorted(graph.live_rels(), key=repr)
            if kind == "R" and "A" in graph.nodes[s][0]]


def k(graph, key):
    return graph.nodes[key][1]["k"]


def whole(graph, key):
    labels, props = graph.nodes[key]
    return (sorted(labels), sorted(props.items()))


def by_b_then_a(graph):
    return sorted(pairs(graph), key=lambda p: (-k(graph, p[1]), k(graph, p[0])))


def top_two_per_a(graph):
    lists = {}
    for a, b in by_b_then_a(graph):
        lists.setdefault(k(graph, a), []).append(k(graph, b))
    return sorted((a, ks[:2]) for a, ks in lists.items())


# (statement, the model's rows, whether the rows' order is the answer's,
# the event of the nodes' reads where the top-k reads them)
WHOLE = "batch::top_k.nodes_whole"
CASES = [
    ("MATCH (a:A)-[:R]->(b) WITH a, b ORDER BY b.k DESC, a.k RETURN a AS a, b AS b",
     lambda g: [(whole(g, a), whole(g, b)) for a, b in by_b_then_a(g)], True, WHOLE),
    ("MATCH (a:A)-[:R]->(b) WITH a, b ORDER BY b.k DESC, a.k WITH a, collect(b.k)[0..2] AS top "
     "RETURN a.k AS a, top", top_two_per_a, False, WHOLE),
    ("MATCH (a:A)-[:R]->(b) WITH a, b ORDER BY a.k, b.k DESC SKIP 3 RETURN labels(b) AS l, b.k AS k",
     lambda g: [(sorted(g.nodes[b][0]), k(g, b)) for a, b in
                sorted(pairs(g), key=lambda p: (k(g, p[0]), -k(g, p[1])))[3:]], True, None),
]


def normal(value):
    if isinstance(value, dict) and value.get("_kind") == "node":
        return (sorted(value["labels"]), sorted(value["properties"].items()))
    return value


def rows_of(client, statement):
    return [tuple(normal(v) for v in row.values()) for row in client.cypher(statement).rows()]


@pytest.mark.parametrize("state", STATES[:3] + MORE_STATES[:2])
def test_nodes_handed_on_by_a_top_k_are_the_model_s(tmp_path, state, monkeypatch):
    monkeypatch.setenv("VELKOR_SKIP_PATHS", "all")
    client = velkor.Client(f"file://{tmp_path / 'store'}?ns=g")
    # Over a hundred distinct nodes of each end: more than the top-k reads
    # one by one.
    graph = store(client, make_graph(43, nodes=160), state)
    failures = []
    for statement, model, ordered, route in CASES:
        expected = model(graph)
        with RouteEvents() as events:
            got = rows_of(client, statement)
        if events["batch::pipeline.ran"] < 1 or (route is not None and events[route] < 1):
            failures.append(f"{statement}\n  not the route {route}: {dict(events)}")
        monkeypatch.setenv("VELKOR_BATCH_EXEC", "0")
        rows = rows_of(client, statement)
        monkeypatch.delenv("VELKOR_BATCH_EXEC")
        for name, answer in (("batch", got), ("rows", rows)):
            if not ordered:
                answer = sorted(answer)
            if answer != expected:
                failures.append(f"({name}) {statement}\n  velkor: {answer[:4]}\n  model:  {expected[:4]}")
    assert not failures, "\n".join(failures)
