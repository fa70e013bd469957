"""1-hop and 2-hop expansions through Cypher on a generated graph, checked
against networkx built from the same Parquet files (read back with pyarrow).

The graph is bulk-loaded and flushed, then more edges are committed (the
memtable part); some edges lead to ids that no node has, which an
expansion must never yield or count. Counts over a target that the query
reads only as count(q) (bound by id after a presence test) must equal the
number of rows that read the target whole."""

import random
import uuid

import networkx as nx
import pyarrow.parquet as pq
import pytest

import velkor
from bulk_graph import load_person_graph

NODES = 1500
EDGES = 7000
ONE_HOP = "MATCH (p:Person {_id: $id})-[:KNOWS]->(q) RETURN q.age AS age"
TWO_HOP = "MATCH (p:Person {_id: $id})-[:KNOWS]->()-[:KNOWS]->(q) RETURN count(q) AS n"
TWO_HOP_ROWS = "MATCH (p:Person {_id: $id})-[:KNOWS]->()-[:KNOWS]->(q) RETURN q.age AS age"
TWO_HOP_LABELLED = "MATCH (p:Person {_id: $id})-[:KNOWS]->(:Person)-[:KNOWS]->(q:Person) RETURN count(q) AS n"
IN_HOP = "MATCH (p:Person {_id: $id})<-[:KNOWS]-(q) RETURN count(q) AS n"


@pytest.fixture(scope="module")
def graph(tmp_path_factory):
    directory = tmp_path_factory.mktemp("hops")
    rng = random.Random(11)
    ids = [uuid.UUID(int=rng.getrandbits(128)) for _ in range(NODES)]
    ghosts = [uuid.UUID(int=rng.getrandbits(128)) for _ in range(20)]  # ids without a node
    ends = ids + ghosts
    pairs = set()
    while len(pairs) < EDGES:
        s, d = rng.randrange(NODES), rng.randrange(len(ends))
        if s != d:
            pairs.add((s, d))
    pairs = sorted(pairs)
    flushed, committed = pairs[: EDGES * 3 // 4], pairs[EDGES * 3 // 4:]
    _, client = load_person_graph(directory, "hops", ids, [rng.randrange(100) for _ in ids],
                                  [(ids[s], ends[d]) for s, d in flushed])
    for s, d in committed:
        client.upsert_edge("KNOWS", str(ids[s]), str(ends[d]), {})
    client.commit()

    # The oracle: nodes and flushed edges as pyarrow reads them back, plus
    # the committed edges.
    nodes = pq.read_table(directory / "nodes.parquet").to_pydict()
    age = {uuid.UUID(bytes=b): a for b, a in zip(nodes["node_id"], nodes["age"])}
    edges = pq.read_table(directory / "edges.parquet").to_pydict()
    oracle = nx.DiGraph()
    oracle.add_edges_from((uuid.UUID(bytes=s), uuid.UUID(bytes=d)) for s, d in zip(edges["src"], edges["dst"]))
    oracle.add_edges_from((ids[s], ends[d]) for s, d in committed)
    sample = [ids[i] for i in rng.sample(range(NODES), 40)]
    return client, oracle, age, sample


def _held(oracle, age, node, reverse=False):
    near = oracle.predecessors(node) if reverse else oracle.successors(node)
    return [m for m in near if m in age] if node in oracle else []


def test_one_hop_ages_match_the_oracle(graph):
    client, oracle, age, sample = graph
    for node in sample:
        rows = client.cypher(ONE_HOP, {"id": str(node)}).rows()
        assert sorted(r["age"] for r in rows) == sorted(age[m] for m in _held(oracle, age, node)), node


def test_two_hop_counts_match_the_oracle_and_the_rows(graph):
    client, oracle, age, sample = graph
    for node in sample:
        expected = sum(len(_held(oracle, age, m)) for m in _held(oracle, age, node))
        params = {"id": str(node)}
        assert client.cypher(TWO_HOP, params).rows() == [{"n": expected}], node
        assert client.cypher(TWO_HOP_LABELLED, params).rows() == [{"n": expected}], node
        assert len(client.cypher(TWO_HOP_ROWS, params).rows()) == expected, node


def test_incoming_counts_match_the_oracle(graph):
    client, oracle, age, sample = graph
    for node in sample:
        expected = len(_held(oracle, age, node, reverse=True))
        assert client.cypher(IN_HOP, {"id": str(node)}).rows() == [{"n": expected}], node
