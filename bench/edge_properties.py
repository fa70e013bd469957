"""Reads and writes of relationship properties on a flushed store, velkor
side by side with kuzu, each system in a process of its own (so each one's
peak resident set is its own), on one set of generated Parquet files.

    .venv/bin/python bench/edge_properties.py [nodes] [edges] [--cache-mib M] [--limit S] [--runs R]

Defaults: 200,000 `Person` nodes and 1,000,000 `KNOWS` relationships with
one float property `weight` (the graph of bench/storage_vs_kuzu.py), loaded,
committed, flushed and reopened. Rows, each on random start nodes:
  - out_edges of one node (kuzu: the same relationships with `weight`);
  - `MATCH (a:Person)-[r:KNOWS]->(b) WHERE id(a) = $id RETURN r.weight`;
  - the same without `r.weight`;
  - `r.weight > 50` over the relationships of ten given nodes (by an id
    list, and by UNWIND with `id(a) = i`);
  - `sum(r.weight)` over every relationship, and the same whole-type
    read filtered, grouped by a computed key, and undirected (min, max,
    avg);
  - DETACH DELETE of one node given by id, committed (by `id(p) = $id`,
    and by UNWIND with `id(p) = i`).
Warm rows are medians over repeated runs on one opened store; each
statement gets at most --limit seconds (default 120; a row over it shows
the limit with ">"). --cache-mib sets velkor's cache_bytes (default: the
client's own default). kuzu comes from bench/requirements.txt.
"""

import argparse
import json
import pathlib
import random
import signal
import statistics
import subprocess
import sys
import tempfile
import time

from storage_vs_kuzu import generate, peak_rss_kib

PER_NODE_RUNS = 200
FEW_NODES = 10
SLOW_RUNS = 3
DELETES = 3


# Whole-type shapes beside sum(r.weight), the same text for both systems:
# a filter, groups of a computed key, and extremes over both directions.
WHOLE_TYPE_QUERIES = [
    ("filter_all", "MATCH (a)-[r:KNOWS]->(b) WHERE r.weight > 50 RETURN count(*) AS n"),
    ("group_all", "MATCH (a)-[r:KNOWS]->(b) RETURN r.weight % 10 AS k, count(*) AS n"),
    ("extremes_both", "MATCH ()-[r:KNOWS]-() RETURN min(r.weight) AS lo, max(r.weight) AS hi, avg(r.weight) AS m"),
]


class OverLimit(Exception):
    pass


def limited(seconds, call):
    """Runs `call`; its time, or None when it passes `seconds` (the
    statement is interrupted as by Ctrl-C)."""
    def ring(signum, frame):
        raise OverLimit()

    signal.signal(signal.SIGALRM, ring)
    signal.setitimer(signal.ITIMER_REAL, seconds)
    start = time.perf_counter()
    try:
        value = call()
        return time.perf_counter() - start, value
    except OverLimit:
        return None, None
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)


def median_of(seconds, call, args):
    times, value = [], None
    for a in args:
        t, value = limited(seconds, lambda: call(a))
        if t is None:
            return None, None
        times.append(t)
    return statistics.median(times), value


def velkor_child(base, ids, sources, few, deletes, limit, cache_mib):
    import velkor
    uri = f"file://{base / 'velkor'}?ns=bench"
    c = velkor.Client(uri)
    c.load_parquet_nodes("Person", str(base / "nodes.parquet"))
    c.commit()
    c.load_parquet_edges("KNOWS", str(base / "edges.parquet"))
    c.commit()
    c.flush()
    del c
    c = velkor.Client(uri) if cache_mib is None else velkor.Client(uri, cache_bytes=cache_mib << 20)
    out = {}
    c.out_edges("KNOWS", sources[0])
    out["out_edges"] = median_of(limit, lambda s: c.out_edges("KNOWS", s), sources[1:])[0]
    q = "MATCH (a:Person)-[r:KNOWS]->(b) WHERE id(a) = $id RETURN r.weight AS w"
    out["rel_property"] = median_of(limit, lambda s: c.cypher(q, {"id": s}).rows(), sources[1:])[0]
    q = "MATCH (a:Person)-[r:KNOWS]->(b) WHERE id(a) = $id RETURN b.age AS age"
    out["no_property"] = median_of(limit, lambda s: c.cypher(q, {"id": s}).rows(), sources[1:])[0]
    q = "MATCH (a:Person)-[r:KNOWS]->(b) WHERE id(a) IN $ids AND r.weight > 50 RETURN count(*) AS n"
    out["filter_few"], rows = median_of(limit, lambda s: c.cypher(q, {"ids": few}).rows(), range(SLOW_RUNS))
    out["filter_few_answer"] = rows[0]["n"] if rows else None
    q = ("UNWIND $ids AS i MATCH (a:Person)-[r:KNOWS]->(b) WHERE id(a) = i AND r.weight > 50 "
         "RETURN count(*) AS n")
    out["filter_few_unwind"] = median_of(limit, lambda s: c.cypher(q, {"ids": few}).rows(), range(SLOW_RUNS))[0]
    q = "MATCH ()-[r:KNOWS]->() RETURN sum(r.weight) AS s"
    out["sum_all"], rows = median_of(limit, lambda s: c.cypher(q).rows(), range(SLOW_RUNS))
    out["sum_all_answer"] = rows[0]["s"] if rows else None
    for name, q in WHOLE_TYPE_QUERIES:
        out[name], rows = median_of(limit, lambda s: c.cypher(q).rows(), range(SLOW_RUNS))
        out[name + "_answer"] = len(rows) if rows and len(rows) > 1 else (list(rows[0].values()) if rows else None)

    def delete(query, params):
        c.cypher(query, params).rows()
        c.commit()

    q = "MATCH (p:Person) WHERE id(p) = $id DETACH DELETE p"
    out["detach_delete"] = median_of(limit, lambda node: delete(q, {"id": node}), deletes[:DELETES])[0]
    q = "UNWIND $ids AS i MATCH (p:Person) WHERE id(p) = i DETACH DELETE p"
    out["detach_delete_unwind"] = median_of(limit, lambda node: delete(q, {"ids": [node]}), deletes[DELETES:])[0]
    return out


def kuzu_child(base, ids, sources, few, deletes, limit):
    import kuzu
    db = kuzu.Database(str(base / "kuzu"))
    conn = kuzu.Connection(db)
    conn.execute("CREATE NODE TABLE Person(id STRING, name STRING, age INT64, score DOUBLE, PRIMARY KEY(id))")
    conn.execute("CREATE REL TABLE KNOWS(FROM Person TO Person, weight DOUBLE)")
    conn.execute(f"COPY Person FROM '{base / 'k_nodes.parquet'}'")
    conn.execute(f"COPY KNOWS FROM '{base / 'k_edges.parquet'}'")
    del conn, db
    db = kuzu.Database(str(base / "kuzu"))
    conn = kuzu.Connection(db)

    def run(q, params=None):
        return conn.execute(q, params or {}).get_all()

    out = {}
    q = "MATCH (a:Person)-[e:KNOWS]->(b:Person) WHERE a.id = $id RETURN b.id, e.weight"
    run(q, {"id": sources[0]})
    out["out_edges"] = median_of(limit, lambda s: run(q, {"id": s}), sources[1:])[0]
    q = "MATCH (a:Person)-[r:KNOWS]->(b:Person) WHERE a.id = $id RETURN r.weight"
    out["rel_property"] = median_of(limit, lambda s: run(q, {"id": s}), sources[1:])[0]
    q = "MATCH (a:Person)-[r:KNOWS]->(b:Person) WHERE a.id = $id RETURN b.age"
    out["no_property"] = median_of(limit, lambda s: run(q, {"id": s}), sources[1:])[0]
    q = "MATCH (a:Person)-[r:KNOWS]->(b:Person) WHERE a.id IN $ids AND r.weight > 50 RETURN count(*)"
    out["filter_few"], rows = median_of(limit, lambda s: run(q, {"ids": few}), range(SLOW_RUNS))
    out["filter_few_answer"] = rows[0][0] if rows else None
    q = "MATCH ()-[r:KNOWS]->() RETURN sum(r.weight)"
    out["sum_all"], rows = median_of(limit, lambda s: run(q), range(SLOW_RUNS))
    out["sum_all_answer"] = rows[0][0] if rows else None
    for name, q in WHOLE_TYPE_QUERIES:
        out[name], rows = median_of(limit, lambda s: run(q), range(SLOW_RUNS))
        out[name + "_answer"] = len(rows) if rows and len(rows) > 1 else (rows[0] if rows else None)
    q = "MATCH (p:Person) WHERE p.id = $id DETACH DELETE p"
    out["detach_delete"] = median_of(limit, lambda node: run(q, {"id": node}), deletes[:DELETES])[0]
    return out


def child_main(args):
    system, base, limit = args[0], pathlib.Path(args[1]), float(args[2])
    cache_mib = None if args[3] == "-" else int(args[3])
    plan = json.loads((base / "plan.json").read_text())
    before = peak_rss_kib()
    if system == "velkor":
        out = velkor_child(base, plan["ids"], plan["sources"], plan["few"], plan["deletes"], limit, cache_mib)
    else:
        out = kuzu_child(base, plan["ids"], plan["sources"], plan["few"], plan["deletes"], limit)
    out["rss_before_kib"] = before
    out["rss_peak_kib"] = peak_rss_kib()
    print(json.dumps(out))


ROWS = [
    ("out_edges of one node, p50", "out_edges"),
    ("r.weight of one node's relationships, p50", "rel_property"),
    ("b.age of one node's relationships (no r property), p50", "no_property"),
    (f"r.weight > 50 from {FEW_NODES} nodes (id IN list), median", "filter_few"),
    (f"the same by UNWIND and id(a) = i, median", "filter_few_unwind"),
    ("sum(r.weight) over every relationship, median", "sum_all"),
    ("count(*) WHERE r.weight > 50 over every one, median", "filter_all"),
    ("r.weight % 10 AS k, count(*) over every one, median", "group_all"),
    ("min, max, avg of r.weight, undirected, median", "extremes_both"),
    ("DETACH DELETE of one node + commit, median", "detach_delete"),
    ("the same by UNWIND and id(p) = i, median", "detach_delete_unwind"),
]


def show(results, limit):
    def cell(v):
        if v is None:
            return f">{limit * 1e3:,.0f}"
        return f"{v * 1e3:,.2f}"

    v, k = results.get("velkor", {}), results.get("kuzu", {})
    print()
    print(f"| {'Measure (ms)':<56} | {'velkor':>12} | {'kuzu':>12} | {'ratio':>7} |")
    print(f"|{'-' * 58}|{'-' * 14}|{'-' * 14}|{'-' * 9}|")
    for name, key in ROWS:
        mine, peer = v.get(key), k.get(key)
        if key not in v and key not in k:
            continue
        ratio = f"{mine / peer:.2f}x" if mine and peer else ""
        print(f"| {name:<56} | {cell(mine):>12} | {cell(peer) if key in k else '':>12} | {ratio:>7} |")
    for system, r in results.items():
        print(f"{system}: peak RSS {r['rss_peak_kib'] / 1024:,.0f} MiB (at start {r['rss_before_kib'] / 1024:,.0f} MiB); "
              f"answers: {FEW_NODES}-node filter {r.get('filter_few_answer')}, sum {r.get('sum_all_answer')}, "
              + ", ".join(f"{name} {r.get(name + '_answer')}" for name, _ in WHOLE_TYPE_QUERIES))
    print("ratio: velkor time / kuzu time (lower is better for velkor)")


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child_main(sys.argv[2:])
        return
    parser = argparse.ArgumentParser()
    parser.add_argument("nodes", nargs="?", type=int, default=200_000)
    parser.add_argument("edges", nargs="?", type=int, default=1_000_000)
    parser.add_argument("--cache-mib", type=int, default=None)
    parser.add_argument("--limit", type=float, default=120.0)
    parser.add_argument("--runs", type=int, default=PER_NODE_RUNS, help="start nodes of the per-node rows")
    a = parser.parse_args()
    try:
        import kuzu  # noqa: F401
        systems = ["velkor", "kuzu"]
    except ImportError:
        systems = ["velkor"]
    with tempfile.TemporaryDirectory() as tmp:
        base = pathlib.Path(tmp)
        print(f"generating {a.nodes:,} nodes and {a.edges:,} edges", flush=True)
        ids, src = generate(base, a.nodes, a.edges)
        rng = random.Random(5)
        sources = [ids[rng.choice(src)] for _ in range(a.runs + 1)]
        few = [ids[rng.choice(src)] for _ in range(FEW_NODES)]
        deletes = [ids[rng.choice(src)] for _ in range(2 * DELETES)]
        (base / "plan.json").write_text(json.dumps({"ids": [], "sources": sources, "few": few, "deletes": deletes}))
        results = {}
        for system in systems:
            print(system, flush=True)
            cache = "-" if a.cache_mib is None else str(a.cache_mib)
            done = subprocess.run([sys.executable, __file__, "--child", system, str(base), str(a.limit), cache],
                                  capture_output=True, text=True)
            if done.returncode != 0:
                print(done.stderr[-3000:])
                continue
            results[system] = json.loads(done.stdout.strip().splitlines()[-1])
    show(results, a.limit)


if __name__ == "__main__":
    main()
