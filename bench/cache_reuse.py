"""What the read caches keep across commits, and how large an object they keep.

    .venv/bin/python bench/cache_reuse.py [--nodes N] [--edges M] [--rounds R]

1. Blocks across commits: N `Person` nodes and M random `KNOWS` edges
   (cypher_vs_kuzu.py's graph), bulk-loaded and flushed. Then R rounds of:
   a small commit that adds one node (no edge), and the whole-graph queries
   (the 1-hop group-by, the relationship count, `algo.degree`), each timed
   after the commit. Adjacency blocks built from the tables of an edge type
   need not be built again when a commit leaves that type's tables alone.
2. A large table read twice: a `Doc` node table of about 12 MiB (each node
   a random 100-character text; over an eighth of the default 64 MiB cache
   and under the 16 MiB ranged-read threshold) scanned by
   `scan_label_arrow` twice on a fresh client; the second scan should be
   served by the cache (a hit in cache_stats, no new insert).
"""

import argparse
import pathlib
import statistics
import tempfile
import time
import uuid

import velkor
from cypher_vs_kuzu import generate

QUERIES = {
    "1-hop group-by": "MATCH (a:Person)-[:KNOWS]->(b) RETURN b.age AS age, count(*) AS n",
    "relationship count": "MATCH ()-[r:KNOWS]->() RETURN count(r) AS n",
    "algo.degree": "CALL algo.degree() YIELD node_id, out_degree RETURN sum(out_degree) AS n",
}


def timed(run):
    start = time.perf_counter()
    result = run()
    return time.perf_counter() - start, result


def blocks_across_commits(directory, rounds):
    client = velkor.Client(f"file://{directory / 'velkor'}?ns=bench")
    client.load_parquet_nodes("Person", str(directory / "v_nodes.parquet"))
    client.load_parquet_edges("KNOWS", str(directory / "v_edges.parquet"))
    client.commit()
    client.flush()
    rows = {}
    for name, query in QUERIES.items():
        first, answer = timed(lambda q=query: client.cypher(q).rows())
        warm, again = timed(lambda q=query: client.cypher(q).rows())
        assert sorted(map(repr, answer)) == sorted(map(repr, again))
        after_commit = []
        for i in range(rounds):
            client.upsert_node("Person", str(uuid.UUID(int=(1 << 100) + i)), {"age": 1})
            client.commit()
            seconds, _ = timed(lambda q=query: client.cypher(q).rows())
            after_commit.append(seconds)
        rows[name] = (first, warm, statistics.median(after_commit))
    return rows


def large_table_twice(directory, docs=120_000):
    import random

    import pyarrow as pa
    import pyarrow.parquet as pq

    rng = random.Random(3)
    alphabet = "abcdefghijklmnopqrstuvwxyz0123456789"
    pq.write_table(pa.table({"node_id": pa.array([uuid.UUID(int=rng.getrandbits(128)).bytes for _ in range(docs)],
                                                 pa.binary(16)),
                             "body": ["".join(rng.choices(alphabet, k=100)) for _ in range(docs)]}),
                   directory / "docs.parquet")
    loader = velkor.Client(f"file://{directory / 'docs'}?ns=docs")
    loader.load_parquet_nodes("Doc", str(directory / "docs.parquet"))
    loader.commit()
    loader.flush()
    del loader
    client = velkor.Client(f"file://{directory / 'docs'}?ns=docs")
    times = []
    stats = []
    for _ in range(2):
        seconds, _ = timed(lambda: client.scan_label_arrow("Person"))
        times.append(seconds)
        stats.append(client.cache_stats())
    table_bytes = max(p.stat().st_size for p in (directory / "docs").rglob("*nodes*") if p.is_file())
    return table_bytes, times, stats


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--nodes", type=int, default=200_000)
    parser.add_argument("--edges", type=int, default=1_000_000)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        directory = pathlib.Path(tmp)
        generate(directory, args.nodes, args.edges)
        rows = blocks_across_commits(directory, args.rounds)
        print(f"{args.nodes} nodes, {args.edges} edges, flushed; median of {args.rounds} commits of one node")
        print(f"{'query':<20}{'first s':>10}{'warm s':>10}{'after commit s':>16}")
        for name, (first, warm, after) in rows.items():
            print(f"{name:<20}{first:>10.3f}{warm:>10.3f}{after:>16.3f}")
        table_bytes, times, stats = large_table_twice(directory)
        print(f"node table {table_bytes / 2**20:.1f} MiB, default cache; scan_label_arrow twice:")
        for i, (seconds, (hits, misses, inserts, usage)) in enumerate(zip(times, stats), 1):
            print(f"  read {i}: {seconds:.3f} s  hits {hits} misses {misses} inserts {inserts} usage {usage}")


if __name__ == "__main__":
    main()
