"""SKIP and LIMIT over node scans (labelled, unlabelled, projected, with a
pushed-down filter) read only the first nodes; each answer must be the
slice of the same query's unlimited answer. The graph spreads its nodes
over several flushed tables with overlapping ids, newer versions, label
changes and tombstones, and committed writes left in memory."""

import uuid

import velkor

QUERIES = [
    "MATCH (p:Person) RETURN p",
    "MATCH (p:Person) RETURN p.age AS age",
    "MATCH (p:Person) WHERE p.age > 50 RETURN p",
    "MATCH (p) RETURN p",
    "MATCH (p:Emp) RETURN p.city AS city",
]


def _graph(tmp_path):
    client = velkor.Client(f"file://{tmp_path / 'store'}?ns=g")

    def put(i, labels, props):
        client.upsert_node_with_labels(labels, str(uuid.UUID(int=i)), props)

    for i in range(1, 201):
        put(i, ["Person"] if i % 5 else ["Person", "Emp"], {"age": i % 100, "city": f"city{i % 7}"})
    client.commit()
    client.flush()
    for i in range(150, 301):  # overlaps the first table's ids
        put(i, ["Person"] if i % 3 else ["Emp"], {"age": 60 + i % 40})
    for i in (2, 4, 160):
        client.tombstone_node("Person", str(uuid.UUID(int=i)))
    client.commit()
    client.flush()
    for i in (1, 155, 400):  # left in memory
        put(i, ["Person"], {"age": 77})
    client.tombstone_node("Person", str(uuid.UUID(int=3)))
    client.commit()
    return client


def test_skip_and_limit_slice_the_unlimited_answer(tmp_path):
    client = _graph(tmp_path)
    for query in QUERIES:
        whole = client.cypher(query).rows()
        assert len(whole) > 10, query
        n = len(whole)
        for skip, limit in [(0, 0), (0, 1), (0, 5), (3, 7), (n - 2, 5), (0, n + 3), (n + 1, 2)]:
            got = client.cypher(f"{query} SKIP {skip} LIMIT {limit}").rows()
            assert got == whole[skip:skip + limit], (query, skip, limit)
