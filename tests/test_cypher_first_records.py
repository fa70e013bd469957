"""The first records of a node scan (LIMIT, SKIP) against a plain Python
model of the nodes, ordered by id as a scan gives them. The graph has a
flushed table larger than one batch of rows, a second table that updates,
deletes and relabels some of its nodes, and committed writes left in
memory; every query runs twice, so the second run reads what the first
kept, and once more through a client whose cache keeps nothing."""

import random
import uuid

import velkor
from graph_model import Graph
from pattern_oracle_graph import drop_node, put_node


def _graph(uri):
    """The client and the graph, keyed by id text (whose order is the
    ids')."""
    rng = random.Random(11)
    ids = sorted({rng.getrandbits(128) for _ in range(20000)})
    model = Graph()
    client = velkor.Client(uri)

    def put(i, labels, name):
        put_node(client, model, str(uuid.UUID(int=i)), labels, {"name": name})

    def delete(i):
        drop_node(client, model, str(uuid.UUID(int=i)))

    client.merge_nodes("Person", [{"id": str(uuid.UUID(int=i)), "name": f"a{n}"} for n, i in enumerate(ids)])
    model.nodes.update({str(uuid.UUID(int=i)): (("Person",), {"name": f"a{n}"}) for n, i in enumerate(ids)})
    client.commit()
    client.flush()
    for i in ids[:3] + ids[8190:8195] + rng.sample(ids, 40):
        delete(i)
    for i in ids[3:6] + rng.sample(ids, 40):
        put(i, ["Person"], f"b{i % 1000}")
    for i in ids[6:8] + ids[8195:8197]:
        put(i, ["Other"], "moved")
    for _ in range(50):
        put(rng.getrandbits(128), ["Person"], "new")
    client.commit()
    client.flush()
    for i in ids[8:10] + ids[8197:8199]:
        delete(i)
    for i in ids[10:12] + ids[9000:9002]:
        put(i, ["Person"], "memory update")
    for _ in range(100):
        put(rng.getrandbits(128), ["Person"], "memory")
    put(0, ["Person"], "smallest id")
    client.commit()
    return client, model


def test_first_records_match_the_model(file_ns):
    uri = file_ns[0]
    client, model = _graph(uri)
    people = [model.nodes[i][1]["name"] for i in sorted(model.nodes) if "Person" in model.nodes[i][0]]
    everyone = [model.nodes[i][1]["name"] for i in sorted(model.nodes)]
    n = len(people)
    pages = [(0, 1), (0, 5), (1, 3), (8180, 20), (9000, 4), (n - 2, 5), (n, 1), (0, 0), (3, n)]
    cases = [("MATCH (p:Person) RETURN p.name AS name", people), ("MATCH (p) RETURN p.name AS name", everyone)]
    for reader in (client, None):
        if reader is None:
            del client
            reader = velkor.Client(uri, cache_bytes=0)
        for query, expected in cases:
            for skip, limit in pages:
                for _ in range(2):
                    got = [row["name"] for row in reader.cypher(f"{query} SKIP {skip} LIMIT {limit}").rows()]
                    assert got == expected[skip:skip + limit], (query, skip, limit)
