"""Counts of the distinct ends of variable-length steps, from one source
or a list of them, their ends tested by their values or not: the batch
Expand in its distinct-ends form answers them (all sources at once, the
ends' values read together for each level), in place of PathCount,
against a plain enumeration over the model graph. With
VELKOR_ENDS_BY_VALUES=0 PathCount answers, alike."""

import pytest

import velkor

from pattern_oracle_eval import Adjacency, compare, walks
from pattern_oracle_graph import load, make_graph
from route_events import RouteEvents, plan_operators


def prop(graph, key, name):
    return graph.nodes[key][1].get(name)


def ends(graph, sources, types, direction, high, label, test):
    adj = Adjacency(graph)
    found = set()
    for a in sources:
        for b, _ in walks(adj, a, types, direction, 1, high):
            if b in graph.nodes and (label is None or label in graph.nodes[b][0]) and test(b):
                found.add(b)
    return found


def from_first(g):
    found = ends(g, [0], {"R"}, ">", 3, "A", lambda b: compare(">", prop(g, b, "x"), 0) is True)
    return [(len(found),)]


def into_first(g):
    return [(len(ends(g, [1], {"R", "S"}, "<", 2, None, lambda b: compare("<", prop(g, b, "k"), 20) is True)),)]


def from_fourth(g):
    return [(len(ends(g, [3], None, ">", 2, "B", lambda b: prop(g, b, "x") in (0, 2))),)]


def from_listed(g):
    sources = [key for key, (labels, props) in g.nodes.items() if "A" in labels and props.get("k") in (0, 2, 5, 7)]
    return [(len(ends(g, sources, {"R"}, ">", 2, None, lambda b: True)),)]


def into_second(g):
    return [(len(ends(g, [2], {"R", "S"}, "<", 3, "A", lambda b: True)),)]


CASES = [
    ("MATCH (a:A {k: 0})-[:R*1..3]->(b:A) WHERE b.x > 0 RETURN count(DISTINCT b) AS n", from_first),
    ("MATCH (a:A {k: 1})<-[:R|S*1..2]-(b) WHERE b.k < 20 RETURN count(DISTINCT b) AS n", into_first),
    ("MATCH (a {k: 3})-[*1..2]->(b:B) WHERE b.x IN [0, 2] RETURN count(DISTINCT b) AS n", from_fourth),
    ("MATCH (a:A)-[:R*1..2]->(b) WHERE a.k IN [0, 2, 5, 7] RETURN count(DISTINCT b) AS n", from_listed),
    ("MATCH (a:A {k: 2})<-[:R|S*1..3]-(b:A) RETURN count(DISTINCT b) AS n", into_second),
]


@pytest.mark.parametrize("off", [False, True])
@pytest.mark.parametrize("state", ["memtable", "flushed", "layered"])
def test_value_tested_ends_answer_as_the_enumeration(tmp_path, monkeypatch, state, off):
    if off:
        monkeypatch.setenv("VELKOR_ENDS_BY_VALUES", "0")
    seed = 41
    client = velkor.Client(f"file://{tmp_path / 'store'}?ns=g")
    graph = load(client, make_graph(seed), state, seed)
    failures = []
    for query, model in CASES:
        operators = plan_operators(client, query)
        with RouteEvents() as events:
            got = [tuple(row.values()) for row in client.cypher(query).rows()]
        route = ("PathCount", "walker::path_count.ran") if off else ("BatchVarExpandDistinct", "batch::var_expand.ran")
        other = "BatchVarExpandDistinct" if off else "PathCount"
        if route[0] not in operators or events[route[1]] < 1 or (not off and other in operators):
            failures.append(f"{query}\n  {route} not shown or run: {operators} {dict(events)}")
        if off and events["batch::var_expand.ran"] > 0:
            failures.append(f"{query}\n  the batch Expand ran with the switch off")
        if got != model(graph):
            failures.append(f"{query}\n  velkor: {got}\n  model:  {model(graph)}")
    assert not failures, "\n".join(failures)
