"""Reopening a namespace whose last commits were large and not flushed.

Loads N nodes and M edges from Parquet (one commit each), does not flush,
drops the client, then times reopening it in fresh processes: the open has
to rebuild the memtable from the WAL. Prints each reopen's time and the
reopening process's peak RSS, then the median.

    python bench/reopen_after_commit.py [--nodes 1000000] [--edges 5000000]
        [--keep DIR] [--runs 3]

With --keep DIR the files and the namespace are kept in DIR and reused by
later runs (the load is skipped when the namespace exists).
"""
import argparse
import json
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


def status_kib(field: str) -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def peak_rss_kib():
    return status_kib("VmHWM")


def generate(base: pathlib.Path, nodes: int, edges: int):
    rng = random.Random(7)
    raw = pa.array([uuid.UUID(int=rng.getrandbits(128), version=4).bytes for _ in range(nodes)], pa.binary(16))
    src = pa.array([rng.randrange(nodes) for _ in range(edges)])
    dst = pa.array([rng.randrange(nodes) for _ in range(edges)])
    pq.write_table(pa.table({"node_id": raw, "name": [f"name-{k}" for k in range(nodes)],
                             "age": [k % 90 for k in range(nodes)]}), base / "nodes.parquet")
    pq.write_table(pa.table({"src": raw.take(src), "dst": raw.take(dst),
                             "weight": [k * 0.25 for k in range(edges)]}), base / "edges.parquet")


def load_child(base: pathlib.Path):
    import velkor
    c = velkor.Client(f"file://{base / 'velkor'}?ns=bench")
    c.load_parquet_nodes("Person", str(base / "nodes.parquet"))
    c.commit()
    c.load_parquet_edges("KNOWS", str(base / "edges.parquet"))
    c.commit()
    del c  # no flush: both commits stay in the WAL


def reopen_child(base: pathlib.Path):
    import velkor
    before = peak_rss_kib()
    start = time.perf_counter()
    c = velkor.Client(f"file://{base / 'velkor'}?ns=bench")
    opened = time.perf_counter() - start
    after = status_kib("VmRSS")
    count = c.cypher("MATCH (p:Person) RETURN count(*) AS n").first()["n"]
    print(json.dumps({"seconds": opened, "rss_before_kib": before, "rss_peak_kib": peak_rss_kib(),
                      "rss_after_open_kib": after,
                      "check": str(count)}))


def run(base: pathlib.Path, nodes: int, edges: int, runs: int):
    if not (base / "velkor").exists():
        print(f"generating {nodes:,} nodes and {edges:,} edges", flush=True)
        generate(base, nodes, edges)
        start = time.perf_counter()
        subprocess.run([sys.executable, __file__, "--child-load", str(base)], check=True)
        print(f"loaded and committed (no flush) in {time.perf_counter() - start:.1f} s", flush=True)
    times, peaks = [], []
    for _ in range(runs):
        out = subprocess.run([sys.executable, __file__, "--child-reopen", str(base)],
                             check=True, capture_output=True, text=True).stdout
        r = json.loads(out.strip().splitlines()[-1])
        times.append(r["seconds"])
        peaks.append(r["rss_peak_kib"] / 1024)
        print(f"  reopen {r['seconds']:.2f} s, peak RSS {peaks[-1]:,.0f} MiB "
              f"(at start {r['rss_before_kib'] / 1024:,.0f} MiB, after the open {r['rss_after_open_kib'] / 1024:,.0f} MiB)", flush=True)
    print(f"reopen median {statistics.median(times):.2f} s (range {min(times):.2f}-{max(times):.2f}), "
          f"peak RSS median {statistics.median(peaks):,.0f} MiB", flush=True)


def main():
    if len(sys.argv) > 2 and sys.argv[1] == "--child-load":
        load_child(pathlib.Path(sys.argv[2]))
        return
    if len(sys.argv) > 2 and sys.argv[1] == "--child-reopen":
        reopen_child(pathlib.Path(sys.argv[2]))
        return
    p = argparse.ArgumentParser()
    p.add_argument("--nodes", type=int, default=1_000_000)
    p.add_argument("--edges", type=int, default=5_000_000)
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--keep")
    a = p.parse_args()
    if a.keep:
        base = pathlib.Path(a.keep)
        base.mkdir(parents=True, exist_ok=True)
        run(base, a.nodes, a.edges, a.runs)
    else:
        with tempfile.TemporaryDirectory() as tmp:
            run(pathlib.Path(tmp), a.nodes, a.edges, a.runs)


if __name__ == "__main__":
    main()
