"""Cypher reads on a graph with power-law degrees on both ends: velkor side by
side with kuzu, in one run, with warm and cold times and peak resident memory.

    .venv/bin/python bench/skewed_vs_kuzu.py [--nodes N] [--edges M] [--runs R] [--cold-runs C]
        [--timeout S] [--max-rss-gib G] [--only q1,q2] [--keep DIR]

The graph (fixed seed): N `Person` nodes with a unique text `name`, a unique
float `score`, `age` 0..99 and `city` one of 50, and M `KNOWS` edges whose
endpoints are both drawn with Chung-Lu weights w_i ~ (i+1)^-0.7 (the same
node is a hub on both ends; at 1M / 5M the largest has about 20,000 edges
each way). Self-loops and repeated pairs are dropped, so a fixed-length
pattern never takes one relationship twice and both systems count the same
paths. The graph is written once as Parquet and bulk-loaded into both
systems, then written back (velkor: unique constraint on `name`, commit,
flush; kuzu: `name` is the primary key).

Every measurement runs in a child process of its own, which opens the
database, runs the query's statements once (cold: the first statement of a
freshly opened client) and, in the first child only, R more times (warm: the
median). Cold is the median over C children. Each child reports its own peak
RSS (VmHWM) over open, cold and warm runs. A child that runs longer than S
seconds is killed ("timeout"); one whose resident memory passes G GiB is
killed ("killed"); the parent watches it. Answers of the two systems are
compared (rows sorted unless the query orders them, floats to 9 digits).
Timings are noisy on a shared machine: both systems run in the same run, one
child at a time. kuzu is optional (bench/requirements.txt).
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

NAMES_1HOP = 100
NAMES_2HOP = 100
HUBS_2HOP = 5
SHORTEST_PAIRS = 20


def generate(directory, nodes, edges, seed=7, edge_weights=False):
    """Writes the Parquet files for both systems and returns what the queries
    take as parameters. With `edge_weights` every edge carries an int `w`
    (0..99)."""
    import numpy as np
    import pyarrow as pa
    import pyarrow.parquet as pq

    rng = np.random.default_rng(seed)
    weights = (np.arange(nodes, dtype=np.float64) + 1.0) ** -0.7
    weights /= weights.sum()
    perm = rng.permutation(nodes)  # hubs are not the first nodes written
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

    names = np.array([f"p{i:07d}-{h:08x}" for i, h in enumerate(rng.integers(0, 2**32, nodes))], dtype=object)
    scores = rng.random(nodes) * 1000.0
    assert len(np.unique(scores)) == nodes, "scores must be unique"
    ages = rng.integers(0, 100, nodes)
    cities = np.array([f"city{c}" for c in range(50)], dtype=object)[rng.integers(0, 50, nodes)]
    id_bytes = rng.bytes(16 * nodes)
    id_matrix = np.frombuffer(id_bytes, dtype=np.uint8).reshape(nodes, 16)

    def ids(index):
        raw = pa.py_buffer(np.ascontiguousarray(id_matrix[index]).tobytes())
        return pa.FixedSizeBinaryArray.from_buffers(pa.binary(16), len(index), [None, raw])

    props = {"name": pa.array(names, pa.string()), "score": pa.array(scores, pa.float64()),
             "age": pa.array(ages, pa.int64()), "city": pa.array(cities, pa.string())}
    pq.write_table(pa.table({"node_id": ids(np.arange(nodes)), **props}), directory / "v_nodes.parquet")
    weights_column = {"w": pa.array(rng.integers(0, 100, len(src)), pa.int64())} if edge_weights else {}
    pq.write_table(pa.table({"src": ids(src), "dst": ids(dst), **weights_column}), directory / "v_edges.parquet")
    pq.write_table(pa.table(props), directory / "k_nodes.parquet")
    pq.write_table(pa.table({"from": pa.array(names[src], pa.string()), "to": pa.array(names[dst], pa.string()),
                             **weights_column}), directory / "k_edges.parquet")

    out_degree = np.bincount(src, minlength=nodes)
    in_degree = np.bincount(dst, minlength=nodes)
    pick = np.random.default_rng(seed + 1)
    hubs = np.argsort(-out_degree)[:HUBS_2HOP]
    ordinary = pick.choice(np.flatnonzero(out_degree > 0), NAMES_1HOP + NAMES_2HOP, replace=False)
    # a start for *1..3 with a few edges, about the median of the nodes that have any
    some = np.flatnonzero(out_degree == max(2, int(np.median(out_degree[out_degree > 0]))))
    walk_start = int(pick.choice(some))
    pairs_sp = pick.choice(nodes, size=(SHORTEST_PAIRS, 2), replace=False)
    return {
        "point": str(names[pick.integers(nodes)]),
        "one_hop": [str(n) for n in names[ordinary[:NAMES_1HOP]]],
        "two_hop": [str(n) for n in names[np.concatenate([hubs, ordinary[NAMES_1HOP:][:NAMES_2HOP - HUBS_2HOP]])]],
        "score_90": float(np.quantile(scores, 0.9)),
        "score_99": float(np.quantile(scores, 0.99)),
        "walk": str(names[walk_start]),
        "pairs": [[str(names[a]), str(names[b])] for a, b in pairs_sp],
        "max_out": int(out_degree.max()), "max_in": int(in_degree.max()),
        "two_paths": int((in_degree * out_degree).sum()),
    }


UNWOUND = 1000


def add_velkor_ids(directory, p):
    """p["unwound"]: names spread over the nodes; p["uuid_of"]: the velkor
    id text of every name the id queries take."""
    import uuid

    import pyarrow.parquet as pq

    table = pq.read_table(directory / "v_nodes.parquet", columns=["node_id", "name"])
    names = table.column("name").to_pylist()
    step = max(1, len(names) // UNWOUND)
    p["unwound"] = names[::step][:UNWOUND]
    wanted = set(p["unwound"]) | set(p["two_hop"]) | set(p["one_hop"]) | {n for pair in p["pairs"] for n in pair}
    ids = table.column("node_id")
    p["uuid_of"] = {name: str(uuid.UUID(bytes=ids[i].as_py())) for i, name in enumerate(names) if name in wanted}


def queries(p):
    """name -> (statements, ordered); a statement is (velkor text, kuzu text,
    params), with kuzu's own params fourth where they differ."""
    same = lambda text, params=None: (text, text, params or {})  # noqa: E731
    shortest = [("MATCH path = shortestPath((a:Person {name: $a})-[:KNOWS*..12]->(b:Person {name: $b})) "
                 "RETURN length(path) AS l",
                 "MATCH path = (a:Person {name: $a})-[:KNOWS* SHORTEST 1..12]->(b:Person {name: $b}) "
                 "RETURN length(path) AS l", {"a": a, "b": b}) for a, b in p["pairs"]]
    return {
        "point": ([same("MATCH (p:Person {name: $n}) RETURN p.age AS age, p.city AS city, p.score AS score",
                        {"n": p["point"]})], False),
        "1-hop": ([same("MATCH (p:Person)-[:KNOWS]->(q:Person) WHERE p.name IN $names "
                        "RETURN p.name AS p, q.name AS q", {"names": p["one_hop"]})], False),
        "2-hop": ([same("MATCH (p:Person)-[:KNOWS]->(:Person)-[:KNOWS]->(q:Person) WHERE p.name IN $names "
                        "RETURN p.name AS p, count(DISTINCT q) AS n", {"names": p["two_hop"]})], False),
        "filtered scan": ([same("MATCH (p:Person) WHERE p.score > $x RETURN count(*) AS n",
                                {"x": p["score_90"]})], False),
        "group-by": ([same("MATCH (p:Person) WHERE p.score > $x RETURN p.city AS city, count(*) AS n",
                           {"x": p["score_90"]})], False),
        "top-k": ([same("MATCH (p:Person) RETURN p.name AS name, p.score AS score "
                        "ORDER BY p.score DESC LIMIT 10")], True),
        "expand group-by": ([same("MATCH (a:Person)-[:KNOWS]->(b:Person) RETURN b.city AS city, count(*) AS n")],
                            False),
        "filtered expand": ([same("MATCH (a:Person)-[:KNOWS]->(b:Person) WHERE a.score > $x AND b.age < 10 "
                                  "RETURN a.name AS a, b.name AS b, b.score AS s", {"x": p["score_99"]})], False),
        # the filter on the target alone: every node is a source
        "filtered expand b": ([same("MATCH (a:Person)-[:KNOWS]->(b:Person) WHERE b.age < 10 "
                                    "RETURN a.name AS a, b.name AS b, b.score AS s")], False),
        "filtered expand b score": ([same("MATCH (a:Person)-[:KNOWS]->(b:Person) WHERE b.score > $x "
                                          "RETURN a.name AS a, b.name AS b, b.score AS s", {"x": p["score_99"]})],
                                    False),
        "2-paths": ([same("MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person) RETURN count(*) AS n")],
                    False),
        "*1..3 distinct": ([same("MATCH (a:Person {name: $n})-[:KNOWS*1..3]->(b:Person) "
                                 "RETURN count(DISTINCT b) AS n", {"n": p["walk"]})], False),
        "shortest x20": (shortest, True),
        # The same searches and seeks spelled with ids (velkor's id() is the
        # node's UUID; kuzu's is internal, so its side looks the primary key up)
        "2-hop id x100": ([("MATCH (a:Person)-[:KNOWS]->()-[:KNOWS]->(c) WHERE id(a) = $id "
                            "RETURN count(DISTINCT c) AS n",
                            "MATCH (a:Person)-[:KNOWS]->()-[:KNOWS]->(c) WHERE a.name = $id "
                            "RETURN count(DISTINCT c) AS n", {"id": p["uuid_of"][n]}, {"id": n})
                           for n in p["two_hop"]], True),
        "id IN x100": ([("MATCH (a:Person)-[:KNOWS]->(b) WHERE id(a) IN $ids RETURN count(b) AS n",
                         "MATCH (a:Person)-[:KNOWS]->(b) WHERE a.name IN $ids RETURN count(b) AS n",
                         {"ids": [p["uuid_of"][n] for n in p["one_hop"]]}, {"ids": p["one_hop"]})], False),
        "unwind id x1000": ([("UNWIND $ids AS i MATCH (a:Person)-[:KNOWS]->(b) WHERE id(a) = i "
                              "RETURN count(b) AS n",
                              "UNWIND $ids AS i MATCH (a:Person)-[:KNOWS]->(b) WHERE a.name = i "
                              "RETURN count(b) AS n",
                              {"ids": [p["uuid_of"][n] for n in p["unwound"]]}, {"ids": p["unwound"]})], False),
        "shortest id x20": ([("MATCH (a:Person), (b:Person) WHERE id(a) = $a AND id(b) = $b "
                              "MATCH p = shortestPath((a)-[:KNOWS*1..30]->(b)) RETURN length(p) AS l",
                              "MATCH (a:Person), (b:Person) WHERE a.name = $a AND b.name = $b "
                              "MATCH p = (a)-[:KNOWS* SHORTEST 1..30]->(b) RETURN length(p) AS l",
                              {"a": p["uuid_of"][a], "b": p["uuid_of"][b]}, {"a": a, "b": b})
                             for a, b in p["pairs"]], True),
        "triangles": ([same("MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person)-[:KNOWS]->(a) "
                            "RETURN count(*) AS n")], False),
        # the same without labels, as users write it
        "cycles": ([same("MATCH (a)-[:KNOWS]->(b)-[:KNOWS]->(c)-[:KNOWS]->(a) RETURN count(*) AS n")], False),
        "reciprocal": ([same("MATCH (a)-[:KNOWS]->(b)-[:KNOWS]->(a) RETURN count(*) AS n")], False),
        # friends of friends who are not friends, from 10 ordinary nodes and from a hub
        "not friends": ([not_friends(n) for n in p["two_hop"][HUBS_2HOP:HUBS_2HOP + 10]], False),
        "not friends hub": ([not_friends(p["two_hop"][HUBS_2HOP - 1])], False),
        # aggregations by each node over its relationships, then over those
        "degree distribution": ([same("MATCH (a:Person)-[:KNOWS]->(b) WITH a, count(b) AS d "
                                      "RETURN d, count(*) AS n ORDER BY d")], True),
        "in-degrees by city": ([same("MATCH (a:Person)<-[:KNOWS]-(b:Person) WITH a, a.city AS city, count(b) AS d "
                                     "RETURN city, max(d) AS m, count(*) AS n ORDER BY city")], True),
        "top-3 per source": ([same("MATCH (a:Person)-[:KNOWS]->(b:Person) WHERE a.name IN $names "
                                   "WITH a, b ORDER BY b.score DESC WITH a, collect(b.name)[..3] AS top "
                                   "RETURN a.name AS a, top", {"names": p["one_hop"]})], False),
    }


def not_friends(name):
    """The statement pair of the friends of `name`'s friends who are not its
    friends: a pattern predicate for velkor, EXISTS for kuzu."""
    tail = "AND a <> c RETURN count(DISTINCT c) AS n"
    return ("MATCH (a:Person {name: $n})-[:KNOWS]->()-[:KNOWS]->(c) WHERE NOT (a)-[:KNOWS]->(c) " + tail,
            "MATCH (a:Person {name: $n})-[:KNOWS]->()-[:KNOWS]->(c) WHERE NOT EXISTS { MATCH (a)-[:KNOWS]->(c) } "
            + tail, {"n": name})


def load_velkor(directory):
    import velkor
    uri = f"file://{directory / 'velkor'}?ns=bench"
    client = velkor.Client(uri)
    start = time.perf_counter()
    # declared first, as kuzu's primary key is, so that the load indexes it
    client.cypher("CREATE CONSTRAINT FOR (p:Person) REQUIRE p.name IS UNIQUE")
    client.commit()
    client.load_parquet_nodes("Person", str(directory / "v_nodes.parquet"))
    client.load_parquet_edges("KNOWS", str(directory / "v_edges.parquet"))
    client.commit()
    client.flush()
    elapsed = time.perf_counter() - start
    del client
    return uri, elapsed


def load_kuzu(directory, edge_weights=False):
    import kuzu
    path = str(directory / "kuzu")
    database = kuzu.Database(path)
    connection = kuzu.Connection(database)
    start = time.perf_counter()
    connection.execute("CREATE NODE TABLE Person(name STRING, score DOUBLE, age INT64, city STRING, "
                       "PRIMARY KEY(name))")
    connection.execute("CREATE REL TABLE KNOWS(FROM Person TO Person" + (", w INT64)" if edge_weights else ")"))
    connection.execute(f"COPY Person FROM '{directory / 'k_nodes.parquet'}'")
    connection.execute(f"COPY KNOWS FROM '{directory / 'k_edges.parquet'}'")
    elapsed = time.perf_counter() - start
    del connection, database
    return path, elapsed


def peak_mib():
    """The child's own peak: VmHWM is reset by exec, unlike ru_maxrss."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return 0.0


def child(system, target, statements, runs, budget, out):
    if system == "velkor":
        import velkor
        client = velkor.Client(target)
        run_one = lambda text, params: [list(r.values()) for r in client.cypher(text, params).rows()]  # noqa: E731
    else:
        import kuzu
        database = kuzu.Database(target)
        connection = kuzu.Connection(database)
        run_one = lambda text, params: [list(r) for r in connection.execute(text, params).get_all()]  # noqa: E731
    column = 0 if system == "velkor" else 1
    # A statement is (velkor text, kuzu text, params), or with a fourth
    # element, kuzu's own params.
    given = 2 if system == "velkor" else -1

    def run_all():
        return [run_one(s[column], s[given]) for s in statements]

    start = time.perf_counter()
    answer = run_all()
    cold = time.perf_counter() - start
    samples = []
    deadline = time.perf_counter() + budget
    for _ in range(runs):
        if samples and time.perf_counter() > deadline:
            break
        start = time.perf_counter()
        run_all()
        samples.append(time.perf_counter() - start)
    with open(out, "w") as f:
        json.dump({"answer": answer, "cold": cold, "warm": statistics.median(samples) if samples else None,
                   "peak_mib": peak_mib()}, f)


def rss_mib(pid):
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return 0.0


def run_child(system, target, statements, runs, args, scratch):
    """Runs one child; returns its report, or {"error": "timeout" | "killed" | message}."""
    out = scratch / f"child-{os.getpid()}-{time.monotonic_ns()}.json"
    command = [sys.executable, __file__, "--child", system, "--target", target, "--runs", str(runs),
               "--budget", str(args.timeout / 3), "--out", str(out)]
    with open(scratch / "statements.json", "w") as f:
        json.dump(statements, f)
    command += ["--statements", str(scratch / "statements.json")]
    with open(scratch / "stderr.txt", "w") as err:
        process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=err)
        deadline = time.monotonic() + args.timeout
        verdict = None
        while process.poll() is None:
            if time.monotonic() > deadline:
                verdict = "timeout"
            elif rss_mib(process.pid) > args.max_rss_gib * 1024:
                verdict = f"killed >{args.max_rss_gib:g}GiB"
            if verdict:
                process.kill()
                process.wait()
                return {"error": verdict}
            time.sleep(0.02)
    if process.returncode != 0:
        lines = (scratch / "stderr.txt").read_text().strip().splitlines()
        return {"error": "killed" if process.returncode < 0 else (lines[-1] if lines else f"exit {process.returncode}")}
    with open(out) as f:
        report = json.load(f)
    out.unlink()
    return report


def measure(system, target, statements, args, scratch):
    """The first child runs cold + warm; the others only cold. A cold run that
    is slow already says enough: the reopens stop after 20 s of them."""
    first = run_child(system, target, statements, args.runs, args, scratch)
    if "error" in first:
        return first
    colds, spent = [first["cold"]], first["cold"]
    for _ in range(args.cold_runs - 1):
        if spent > 20.0:
            break
        more = run_child(system, target, statements, 0, args, scratch)
        if "error" in more:
            break
        colds.append(more["cold"])
        spent += more["cold"]
    first["cold"] = statistics.median(colds)
    first["cold_runs"] = len(colds)
    return first


def normalise(answer, ordered):
    def value(v):
        if isinstance(v, float):
            return float(f"{v:.9g}")
        if isinstance(v, list):
            return [value(x) for x in v]
        return v
    rows = [[value(v) for v in row] for statement in answer for row in statement]
    if not ordered:
        rows.sort(key=lambda r: json.dumps(r, sort_keys=True, default=str))
    return rows


def short_error(message):
    if "memory guard" in message:
        return "guard"
    return message if len(message) <= 12 else "error"


def figures(mine, theirs):
    """One statement's figures side by side: warm, cold (velkor, kuzu and
    their ratio each) and the peak RSS of both, or each child's error."""
    ok = lambda r: "error" not in r  # noqa: E731
    cell = lambda r, key: fmt_ms(r[key]) if ok(r) else short_error(r["error"])  # noqa: E731
    ratio = lambda key: (f"{mine[key] / theirs[key]:.2f}x"  # noqa: E731
                         if ok(mine) and ok(theirs) and mine[key] and theirs[key] else "-")
    rss = lambda r: f"{r['peak_mib']:.0f}" if ok(r) else "-"  # noqa: E731
    return (f"{cell(mine, 'warm'):>8} {cell(theirs, 'warm'):>8} {ratio('warm'):>7} "
            f"{cell(mine, 'cold'):>8} {cell(theirs, 'cold'):>8} {ratio('cold'):>7} {rss(mine):>6} {rss(theirs):>6}")


def fmt_ms(seconds):
    if seconds is None:
        return "-"
    return f"{seconds * 1e3:.1f}" if seconds < 10 else f"{seconds * 1e3:.0f}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--nodes", type=int, default=1_000_000)
    parser.add_argument("--edges", type=int, default=5_000_000)
    parser.add_argument("--runs", type=int, default=5, help="warm runs (median)")
    parser.add_argument("--cold-runs", type=int, default=3, help="fresh processes for the cold median")
    parser.add_argument("--timeout", type=float, default=180.0, help="seconds per child process")
    parser.add_argument("--max-rss-gib", type=float, default=8.0, help="kill a child above this resident size")
    parser.add_argument("--only", help="comma-separated query names")
    parser.add_argument("--keep", help="build (or reuse) the graph and both databases in this folder")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    parser.add_argument("--target", help=argparse.SUPPRESS)
    parser.add_argument("--statements", help=argparse.SUPPRESS)
    parser.add_argument("--budget", type=float, help=argparse.SUPPRESS)
    parser.add_argument("--out", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        with open(args.statements) as f:
            statements = json.load(f)
        child(args.child, args.target, statements, args.runs, args.budget, args.out)
        return
    try:
        import kuzu  # noqa: F401
        have_kuzu = True
    except ImportError:
        have_kuzu = False

    with tempfile.TemporaryDirectory(prefix="skewed-") as temp:
        directory = pathlib.Path(args.keep or temp)
        directory.mkdir(parents=True, exist_ok=True)
        params_file = directory / "params.json"
        if params_file.exists():
            params = json.loads(params_file.read_text())
        else:
            params = generate(directory, args.nodes, args.edges)
            params_file.write_text(json.dumps(params))
        if (directory / "velkor").exists():
            uri, v_load = f"file://{directory / 'velkor'}?ns=bench", None
        else:
            uri, v_load = load_velkor(directory)
        k_path, k_load = None, None
        if have_kuzu:
            k_path = str(directory / "kuzu")
            if not (directory / "kuzu").exists():
                k_path, k_load = load_kuzu(directory)
        add_velkor_ids(directory, params)
        os.sync()
        scratch = directory / "scratch"
        scratch.mkdir(exist_ok=True)

        print(f"graph: {args.nodes} nodes, {args.edges} edges, max out-degree {params['max_out']}, "
              f"max in-degree {params['max_in']}, 2-paths {params['two_paths']}")
        loads = [f"velkor {v_load:.1f} s" if v_load is not None else "velkor reused"]
        if have_kuzu:
            loads.append(f"kuzu {k_load:.1f} s" if k_load is not None else "kuzu reused")
        print("load + write back: " + ", ".join(loads))
        print(f"warm = median of up to {args.runs} runs after the cold one; cold = first statement(s) on a freshly "
              f"opened client, median of up to {args.cold_runs} fresh processes; RSS = the child's peak (MiB); "
              f"times in ms; ratio = velkor / kuzu (below 1: velkor faster)")
        header = (f"{'query':<16} {'velkor warm':>11} {'kuzu warm':>10} {'ratio':>7} {'velkor cold':>11} "
                  f"{'kuzu cold':>10} {'ratio':>7} {'RSS v':>7} {'RSS k':>7}  answers")
        print(header)
        wanted = set(args.only.split(",")) if args.only else None
        for name, (statements, ordered) in queries(params).items():
            if wanted and name not in wanted:
                continue
            mine = measure("velkor", uri, statements, args, scratch)
            theirs = measure("kuzu", k_path, statements, args, scratch) if have_kuzu else {"error": "no kuzu"}
            ok = lambda r: "error" not in r  # noqa: E731
            cell = lambda r, key: fmt_ms(r[key]) if ok(r) else short_error(r["error"])  # noqa: E731
            ratio = lambda key: (f"{mine[key] / theirs[key]:.2f}x"  # noqa: E731
                                 if ok(mine) and ok(theirs) and mine[key] and theirs[key] else "-")
            rss = lambda r: f"{r['peak_mib']:.0f}" if ok(r) else "-"  # noqa: E731
            if ok(mine) and ok(theirs):
                a, b = normalise(mine["answer"], ordered), normalise(theirs["answer"], ordered)
                note = "same" if a == b else "MISMATCH"
                if name in ("filtered scan", "2-paths", "triangles", "*1..3 distinct"):
                    note += f" {a[0][0] if a else None}"
                if name == "2-paths" and a and a[0][0] != params["two_paths"]:
                    note += f" (degrees give {params['two_paths']})"
                if note.startswith("MISMATCH"):
                    note += f" velkor {str(a)[:80]} kuzu {str(b)[:80]}"
            else:
                note = " / ".join(r["error"] for r in (mine, theirs) if not ok(r) and len(r["error"]) > 12)
            print(f"{name:<16} {cell(mine, 'warm'):>11} {cell(theirs, 'warm'):>10} {ratio('warm'):>7} "
                  f"{cell(mine, 'cold'):>11} {cell(theirs, 'cold'):>10} {ratio('cold'):>7} "
                  f"{rss(mine):>7} {rss(theirs):>7}  {note}", flush=True)


if __name__ == "__main__":
    main()
