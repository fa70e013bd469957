"""Multi-hop expansion counts with the factorised executor on and off, and
kuzu, on one generated graph in one run.

    .venv/bin/python bench/factorized_bench.py [--nodes N] [--edges M] [--runs R]

The graph is cypher_vs_kuzu.py's (N `Person` nodes, M random `KNOWS`
edges, bulk-loaded and flushed). Queries: the 2-hop and 3-hop
neighbourhood counts of a random node, the rows of its 2-hop
neighbourhood, and the count of every 2-hop path of the graph. Each is
timed warm (median of R runs); the ratios are velkor off / on and on / kuzu.
"""

import argparse
import os
import pathlib
import random
import tempfile
import time

import velkor
from cypher_vs_kuzu import generate, timed

QUERIES = {
    "2-hop count": ("MATCH (p:Person {_id: $id})-[:KNOWS]->()-[:KNOWS]->(q) RETURN count(*) AS n",
                    "MATCH (p:Person {id: $id})-[:KNOWS]->()-[:KNOWS]->(q) RETURN count(*) AS n"),
    "3-hop count": ("MATCH (p:Person {_id: $id})-[:KNOWS]->()-[:KNOWS]->()-[:KNOWS]->(q) RETURN count(*) AS n",
                    "MATCH (p:Person {id: $id})-[:KNOWS]->()-[:KNOWS]->()-[:KNOWS]->(q) RETURN count(*) AS n"),
    "2-hop rows": ("MATCH (p:Person {_id: $id})-[:KNOWS]->(m)-[:KNOWS]->(q) RETURN m.age AS m, q.age AS q",
                   "MATCH (p:Person {id: $id})-[:KNOWS]->(m)-[:KNOWS]->(q) RETURN m.age AS m, q.age AS q"),
    "all 2-paths": ("MATCH (a:Person)-[:KNOWS]->(b)-[:KNOWS]->(c) RETURN count(*) AS n",
                    "MATCH (a:Person)-[:KNOWS]->(b)-[:KNOWS]->(c) RETURN count(*) AS n"),
}
PER_NODE = {"2-hop count", "3-hop count", "2-hop rows"}


def bench_velkor(directory, ids, runs):
    client = velkor.Client(f"file://{directory / 'velkor'}?ns=bench")
    client.load_parquet_nodes("Person", str(directory / "v_nodes.parquet"))
    client.load_parquet_edges("KNOWS", str(directory / "v_edges.parquet"))
    client.commit()
    client.flush()
    results = {}
    for name, (query, _) in QUERIES.items():
        per_node = name in PER_NODE
        row = {}
        for mode, value in (("off", None), ("on", "1")):
            if value is None:
                os.environ.pop("VELKOR_FACTORIZE", None)
            else:
                os.environ["VELKOR_FACTORIZE"] = value
            client.cypher(query, {"id": ids[0]} if per_node else {}).rows()  # warm the caches
            row[mode] = timed(lambda p, q=query: client.cypher(q, p).rows(), ids, runs, per_node, random.Random(1))
        os.environ.pop("VELKOR_FACTORIZE", None)
        results[name] = row
    return results


def bench_kuzu(directory, ids, runs):
    try:
        import kuzu
    except ImportError:
        return None
    database = kuzu.Database(str(directory / "kuzu"))
    connection = kuzu.Connection(database)
    connection.execute("CREATE NODE TABLE Person(id STRING, age INT64, city STRING, PRIMARY KEY(id))")
    connection.execute("CREATE REL TABLE KNOWS(FROM Person TO Person)")
    connection.execute(f"COPY Person FROM '{directory / 'k_nodes.parquet'}'")
    connection.execute(f"COPY KNOWS FROM '{directory / 'k_edges.parquet'}'")
    results = {}
    for name, (_, query) in QUERIES.items():
        per_node = name in PER_NODE
        connection.execute(query, {"id": ids[0]} if per_node else {}).get_all()
        results[name] = timed(lambda p, q=query: connection.execute(q, p).get_all(), ids, runs, per_node,
                              random.Random(1))
    return results


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--nodes", type=int, default=50_000)
    parser.add_argument("--edges", type=int, default=250_000)
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as temp:
        directory = pathlib.Path(temp)
        ids = generate(directory, args.nodes, args.edges)
        ours = bench_velkor(directory, ids, args.runs)
        theirs = bench_kuzu(directory, ids, args.runs)
    print(f"graph: {args.nodes} nodes, {args.edges} edges; warm = median of {args.runs} runs")
    header = f"{'query':<13} {'off':>10} {'on':>10} {'off/on':>7}"
    if theirs:
        header += f" {'kuzu':>10} {'on/kuzu':>8}"
    print(header)
    for name, row in ours.items():
        line = f"{name:<13} {row['off'] * 1e3:>8.2f}ms {row['on'] * 1e3:>8.2f}ms {row['off'] / row['on']:>6.2f}x"
        if theirs:
            line += f" {theirs[name] * 1e3:>8.2f}ms {row['on'] / theirs[name]:>7.2f}x"
        print(line)


if __name__ == "__main__":
    main()
