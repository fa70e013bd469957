"""Aggregations keyed by type(r) over one Expand from the scanned nodes
(BatchExpandGroupFold, "type degrees"), against a plain Python model of
the graph (test_batch_expand.chains).

    MATCH ()-[r]->() RETURN type(r) AS t, count(*) AS c

is, per type, the sum of the scanned nodes' degrees in it. The hub-heavy
graph (self-loops, pairs related by several types, relationships whose
end is no node) in each storage state leaves the counts to listing and
grouping the relationships; a graph flushed into one table per type with
every end a node is answered from the degrees, which the route event
shows. VELKOR_TYPE_DEGREES=0 binds the relationships for the hash
aggregation. Every answer is the model's.
"""

from collections import Counter, defaultdict

import pytest

import velkor

from pattern_oracle_graph import STATES, load, make_graph, store
from route_events import RouteEvents, plan_operators
from test_batch_expand import BOTH, IN, OUT, chains
from test_undirected_degrees import make_graph as clean_graph

EVENT = "batch::expand_count.type_degrees"


def by_type(label, hops):
    return lambda g: list(Counter(b[1][-1][0] for b in chains(g, label, hops)).items())


def with_sources(label, hops):
    def model(g):
        rels = defaultdict(Counter)
        for nodes, taken in chains(g, label, hops):
            rels[taken[0][0]][nodes[0]] += 1
        return [(t, sum(c.values()), len(c)) for t, c in rels.items()]
    return model


CASES = [
    ("MATCH ()-[r]->() RETURN type(r) AS t, count(*) AS c", by_type(None, [(None, OUT, None)])),
    ("MATCH (a:A)-[r]-(b) RETURN type(r) AS t, count(r) AS c", by_type("A", [(None, BOTH, None)])),
    # Taken where a relationship scan would list every relationship too.
    ("MATCH (a:A)<-[r:R|S]-(b:B) RETURN type(r) AS t, count(*) AS c", by_type("A", [({"R", "S"}, IN, "B")])),
    ("MATCH (a)<-[r:R|S]-(b:B) RETURN type(r) AS t, count(*) AS c, count(DISTINCT a) AS d",
     with_sources(None, [({"R", "S"}, IN, "B")])),
    ("MATCH (a:A)-[r]->() RETURN type(r) AS t, count(*) AS c, count(DISTINCT a) AS d",
     with_sources("A", [(None, OUT, None)])),
]


def _check(client, graph, by_degrees, switch):
    for query, model in CASES:
        operators = plan_operators(client, query)
        assert ("BatchExpandGroupFold" in operators) == (switch == "1"), (query, operators)
        with RouteEvents() as events:
            got = sorted(tuple(row.values()) for row in client.cypher(query).rows())
        assert got == sorted(model(graph)), query
        # A typed target leaves it to listing where a partner lacks the label.
        decided = by_degrees and switch == "1" and ":B" not in query
        assert (events[EVENT] == 1) == decided, (query, dict(events))


@pytest.mark.parametrize("switch", ["1", "0"])
@pytest.mark.parametrize("state", STATES)
def test_type_groups_of_the_hub_graph_answer_as_the_model(tmp_path, monkeypatch, state, switch):
    monkeypatch.setenv("VELKOR_TYPE_DEGREES", switch)
    client = velkor.Client(f"file://{tmp_path / 'store'}?ns=g")
    graph = load(client, make_graph(23), state, 23)
    _check(client, graph, False, switch)


@pytest.mark.parametrize("switch", ["1", "0"])
def test_type_groups_from_the_degrees(tmp_path, monkeypatch, switch):
    monkeypatch.setenv("VELKOR_TYPE_DEGREES", switch)
    client = velkor.Client(f"file://{tmp_path / 'store'}?ns=g")
    graph = store(client, clean_graph(41, False), "flushed")
    _check(client, graph, True, switch)
