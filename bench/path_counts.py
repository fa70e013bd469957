"""Counting paths on hub-heavy graphs: velkor's row executor against kuzu,
in one run, with times and peak resident memory.

    .venv/bin/python bench/path_counts.py [--graphs pareto,powerlaw] [--runs R] [--timeout S]

Graphs (each written once as Parquet and bulk-loaded into both systems;
velkor flushes, so partner lists come from its CSR adjacency):
  pareto    8,000 `V` nodes, 50,000 distinct directed `E` edges whose
            endpoints are drawn with Pareto weights (hubs of thousands)
  powerlaw  50,000 nodes, 250,000 edges, Chung-Lu power-law weights
Every node has `k` (its number) and `x` (k % 50). No self-loops, so a
2-path never takes one relationship twice.

Queries:
  2-path    MATCH (a:V)-[:E]->(b:V)-[:E]->(c:V) RETURN count(*)
  3-path    the same with a third step
  grouped   the 2-paths counted per a.x
  walk*1..3 count(DISTINCT b) of (a)-[:E*1..3]->(b) from the 3 largest hubs
  triangle  MATCH (a:V)-[:E]->(b:V)-[:E]->(c:V)-[:E]->(a) RETURN count(*)
  4-cycle   the same with four steps
  4-clique  the comma-separated 4-clique a->b, a->c, a->d, b->c, b->d, c->d
  shortest  shortestPath (kuzu: SHORTEST) of at most 10 steps between 20
            random pairs of nodes, each bound by its `k`
  ends      the same pairs' nodes found by their `k` alone
The graph `big` (1M nodes, 5M edges, Chung-Lu) is for the shortest paths
and the 2-path count: run it alone (`--graphs big --queries 2-path,shortest,ends`).
Each query runs in a child process of its own (one cold run, then the
median of R warm runs); the child reports its own peak RSS (VmHWM, else getrusage). kuzu
(bench/requirements.txt) runs the same texts when installed; answers are
compared. kuzu does not keep relationships apart in a fixed-length pattern,
so the 3-path count differs by the paths a->b->a->b that take a->b twice
(reported as `kuzu counts repeated relationships`), and the 4-cycle count
by the walks a->b->a->b->a; the 2- and 3-path counts are also checked
against the same counts computed from the degrees; on the smaller graph
the cycle and 4-clique counts against the dense adjacency matrix, on the
50k graph the cycle counts against tallies of its 2-walks.
"""

import argparse
import json
import os
import pathlib
import resource
import statistics
import subprocess
import sys
import tempfile
import time

GRAPHS = {"pareto": (8_000, 50_000), "powerlaw": (50_000, 250_000), "big": (1_000_000, 5_000_000)}
SHORTEST_PAIRS = 20
TWO = "MATCH (a:V)-[:E]->(b:V)-[:E]->(c:V) RETURN count(*) AS n"
THREE = "MATCH (a:V)-[:E]->(b:V)-[:E]->(c:V)-[:E]->(d:V) RETURN count(*) AS n"
GROUPED = "MATCH (a:V)-[:E]->(b:V)-[:E]->(c:V) RETURN a.x AS x, count(*) AS n ORDER BY x"
WALK = "MATCH (a:V)-[:E*1..3]->(b:V) WHERE a.k = {hub} RETURN count(DISTINCT b) AS n"
TRIANGLE = "MATCH (a:V)-[:E]->(b:V)-[:E]->(c:V)-[:E]->(a) RETURN count(*) AS n"
FOUR_CYCLE = "MATCH (a:V)-[:E]->(b:V)-[:E]->(c:V)-[:E]->(d:V)-[:E]->(a) RETURN count(*) AS n"
CLIQUE = ("MATCH (a:V)-[:E]->(b:V), (a)-[:E]->(c:V), (a)-[:E]->(d:V), (b)-[:E]->(c), (b)-[:E]->(d), "
          "(c)-[:E]->(d) RETURN count(*) AS n")
SHORTEST = {"velkor": "MATCH (a:V {{k: {s}}}), (b:V {{k: {t}}}) MATCH p = shortestPath((a)-[:E*..10]->(b)) "
                      "RETURN length(p) AS n",
            "kuzu": "MATCH p = (a:V)-[:E* SHORTEST 1..10]->(b:V) WHERE a.k = {s} AND b.k = {t} RETURN length(p) AS n"}
# The same pairs' ends alone: how much of `shortest` finding the ends takes.
ENDS = {"velkor": "MATCH (a:V {{k: {s}}}), (b:V {{k: {t}}}) RETURN a.k AS a, b.k AS b",
        "kuzu": "MATCH (a:V), (b:V) WHERE a.k = {s} AND b.k = {t} RETURN a.k AS a, b.k AS b"}


def generate(directory, nodes, edges, kind, seed=7):
    import numpy as np
    import pyarrow as pa
    import pyarrow.parquet as pq

    rng = np.random.default_rng(seed)
    if kind == "pareto":
        weights = rng.pareto(1.2, nodes) + 1.0
    else:
        weights = (np.arange(nodes, dtype=np.float64) + 1.0) ** -0.75
    weights /= weights.sum()
    perm = rng.permutation(nodes)  # hubs are not the smallest ids
    pairs = np.empty(0, dtype=np.int64)
    want = edges
    while len(pairs) < edges:
        src = perm[rng.choice(nodes, size=want, p=weights)]
        dst = perm[rng.choice(nodes, size=want, p=weights)]
        keep = src != dst
        pairs = np.unique(np.concatenate([pairs, src[keep].astype(np.int64) * nodes + dst[keep]]))
        want = int((edges - len(pairs)) * 1.5) + 1000
    pairs = rng.permutation(pairs)[:edges]
    src, dst = pairs // nodes, pairs % nodes
    id_bytes = rng.bytes(16 * nodes)
    ids = [id_bytes[16 * i:16 * i + 16] for i in range(nodes)]
    k = np.arange(nodes, dtype=np.int64)
    pq.write_table(pa.table({"node_id": pa.array(ids, pa.binary(16)), "k": k, "x": k % 50}),
                   directory / "v_nodes.parquet")
    pq.write_table(pa.table({"src": pa.array([ids[i] for i in src], pa.binary(16)),
                             "dst": pa.array([ids[i] for i in dst], pa.binary(16))}),
                   directory / "v_edges.parquet")
    pq.write_table(pa.table({"id": k, "x": k % 50}), directory / "k_nodes.parquet")
    pq.write_table(pa.table({"from": pa.array(src), "to": pa.array(dst)}), directory / "k_edges.parquet")
    out_degree = np.bincount(src, minlength=nodes)
    in_degree = np.bincount(dst, minlength=nodes)
    hubs = [int(h) for h in np.argsort(-out_degree)[:3]]
    degree = out_degree + in_degree
    pair_rng = np.random.default_rng(seed + 1)
    pairs_of_ends = [(int(a), int(b)) for a, b in pair_rng.integers(0, nodes, size=(SHORTEST_PAIRS, 2)) if a != b]
    if nodes > 100_000:
        return hubs, pairs_of_ends, int(degree.max()), {"2-path": int((in_degree * out_degree).sum())}
    # The counts from the degrees: a 3-path a->b->c->d takes a->b twice
    # exactly when c = a and d = b, once per relationship whose reverse exists.
    pairs_set = set(zip(src.tolist(), dst.tolist()))
    reversed_pairs = sum(1 for s, d in pairs_set if (d, s) in pairs_set)
    expected = {"2-path": int((in_degree * out_degree).sum()),
                "3-path": int((in_degree[src] * out_degree[dst]).sum()) - reversed_pairs}
    if 10_000 < nodes <= 100_000:
        expected.update(closed_walks(nodes, src, dst, reversed_pairs))
    if nodes <= 10_000:
        # Closed walks from the dense adjacency matrix: every directed
        # triangle, and every 4-step closed walk less a->b->a->b->a, which
        # takes a->b twice (once per relationship whose reverse exists).
        adjacency = np.zeros((nodes, nodes), dtype=np.float32)
        adjacency[src, dst] = 1.0
        two_step = adjacency @ adjacency
        expected["triangle"] = int(round(float((two_step * adjacency.T).sum(dtype=np.float64))))
        expected["4-cycle"] = int(round(float((two_step * two_step.T).sum(dtype=np.float64)))) - reversed_pairs
        # Per relationship c->d, the relationships a->b between two nodes
        # that both reach c and d.
        into = adjacency.T.astype(bool)
        cliques = 0
        for c, d in zip(src.tolist(), dst.tolist()):
            both = np.flatnonzero(into[c] & into[d])
            if len(both) > 1:
                cliques += int(adjacency[np.ix_(both, both)].sum(dtype=np.float64))
        expected["4-clique"] = cliques
    return hubs, pairs_of_ends, int(degree.max()), expected


def closed_walks(nodes, src, dst, reversed_pairs):
    """Triangles and 4-cycles from the tallies of 2-walks a->b->c by (a, c),
    without a dense matrix: every closed 3-walk is a relationship c->a after
    a 2-walk a->c, every closed 4-walk two 2-walks a->c and c->a (less
    a->b->a->b->a, which takes a->b twice)."""
    import numpy as np

    by_dst, by_src = np.argsort(dst, kind="stable"), np.argsort(src, kind="stable")
    in_at = np.searchsorted(dst[by_dst], np.arange(nodes + 1))
    out_at = np.searchsorted(src[by_src], np.arange(nodes + 1))
    keys = []
    for b in range(nodes):
        ins, outs = src[by_dst[in_at[b]:in_at[b + 1]]], dst[by_src[out_at[b]:out_at[b + 1]]]
        if len(ins) and len(outs):
            keys.append((ins[:, None].astype(np.int64) * nodes + outs[None, :]).ravel())
    walks, counts = np.unique(np.concatenate(keys), return_counts=True)

    def tally(wanted):
        at = np.minimum(np.searchsorted(walks, wanted), len(walks) - 1)
        return np.where(walks[at] == wanted, counts[at], 0)

    triangle = int(tally(dst.astype(np.int64) * nodes + src).sum())
    back = tally((walks % nodes) * nodes + walks // nodes)
    return {"triangle": triangle, "4-cycle": int((counts.astype(np.int64) * back).sum()) - reversed_pairs}


def queries(hubs, pairs):
    """Per query, its texts for velkor and for kuzu."""
    same = lambda texts: {"velkor": texts, "kuzu": texts}  # noqa: E731
    return {"2-path": same([TWO]), "3-path": same([THREE]), "grouped": same([GROUPED]),
            "walk*1..3": same([WALK.format(hub=h) for h in hubs]), "triangle": same([TRIANGLE]),
            "4-cycle": same([FOUR_CYCLE]), "4-clique": same([CLIQUE]),
            "shortest": {system: [text.format(s=s, t=t) for s, t in pairs] for system, text in SHORTEST.items()},
            "ends": {system: [text.format(s=s, t=t) for s, t in pairs] for system, text in ENDS.items()}}


def load_velkor(directory):
    import velkor
    uri = f"file://{directory / 'velkor'}?ns=bench"
    client = velkor.Client(uri)
    client.load_parquet_nodes("V", str(directory / "v_nodes.parquet"))
    client.load_parquet_edges("E", str(directory / "v_edges.parquet"))
    client.commit()
    client.flush()
    return uri


def load_kuzu(directory):
    import kuzu
    database = kuzu.Database(str(directory / "kuzu"))
    connection = kuzu.Connection(database)
    connection.execute("CREATE NODE TABLE V(k INT64, x INT64, PRIMARY KEY(k))")
    connection.execute("CREATE REL TABLE E(FROM V TO V)")
    connection.execute(f"COPY V FROM '{directory / 'k_nodes.parquet'}'")
    connection.execute(f"COPY E FROM '{directory / 'k_edges.parquet'}'")


def measure(answer_once, runs):
    start = time.perf_counter()
    answer = answer_once()
    cold = time.perf_counter() - start
    samples = []
    for _ in range(runs):
        start = time.perf_counter()
        answer_once()
        samples.append(time.perf_counter() - start)
    return {"answer": answer, "cold": cold, "warm": statistics.median(samples), "peak_mib": peak_mib()}


def peak_mib():
    """The child's own peak: getrusage's ru_maxrss keeps the parent's peak
    across fork and exec on Linux, so VmHWM (reset by exec) is read when
    there is one."""
    try:
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def child(system, target, texts, runs):
    if system == "velkor":
        import velkor
        client = velkor.Client(target)
        run_one = lambda text: [list(r.values()) for r in client.cypher(text).rows()]  # noqa: E731
    else:
        import kuzu
        connection = kuzu.Connection(kuzu.Database(target))
        def run_one(text):
            result = connection.execute(text)
            rows = []
            while result.has_next():
                rows.append(result.get_next())
            return rows
    print(json.dumps(measure(lambda: [run_one(t) for t in texts], runs)))


def run_child(system, target, texts, runs, timeout):
    args = [sys.executable, __file__, "--child", system, "--target", target, "--texts", json.dumps(texts),
            "--runs", str(runs)]
    try:
        done = subprocess.run(args, capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return None
    if done.returncode != 0:
        return {"error": (done.stderr.strip().splitlines() or ["exit " + str(done.returncode)])[-1]}
    return json.loads(done.stdout.strip().splitlines()[-1])


def cell(result):
    if result is None:
        return "timeout"
    if "error" in result:
        return "error"
    return f"{result['warm'] * 1e3:.1f}ms"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--graphs", default="pareto,powerlaw")
    parser.add_argument("--queries", default=None, help="comma-separated names (default: all)")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--timeout", type=float, default=300.0, help="seconds per system and query")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    parser.add_argument("--target", help=argparse.SUPPRESS)
    parser.add_argument("--texts", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args.child, args.target, json.loads(args.texts), args.runs)
        return
    try:
        import kuzu  # noqa: F401
        have_kuzu = True
    except ImportError:
        have_kuzu = False
    for graph in args.graphs.split(","):
        nodes, edges = GRAPHS[graph]
        with tempfile.TemporaryDirectory(prefix="path-counts-") as temp:
            directory = pathlib.Path(temp)
            hubs, pairs, max_degree, expected = generate(directory, nodes, edges, graph)
            uri = load_velkor(directory)
            if have_kuzu:
                load_kuzu(directory)
            print(f"\n{graph}: {nodes} nodes, {edges} edges, max degree {max_degree}; warm = median of "
                  f"{args.runs} runs; peak RSS of the child process")
            print(f"counted from the degrees: {expected}")
            print(f"{'query':<10} {'velkor':>10} {'cold':>10} {'RSS MiB':>8} {'kuzu':>10} {'cold':>10} "
                  f"{'RSS MiB':>8} {'velkor/kuzu':>11}  answers")
            for name, texts in queries(hubs, pairs).items():
                if args.queries and name not in args.queries.split(","):
                    continue
                mine = run_child("velkor", uri, texts["velkor"], args.runs, args.timeout)
                theirs = (run_child("kuzu", str(directory / "kuzu"), texts["kuzu"], args.runs, args.timeout)
                          if have_kuzu else None)
                ok = lambda r: r is not None and "error" not in r  # noqa: E731
                ratio = f"{mine['warm'] / theirs['warm']:.2f}x" if ok(mine) and ok(theirs) else "-"
                if ok(mine) and ok(theirs):
                    same = mine["answer"] == theirs["answer"]
                    note = "same" if same else (
                        "kuzu counts repeated relationships" if name in ("3-path", "4-cycle") else "MISMATCH")
                    note += f" {mine['answer']}" if name not in ("grouped", "shortest", "ends") else ""
                else:
                    note = (mine or {}).get("error", "") + " " + (theirs or {}).get("error", "")
                if ok(mine) and name in expected:
                    note += " (independent count agrees)" if mine["answer"] == [[[expected[name]]]] else " (INDEPENDENT COUNT DIFFERS)"
                ms = lambda r: f"{r['cold'] * 1e3:.1f}ms" if ok(r) else "-"  # noqa: E731
                mib = lambda r: f"{r['peak_mib']:.0f}" if ok(r) else "-"  # noqa: E731
                print(f"{name:<10} {cell(mine):>10} {ms(mine):>10} {mib(mine):>8} {cell(theirs):>10} "
                      f"{ms(theirs):>10} {mib(theirs):>8} {ratio:>11}  {note}")
                sys.stdout.flush()


if __name__ == "__main__":
    main()
