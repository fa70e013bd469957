"""Undirected single-type counts from both directions' degrees, against a
plain Python model of the graph (test_batch_expand.chains).

    MATCH (a:A)-[:R]-(b) RETURN count(*)

counts each relationship from both ends and a self-loop once: the sum of
the out- and in-degrees of the scanned nodes, less their self-loops. The
graph has self-loops, a pair related by both types, nodes of two labels
and (in one variant) a relationship whose end is no node. Flushed into
one table with every end a node, the degrees answer (the route events
show it); in the memtable, over several tables or with a dangling end the
relationships are listed; with VELKOR_UNDIRECTED_DEGREES=0 they are
listed always. Every answer is the model's.
"""

import random
from collections import Counter

import pytest

import velkor

from pattern_oracle_graph import MISSING, graph_of, store
from route_events import RouteEvents
from test_batch_expand import BOTH, chains

EVENTS = ("walker::expand_count.both_degrees", "batch::expand_count.both_degrees")


def make_graph(seed, dangling):
    rng = random.Random(seed)
    nodes = {n: (rng.choice([("A",), ("A",), ("B",), ("A", "B")]), {"k": n}) for n in range(30)}
    rels = set()
    for _ in range(70):
        rels.add((rng.choice("RS"), rng.randrange(30), rng.randrange(30)))
    for n in (0, 3, 4, 7, 11):  # self-loops, on nodes of either label
        rels.add(("R", n, n))
    rels |= {("R", 5, 6), ("S", 5, 6), ("R", 6, 5)}  # both types, both ways
    if dangling:
        rels.add(("R", 2, MISSING))
    return graph_of(nodes, sorted(rels))


def count_of(label, target):
    return lambda g: [(len(chains(g, label, [({"R"}, BOTH, target)])),)]


def distribution(g):
    per_node = Counter(b[0][0] for b in chains(g, "A", [({"R"}, BOTH, None)]))
    return list(Counter(per_node.values()).items())


# (statement, model, event that answers it from the degrees, whether the
# degrees may: a partner without the target's label leaves it to listing)
CASES = [
    ("MATCH (a:A)-[:R]-(b) RETURN count(*)", count_of("A", None), EVENTS[0], True),
    ("MATCH (a:B)-[r:R]-(b) RETURN count(r)", count_of("B", None), EVENTS[0], True),
    ("MATCH (a:B)-[r:R]-(b:A) RETURN count(r)", count_of("B", "A"), EVENTS[0], False),
    ("MATCH (a:A)-[:R]-(b) WITH a, count(b) AS d RETURN d, count(*) AS n", distribution, EVENTS[1], True),
]


def _rows(client, query):
    return sorted((tuple(row.values()) for row in client.cypher(query).rows()), key=repr)


@pytest.mark.parametrize("state,dangling,by_degrees", [
    ("flushed", False, True),
    ("flushed", True, False),
    ("memtable", False, False),
    ("twice", False, False),
])
@pytest.mark.parametrize("switch", ["1", "0"])
def test_undirected_counts_answer_as_the_model(tmp_path, monkeypatch, state, dangling, by_degrees, switch):
    monkeypatch.setenv("VELKOR_UNDIRECTED_DEGREES", switch)
    client = velkor.Client(f"file://{tmp_path / 'store'}?ns=g")
    graph = store(client, make_graph(31, dangling), state)
    for query, model, event, decided in CASES:
        with RouteEvents() as events:
            got = _rows(client, query)
        assert got == sorted(model(graph), key=repr), query
        assert (events[event] == 1) == (decided and by_degrees and switch == "1"), (query, dict(events))
