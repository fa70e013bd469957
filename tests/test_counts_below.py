"""Two counting steps from one node, against a plain Python model.

Under an aggregation that reads neither step's relationship nor far end,
the step above counts and the one below it from the same node counts too
(EXPLAIN's ", less those met below" where one type may meet
again): the rows carry how many of the
relationships counted below the step above meets again, which relationship
uniqueness takes off its count. Of one type, both leaving the node the
same way, every one is met again; leaving it opposite ways, its self-loops
alone. The graph has self-loops on hubs, two types, a second label on some
ends, and relationships of both ways between the same nodes; every storage
state must answer as the model."""

import random
from collections import Counter

import pytest

import velkor

from pattern_oracle_graph import graph_of, store

NODES = 60


def make_graph(seed):
    rng = random.Random(seed)
    nodes = {k: (("P", "Q") if k % 4 == 0 else ("P",), {"k": k}) for k in range(NODES)}
    rels = {}
    for _ in range(420):
        src = rng.choice((0, 1, 2, rng.randrange(NODES)))
        dst = src if rng.random() < 0.15 else rng.randrange(NODES)  # self-loops
        rels[(rng.choice(("KNOWS", "KNOWS", "LIKES")), src, dst)] = {"w": rng.randrange(5)}
    return graph_of(nodes, rels)


def steps(graph, node, kind, direction, labels=()):
    """(relationship, partner) of `node`: `kind` relationships leaving it
    `direction` ("out" or "in") to a partner holding `labels`."""
    out = []
    for rel in graph.live_rels():
        t, src, dst = rel
        if t != kind:
            continue
        if direction == "out" and src == node:
            partner = dst
        elif direction == "in" and dst == node:
            partner = src
        else:
            continue
        if all(label in graph.nodes[partner][0] for label in labels):
            out.append((rel, partner))
    return out


def w(graph, rel):
    return graph.rels[rel].get("w")


def model(graph, first, second, keep, below=None, apart=True):
    """count(*) grouped by b.k % 3 over (b:P) with a step `first` and a
    step `second`, relationships apart (where `apart`: one pattern; and
    apart from the `below` step into b, when given), where keep(graph, r1)
    holds."""
    counts = Counter()
    for b in graph.nodes:
        ins = [(None, None)] if below is None else steps(graph, b, *below)
        for r0, _ in ins:
            for r1, _ in steps(graph, b, *first):
                if r1 == r0 or not keep(graph, r1):
                    continue
                for r2, _ in steps(graph, b, *second):
                    if (r2 != r1 or not apart) and r2 != r0:
                        counts[b % 3] += 1
    return dict(counts)


ANY = lambda g, r: True  # noqa: E731
# (pattern, where, model steps, kept, step into b, whether both count)
CASES = [
    ("(b:P)-[r1:KNOWS]->(a), (b)<-[r2:KNOWS]-(c)", "WHERE r1.w > 1",
     (("KNOWS", "out"), ("KNOWS", "in")), lambda g, r: w(g, r) > 1, None, True),
    ("(b:P)-[r1:KNOWS]->(a), (b)-[r2:KNOWS]->(c)", "",
     (("KNOWS", "out"), ("KNOWS", "out")), ANY, None, True),
    ("(b:P)<-[r1:KNOWS]-(a), (b)<-[r2:KNOWS]-(c)", "WHERE r1.w < 3",
     (("KNOWS", "in"), ("KNOWS", "in")), lambda g, r: w(g, r) < 3, None, True),
    ("(b:P)-[r1:KNOWS]->(a), (b)<-[r2:LIKES]-(c)", "",
     (("KNOWS", "out"), ("LIKES", "in")), ANY, None, True),
    ("(b:P)-[r1:KNOWS]->(a:Q), (b)-[r2:KNOWS]->(c:Q)", "",
     (("KNOWS", "out", ("Q",)), ("KNOWS", "out", ("Q",))), ANY, None, True),
    # The step above reaches ends the one below does not: left binding.
    ("(b:P)-[r1:KNOWS]->(a), (b)-[r2:KNOWS]->(c:Q)", "",
     (("KNOWS", "out"), ("KNOWS", "out", ("Q",))), ANY, None, None),
    # Opposite ways without a test of its own: its self-loops told from
    # the type's, where b holds the far end's labels.
    ("(b:P)<-[r1:KNOWS]-(a), (b)-[r2:KNOWS]->(c)", "",
     (("KNOWS", "in"), ("KNOWS", "out")), ANY, None, True),
    ("(b:P)<-[r1:KNOWS]-(a:P), (b)-[r2:KNOWS]->(c)", "",
     (("KNOWS", "in", ("P",)), ("KNOWS", "out")), ANY, None, True),
    ("(b:P)<-[r1:KNOWS]-(a:Q), (b)-[r2:KNOWS]->(c)", "",
     (("KNOWS", "in", ("Q",)), ("KNOWS", "out")), ANY, None, False),
    # Two MATCH clauses: the second step may meet the first's relationship.
    ("(b:P)<-[r1:KNOWS]-(a) MATCH (b)<-[r2:KNOWS]-(c)", "WHERE c.k >= 0",
     (("KNOWS", "in"), ("KNOWS", "in")), ANY, "separate", None),
    ("(b:P)<-[r1:KNOWS]-(a) WHERE r1.w > 0 MATCH (b)-[r2:KNOWS]->(c)", "",
     (("KNOWS", "in"), ("KNOWS", "out")), lambda g, r: w(g, r) > 0, "separate", None),
    # A relationship into b bound below both: each step keeps apart from it.
    ("(x)-[r0:KNOWS]->(b:P)-[r1:KNOWS]->(a), (b)<-[r2:KNOWS]-(c)", "WHERE r1.w <> 2",
     (("KNOWS", "out"), ("KNOWS", "in")), lambda g, r: w(g, r) != 2, ("KNOWS", "in"), None),
]


@pytest.mark.parametrize("state", ["memtable", "flushed", "layered", "twice", "deletions"])
def test_two_counting_steps_from_one_node_answer_as_the_model(tmp_path, state, monkeypatch):
    monkeypatch.setenv("VELKOR_SKIP_PATHS", "all")
    # The chains are walked from b as written.
    monkeypatch.setenv("VELKOR_MIDDLE_STARTS", "0")
    monkeypatch.setenv("VELKOR_STEP_ORDERS", "0")
    monkeypatch.setenv("VELKOR_ESTIMATED_START", "0")
    client = velkor.Client(f"file://{tmp_path / 'store'}?ns=g")
    graph = store(client, make_graph(7), state)
    failures = []
    for pattern, where, (first, second), keep, below, counts_below in CASES:
        query = f"MATCH {pattern} {where} RETURN b.k % 3 AS g, count(*) AS n"
        explained = client.cypher("EXPLAIN " + query).rows()
        steps_made = [row["operator"] for row in explained if row["operator"].startswith("BatchExpand")]
        both_count = len(steps_made) == 2 and not {"BatchExpand", "BatchExpandTested"} & set(steps_made)
        if counts_below is not None and both_count != counts_below:
            failures.append(f"{query}: both count {both_count}\n  {explained}")
        for switch in ("1", "0"):
            monkeypatch.setenv("VELKOR_COUNTS_BELOW", switch)
            got = {row["g"]: row["n"] for row in client.cypher(query).rows()}
            if below == "separate":
                expected = model(graph, first, second, keep, apart=False)
            else:
                expected = model(graph, first, second, keep, below)
            if got != expected:
                failures.append(f"{query} (switch {switch})\n  velkor: {got}\n  model:  {expected}")
        monkeypatch.delenv("VELKOR_COUNTS_BELOW")
    assert not failures, "\n".join(failures)


@pytest.mark.parametrize("state", ["flushed", "layered"])
def test_a_chain_met_from_its_middle_node_counts_both_steps(tmp_path, state, monkeypatch):
    """A chain written from its end, grouped by its middle node and then
    by that group's count (a degree distribution): met from the middle
    node, each side one counting step, every row a group of its own."""
    monkeypatch.setenv("VELKOR_SKIP_PATHS", "all")
    monkeypatch.setenv("VELKOR_MIDDLE_STARTS", "force")
    client = velkor.Client(f"file://{tmp_path / 'store'}?ns=g")
    graph = store(client, make_graph(11), state)
    for where, keep in (("", ANY), ("WHERE r1.w >= 2", lambda g, r: w(g, r) >= 2)):
        query = (f"MATCH (a)<-[r1:KNOWS]-(b:P)<-[r2:KNOWS]-(c) {where} "
                 "WITH b, count(*) AS d RETURN d, count(*) AS n")
        explained = client.cypher("EXPLAIN " + query).rows()
        assert any(", less those met below" in (row["detail"] or "") for row in explained), explained
        per_node = Counter()
        for b in graph.nodes:
            for r1, _ in steps(graph, b, "KNOWS", "out"):
                if keep(graph, r1):
                    per_node[b] += sum(1 for r2, _ in steps(graph, b, "KNOWS", "in") if r2 != r1)
        expected = Counter(d for d in per_node.values() if d > 0)
        got = {row["d"]: row["n"] for row in client.cypher(query).rows()}
        assert got == dict(expected), query
