"""Reads interleaved with small commits, as a program that keeps a graph up
to date runs them: what one small commit costs the next read, velkor side
by side with kuzu, in one run.

    .venv/bin/python bench/reads_after_commits.py [--seed S] [--count N] [--rounds R]
        [--new-nodes K] [--writes cypher|client] [--keep DIR] [--only I,J] [--velkor-only] [--json FILE]

The graph and the statements are bench/query_shapes.py's (its --keep folder
serves here too, and the same --seed and --count give the same statements).
Each system runs in a child process of its own on a fresh copy of its
database. Per statement, after one run that warms it, R rounds of:

  commit  K new `Person` nodes (a fresh name, score, age and city), two
          `KNOWS` edges for each (to and from one of the statements' start
          nodes, with a `w`), and one start node's `age` set: velkor by
          Cypher CREATE/SET and one commit (--writes client: upsert calls
          and one commit), kuzu by the same Cypher (each statement its own
          transaction);
  after   the statement, timed, right after the commit;
  again   the statement, timed, once more over the same data.

`after` over `again` is what the commit cost the read beyond the data it
added (1.0: nothing). Times are medians over the rounds. The answers of the
last round (after and again alike) are compared between the systems; the
writes are the same in both. A statement whose first run takes over
--max-read seconds is left out for that system (its commits are made all the same). The commits accumulate over the run (every
statement sees all earlier rounds' nodes), as they would in a program.
"""

import argparse
import json
import pathlib
import shutil
import statistics
import sys
import tempfile
import time
import uuid

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from child_on_copy import run_on_copy  # noqa: E402
import query_shapes as shapes  # noqa: E402
import skewed_vs_kuzu as skewed  # noqa: E402

CREATE_NODES = "UNWIND $rows AS r CREATE (:Person {name: r.name, score: r.score, age: r.age, city: r.city})"
CREATE_EDGES = ("UNWIND $rows AS r MATCH (a:Person {name: r.a}), (b:Person {name: r.b}) "
                "CREATE (a)-[:KNOWS {w: r.w}]->(b)")
SET_AGE = "MATCH (p:Person {name: $name}) SET p.age = $age"


def commit_plan(pools, statements, rounds, new_nodes, seed):
    """Per statement and round, what the commit writes; the same for both systems."""
    import random
    rng = random.Random(seed)
    starts = pools["names"]
    plans = []
    score = 5000.0  # above every stored score: a new node never ties an old one
    for index in range(len(statements)):
        per_round = []
        for r in range(rounds):
            nodes, edges = [], []
            for i in range(new_nodes):
                name = f"w{index:03d}-{r:03d}-{i:02d}"
                score += 1.0
                nodes.append({"name": name, "id": str(uuid.UUID(int=rng.getrandbits(128))), "score": score,
                              "age": rng.randrange(100), "city": rng.choice(shapes.CITIES)})
                edges.append({"a": name, "b": rng.choice(starts), "w": rng.randrange(100)})
                edges.append({"a": rng.choice(starts), "b": name, "w": rng.randrange(100)})
            per_round.append({"nodes": nodes, "edges": edges,
                              "set": {"name": rng.choice(starts), "age": rng.randrange(100)}})
        plans.append(per_round)
    return plans


def velkor_side(target, writes, ids):
    import velkor
    client = velkor.Client(target)
    known = dict(ids)

    def read(text, params):
        return [list(r.values()) for r in client.cypher(text, params).rows()]

    def commit(plan):
        if writes == "client":
            for node in plan["nodes"]:
                known[node["name"]] = node["id"]
                client.upsert_node("Person", node["id"], {k: node[k] for k in ("name", "score", "age", "city")})
            for edge in plan["edges"]:
                client.upsert_edge("KNOWS", known[edge["a"]], known[edge["b"]], {"w": edge["w"]})
            changed = plan["set"]
            row = client.cypher("MATCH (p:Person {name: $name}) RETURN p.name AS name, p.score AS score, "
                                "p.city AS city", {"name": changed["name"]}).rows()[0]
            client.upsert_node("Person", known[changed["name"]], {**row, "age": changed["age"]})
        else:
            client.cypher(CREATE_NODES, {"rows": plan["nodes"]}).rows()
            client.cypher(CREATE_EDGES, {"rows": plan["edges"]}).rows()
            client.cypher(SET_AGE, plan["set"]).rows()
        client.commit()

    return read, commit


def kuzu_side(target):
    import kuzu
    database = kuzu.Database(target)
    connection = kuzu.Connection(database)

    def read(text, params):
        return [list(r) for r in connection.execute(text, params).get_all()]

    def commit(plan):
        nodes = [{k: n[k] for k in ("name", "score", "age", "city")} for n in plan["nodes"]]
        connection.execute(CREATE_NODES, {"rows": nodes})
        connection.execute(CREATE_EDGES, {"rows": plan["edges"]})
        connection.execute(SET_AGE, plan["set"])

    return read, commit


def child(system, target, job_file, out):
    job = json.loads(pathlib.Path(job_file).read_text())
    if system == "velkor":
        read, commit = velkor_side(target, job["writes"], job["ids"])
        column, given = 0, 2
    else:
        read, commit = kuzu_side(target)
        column, given = 1, -1
    results = []
    for statement, plans in zip(job["statements"], job["plans"]):
        text, params = statement[column], statement[given]
        entry = {"commit": [], "after": [], "again": []}
        try:
            start = time.perf_counter()
            read(text, params)
            if time.perf_counter() - start > job["max_read"]:
                for plan in plans:  # the data stays the other system's
                    commit(plan)
                results.append({"error": f"slow: first run over {job['max_read']:g} s"})
                continue
            for plan in plans:
                start = time.perf_counter()
                commit(plan)
                entry["commit"].append(time.perf_counter() - start)
                start = time.perf_counter()
                after = read(text, params)
                entry["after"].append(time.perf_counter() - start)
                start = time.perf_counter()
                again = read(text, params)
                entry["again"].append(time.perf_counter() - start)
            entry["answer"], entry["answer_after"] = again, after
        except Exception as error:  # noqa: BLE001 - reported beside the others
            entry = {"error": str(error).splitlines()[0][:120]}
        results.append(entry)
        pathlib.Path(out).write_text(json.dumps({"results": results, "peak_mib": skewed.peak_mib()}))


def run_child(system, source, job_file, args, scratch):
    return run_on_copy(__file__, system, source, scratch, ["--job", str(job_file)], args.timeout)


def median_ms(values):
    return statistics.median(values) * 1e3 if values else None


def report(statements, mine, theirs, args):
    print(f"{'#':>4} {'v again':>8} {'v after':>8} {'cost':>6} {'k again':>8} {'k after':>8} {'cost':>6} "
          f"{'after':>6} {'v commit':>8} {'k commit':>8}  answers  shape")
    rows = []
    for index, (entry, v, k) in enumerate(zip(statements, mine, theirs)):
        if "error" in v:
            print(f"{entry['index']:>4} velkor: {v['error']}")
            continue
        va, vb, vc = median_ms(v["again"]), median_ms(v["after"]), median_ms(v["commit"])
        ka = kb = kc = None
        note = "-"
        ordered = entry["ordered"]
        same_v = (skewed.normalise(shapes.comparable([v["answer"]]), ordered)
                  == skewed.normalise(shapes.comparable([v["answer_after"]]), ordered))
        if k and "error" not in k:
            ka, kb, kc = median_ms(k["again"]), median_ms(k["after"]), median_ms(k["commit"])
            a = skewed.normalise(shapes.comparable([v["answer"]]), ordered)
            b = skewed.normalise(shapes.comparable([k["answer"]]), ordered)
            note = "same" if a == b else "MISMATCH"
        elif k:
            note = "kuzu: " + k["error"][:30]
        if not same_v:
            note = "AFTER!=AGAIN"
        rows.append({"index": entry["index"], "shape": entry["shape"], "v_again": va, "v_after": vb,
                     "v_commit": vc, "k_again": ka, "k_after": kb, "k_commit": kc, "note": note})
        fmt = lambda x: f"{x:.1f}" if x is not None else "-"  # noqa: E731
        ratio = lambda a, b: f"{a / b:.2f}x" if a and b else "-"  # noqa: E731
        print(f"{entry['index']:>4} {fmt(va):>8} {fmt(vb):>8} {ratio(vb, va):>6} {fmt(ka):>8} {fmt(kb):>8} "
              f"{ratio(kb, ka):>6} {ratio(vb, kb):>6} {fmt(vc):>8} {fmt(kc):>8}  {note:<8} {entry['shape']}",
              flush=True)
    print()
    mean = shapes.geometric_mean
    v_cost = [r["v_after"] / r["v_again"] for r in rows if r["v_after"] and r["v_again"]]
    k_cost = [r["k_after"] / r["k_again"] for r in rows if r["k_after"] and r["k_again"]]
    if v_cost:
        print(f"velkor read after a commit / the same read again: geometric mean {mean(v_cost):.2f}x, "
              f"worst {max(v_cost):.2f}x, {sum(1 for x in v_cost if x > 1.5)} above 1.5x")
    if k_cost:
        print(f"kuzu read after a commit / the same read again:   geometric mean {mean(k_cost):.2f}x, "
              f"worst {max(k_cost):.2f}x, {sum(1 for x in k_cost if x > 1.5)} above 1.5x")
    both = [r for r in rows if r["k_after"] and r["v_after"]]
    if both:
        print(f"read after a commit, velkor / kuzu: geometric mean "
              f"{mean([r['v_after'] / r['k_after'] for r in both]):.2f}x; commit velkor / kuzu "
              f"{mean([r['v_commit'] / r['k_commit'] for r in both]):.2f}x; the read again velkor / kuzu "
              f"{mean([r['v_again'] / r['k_again'] for r in both]):.2f}x")
        mismatches = [r for r in rows if r["note"] not in ("same", "-")]
        print(f"answers: {len(rows) - len(mismatches)} same, {len(mismatches)} differ"
              + (" (#" + ", #".join(str(r["index"]) for r in mismatches) + ")" if mismatches else ""))
    peaks = f"peak RSS velkor {args.peaks['velkor']:.0f} MiB"
    if "kuzu" in args.peaks:
        peaks += f", kuzu {args.peaks['kuzu']:.0f} MiB"
    print(peaks)
    if args.json:
        pathlib.Path(args.json).write_text(json.dumps(rows))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--count", type=int, default=60, help="statements (query_shapes.py's, per --seed)")
    parser.add_argument("--rounds", type=int, default=5, help="commits (and reads after them) per statement")
    parser.add_argument("--new-nodes", type=int, default=3, help="new nodes per commit (two edges each)")
    parser.add_argument("--writes", choices=["cypher", "client"], default="cypher", help="velkor's writes")
    parser.add_argument("--nodes", type=int, default=200_000)
    parser.add_argument("--edges", type=int, default=1_000_000)
    parser.add_argument("--timeout", type=float, default=1800.0, help="seconds per system")
    parser.add_argument("--max-read", type=float, default=2.0,
                        help="a statement whose first run takes longer is left out (for that system)")
    parser.add_argument("--keep", help="build (or reuse) the graph and both databases in this folder")
    parser.add_argument("--only", help="measure only these statements (numbers, comma-separated)")
    parser.add_argument("--velkor-only", action="store_true", help="no kuzu")
    parser.add_argument("--json", help="write each statement's figures to this file")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    parser.add_argument("--target", help=argparse.SUPPRESS)
    parser.add_argument("--job", help=argparse.SUPPRESS)
    parser.add_argument("--out", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args.child, args.target, args.job, args.out)
        return
    try:
        import kuzu  # noqa: F401
        args.kuzu = not args.velkor_only
    except ImportError:
        args.kuzu = False
    with tempfile.TemporaryDirectory(prefix="commits-") as temp:
        directory = pathlib.Path(args.keep or temp)
        directory.mkdir(parents=True, exist_ok=True)
        params = shapes.build(directory, args)
        pools = shapes.pools_of(f"file://{directory / 'velkor'}?ns=bench", params)
        only = {int(x) for x in args.only.split(",")} if args.only else None
        statements = [dict(entry, index=i) for i, entry in enumerate(shapes.make_statements(args.seed, args.count, pools))
                      if only is None or i in only]
        plans = commit_plan(pools, statements, args.rounds, args.new_nodes, args.seed + 2000)
        scratch = pathlib.Path(tempfile.mkdtemp(prefix="commits-scratch-", dir=directory))
        job_file = scratch / "job.json"
        job_file.write_text(json.dumps({"statements": [e["statement"] for e in statements], "plans": plans,
                                        "writes": args.writes, "ids": pools["ids"], "max_read": args.max_read}))
        print(f"graph: {args.nodes} nodes, {args.edges} edges; seed {args.seed}, {len(statements)} statements, "
              f"{args.rounds} rounds each of a commit of {args.new_nodes} nodes, {2 * args.new_nodes} edges and "
              f"one age set (velkor by {args.writes}); times in ms, medians over the rounds; cost = after / again; "
              f"after = velkor after / kuzu after", flush=True)
        reports = {"velkor": run_child("velkor", directory / "velkor", job_file, args, scratch)}
        if args.kuzu:
            reports["kuzu"] = run_child("kuzu", directory / "kuzu", job_file, args, scratch)
        shutil.rmtree(scratch, ignore_errors=True)
    for system, result in reports.items():
        if "error" in result:
            sys.exit(f"{system}: {result['error']}")
    args.peaks = {system: result["peak_mib"] for system, result in reports.items()}
    theirs = reports["kuzu"]["results"] if "kuzu" in reports else [None] * len(statements)
    report(statements, reports["velkor"]["results"], theirs, args)


if __name__ == "__main__":
    main()
