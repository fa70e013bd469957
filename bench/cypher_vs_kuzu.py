"""Cypher read queries on one generated graph, velkor side by side with kuzu.

    .venv/bin/python bench/cypher_vs_kuzu.py [--nodes N] [--edges M] [--runs R] [--cold-runs C]

The graph: N `Person` nodes (id, age 0..99, city one of 50) and M random
`KNOWS` edges, written once as Parquet and bulk-loaded into both systems.
Queries: a point lookup by id, the 1-hop neighbourhood of a node (with and
without a label on the far node), its 2-hop neighbourhood, a label scan with
a filter, a count, a group-by, and two over every relationship: a group-by
on the far node and a count under a filter on both ends. Each is timed warm
(median of R runs on random start nodes) and cold: the first run right after
reopening the database, as the median over C reopens (each on its own start
node), and the very first of them, which also pays the process's own warm-up.
The "(open)" row gives the time to open the database itself (median over all
reopens, and the first), which the cold times do not include.
Each system's load is written back to disk (untimed) before its queries run.
kuzu is optional: install it with
`pip install -r bench/requirements.txt`; without it only velkor runs.
"""

import argparse
import os
import pathlib
import random
import statistics
import tempfile
import time
import uuid

import pyarrow as pa
import pyarrow.parquet as pq

import velkor

QUERIES = {
    "point": ("MATCH (p:Person {_id: $id}) RETURN p.age AS age",
              "MATCH (p:Person {id: $id}) RETURN p.age AS age"),
    "1-hop": ("MATCH (p:Person {_id: $id})-[:KNOWS]->(q) RETURN q.age AS age",
              "MATCH (p:Person {id: $id})-[:KNOWS]->(q) RETURN q.age AS age"),
    "1-hop labelled": ("MATCH (p:Person {_id: $id})-[:KNOWS]->(q:Person) RETURN q.age AS age",
                       "MATCH (p:Person {id: $id})-[:KNOWS]->(q:Person) RETURN q.age AS age"),
    "2-hop": ("MATCH (p:Person {_id: $id})-[:KNOWS]->()-[:KNOWS]->(q) RETURN count(q) AS n",
              "MATCH (p:Person {id: $id})-[:KNOWS]->()-[:KNOWS]->(q) RETURN count(q) AS n"),
    "filtered scan": ("MATCH (p:Person) WHERE p.age > 97 RETURN count(*) AS n",
                      "MATCH (p:Person) WHERE p.age > 97 RETURN count(*) AS n"),
    "count": ("MATCH (p:Person) RETURN count(*) AS n", "MATCH (p:Person) RETURN count(*) AS n"),
    "group-by": ("MATCH (p:Person) RETURN p.city AS city, count(*) AS n",
                 "MATCH (p:Person) RETURN p.city AS city, count(*) AS n"),
    "1-hop group-by": ("MATCH (a:Person)-[:KNOWS]->(b) RETURN b.age AS age, count(*) AS n",
                       "MATCH (a:Person)-[:KNOWS]->(b) RETURN b.age AS age, count(*) AS n"),
    "1-hop filtered": ("MATCH (a:Person)-[:KNOWS]->(b:Person) WHERE a.age < b.age RETURN count(*) AS n",
                       "MATCH (a:Person)-[:KNOWS]->(b:Person) WHERE a.age < b.age RETURN count(*) AS n"),
}
PER_NODE = {"point", "1-hop", "1-hop labelled", "2-hop"}


def generate(directory, nodes, edges, seed=7):
    rng = random.Random(seed)
    ids = [uuid.UUID(int=rng.getrandbits(128)) for _ in range(nodes)]
    ages = [rng.randrange(100) for _ in range(nodes)]
    cities = [f"city{rng.randrange(50)}" for _ in range(nodes)]
    src = [rng.randrange(nodes) for _ in range(edges)]
    dst = [rng.randrange(nodes) for _ in range(edges)]
    pq.write_table(pa.table({"node_id": pa.array([u.bytes for u in ids], pa.binary(16)),
                             "age": pa.array(ages, pa.int64()), "city": pa.array(cities)}),
                   directory / "v_nodes.parquet")
    pq.write_table(pa.table({"src": pa.array([ids[i].bytes for i in src], pa.binary(16)),
                             "dst": pa.array([ids[i].bytes for i in dst], pa.binary(16))}),
                   directory / "v_edges.parquet")
    texts = [str(u) for u in ids]
    pq.write_table(pa.table({"id": texts, "age": pa.array(ages, pa.int64()), "city": cities}),
                   directory / "k_nodes.parquet")
    pq.write_table(pa.table({"from": [texts[i] for i in src], "to": [texts[i] for i in dst]}),
                   directory / "k_edges.parquet")
    return texts


def settle_writes():
    """Waits, untimed, for the kernel to write back what a load left dirty,
    so that no query is timed while the load's files go to disk."""
    os.sync()


def timed(run, ids, runs, per_node, rng):
    samples = []
    for _ in range(runs):
        params = {"id": rng.choice(ids)} if per_node else {}
        start = time.perf_counter()
        run(params)
        samples.append(time.perf_counter() - start)
    return statistics.median(samples)


def cold_runs(reopen, ids, count, per_node):
    """Times the first query after each of `count` reopens; returns (median, first)."""
    samples = []
    for i in range(count):
        samples.append(reopen({"id": ids[i]} if per_node else {}))
    return statistics.median(samples), samples[0]


def bench_velkor(directory, ids, runs, cold_count):
    uri = f"file://{directory / 'velkor'}?ns=bench"
    client = velkor.Client(uri)
    start = time.perf_counter()
    client.load_parquet_nodes("Person", str(directory / "v_nodes.parquet"))
    client.load_parquet_edges("KNOWS", str(directory / "v_edges.parquet"))
    client.commit()
    client.flush()
    load = time.perf_counter() - start
    del client
    settle_writes()
    results = {}
    opens = []
    for name, (query, _) in QUERIES.items():
        # Cold: the first run right after the database is reopened; warm:
        # the median of later runs on one client.
        def reopen_and_run(params, q=query):
            start = time.perf_counter()
            reopened = velkor.Client(uri)
            opens.append(time.perf_counter() - start)
            start = time.perf_counter()
            reopened.cypher(q, params).rows()
            return time.perf_counter() - start

        cold = cold_runs(reopen_and_run, ids, cold_count, name in PER_NODE)
        client = velkor.Client(uri)
        client.cypher(query, {"id": ids[0]} if name in PER_NODE else {}).rows()
        warm = timed(lambda p, q=query: client.cypher(q, p).rows(), ids, runs, name in PER_NODE,
                     random.Random(1))
        del client
        results[name] = (warm, cold)
    results["(open)"] = (statistics.median(opens), (statistics.median(opens), opens[0]))
    return load, results


def bench_kuzu(directory, ids, runs, cold_count):
    try:
        import kuzu
    except ImportError:
        return None
    path = str(directory / "kuzu")
    database = kuzu.Database(path)
    connection = kuzu.Connection(database)
    start = time.perf_counter()
    connection.execute("CREATE NODE TABLE Person(id STRING, age INT64, city STRING, PRIMARY KEY(id))")
    connection.execute("CREATE REL TABLE KNOWS(FROM Person TO Person)")
    connection.execute(f"COPY Person FROM '{directory / 'k_nodes.parquet'}'")
    connection.execute(f"COPY KNOWS FROM '{directory / 'k_edges.parquet'}'")
    load = time.perf_counter() - start
    del connection, database
    settle_writes()
    results = {}
    opens = []
    for name, (_, query) in QUERIES.items():
        def reopen_and_run(params, q=query):
            start = time.perf_counter()
            database = kuzu.Database(path)
            connection = kuzu.Connection(database)
            opens.append(time.perf_counter() - start)
            start = time.perf_counter()
            connection.execute(q, params).get_all()
            elapsed = time.perf_counter() - start
            del connection, database
            return elapsed

        cold = cold_runs(reopen_and_run, ids, cold_count, name in PER_NODE)
        database = kuzu.Database(path)
        connection = kuzu.Connection(database)
        connection.execute(query, {"id": ids[0]} if name in PER_NODE else {}).get_all()
        warm = timed(lambda p, q=query: connection.execute(q, p).get_all(), ids, runs, name in PER_NODE,
                     random.Random(1))
        del connection, database
        results[name] = (warm, cold)
    results["(open)"] = (statistics.median(opens), (statistics.median(opens), opens[0]))
    return load, results


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--nodes", type=int, default=200_000)
    parser.add_argument("--edges", type=int, default=1_000_000)
    parser.add_argument("--runs", type=int, default=20)
    parser.add_argument("--cold-runs", type=int, default=5)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as temp:
        directory = pathlib.Path(temp)
        ids = generate(directory, args.nodes, args.edges)
        v_load, velkor_results = bench_velkor(directory, ids, args.runs, args.cold_runs)
        kuzu_out = bench_kuzu(directory, ids, args.runs, args.cold_runs)
    print(f"graph: {args.nodes} nodes, {args.edges} edges; warm = median of {args.runs} runs, "
          f"cold = median of {args.cold_runs} reopens (first = the process's first reopen)")
    print(f"load: velkor {v_load:.2f} s" + (f", kuzu {kuzu_out[0]:.2f} s" if kuzu_out else ", kuzu not installed"))
    header = f"{'query':<15} {'velkor warm':>12} {'cold':>9} {'first':>9}"
    if kuzu_out:
        header += f" {'kuzu warm':>10} {'cold':>9} {'first':>9} {'warm ratio':>11} {'cold ratio':>11}"
    print(header)
    for name, (warm, (cold, first)) in velkor_results.items():
        line = f"{name:<15} {warm * 1e3:>10.2f}ms {cold * 1e3:>7.2f}ms {first * 1e3:>7.2f}ms"
        if kuzu_out:
            k_warm, (k_cold, k_first) = kuzu_out[1][name]
            line += (f" {k_warm * 1e3:>8.2f}ms {k_cold * 1e3:>7.2f}ms {k_first * 1e3:>7.2f}ms"
                     f" {warm / k_warm:>10.2f}x {cold / k_cold:>10.2f}x")
        print(line)

if __name__ == "__main__":
    main()
