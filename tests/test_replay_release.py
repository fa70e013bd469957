"""A log segment large enough to be decoded in several slices on open has
its pages handed back as the decode passes them; the memtable replayed
from it must hold every mutation all the same. A bulk load of nodes and
relationships is committed, never flushed, and the store reopened with
the release on and off; each answer is compared with the loaded data.
"""

import random

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import velkor

NODES = 150_000  # past two decode slices of the log
EDGES = 60_000


@pytest.fixture(scope="module")
def loaded(tmp_path_factory):
    rng = random.Random(5)
    directory = tmp_path_factory.mktemp("replay")
    ids = [rng.getrandbits(128).to_bytes(16, "big") for _ in range(NODES)]
    ages = [rng.randrange(0, 100) for _ in range(NODES)]
    nodes = pa.table({"node_id": pa.array(ids, pa.binary(16)),
                      "name": pa.array([f"p{i:06d}" for i in range(NODES)]),
                      "age": pa.array(ages, pa.int64())})
    pairs = sorted({(rng.randrange(NODES), rng.randrange(NODES)) for _ in range(EDGES)})
    edges = pa.table({"src": pa.array([ids[s] for s, _ in pairs], pa.binary(16)),
                      "dst": pa.array([ids[d] for _, d in pairs], pa.binary(16))})
    pq.write_table(nodes, directory / "nodes.parquet")
    pq.write_table(edges, directory / "edges.parquet")
    uri = f"file://{directory / 'store'}?ns=g"
    client = velkor.Client(uri)
    client.load_parquet_nodes("Person", str(directory / "nodes.parquet"))
    client.load_parquet_edges("KNOWS", str(directory / "edges.parquet"))
    client.commit()
    del client
    probe = rng.sample(range(NODES), 50)
    return uri, ages, pairs, probe


@pytest.mark.parametrize("release", ["1", "0"])
def test_replayed_memtable_holds_every_mutation(loaded, release, monkeypatch):
    uri, ages, pairs, probe = loaded
    monkeypatch.setenv("VELKOR_REPLAY_RELEASE_BEHIND", release)
    client = velkor.Client(uri)
    rows = client.cypher("MATCH (p:Person) RETURN count(*) AS n, sum(p.age) AS s").rows()
    assert [list(r.values()) for r in rows] == [[NODES, sum(ages)]]
    rows = client.cypher("MATCH (:Person)-[r:KNOWS]->(:Person) RETURN count(r) AS n").rows()
    assert [list(r.values()) for r in rows] == [[len(pairs)]]
    names = [f"p{i:06d}" for i in probe]
    rows = client.cypher("UNWIND $names AS n MATCH (p:Person {name: n}) RETURN p.name AS name, p.age AS age",
                         {"names": names}).rows()
    assert sorted((r["name"], r["age"]) for r in rows) == sorted((f"p{i:06d}", ages[i]) for i in probe)
