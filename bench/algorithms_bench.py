"""Graph algorithms through `CALL algo.…`, velkor against kuzu, networkx and igraph.

    .venv/bin/python bench/algorithms_bench.py [--nodes N] [--edges M] [--nx-edges K] [--runs R] [--no-nx]
        [--keep DIR]

The graph: N nodes and M random directed edges (a skewed out-degree: a few
hubs take many edges), written once as Parquet, bulk-loaded and flushed.
Each velkor figure is the whole CALL. "first" is the first call on a
freshly opened client, so it includes building the graph copy from the
tables; "warm" is the median of later calls, which take the kept copy, so
first - warm of PageRank is the build, printed apart. kuzu 0.11.3 (from
requirements-dev.txt) runs in the same process on the same graph: "first"
opens the database, projects the graph (its copy) and runs the algorithm;
"warm" reruns the algorithm on the projected graph. Row counts and
component counts are compared, and the overlap of the two PageRank top-100
lists is printed (kuzu's PageRank drops the rank of dangling nodes where
velkor spreads it, so scores differ). networkx is far slower: it runs on a subgraph of the
first K edges and its time is scaled by M / K (PageRank, WCC and triangle
count are all near-linear in the edges at this density); its PageRank
runs to the same stopping rule as velkor's default (summed change below
1e-6). igraph (PyPI `igraph`, from bench/requirements.txt) is an optional peer:
without it its column stays empty.
"""

import argparse
import pathlib
import random
import shutil
import statistics
import tempfile
import time
import uuid

import pyarrow as pa
import pyarrow.parquet as pq

import velkor

CALLS = {
    "pagerank": "CALL algo.pagerank() YIELD node_id, score RETURN count(*) AS n, 0 AS groups",
    "wcc": "CALL algo.wcc() YIELD node_id, component RETURN count(*) AS n, count(DISTINCT component) AS groups",
    "scc": "CALL algo.scc() YIELD node_id, component RETURN count(*) AS n, count(DISTINCT component) AS groups",
    "triangle_count": "CALL algo.triangle_count() YIELD node_id, triangles RETURN count(*) AS n, 0 AS groups",
}
KUZU_CALLS = {
    "pagerank": "CALL page_rank('G') RETURN count(*), 0",
    "wcc": "CALL weakly_connected_components('G') RETURN count(*), count(DISTINCT group_id)",
    "scc": "CALL strongly_connected_components('G') RETURN count(*), count(DISTINCT group_id)",
}
TOP = 100


def generate(directory, nodes, edges, seed=11):
    rng = random.Random(seed)
    ids = [uuid.UUID(int=rng.getrandbits(128)).bytes for _ in range(nodes)]
    src = [min(int(rng.paretovariate(1.5)) - 1, nodes - 1) if rng.random() < 0.2 else rng.randrange(nodes)
           for _ in range(edges)]
    dst = [rng.randrange(nodes) for _ in range(edges)]
    # One edge per (src, dst) in an edge type: keep the first.
    pairs = list(dict.fromkeys(zip(src, dst)))
    pq.write_table(pa.table({"node_id": pa.array(ids, pa.binary(16))}), directory / "nodes.parquet")
    pq.write_table(pa.table({"src": pa.array([ids[s] for s, _ in pairs], pa.binary(16)),
                             "dst": pa.array([ids[d] for _, d in pairs], pa.binary(16))}),
                   directory / "edges.parquet")
    # kuzu's copy of the same graph, node i keyed by i.
    pq.write_table(pa.table({"id": pa.array(range(nodes), pa.int64())}), directory / "nodes_k.parquet")
    pq.write_table(pa.table({"from": pa.array([s for s, _ in pairs], pa.int64()),
                             "to": pa.array([d for _, d in pairs], pa.int64())}), directory / "edges_k.parquet")
    return pairs, ids


def timed(fn, runs):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def first_and_warm(call, runs):
    start = time.perf_counter()
    answer = call()
    first = time.perf_counter() - start
    return first, timed(call, runs), answer


def run_velkor(directory, runs, ids):
    uri = f"file://{directory / 'store'}?ns=bench"
    client = velkor.Client(uri)
    client.load_parquet_nodes("N", str(directory / "nodes.parquet"))
    client.load_parquet_edges("E", str(directory / "edges.parquet"))
    client.commit()
    client.flush()
    del client
    out = {}
    for name, query in CALLS.items():
        client = velkor.Client(uri)  # freshly opened: nothing read, nothing kept
        out[name] = first_and_warm(lambda q=query: tuple(client.cypher(q).rows()[0].values()), runs)
        del client
    client = velkor.Client(uri)
    index = {uuid.UUID(bytes=b): i for i, b in enumerate(ids)}
    rows = client.cypher(f"CALL algo.pagerank() YIELD node_id, score RETURN node_id LIMIT {TOP}").rows()
    out["top"] = {index[uuid.UUID(r["node_id"]["id"])] for r in rows}
    return out


def run_kuzu(directory, runs):
    try:
        import kuzu
    except ImportError:
        return None
    path = str(directory / "kuzu")
    db = kuzu.Database(path)
    conn = kuzu.Connection(db)
    conn.execute("CREATE NODE TABLE N(id INT64 PRIMARY KEY)")
    conn.execute("CREATE REL TABLE E(FROM N TO N)")
    conn.execute(f"COPY N FROM '{directory / 'nodes_k.parquet'}'")
    conn.execute(f"COPY E FROM '{directory / 'edges_k.parquet'}'")
    del conn, db
    out = {}
    for name, query in KUZU_CALLS.items():
        db = kuzu.Database(path)
        conn = kuzu.Connection(db)

        def first():
            conn.execute("CALL project_graph('G', ['N'], ['E'])")
            return tuple(conn.execute(query).get_next())

        start = time.perf_counter()
        answer = first()
        out[name] = (time.perf_counter() - start, timed(lambda q=query: conn.execute(q).get_all(), runs), answer)
        if name == "pagerank":
            rows = conn.execute(f"CALL page_rank('G') RETURN node.id, rank ORDER BY rank DESC LIMIT {TOP}").get_all()
            out["top"] = {r[0] for r in rows}
        del conn, db
    return out


def run_networkx(pairs, nodes, limit):
    import networkx as nx

    sub = pairs[:limit]
    g = nx.DiGraph()
    g.add_nodes_from(range(nodes))
    g.add_edges_from(sub)
    scale = len(pairs) / len(sub)
    from networkx.algorithms.link_analysis.pagerank_alg import _pagerank_python

    out = {"pagerank": timed(lambda: _pagerank_python(g, tol=1e-6 / nodes), 1) * scale,
           "wcc": timed(lambda: list(nx.weakly_connected_components(g)), 1) * scale}
    u = g.to_undirected()
    u.remove_edges_from(nx.selfloop_edges(u))
    out["triangle_count"] = timed(lambda: nx.triangles(u), 1) * scale
    return out


def run_igraph(pairs, nodes, runs):
    try:
        import igraph
    except ImportError:
        return None
    out = {}

    def build():
        return igraph.Graph(n=nodes, edges=pairs, directed=True)

    out["copy"] = timed(build, 1)
    g = build()
    out["pagerank"] = timed(lambda: g.pagerank(damping=0.85), runs)
    out["wcc"] = timed(lambda: g.connected_components(mode="weak"), runs)
    u = g.as_undirected(mode="collapse")
    u.simplify()
    out["triangle_count"] = timed(lambda: u.transitivity_local_undirected(mode="zero"), runs)
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--nodes", type=int, default=1_000_000)
    parser.add_argument("--edges", type=int, default=10_000_000)
    parser.add_argument("--nx-edges", type=int, default=500_000)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--no-nx", action="store_true", help="leave networkx and igraph out")
    parser.add_argument("--keep", help="generate the graph's Parquet in this folder once and reuse it")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        directory = pathlib.Path(args.keep or tmp)
        directory.mkdir(parents=True, exist_ok=True)
        for made in directory.glob("kuzu*"):  # the databases are built afresh every run
            shutil.rmtree(made) if made.is_dir() else made.unlink()
        shutil.rmtree(directory / "store", ignore_errors=True)
        t0 = time.perf_counter()
        if (directory / "edges_k.parquet").exists():
            ids = pq.read_table(directory / "nodes.parquet").column("node_id").to_pylist()
            edges = pq.read_table(directory / "edges_k.parquet")
            pairs = list(zip(edges.column("from").to_pylist(), edges.column("to").to_pylist()))
        else:
            pairs, ids = generate(directory, args.nodes, args.edges)
        print(f"graph: {len(ids)} nodes, {len(pairs)} edges (ready in {time.perf_counter() - t0:.1f}s)")
        v = run_velkor(directory, args.runs, ids)
        k = run_kuzu(directory, args.runs)
        nx_times = None if args.no_nx else run_networkx(pairs, len(ids), min(args.nx_edges, len(pairs)))
        ig_times = None if args.no_nx else run_igraph(pairs, len(ids), args.runs)
    print(f"{'algorithm':<16}{'first s':>9}{'warm s':>9}{'kuzu first':>12}{'kuzu warm':>11}{'first ×':>9}"
          f"{'warm ×':>8}{'networkx s':>12}{'igraph s':>10}  answers")
    for name in CALLS:
        first, warm, answer = v[name]
        kf, kw, ka = k[name] if k and name in k else (None, None, None)
        n = nx_times.get(name) if nx_times else None
        ig = ig_times[name] + ig_times["copy"] if ig_times and name in ig_times else None
        same = "-" if ka is None else ("same" if (answer[0], answer[1] if name != "pagerank" else 0) ==
                                       (ka[0], ka[1] if name != "pagerank" else 0) else f"DIFFER {answer} {ka}")
        cell = lambda x, w, f=".2f": f"{x:>{w}{f}}" if x is not None else f"{'-':>{w}}"
        print(f"{name:<16}{first:>9.2f}{warm:>9.2f}{cell(kf, 12)}{cell(kw, 11)}"
              f"{cell(first / kf if kf else None, 9)}{cell(warm / kw if kw else None, 8)}"
              f"{cell(n, 12, '.1f')}{cell(ig, 10)}  {same}")
    print(f"graph copy build (first - warm PageRank): {v['pagerank'][0] - v['pagerank'][1]:.2f}s")
    if k:
        print(f"PageRank top-{TOP} overlap with kuzu: {len(v['top'] & k['top'])}")
    print("× is velkor / kuzu (below 1: velkor faster); kuzu first includes project_graph;"
          " igraph includes building its graph from the edge list; networkx is scaled from a subgraph.")


if __name__ == "__main__":
    main()
