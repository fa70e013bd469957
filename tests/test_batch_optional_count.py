"""OPTIONAL MATCH hops counted on column batches (BatchOptionalExpandCount),
against a plain Python model of the graph (test_batch_expand.chains).

    MATCH (a:A) OPTIONAL MATCH (a)-[:R]->(b) RETURN a.k, count(b), count(*)

gives each a its m partners' rows, or one row with b null when m is 0:
count(b) is m and count(*) max(m, 1). The hub-heavy graph (self-loops,
pairs related by several types, relationships whose end is no node,
deleted nodes) in each storage state; VELKOR_BATCH_OPTIONAL=0 leaves the
hop to the row executor. Every answer is the model's, and EXPLAIN and the
route event show which ran.
"""

from collections import Counter

import pytest

import velkor

from pattern_oracle_graph import STATES, load, make_graph
from route_events import RouteEvents, plan_operators
from test_batch_expand import BOTH, IN, OUT, chains

EVENT = "batch::optional_expand.ran"


def starts(g, label):
    return [key for key, (labels, _) in sorted(g.nodes.items()) if label is None or label in labels]


def degrees(g, hop, where=None):
    """Per live node, the relationships of the one-hop pattern `hop` from
    it that pass `where(relationship's properties, partner's properties)`."""
    return Counter(nodes[0] for nodes, taken in chains(g, None, [hop])
                   if where is None or where(g.rels[taken[0]], g.nodes[nodes[1]][1]))


def k_of(g, key):
    return g.nodes[key][1].get("k")


def per_start(label, hop, where=None):
    """a.k, count(b), count(*) per start node."""
    def model(g):
        d = degrees(g, hop, where)
        return [(k_of(g, a), d[a], max(d[a], 1)) for a in starts(g, label)]
    return model


def histogram(label, hop, where=None):
    """n, count(*) over the starts' counts."""
    def model(g):
        d = degrees(g, hop, where)
        return list(Counter(d[a] for a in starts(g, label)).items())
    return model


def after_step(label, first, hop):
    """count(b), count(*), sum(a.x) over the first step's rows."""
    def model(g):
        d = degrees(g, hop)
        rows = chains(g, label, [first])
        total = sum(max(d[nodes[1]], 1) * g.nodes[nodes[0]][1].get("x", 0) for nodes, _ in rows)
        return [(sum(d[nodes[1]] for nodes, _ in rows), sum(max(d[nodes[1]], 1) for nodes, _ in rows),
                 total if rows else None)]
    return model


CASES = [
    ("MATCH (a:A) OPTIONAL MATCH (a)-[:R]->(b) RETURN a.k AS k, count(b) AS n, count(*) AS c",
     per_start("A", ({"R"}, OUT, None))),
    ("MATCH (a) OPTIONAL MATCH (a)-[]->(b) RETURN a.k AS k, count(b) AS n, count(*) AS c",
     per_start(None, (None, OUT, None))),
    ("MATCH (a:A) OPTIONAL MATCH (a)<-[r:R|S]-(b:B) RETURN a.k AS k, count(r) AS n, count(*) AS c",
     per_start("A", ({"R", "S"}, IN, "B"))),
    ("MATCH (a:B) OPTIONAL MATCH (a)-[:S]-(b) WITH a, count(b) AS n RETURN n, count(*) AS c",
     histogram("B", ({"S"}, BOTH, None))),
    ("MATCH (a:A)-[:R]->(m) OPTIONAL MATCH (m)-[:S]-(b) RETURN count(b) AS n, count(*) AS c, sum(a.x) AS s",
     after_step("A", ({"R"}, OUT, None), ({"S"}, BOTH, None))),
    # A WHERE of its own tests each relationship before the count.
    ("MATCH (a:A) OPTIONAL MATCH (a)-[r:R]->(b) WHERE r.w > 0 RETURN a.k AS k, count(b) AS n, count(*) AS c",
     per_start("A", ({"R"}, OUT, None), lambda r, b: r.get("w", 0) > 0)),
    ("MATCH (a) OPTIONAL MATCH (a)-[:R|S]-(b:A) WHERE b.x = 1 AND b.k <> 0 "
     "WITH a, count(b) AS n RETURN n, count(*) AS c",
     histogram(None, ({"R", "S"}, BOTH, "A"), lambda r, b: b.get("x") == 1 and b.get("k") != 0)),
]

def with_max(label, hop, where):
    """a.k, count(b), max(r.w) per start node: max of nothing is null."""
    def model(g):
        found = {a: [] for a in starts(g, label)}
        for nodes, taken in chains(g, label, [hop]):
            r, b = g.rels[taken[0]], g.nodes[nodes[1]][1]
            if where(r, b):
                found[nodes[0]].append(r.get("w"))
        return [(k_of(g, a), len(ws), max(ws) if ws else None) for a, ws in found.items()]
    return model


CASES.append(("MATCH (a:A) OPTIONAL MATCH (a)-[r:R|T]->(b) WHERE b.x > 0 "
              "RETURN a.k AS k, count(b) AS n, max(r.w) AS m",
              with_max("A", ({"R", "T"}, OUT, None), lambda r, b: b.get("x", 0) > 0)))

TOP = ("MATCH (a) OPTIONAL MATCH (a)-[:T]->(b) WITH a, count(b) AS n "
       "RETURN n, count(*) AS c ORDER BY n DESC LIMIT 2", histogram(None, ({"T"}, OUT, None)))


def kept_after(label, hop):
    """a.k, count(b), count(*) of the rows a test of b above the OPTIONAL
    MATCH keeps: null rows never pass it."""
    def model(g):
        found = Counter(nodes[0] for nodes, _ in chains(g, label, [hop]) if g.nodes[nodes[1]][1].get("x") == 1)
        return [(k_of(g, a), m, m) for a, m in found.items()]
    return model


def above_source(label, hop):
    """a.k, count(b), count(*) where the WHERE compares b with a."""
    def model(g):
        def passes(a, b):
            xa, xb = g.nodes[a][1].get("x"), g.nodes[b][1].get("x")
            return xa is not None and xb is not None and xb > xa
        d = Counter(nodes[0] for nodes, _ in chains(g, label, [hop]) if passes(nodes[0], nodes[1]))
        return [(k_of(g, a), d[a], max(d[a], 1)) for a in starts(g, label)]
    return model


# Left to the row executor: a test above that reads the optional's target
# would see its null rows, and a WHERE reading the row is not held.
ROWS_ONLY = [
    ("MATCH (a:A) OPTIONAL MATCH (a)-[:R]->(b) WITH a, b WHERE b.x = 1 RETURN a.k AS k, count(b) AS n, count(*) AS c",
     kept_after("A", ({"R"}, OUT, None))),
    ("MATCH (a:A) OPTIONAL MATCH (a)-[:R]->(b) WHERE b.x > a.x RETURN a.k AS k, count(b) AS n, count(*) AS c",
     above_source("A", ({"R"}, OUT, None))),
]


def _check(client, graph, switch):
    for query, model in ROWS_ONLY:
        assert "BatchOptionalExpandCount" not in plan_operators(client, query), query
        got = [tuple(row.values()) for row in client.cypher(query).rows()]
        assert sorted(got, key=repr) == sorted(model(graph), key=repr), query
    for query, model in CASES + [TOP]:
        operators = plan_operators(client, query)
        assert ("BatchOptionalExpandCount" in operators) == (switch == "1"), (query, operators)
        with RouteEvents() as events:
            got = [tuple(row.values()) for row in client.cypher(query).rows()]
        want = model(graph)
        if query is TOP[0]:
            assert got == sorted(want, reverse=True)[:2], query
        else:
            assert sorted(got, key=repr) == sorted(want, key=repr), query
        assert (events[EVENT] >= 1) == (switch == "1"), (query, dict(events))


@pytest.mark.parametrize("switch", ["1", "0"])
@pytest.mark.parametrize("state", STATES + ("deletions",))
def test_optional_counts_answer_as_the_model(tmp_path, monkeypatch, state, switch):
    monkeypatch.setenv("VELKOR_BATCH_OPTIONAL", switch)
    client = velkor.Client(f"file://{tmp_path / 'store'}?ns=g")
    graph = load(client, make_graph(31), state, 31)
    _check(client, graph, switch)
