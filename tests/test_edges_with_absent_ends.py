"""An edge whose source or destination node is absent (never written, or
tombstoned later: the write API allows both) is matched by no pattern:
a pattern binds both ends to nodes. Every read path follows that one rule:
the fused edge-type count, the general expansion, grouped and fused counts,
multi-hop and undirected patterns; in memory, in tables, and mixed; with
the adjacency path on and off. Stored-edge reads (scan_edge_type,
out_edges) still return every stored edge. A Python model answers."""

from collections import Counter

import pytest

import velkor
from pattern_oracle_graph import graph_of, node_uuid as _id
from route_events import RouteEvents

NODES = [1, 2, 3, 4, 5]
EDGES = {"R": [(1, 2), (2, 3), (3, 1), (3, 4), (4, 1), (1, 9), (9, 3), (8, 8), (2, 5)], "S": [(2, 1), (1, 7)]}
DROPPED = [4]  # tombstoned after its edges were written


def _model():
    """The live nodes and, per type, the edges a pattern matches: those of
    the graph as stored (every edge, the dropped nodes gone) between live
    nodes."""
    graph = graph_of({n: (("P",), {"name": _name(n)}) for n in NODES if n not in DROPPED},
                     [(t, a, b) for t, pairs in EDGES.items() for a, b in pairs])
    matched = graph.live_rels()
    return set(graph.nodes), {t: [(a, b) for a, b in pairs if (t, a, b) in matched] for t, pairs in EDGES.items()}


def _name(n):
    return f"p{n}"


def _queries():
    live, m = _model()
    r = m["R"]
    out_counts = Counter(_name(a) for a, _ in r)
    in_counts = Counter(_name(b) for _, b in r)
    two_hop = sum(1 for a, b in r for b2, c in r if b == b2)
    triangles = sum(1 for a, b in r for b2, c in r for c2, a2 in r if b == b2 and c == c2 and a == a2)
    return [
        ("MATCH ()-[r:R]->() RETURN count(r) AS c", [{"c": len(r)}]),
        ("MATCH ()<-[:R]-() RETURN count(*) AS c", [{"c": len(r)}]),
        ("MATCH ()-[r:R|S]->() RETURN count(r) AS c", [{"c": len(r) + len(m["S"])}]),
        ("MATCH ()-[r:R]->() WITH r RETURN count(r) AS c", [{"c": len(r)}]),
        ("MATCH (a)-[r:R]->(b) RETURN count(*) AS c", [{"c": len(r)}]),
        ("MATCH (a:P)-[r:R]->(b:P) RETURN count(*) AS c", [{"c": len(r)}]),
        ("MATCH (a:P)-[:R]->(b) RETURN count(*) AS c", [{"c": len(r)}]),
        ("MATCH ()-[:R]->(b:P) RETURN count(b) AS c", [{"c": len(r)}]),
        ("MATCH (a:P)-[:R]->(b) RETURN count(DISTINCT b) AS c", [{"c": len({b for _, b in r})}]),
        ("MATCH ()-[r]->() RETURN type(r) AS t, count(r) AS c ORDER BY t",
         [{"t": t, "c": len(p)} for t, p in sorted(m.items()) if p]),
        ("MATCH (a)-[r:R]-(b) RETURN count(*) AS c", [{"c": 2 * len(r)}]),
        ("MATCH (a)-[:R]->(b) RETURN a.name AS a, count(b) AS c ORDER BY a",
         [{"a": k, "c": v} for k, v in sorted(out_counts.items())]),
        ("MATCH (a)<-[:R]-(b) RETURN a.name AS a, count(*) AS c ORDER BY a",
         [{"a": k, "c": v} for k, v in sorted(in_counts.items())]),
        ("MATCH (a:P) OPTIONAL MATCH (a)-[:R]->(b) RETURN a.name AS a, count(b) AS c ORDER BY a",
         [{"a": _name(n), "c": out_counts.get(_name(n), 0)} for n in sorted(live)]),
        ("MATCH (a)-[:R]->(b) RETURN a.name AS a, b.name AS b ORDER BY a, b",
         [{"a": _name(a), "b": _name(b)} for a, b in sorted(r)]),
        ("MATCH (a)-[:R]->(b)-[:R]->(c) RETURN count(*) AS c", [{"c": two_hop}]),
        ("MATCH (a)-[:R]->(b)-[:R]->(c)-[:R]->(a) RETURN count(*) AS c", [{"c": triangles}]),
        ("MATCH (a)-[:R*1..2]->(b) RETURN count(*) AS c", [{"c": len(r) + two_hop}]),
        ("MATCH (a:P) WHERE (a)-[:R]->() RETURN a.name AS a ORDER BY a",
         [{"a": k} for k in sorted(out_counts)]),
    ]


def _write(client, edges_first):
    """Nodes and edges as the case lays them out; returns after committing."""
    def nodes():
        for n in NODES:
            client.upsert_node("P", _id(n), {"name": _name(n)})

    def edges():
        for t, pairs in EDGES.items():
            for a, b in pairs:
                client.upsert_edge(t, _id(a), _id(b), {})

    (edges if edges_first else nodes)()
    client.commit()
    return nodes if edges_first else edges


LAYOUTS = {
    "memory": lambda c, rest: (rest(), c.commit()),
    "tables": lambda c, rest: (rest(), c.commit(), c.flush()),
    "first half in tables": lambda c, rest: (c.flush(), rest(), c.commit()),
}


@pytest.mark.parametrize("adjacency", ["on", "off"])
@pytest.mark.parametrize("edges_first", [False, True], ids=["nodes first", "edges first"])
@pytest.mark.parametrize("layout", sorted(LAYOUTS))
def test_every_read_path_skips_edges_whose_end_is_absent(tmp_path, monkeypatch, layout, edges_first, adjacency):
    if adjacency == "off":
        monkeypatch.setenv("VELKOR_ADJACENCY", "0")
    client = velkor.Client(f"file://{tmp_path / 'store'}?ns=g")
    rest = _write(client, edges_first)
    LAYOUTS[layout](client, rest)
    for n in DROPPED:
        client.tombstone_node("P", _id(n))
    client.commit()
    with RouteEvents() as events:
        for query, want in _queries():
            assert client.cypher(query).rows() == want, query
    # The adjacency path builds its blocks when on, never when off.
    assert (events["adjacency.block_built"] >= 1) == (adjacency == "on")
    # Stored-edge reads keep every stored edge.
    stored = sorted((e["src"], e["dst"]) for e in client.scan_edge_type("R"))
    assert stored == sorted((_id(a), _id(b)) for a, b in EDGES["R"])
    assert sorted(e["dst"] for e in client.out_edges("R", _id(1))) == [_id(2), _id(9)]


def test_a_write_statement_counts_with_the_batch_applied(tmp_path):
    client = velkor.Client(f"file://{tmp_path / 'store'}?ns=g")
    _write(client, False)()
    client.commit()
    client.flush()
    client.tombstone_node("P", _id(2))  # staged: the statement below reads it
    live = set(NODES) - {2}
    want = sum(1 for a, b in EDGES["R"] if a in live and b in live)
    rows = client.cypher("MATCH ()-[r:R]->() WITH count(r) AS c CREATE (:Log {c: c}) RETURN c").rows()
    assert rows == [{"c": want}]
    assert client.cypher("MATCH ()-[r:R]->() RETURN count(r) AS c").rows() == [{"c": want}]


def test_a_flushed_count_reads_no_end_only_while_every_end_is_stored_live(tmp_path):
    """With every edge between stored live nodes, the flushed tables' degrees
    answer the count without reading an end; an edge to a node never
    written, flushed after them, turns that off and is not counted."""
    client = velkor.Client(f"file://{tmp_path / 'store'}?ns=g")
    for n in NODES:
        client.upsert_node("P", _id(n), {"name": _name(n)})
    live_edges = [(a, b) for a, b in EDGES["R"] if a in NODES and b in NODES]
    for a, b in live_edges:
        client.upsert_edge("R", _id(a), _id(b), {})
    client.commit()
    client.flush()
    query = "MATCH ()-[r:R]->() RETURN count(r) AS c"
    with RouteEvents() as events:
        assert client.cypher(query).rows() == [{"c": len(live_edges)}]
    assert events["storage::matched_edge_count.ends_live_as_stored"] == 1
    client.upsert_edge("R", _id(1), _id(9), {})
    client.commit()
    client.flush()
    with RouteEvents() as events:
        assert client.cypher(query).rows() == [{"c": len(live_edges)}]
    assert events["storage::matched_edge_count.ends_live_as_stored"] == 0
