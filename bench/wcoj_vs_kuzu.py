"""Cyclic pattern counts on a skewed graph: the multiway join against the
binary-join plan and against kuzu, in one run.

    .venv/bin/python bench/wcoj_vs_kuzu.py [--nodes N] [--edges M] [--runs R] [--timeout S]

The graph: N `V` nodes and at least M distinct directed `E` edges (no
self-loops) drawn Chung-Lu style from power-law weights, so a few hubs hold
a large share of the edges. It is written once as Parquet and bulk-loaded
into both systems (velkor flushes, so partner lists come from its CSR
adjacency).

Queries: the directed triangle (a->b->c->a), the directed 4-cycle, and the 4-clique with the
transitive orientation (a->b, a->c, a->d, b->c, b->d, c->d), each counted.
velkor runs every query in a child process per configuration:
  default  no setting (the row executor; cycles and the 4-clique are counted
           from the cycle view: CycleCount, CliqueCount in EXPLAIN)
  wcoj     VELKOR_FACTORIZE=1 VELKOR_WCOJ=1 (the multiway join)
  binary   VELKOR_FACTORIZE=1 VELKOR_WCOJ=0 (expansions; a cycle's closing
           step counted by intersecting partner lists: ClosingCount)
A configuration that runs past --timeout seconds is stopped and reported
as such. Times are the median of R warm runs after one cold run. kuzu
(bench/requirements.txt) is run as a black box on the same files; the
counts of all three must agree.
"""

import argparse
import json
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

# Both systems run the same text; velkor lowers the comma-separated parts
# into one chain of expansions, which the multiway-join rewrite takes whole.
QUERIES = {
    "triangle": "MATCH (a:V)-[:E]->(b:V)-[:E]->(c:V)-[:E]->(a) RETURN count(*) AS n",
    "4-cycle": "MATCH (a:V)-[:E]->(b:V)-[:E]->(c:V)-[:E]->(d:V)-[:E]->(a) RETURN count(*) AS n",
    "4-clique": ("MATCH (a:V)-[:E]->(b:V), (a)-[:E]->(c:V), (a)-[:E]->(d:V), (b)-[:E]->(c), (b)-[:E]->(d), "
                 "(c)-[:E]->(d) RETURN count(*) AS n"),
}
CONFIGS = {
    "default": {},
    "wcoj": {"VELKOR_FACTORIZE": "1", "VELKOR_WCOJ": "1"},
    "binary": {"VELKOR_FACTORIZE": "1", "VELKOR_WCOJ": "0"},
}


def generate(directory, nodes, edges, exponent, seed=7):
    """Chung-Lu: endpoints drawn independently with weight (i+1)^-exponent."""
    # Imported here, so the timed child processes carry no numeric library
    # (and no idle BLAS threads) of their own.
    import numpy as np
    import pyarrow as pa
    import pyarrow.parquet as pq

    rng = np.random.default_rng(seed)
    weights = (np.arange(nodes, dtype=np.float64) + 1.0) ** -exponent
    weights /= weights.sum()
    # Node order is shuffled against id order, so hubs are not the smallest ids.
    perm = rng.permutation(nodes)
    pairs = np.empty(0, dtype=np.int64)
    want = edges
    while True:
        src = perm[rng.choice(nodes, size=want, p=weights)]
        dst = perm[rng.choice(nodes, size=want, p=weights)]
        keep = src != dst
        pairs = np.unique(np.concatenate([pairs, src[keep].astype(np.int64) * nodes + dst[keep]]))
        if len(pairs) >= edges:
            break
        want = int((edges - len(pairs)) * 1.5) + 1000
    pairs = rng.permutation(pairs)[:edges]
    src, dst = pairs // nodes, pairs % nodes
    id_bytes = rng.bytes(16 * nodes)
    ids = [id_bytes[16 * i:16 * i + 16] for i in range(nodes)]
    pq.write_table(pa.table({"node_id": pa.array(ids, pa.binary(16))}), directory / "v_nodes.parquet")
    pq.write_table(pa.table({"src": pa.array([ids[i] for i in src], pa.binary(16)),
                             "dst": pa.array([ids[i] for i in dst], pa.binary(16))}),
                   directory / "v_edges.parquet")
    pq.write_table(pa.table({"id": pa.array(np.arange(nodes, dtype=np.int64))}), directory / "k_nodes.parquet")
    pq.write_table(pa.table({"from": pa.array(src), "to": pa.array(dst)}), directory / "k_edges.parquet")
    degree = np.bincount(src, minlength=nodes) + np.bincount(dst, minlength=nodes)
    return int(degree.max())


def load_velkor(directory):
    import velkor
    uri = f"file://{directory / 'velkor'}?ns=bench"
    client = velkor.Client(uri)
    start = time.perf_counter()
    client.load_parquet_nodes("V", str(directory / "v_nodes.parquet"))
    client.load_parquet_edges("E", str(directory / "v_edges.parquet"))
    client.commit()
    client.flush()
    return uri, time.perf_counter() - start


def measure(count_once, runs):
    """One cold run that returns the count, then the median of warm runs."""
    start = time.perf_counter()
    count = count_once()
    cold = time.perf_counter() - start
    samples = []
    for _ in range(runs):
        start = time.perf_counter()
        count_once()
        samples.append(time.perf_counter() - start)
    return {"count": count, "cold": cold, "warm": statistics.median(samples)}


def child(uri, query, runs):
    """Runs in a child process with the configuration's environment."""
    import velkor
    client = velkor.Client(uri)
    result = measure(lambda: client.cypher(query).rows()[0]["n"], runs)
    result["peak_mib"] = peak_mib()
    print(json.dumps(result))


def peak_mib():
    """The child's own peak resident memory (VmHWM, reset by exec)."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return 0.0


def run_velkor(uri, name, config, runs, timeout):
    env = {k: v for k, v in os.environ.items() if k not in ("VELKOR_FACTORIZE", "VELKOR_WCOJ")}
    env.update(CONFIGS[config])
    args = [sys.executable, __file__, "--child", uri, "--query", name, "--runs", str(runs)]
    try:
        done = subprocess.run(args, env=env, capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return None
    if done.returncode != 0:
        return {"error": (done.stderr.strip().splitlines() or ["exit " + str(done.returncode)])[-1]}
    return json.loads(done.stdout.strip().splitlines()[-1])


def run_kuzu(directory, runs, timeout):
    try:
        import kuzu
    except ImportError:
        return None
    database = kuzu.Database(str(directory / "kuzu"))
    connection = kuzu.Connection(database)
    start = time.perf_counter()
    connection.execute("CREATE NODE TABLE V(id INT64, PRIMARY KEY(id))")
    connection.execute("CREATE REL TABLE E(FROM V TO V)")
    connection.execute(f"COPY V FROM '{directory / 'k_nodes.parquet'}'")
    connection.execute(f"COPY E FROM '{directory / 'k_edges.parquet'}'")
    load = time.perf_counter() - start
    connection.set_query_timeout(int(timeout * 1000))
    results = {}
    for name, query in QUERIES.items():
        try:
            results[name] = measure(lambda q=query: connection.execute(q).get_next()[0], runs)
        except RuntimeError as error:
            results[name] = None if "interrupt" in str(error).lower() else {"error": str(error)}
    return load, results


def cell(result):
    if result is None:
        return "timeout"
    if "error" in result:
        return "error"
    return f"{result['warm'] * 1e3:.0f}ms"


def ratio(a, b, timeout):
    """b's time over a's; a run of b stopped at the timeout gives a lower bound."""
    if not a or "error" in a or (b and "error" in b):
        return "-"
    if b is None:
        return f">{timeout / a['warm']:.0f}x"
    return f"{b['warm'] / a['warm']:.1f}x"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--nodes", type=int, default=200_000)
    parser.add_argument("--edges", type=int, default=1_000_000)
    parser.add_argument("--exponent", type=float, default=0.6, help="power-law weight exponent")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--timeout", type=float, default=300.0, help="seconds per configuration and query")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    parser.add_argument("--query", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args.child, QUERIES[args.query], args.runs)
        return
    with tempfile.TemporaryDirectory(prefix="wcoj-bench-") as temp:
        directory = pathlib.Path(temp)
        max_degree = generate(directory, args.nodes, args.edges, args.exponent)
        uri, v_load = load_velkor(directory)
        velkor_results = {name: {config: run_velkor(uri, name, config, args.runs, args.timeout)
                                 for config in CONFIGS} for name in QUERIES}
        kuzu_out = run_kuzu(directory, args.runs, args.timeout)
    print(f"graph: {args.nodes} nodes, {args.edges} edges, weight exponent {args.exponent}, "
          f"max degree {max_degree}; warm = median of {args.runs} runs, timeout {args.timeout:.0f} s")
    print(f"load: velkor {v_load:.2f} s" + (f", kuzu {kuzu_out[0]:.2f} s" if kuzu_out else ", kuzu not installed"))
    print("velkor peak RSS per child in MiB after each time; kuzu counts a 4-cycle a->b->a->b->a that takes "
          "a->b twice, velkor does not")
    print(f"{'query':<10} {'count':>12} {'default':>16} {'wcoj':>16} {'binary':>16} {'kuzu':>10} "
          f"{'kuzu/default':>12} {'kuzu/wcoj':>10}")
    mib = lambda r: f" {r['peak_mib']:.0f}M" if r and "peak_mib" in r else ""  # noqa: E731
    for name in QUERIES:
        default = velkor_results[name]["default"]
        wcoj, binary = velkor_results[name]["wcoj"], velkor_results[name]["binary"]
        kuzu = kuzu_out[1].get(name) if kuzu_out else None
        counts = {r["count"] for r in (default, wcoj, binary) if r and "count" in r}
        count = str(counts.pop()) if len(counts) == 1 else "MISMATCH " + str(sorted(counts))
        if kuzu and "count" in kuzu and count != str(kuzu["count"]):
            count += f" (kuzu {kuzu['count']})"
        print(f"{name:<10} {count:>12} {cell(default) + mib(default):>16} {cell(wcoj) + mib(wcoj):>16} "
              f"{cell(binary) + mib(binary):>16} {cell(kuzu) if kuzu_out else 'n/a':>10} "
              f"{ratio(default, kuzu, args.timeout) if kuzu_out else 'n/a':>12} "
              f"{ratio(wcoj, kuzu, args.timeout) if kuzu_out else 'n/a':>10}")
        for config, result in (("default", default), ("wcoj", wcoj), ("binary", binary), ("kuzu", kuzu)):
            if result and "error" in result:
                print(f"  {config} error: {result['error']}")


if __name__ == "__main__":
    main()
