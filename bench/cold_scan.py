"""The first statement on a freshly opened database: velkor side by side with kuzu.

    .venv/bin/python bench/cold_scan.py [--nodes N] [--runs R] [--keep DIR]

N `Person` nodes (unique name and score, age 0..99, one of 50 cities) are
written once as Parquet, bulk-loaded into both systems and written back
(velkor: commit + flush). Each measurement then runs in a fresh child
process: open the database, run one statement, report the open time and the
statement's time. The cold time is the median over R such children; the
answers of both systems are compared; ratio = kuzu's time / velkor's (above
1: velkor is faster). kuzu is optional (bench/requirements.txt).
"""

import argparse
import json
import os
import pathlib
import random
import statistics
import subprocess
import sys
import tempfile
import uuid

import pyarrow as pa
import pyarrow.parquet as pq

QUERIES = {
    "group-by": "MATCH (p:Person) WHERE p.score > 1000.0 RETURN p.age AS age, count(*) AS n ORDER BY age",
    "top-k": "MATCH (p:Person) RETURN p.name AS name, p.score AS score ORDER BY score DESC LIMIT 10",
    "filtered count": "MATCH (p:Person) WHERE p.age > 97 AND p.city = 'city7' RETURN count(*) AS n",
}

CHILD = r"""
import json, sys, time
system, path, query = sys.argv[1], sys.argv[2], sys.argv[3]
start = time.perf_counter()
if system == "velkor":
    import velkor
    client = velkor.Client(path)
    opened = time.perf_counter() - start
    start = time.perf_counter()
    rows = client.cypher(query).rows()
    rows = [list(r.values()) if isinstance(r, dict) else list(r) for r in rows]
else:
    import kuzu
    database = kuzu.Database(path)
    connection = kuzu.Connection(database)
    opened = time.perf_counter() - start
    start = time.perf_counter()
    rows = connection.execute(query).get_all()
elapsed = time.perf_counter() - start
print(json.dumps({"open": opened, "query": elapsed, "rows": [[v for v in r] for r in rows]}))
"""


def generate(directory, nodes, seed=11):
    rng = random.Random(seed)
    ids = [uuid.UUID(int=rng.getrandbits(128)) for _ in range(nodes)]
    names = [f"person-{i:07d}-{rng.getrandbits(32):08x}" for i in range(nodes)]
    scores = [round(rng.uniform(0.0, 2000.0), 6) + i * 1e-7 for i in range(nodes)]
    ages = [rng.randrange(100) for _ in range(nodes)]
    cities = [f"city{rng.randrange(50)}" for _ in range(nodes)]
    pq.write_table(pa.table({"node_id": pa.array([u.bytes for u in ids], pa.binary(16)), "name": names,
                             "score": pa.array(scores, pa.float64()), "age": pa.array(ages, pa.int64()),
                             "city": cities}), directory / "v_nodes.parquet")
    pq.write_table(pa.table({"id": [str(u) for u in ids], "name": names, "score": pa.array(scores, pa.float64()),
                             "age": pa.array(ages, pa.int64()), "city": cities}), directory / "k_nodes.parquet")


def load_velkor(directory):
    import velkor
    uri = f"file://{directory / 'velkor'}?ns=bench"
    client = velkor.Client(uri)
    client.load_parquet_nodes("Person", str(directory / "v_nodes.parquet"))
    client.commit()
    client.flush()
    del client
    return uri


def load_kuzu(directory):
    try:
        import kuzu
    except ImportError:
        return None
    path = str(directory / "kuzu")
    database = kuzu.Database(path)
    connection = kuzu.Connection(database)
    connection.execute("CREATE NODE TABLE Person(id STRING, name STRING, score DOUBLE, age INT64, city STRING, "
                       "PRIMARY KEY(id))")
    connection.execute(f"COPY Person FROM '{directory / 'k_nodes.parquet'}'")
    del connection, database
    return path


def cold(system, path, query, runs):
    samples, opens, rows = [], [], None
    for _ in range(runs):
        out = subprocess.run([sys.executable, "-c", CHILD, system, path, query], check=True,
                             capture_output=True, text=True)
        result = json.loads(out.stdout.strip().splitlines()[-1])
        samples.append(result["query"])
        opens.append(result["open"])
        rows = result["rows"]
    return statistics.median(samples), statistics.median(opens), rows


def same_rows(a, b):
    if len(a) != len(b):
        return False
    for x, y in zip(a, b):
        if len(x) != len(y):
            return False
        for u, v in zip(x, y):
            if isinstance(u, float) or isinstance(v, float):
                if abs(float(u) - float(v)) > 1e-9 * max(1.0, abs(float(u))):
                    return False
            elif u != v:
                return False
    return True


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--nodes", type=int, default=200_000)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--keep", help="build (or reuse) the databases in this folder")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as temp:
        directory = pathlib.Path(args.keep or temp)
        directory.mkdir(parents=True, exist_ok=True)
        if not (directory / "v_nodes.parquet").exists():
            generate(directory, args.nodes)
        uri = f"file://{directory / 'velkor'}?ns=bench"
        if not (directory / "velkor").exists():
            uri = load_velkor(directory)
        kuzu_path = str(directory / "kuzu") if (directory / "kuzu").exists() else load_kuzu(directory)
        os.sync()
        print(f"{args.nodes} nodes; cold = median over {args.runs} fresh processes (open + first statement)")
        print(f"{'query':<15} {'velkor':>10} {'open':>8} {'kuzu':>10} {'open':>8} {'ratio':>7} answers")
        for name, query in QUERIES.items():
            v_time, v_open, v_rows = cold("velkor", uri, query, args.runs)
            line = f"{name:<15} {v_time * 1e3:>8.1f}ms {v_open * 1e3:>6.1f}ms"
            if kuzu_path:
                k_time, k_open, k_rows = cold("kuzu", kuzu_path, query, args.runs)
                line += (f" {k_time * 1e3:>8.1f}ms {k_open * 1e3:>6.1f}ms {k_time / v_time:>6.2f}x "
                         f"{'same' if same_rows(v_rows, k_rows) else 'DIFFER'}")
            print(line, flush=True)


if __name__ == "__main__":
    main()
