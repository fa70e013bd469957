"""A counting Expand whose relationships must differ from the row's earlier
ones, counted from the edge table's degrees: each row's degree less the
earlier relationships that leave its source the step's way.

    MATCH (a:A)-[r1:R]->(b)-[r2:R]->(c) RETURN count(*), sum(r1.w)

Only a self-loop on b can be both r1 and r2; the graph has several, and
steps of another type beside them. Answers are compared with a plain
Python model (test_batch_expand.chains); the route events and EXPLAIN
show where the degrees answered, and the switch lists the partners as
before.
"""

import pytest

import velkor

from pattern_oracle_graph import graph_of, store
from test_batch_expand import IN, OUT, chains
from test_batch_expand_by_rows import run_explained


def _graph():
    """Nodes 0..23 under A; R from i to i+1 .. i + i % 4, a self-loop on
    every third node and a few back; S beside them. Every end is a node."""
    nodes = {i: (("A",), {"k": i}) for i in range(24)}
    rels = {("R", i, j): {"w": (i * 7 + j) % 10} for i in range(24) for j in range(i + 1, min(24, i + 1 + i % 4))}
    rels |= {("R", i, i): {"w": i % 10} for i in range(0, 24, 3)}
    rels |= {("R", j, i): {"w": 1} for i in range(24) for j in range(i + 1, min(24, i + 3)) if (i + j) % 5 == 0}
    rels |= {("S", i, (i * 5) % 24): {"w": 2} for i in range(24)}
    return graph_of(nodes, rels)


def _total(g, hops, summed=None):
    bindings = chains(g, "A", hops)
    if summed is None:
        return [(len(bindings),)]
    values = [g.rels[b[1][summed]]["w"] for b in bindings]
    return [(len(bindings), sum(values) if values else None)]


# (statement, model, whether the step keeps its relationships apart)
CASES = [
    ("MATCH (a:A)-[r1:R]->(b)-[r2:R]->(c) RETURN count(*) AS n, sum(r1.w) AS s",
     lambda g: _total(g, [({"R"}, OUT, None), ({"R"}, OUT, None)], 0), True),
    ("MATCH (a:A)<-[r1:R]-(b)<-[r2:R]-(c) WHERE r1.w > 2 RETURN count(*) AS n, sum(r1.w) AS s",
     lambda g: _filtered(g, [({"R"}, IN, None), ({"R"}, IN, None)]), True),
    ("MATCH (a:A)-[r1:R]->(b)<-[r2:R]-(c) RETURN count(*) AS n",
     lambda g: _total(g, [({"R"}, OUT, None), ({"R"}, IN, None)]), True),
    # Another type: nothing to keep apart, the degrees as they are.
    ("MATCH (a:A)-[r1:S]->(b)-[r2:R]->(c) RETURN count(*) AS n",
     lambda g: _total(g, [({"S"}, OUT, None), ({"R"}, OUT, None)]), False),
]


def _filtered(g, hops):
    bindings = [b for b in chains(g, "A", hops) if g.rels[b[1][0]]["w"] > 2]
    values = [g.rels[b[1][0]]["w"] for b in bindings]
    return [(len(bindings), sum(values) if values else None)]


@pytest.mark.parametrize("state", ["memtable", "flushed", "layered"])
def test_degrees_less_the_bound_relationships_answer_as_the_model(tmp_path, state, monkeypatch):
    monkeypatch.setenv("VELKOR_SKIP_PATHS", "all")
    client = velkor.Client(f"file://{tmp_path / 'store'}?ns=g")
    graph = store(client, _graph(), state)
    for query, model, apart in CASES:
        details, got, events = run_explained(client, query)
        assert any("degrees less bound" in d for d in details) == apart, (query, details)
        assert got == model(graph), query
        # One table of R read one way decides the degrees only when flushed
        # once and nothing written since.
        assert (events["batch::expand_count.degrees"] == 1) == (state == "flushed"), (query, dict(events))


def test_the_switch_lists_the_partners(tmp_path, monkeypatch):
    monkeypatch.setenv("VELKOR_SKIP_PATHS", "all")
    client = velkor.Client(f"file://{tmp_path / 'store'}?ns=g")
    graph = store(client, _graph(), "flushed")
    monkeypatch.setenv("VELKOR_DEGREES_LESS_BOUND", "0")
    for query, model, apart in CASES:
        details, got, events = run_explained(client, query)
        assert not any("degrees less bound" in d for d in details), (query, details)
        assert got == model(graph), query
        assert events["batch::expand_count.degrees"] == (0 if apart else 1), (query, dict(events))
