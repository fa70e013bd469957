"""A few partners' properties read after writes, against the plain model.

One source node's targets are read with the properties the statement
returns (fetch_partner_properties); with a memtable of many more node
versions than the batch, the batch's versions there are found by search
rather than by walking every version (event
"fetch_partner_properties.memory_searched"). The store holds the
hub-heavy graph in several states (tables layered, a table of deletions,
tables of disjoint key ranges, reopened) and then a churn of a few
hundred nodes committed over it (rewritten with new values, relabelled
none, deleted); each statement is asked twice, the second time from what
the first kept."""

import random

import pytest

from pattern_oracle_graph import churn, make_graph, open_state
from route_events import RouteEvents

QUERY = "MATCH (a:A {k: $k})-[r]->(b:A) RETURN b.k AS k, b.x AS x"


def expected(graph, k):
    sources = [key for key, (labels, props) in graph.nodes.items() if "A" in labels and props.get("k") == k]
    rows = []
    for (_, src, dst) in graph.live_rels():
        if src in sources and "A" in graph.nodes[dst][0]:
            rows.append((graph.nodes[dst][1].get("k"), graph.nodes[dst][1].get("x")))
    return sorted(rows, key=repr)


@pytest.mark.parametrize("state", ["layered", "twice layered", "deletions", "several tables", "reopened"])
def test_few_partners_after_a_churn_answer_as_the_model(tmp_path, state, monkeypatch):
    monkeypatch.setenv("VELKOR_SKIP_PATHS", "all")
    client, graph = open_state(f"file://{tmp_path / 'store'}?ns=g", make_graph(31, nodes=400), state, seed=31)
    rng = random.Random(31)
    churn(client, graph, rng, 300, lambda labels, props: {"k": props["k"], "x": rng.randrange(4)})
    client.commit()
    # Sources of a few partners each: batches far smaller than the memtable.
    degree = {}
    for (_, src, _) in graph.live_rels():
        degree[src] = degree.get(src, 0) + 1
    sources = sorted(key for key, count in degree.items() if 1 <= count <= 6 and "A" in graph.nodes[key][0])
    assert len(sources) >= 20
    failures = []
    with RouteEvents() as events:
        for key in sources[:40]:
            k = graph.nodes[key][1]["k"]
            for _ in range(2):
                got = sorted(((row["k"], row["x"]) for row in client.cypher(QUERY, {"k": k}).rows()), key=repr)
                if got != expected(graph, k):
                    failures.append(f"k={k}: velkor {got}, model {expected(graph, k)}")
    assert not failures, "\n".join(failures[:10])
    assert events["fetch_partner_properties.memory_searched"] > 0, dict(events)
