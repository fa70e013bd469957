"""A sorted top-k over a DISTINCT projection of columns, taken into the
top-k's own sink (BatchDistinctTopK): each row once, the cut made as the
rows come. Its answers are compared, in order and with exact kinds, with
the same statements under VELKOR_DISTINCT_TOP_K=0 (the batch DISTINCT
projection, then the row executor's TopN) and under VELKOR_BATCH_EXEC=0
(the row executor alone), failures by their texts. The graph has enough
distinct rows that the top-k prunes, ties among the sort keys (ordered as
the DISTINCT projection hands its rows on), repeated rows through
parallel relationships, NaNs (never a repeat) and missing values."""

import math

import pytest

import velkor

from exact_rows import kind_key

from pattern_oracle_graph import graph_of, store
from route_events import RouteEvents, plan_operators

NODES = 3000


def _graph():
    nodes = {}
    for i in range(NODES):
        props = {"k": i % 97, "s": str(i % 13)}
        if i % 11:
            props["f"] = math.nan if i % 50 == 0 else float(i % 7)
        nodes[i] = (("P",), props)
    rels = {}
    for i in range(NODES):
        for kind, dst in (("R", (i * 7 + 1) % NODES), ("S", (i * 7 + 1) % NODES), ("R", (i * 13 + 5) % NODES)):
            rels[(kind, i, dst)] = {"w": i % 3}
    return graph_of(nodes, rels)


STATEMENTS = [
    "MATCH (a:P)-[r]->(b:P) RETURN DISTINCT b.k AS k, a.k % 31 AS m ORDER BY k DESC SKIP 3 LIMIT 20",
    "MATCH (a:P)-[r]->(b:P) RETURN DISTINCT b.k AS k, a.k % 31 AS m ORDER BY m, k SKIP 1100 LIMIT 7",
    "MATCH (a:P)-[r]->(b:P) RETURN DISTINCT b.f AS f, a.k % 5 AS m ORDER BY m LIMIT 40",
    "MATCH (a:P)-[r]->(b:P) RETURN DISTINCT b.f AS f, a.k AS k, a.s AS s ORDER BY s DESC SKIP 4 LIMIT 6",
    "MATCH (a:P)-[r]->(b:P) RETURN DISTINCT b AS b, a.s AS s ORDER BY s LIMIT 5",
    "MATCH (a:P)-[r]->(b:P) WHERE a.k < 20 RETURN DISTINCT b AS b, a.k % 3 AS m ORDER BY m DESC, b.k LIMIT 12",
    "MATCH (a:P)-[r]->(b:P) RETURN DISTINCT type(r) AS t, b.s AS s, r.w AS w ORDER BY s SKIP 2 LIMIT 9",
    "MATCH (a:P)-[r]->(b:P) RETURN DISTINCT a.s + b.s AS t ORDER BY size(t) DESC LIMIT 1200",
    "MATCH (a:P)-[r]->(b:P) WHERE a.k = 3 RETURN DISTINCT a.k AS k ORDER BY 1 / (k - k) LIMIT 3",
    "MATCH (a:P)-[r]->(b:P) WHERE a.k = 3 RETURN DISTINCT a.k AS k, b.k % 2 AS m ORDER BY 1 / (k - k) LIMIT 3",
]


def _outcome(client, query):
    try:
        result = client.cypher(query)
    except Exception as error:  # noqa: BLE001 - the failure text is compared
        return ("error", str(error))
    return ("rows", result.columns, [[kind_key(v) for v in row.values()] for row in result.rows()])


def _operators(client, query):
    return plan_operators(client, query)


@pytest.mark.parametrize("state", ["memtable", "twice layered"])
def test_distinct_top_k_answers_as_the_distinct_projection_and_rows_do(tmp_path, state, monkeypatch):
    client = velkor.Client(f"file://{tmp_path / 'store'}?ns=g")
    store(client, _graph(), state)
    for query in STATEMENTS:
        monkeypatch.delenv("VELKOR_DISTINCT_TOP_K", raising=False)
        monkeypatch.delenv("VELKOR_BATCH_EXEC", raising=False)
        # A projection of whole nodes stays with the DISTINCT projection.
        taken = "DISTINCT b AS b" not in query
        assert ("BatchDistinctTopK" in _operators(client, query)) == taken, query
        with RouteEvents() as events:
            fused = _outcome(client, query)
        assert events["batch::top_k.distinct"] == int(taken), (query, dict(events))
        monkeypatch.setenv("VELKOR_DISTINCT_TOP_K", "0")
        assert "BatchDistinctTopK" not in _operators(client, query), query
        with RouteEvents() as events:
            apart = _outcome(client, query)
        assert events["batch::top_k.distinct"] == 0, (query, dict(events))
        monkeypatch.setenv("VELKOR_BATCH_EXEC", "0")
        rows = _outcome(client, query)
        assert fused == apart, query
        assert fused == rows, query
    assert any(outcome[0] == "error" for outcome in [_outcome(client, STATEMENTS[-1])])
