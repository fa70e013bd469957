"""An optional one-hop expansion takes its input rows many at a time: a
source that reaches no partner (none stored, a partner that is no stored
node, every partner filtered out, or a null source from an earlier
OPTIONAL MATCH) gives its row once with nulls. A Python model of the graph
answers every case."""

import pytest

import velkor
from pattern_oracle_graph import node_uuid as _id
from route_events import RouteEvents

NODES = {n: f"p{n}" for n in range(1, 9)}
EDGES = [(1, 2), (1, 3), (2, 3), (3, 3), (4, 1), (6, 9), (7, 2), (7, 8)]  # 9 is never written


def _out(a):
    return [b for x, b in EDGES if x == a and b in NODES]


def _rows(pairs):
    return sorted(pairs, key=lambda r: tuple("" if v is None else v for v in r))


def _model(case):
    if case == "plain":
        return _rows([(NODES[a], NODES[b]) for a in NODES for b in _out(a)] +
                     [(NODES[a], None) for a in NODES if not _out(a)])
    if case == "filtered":
        keep = lambda a: [b for b in _out(a) if NODES[b] != "p3"]
        return _rows([(NODES[a], NODES[b]) for a in NODES for b in keep(a)] +
                     [(NODES[a], None) for a in NODES if not keep(a)])
    if case == "chained":
        rows = []
        for a in NODES:
            for b in _out(a) or [None]:
                cs = _out(b) if b is not None else []
                rows += [(NODES[a], NODES[c]) for c in cs] or [(NODES[a], None)]
        return _rows(rows)
    if case == "counts":
        return [(sum(max(len(_out(a)), 1) for a in NODES), sum(len(_out(a)) for a in NODES))]
    raise AssertionError(case)


QUERIES = {
    "plain": "MATCH (a:P) OPTIONAL MATCH (a)-[:R]->(b) RETURN a.name AS a, b.name AS b",
    "filtered": "MATCH (a:P) OPTIONAL MATCH (a)-[:R]->(b) WHERE b.name <> 'p3' RETURN a.name AS a, b.name AS b",
    "chained": "MATCH (a:P) OPTIONAL MATCH (a)-[:R]->(b) OPTIONAL MATCH (b)-[:R]->(c) RETURN a.name AS a, c.name AS c",
    "counts": "MATCH (a:P) OPTIONAL MATCH (a)-[:R]->(b) RETURN count(a) AS a, count(b) AS b",
}


@pytest.fixture(scope="module", params=["memory", "tables"])
def client(request, tmp_path_factory):
    c = velkor.Client(f"file://{tmp_path_factory.mktemp('optional')}/store?ns=g")
    for n, name in NODES.items():
        c.upsert_node("P", _id(n), {"name": name})
    for a, b in EDGES:
        c.upsert_edge("R", _id(a), _id(b), {})
    c.commit()
    if request.param == "tables":
        c.flush()
    return c


@pytest.mark.parametrize("case", sorted(QUERIES))
def test_optional_hop_rows_match_the_model(client, case, monkeypatch):
    # The row executor's route: counts alone would run on column batches.
    monkeypatch.setenv("VELKOR_BATCH_OPTIONAL", "0")
    with RouteEvents() as events:
        rows = client.cypher(QUERIES[case]).rows()
    got = _rows([tuple(row.values()) for row in rows])
    assert got == _model(case)
    if case != "filtered":  # a WHERE of its own makes the hop an Apply's inner plan
        assert events["walker::optional_expand.rows_together"] >= 1
