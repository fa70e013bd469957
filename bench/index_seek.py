"""Equality seeks through CREATE INDEX: velkor with the index, the same query
with the index left out of the plan, and kuzu side by side.

    .venv/bin/python bench/index_seek.py [--nodes N] [--warm W] [--runs R] [--keep DIR]

N `Person` nodes carry four non-unique properties: `tag` (text, about N/5
distinct values), `grp` (integer, about N/5 distinct values), `serial`
(integer, about 0.63 N distinct values: most are held by one or two nodes)
and `city` (text, 20 values). They are written once as Parquet and bulk-loaded into
three databases: velkor with CREATE INDEX on the four properties, velkor
without any index (the same query then filters a label scan: the index
dropped from the plan), and kuzu (which has no secondary index on a
non-key property: its plan is the filtered scan too). Each velkor database
is committed, flushed and reopened.

The planner seeks `tag`, `grp` and `serial`; `city`, each of whose values about a
twentieth of the label holds, is scanned with the equality tested on its
column even with the index (the plan is checked), so its "index" column
measures that scan.

Three queries per property: the count of the matching nodes (which reads
no node: the seek binds the ids its directory confirms), their names in
order, and three of their properties (a text, a text of few values and an
integer), which read each node found (neither is asked of `city`, whose
tens of thousands of rows per value measure the row output rather than
the seek).
Per query and database:
- warm: W seeks of values drawn from the data, one statement each, on one
  open client after one untimed seek; p50 and p99 of the statement times
  (fewer rounds without the index: W // 100, at least 5);
- cold: the first seek on a freshly opened client, the median over R child
  processes (each opens the database and runs one seek of a different
  value); open time not included.
Answers are compared between the three for every value asked of all
three. ratio = the other's time / velkor-with-index's (above 1: the seek is
faster). kuzu is optional (bench/requirements.txt).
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
import time
import uuid

import pyarrow as pa
import pyarrow.parquet as pq

CITIES = 20
PROPERTIES = {
    "tag (text, many)": ("tag", lambda rng, n: f"tag-{rng.randrange(max(1, n // 5)):07d}"),
    "grp (int, many)": ("grp", lambda rng, n: rng.randrange(max(1, n // 5))),
    "serial (int, ~unique)": ("serial", lambda rng, n: rng.randrange(max(1, n))),
    "city (text, few)": ("city", lambda rng, n: f"city{rng.randrange(CITIES)}"),
}
# The count reads no node (a seek binds the ids its directory confirms); the
# names read each node found.
QUERIES = {"count": "MATCH (p:Person) WHERE p.{prop} = $v RETURN count(*) AS n",
           "names": "MATCH (p:Person) WHERE p.{prop} = $v RETURN p.name AS name ORDER BY name",
           "props": "MATCH (p:Person) WHERE p.{prop} = $v RETURN p.name AS name, p.city AS city, p.grp AS grp "
                    "ORDER BY name"}

CHILD = r"""
import json, sys, time
system, path, query, value = sys.argv[1], sys.argv[2], sys.argv[3], json.loads(sys.argv[4])
if system == "velkor":
    import velkor
    client = velkor.Client(path)
    start = time.perf_counter()
    rows = [list(r.values()) for r in client.cypher(query, {"v": value}).rows()]
else:
    import kuzu
    connection = kuzu.Connection(kuzu.Database(path, read_only=True))
    start = time.perf_counter()
    rows = connection.execute(query, {"v": value}).get_all()
elapsed = time.perf_counter() - start
print(json.dumps({"query": elapsed, "rows": rows}))
"""


def generate(directory, nodes, seed=21):
    rng = random.Random(seed)
    ids = [uuid.UUID(int=rng.getrandbits(128)) for _ in range(nodes)]
    columns = {prop: [make(rng, nodes) for _ in range(nodes)] for prop, make in PROPERTIES.values()}
    names = [f"person-{i:07d}" for i in range(nodes)]
    pq.write_table(pa.table({"node_id": pa.array([u.bytes for u in ids], pa.binary(16)), "name": names,
                             **columns}), directory / "v_nodes.parquet")
    pq.write_table(pa.table({"id": [str(u) for u in ids], "name": names, **columns}),
                   directory / "k_nodes.parquet")
    return columns


def load_velkor(directory, name, indexed):
    import velkor
    uri = f"file://{directory / name}?ns=bench"
    client = velkor.Client(uri)
    if indexed:
        for prop, _ in PROPERTIES.values():
            client.cypher(f"CREATE INDEX FOR (p:Person) ON (p.{prop})")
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
    connection = kuzu.Connection(kuzu.Database(path))
    connection.execute("CREATE NODE TABLE Person(id STRING, name STRING, tag STRING, grp INT64, serial INT64, "
                       "city STRING, "
                       "PRIMARY KEY(id))")
    connection.execute(f"COPY Person FROM '{directory / 'k_nodes.parquet'}'")
    del connection
    return path


def percentile(samples, q):
    ordered = sorted(samples)
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))]


def warm(run, values):
    """(p50, p99, answers) of one seek per value after one untimed seek."""
    run(values[0])
    times, answers = [], []
    for value in values:
        start = time.perf_counter()
        answers.append(run(value))
        times.append(time.perf_counter() - start)
    return statistics.median(times), percentile(times, 0.99), answers


def cold(system, path, query, values):
    samples, answers = [], []
    for value in values:
        out = subprocess.run([sys.executable, "-c", CHILD, system, path, query, json.dumps(value)],
                             capture_output=True, text=True)
        if out.returncode != 0:
            sys.exit(f"{system} child failed ({out.returncode}) on {query!r} {value!r}:\n{out.stderr[-4000:]}")
        result = json.loads(out.stdout.strip().splitlines()[-1])
        samples.append(result["query"])
        answers.append(result["rows"])
    return statistics.median(samples), answers


def fmt(seconds):
    if seconds < 1e-3:
        return f"{seconds * 1e6:7.1f}us"
    return f"{seconds * 1e3:7.2f}ms"


def kuzu_connection(path):
    if not path:
        return None
    import kuzu
    return kuzu.Connection(kuzu.Database(path, read_only=True))


def rows_of(result):
    return [list(r.values()) for r in result.rows()]


def measure(label, query, values, scans, indexed, unindexed, connection, kuzu_path, seeded, plain, runs):
    """Prints the warm, p99 and cold lines of one query; whether the
    answers agreed."""
    i50, i99, i_ans = warm(lambda v: rows_of(indexed.cypher(query, {"v": v})), values)
    p50, p99, p_ans = warm(lambda v: rows_of(unindexed.cypher(query, {"v": v})), scans)
    same = i_ans[:len(scans)] == p_ans
    line = f"{label:<24} {'warm':<5} {fmt(i50)} {fmt(p50)} {p50 / i50:>6.1f}x"
    if connection:
        k50, k99, k_ans = warm(lambda v: [list(r) for r in connection.execute(query, {"v": v}).get_all()], scans)
        same = same and k_ans == p_ans
        line += f" {fmt(k50)} {k50 / i50:>6.1f}x"
    print(line + f" {'same' if same else 'DIFFER'}", flush=True)
    print(f"{'':<24} {'p99':<5} {fmt(i99)} {fmt(p99)} {'':>7}" + (f" {fmt(k99)}" if connection else ""), flush=True)

    firsts = values[-runs:]
    ic, ic_ans = cold("velkor", seeded, query, firsts)
    pc, pc_ans = cold("velkor", plain, query, firsts)
    cold_same = ic_ans == pc_ans
    line = f"{'':<24} {'cold':<5} {fmt(ic)} {fmt(pc)} {pc / ic:>6.1f}x"
    if kuzu_path:
        kc, kc_ans = cold("kuzu", kuzu_path, query, firsts)
        cold_same = cold_same and kc_ans == pc_ans
        line += f" {fmt(kc)} {kc / ic:>6.1f}x"
    print(line + f" {'same' if cold_same else 'DIFFER'}", flush=True)
    return same and cold_same


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--nodes", type=int, default=1_000_000)
    parser.add_argument("--warm", type=int, default=2000)
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--keep", help="build (or reuse) the databases in this folder")
    args = parser.parse_args()
    import velkor
    with tempfile.TemporaryDirectory() as temp:
        directory = pathlib.Path(args.keep or temp)
        directory.mkdir(parents=True, exist_ok=True)
        if not (directory / "v_nodes.parquet").exists():
            generate(directory, args.nodes)
        table = pq.read_table(directory / "v_nodes.parquet")
        seeded = f"file://{directory / 'indexed'}?ns=bench"
        plain = f"file://{directory / 'plain'}?ns=bench"
        if not (directory / "indexed").exists():
            load_velkor(directory, "indexed", True)
        if not (directory / "plain").exists():
            load_velkor(directory, "plain", False)
        kuzu_path = str(directory / "kuzu") if (directory / "kuzu").exists() else load_kuzu(directory)
        os.sync()

        indexed, unindexed = velkor.Client(seeded), velkor.Client(plain)
        connection = kuzu_connection(kuzu_path)
        print(f"{args.nodes} nodes; warm: p50/p99 of one-statement seeks (index: {args.warm}, without: "
              f"{max(5, args.warm // 100)}); cold: median of {args.runs} fresh processes, first statement")
        print(f"{'property':<24} {'':<5} {'index':>10} {'no index':>10} {'ratio':>7} {'kuzu':>10} {'ratio':>7} "
              f"answers")
        all_same = True
        for label, (prop, _) in PROPERTIES.items():
            column = table.column(prop).to_pylist()
            rng = random.Random(5)
            values = [column[rng.randrange(len(column))] for _ in range(args.warm)]
            scans = values[:max(5, args.warm // 100)]
            for form, text in QUERIES.items():
                if form != "count" and prop == "city":
                    continue  # tens of thousands of rows: the row output, not the seek
                query = text.format(prop=prop)
                plan = [r["operator"] for r in indexed.cypher("EXPLAIN " + query, {"v": None}).rows()]
                # A property of few values, each on a large share of the
                # label, is read by the column-tested scan instead.
                assert ("NodeByPropertyValue" in plan) == (prop != "city"), plan
                all_same = measure(f"{label} {form}", query, values, scans, indexed, unindexed, connection,
                                   kuzu_path, seeded, plain, args.runs) and all_same
        if not all_same:
            sys.exit("answers differ")


if __name__ == "__main__":
    main()
