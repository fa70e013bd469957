"""Graph algorithms through `CALL algo.…`, velkor against networkx and igraph.

    .venv/bin/python bench/algorithms_bench.py [--nodes N] [--edges M] [--nx-edges K] [--runs R]

The graph: N nodes and M random directed edges (a skewed out-degree: a few
hubs take many edges), written once as Parquet, bulk-loaded and flushed.
Each velkor figure is the whole CALL, so it includes loading the graph
copy from the tables. networkx is far slower: it runs on a subgraph of the
first K edges and its time is scaled by M / K (PageRank, WCC and triangle
count are all near-linear in the edges at this density); its PageRank
runs to the same stopping rule as velkor's default (summed change below
1e-6). igraph (PyPI `igraph`, from bench/requirements.txt) is an optional peer:
without it its column stays empty.
"""

import argparse
import pathlib
import random
import statistics
import tempfile
import time
import uuid

import pyarrow as pa
import pyarrow.parquet as pq

import velkor

CALLS = {
    "pagerank": "CALL algo.pagerank() YIELD node_id, score RETURN count(*) AS n",
    "wcc": "CALL algo.wcc() YIELD node_id, component RETURN count(*) AS n",
    "triangle_count": "CALL algo.triangle_count() YIELD node_id, triangles RETURN count(*) AS n",
}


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
    return pairs


def timed(fn, runs):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def run_velkor(directory, runs):
    client = velkor.Client(f"file://{directory / 'store'}?ns=bench")
    client.load_parquet_nodes("N", str(directory / "nodes.parquet"))
    client.load_parquet_edges("E", str(directory / "edges.parquet"))
    client.commit()
    client.flush()
    out = {}
    for name, query in CALLS.items():
        out[name] = timed(lambda q=query: client.cypher(q), runs)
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
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        directory = pathlib.Path(tmp)
        t0 = time.perf_counter()
        pairs = generate(directory, args.nodes, args.edges)
        print(f"graph: {args.nodes} nodes, {len(pairs)} edges (generated in {time.perf_counter() - t0:.1f}s)")
        velkor_times = run_velkor(directory, args.runs)
        nx_times = run_networkx(pairs, args.nodes, min(args.nx_edges, len(pairs)))
        ig_times = run_igraph(pairs, args.nodes, args.runs)
    print(f"{'algorithm':<16}{'velkor s':>10}{'networkx s':>12}{'igraph s':>10}{'vs nx':>8}{'vs igraph':>11}")
    for name in CALLS:
        v, n = velkor_times[name], nx_times[name]
        ig = ig_times[name] + ig_times["copy"] if ig_times else None
        print(f"{name:<16}{v:>10.2f}{n:>12.1f}{(f'{ig:.2f}' if ig else '-'):>10}{n / v:>7.0f}x"
              f"{(f'{v / ig:.2f}x' if ig else '-'):>11}")
    print("velkor includes the graph copy; igraph includes building its graph from the edge list;"
          " networkx is scaled from a subgraph.")


if __name__ == "__main__":
    main()
