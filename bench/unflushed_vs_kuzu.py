"""Reads of a bulk load committed but never flushed: velkor side by side
with kuzu, in one run. velkor's open replays the log into the memtable;
its statements read the memtable alone.

    .venv/bin/python bench/unflushed_vs_kuzu.py [--nodes N] [--edges M] [--keep DIR] [--runs R] [--env K=V ...]

The graph is skewed_vs_kuzu.py's (N `Person` nodes, M `KNOWS` edges with
power-law degrees), loaded into velkor with load_parquet_nodes/edges and
commit (no flush), and into kuzu with COPY (first_touch_vs_kuzu.py's
load). Each system runs in a child of its own on a fresh copy of the
velkor store: open time and the peak resident set after it (VmHWM), then
each statement once cold and R more times (warm: the median), and the
child's peak at the end. --env sets environment variables of the velkor
child (switches), to compare a change on and off in one run.
"""

import argparse
import json
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import skewed_vs_kuzu as skewed  # noqa: E402

# (key, statement, takes a name)
STATEMENTS = [
    ("count_r", "MATCH ()-[r:KNOWS]->() RETURN count(r)", False),
    ("name_age", "MATCH (a:Person {name: $n}) RETURN a.age", True),
    ("count_nodes", "MATCH (p:Person) RETURN count(*)", False),
    ("city_group", "MATCH (p:Person) WHERE p.age < 30 RETURN p.city, count(*) AS c ORDER BY c DESC, p.city LIMIT 5",
     False),
    ("hop1_name", "MATCH (a:Person {name: $n})-[:KNOWS]->(b) RETURN b.city, count(*) AS c "
                  "ORDER BY c DESC, b.city LIMIT 5", True),
    ("hop2_name", "MATCH (a:Person {name: $n})-[:KNOWS]->()-[:KNOWS]->(c) RETURN count(DISTINCT c)", True),
    ("in_deg_top", "MATCH (a:Person)<-[:KNOWS]-(b:Person) WHERE a.age = 7 RETURN a.name, count(b) AS c "
                   "ORDER BY c DESC, a.name LIMIT 3", False),
    ("score_range", "MATCH (a:Person)-[:KNOWS]->(b:Person) WHERE a.score > 100.0 AND a.score < 101.0 "
                    "RETURN avg(b.age)", False),
]


def peak_mib():
    return skewed.peak_mib()


def child(system, target, directory, runs, out):
    report = {}
    start = time.perf_counter()
    if system == "velkor":
        import velkor
        client = velkor.Client(f"file://{target}?ns=bench")
        run = lambda q, p: [list(r.values()) for r in client.cypher(q, p).rows()]  # noqa: E731
    else:
        import kuzu
        connection = kuzu.Connection(kuzu.Database(str(target)))
        run = lambda q, p: [list(r) for r in connection.execute(q, p).get_all()]  # noqa: E731
    report["open"] = time.perf_counter() - start
    report["open_peak_mib"] = peak_mib()
    import pyarrow.parquet as pq
    names = pq.read_table(directory / "k_nodes.parquet", columns=["name"]).column(0).to_pylist()
    for i, (key, text, named) in enumerate(STATEMENTS):
        times, answer = [], None
        for k in range(1 + runs):
            params = {"n": names[(i * 7919 + k * 104729) % len(names)]} if named else {}
            start = time.perf_counter()
            rows = run(text, params)
            times.append(time.perf_counter() - start)
            if k == 0:
                answer = rows
        report[key] = {"times": times, "answer": repr(answer)}
    report["peak_mib"] = peak_mib()
    pathlib.Path(out).write_text(json.dumps(report))


def load_velkor(directory):
    import velkor
    client = velkor.Client(f"file://{directory / 'unflushed'}?ns=bench")
    client.load_parquet_nodes("Person", str(directory / "v_nodes.parquet"))
    client.load_parquet_edges("KNOWS", str(directory / "v_edges.parquet"))
    client.commit()


def measure(system, directory, runs, env):
    target = directory / "kuzu"
    if system == "velkor":
        target = directory / "run-copy"
        shutil.rmtree(target, ignore_errors=True)
        shutil.copytree(directory / "unflushed", target)
        os.sync()
    out = directory / "out.json"
    subprocess.run([sys.executable, __file__, "--child", system, "--target", str(target), "--keep", str(directory),
                    "--runs", str(runs), "--out", str(out)], check=True, env={**os.environ, **env})
    return json.loads(out.read_text())


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--nodes", type=int, default=1_000_000)
    parser.add_argument("--edges", type=int, default=5_000_000)
    parser.add_argument("--runs", type=int, default=2)
    parser.add_argument("--keep", required=True, help="the folder of the graph (generated and loaded when missing)")
    parser.add_argument("--env", action="append", default=[], help="K=V for the velkor child")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    parser.add_argument("--target", help=argparse.SUPPRESS)
    parser.add_argument("--out", help=argparse.SUPPRESS)
    args = parser.parse_args()
    directory = pathlib.Path(args.keep)
    if args.child:
        child(args.child, args.target, directory, args.runs, args.out)
        return
    directory.mkdir(parents=True, exist_ok=True)
    if not (directory / "params.json").exists():
        (directory / "params.json").write_text(json.dumps(skewed.generate(directory, args.nodes, args.edges)))
    if not (directory / "unflushed").exists():
        subprocess.run([sys.executable, "-c", f"import sys; sys.path.insert(0, {str(pathlib.Path(__file__).parent)!r});"
                        f"import pathlib, unflushed_vs_kuzu as u; u.load_velkor(pathlib.Path({str(directory)!r}))"],
                       check=True)
    if not (directory / "kuzu").exists():
        subprocess.run([sys.executable, str(pathlib.Path(__file__).parent / "first_touch_vs_kuzu.py"), "--load", "kuzu",
                        "--target", str(directory), "--out", str(directory / "load-kuzu.json")], check=True)
    env = dict(item.split("=", 1) for item in args.env)
    mine = measure("velkor", directory, args.runs, env)
    theirs = measure("kuzu", directory, args.runs, {})
    print(f"velkor env {env or '{}'}; times in ms; warm = median of {args.runs}; ratio = velkor / kuzu")
    print(f"{'open':<12} {mine['open'] * 1e3:>9.0f} {theirs['open'] * 1e3:>9.0f}   peak after open MiB "
          f"{mine['open_peak_mib']:.0f} vs {theirs['open_peak_mib']:.0f}")
    print(f"{'statement':<12} {'v cold':>9} {'v warm':>9} {'k cold':>9} {'k warm':>9} {'warm x':>7}  answers")
    for key, _, _ in STATEMENTS:
        v, k = mine[key], theirs[key]
        v_warm, k_warm = statistics.median(v["times"][1:]), statistics.median(k["times"][1:])
        same = "same" if v["answer"] == k["answer"] else f"DIFFER velkor {v['answer'][:60]} kuzu {k['answer'][:60]}"
        print(f"{key:<12} {v['times'][0] * 1e3:>9.1f} {v_warm * 1e3:>9.1f} {k['times'][0] * 1e3:>9.1f} "
              f"{k_warm * 1e3:>9.1f} {v_warm / k_warm:>6.1f}x  {same}")
    print(f"peak MiB at the end: velkor {mine['peak_mib']:.0f}, kuzu {theirs['peak_mib']:.0f}")


if __name__ == "__main__":
    main()
