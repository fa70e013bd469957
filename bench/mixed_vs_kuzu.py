"""Writes interleaved with reads on a graph with power-law degrees: velkor
side by side with kuzu, in one run, per round and in total, with peak
resident memory.

    .venv/bin/python bench/mixed_vs_kuzu.py [--nodes N] [--edges M] [--rounds R]
        [--batch K] [--flush-every F] [--keep DIR] [--timeout S]

The graph is bench/skewed_vs_kuzu.py's (fixed seed; unique `name` and
`score`, `age`, one of 50 cities; hubs on both ends), loaded once into both
systems (or reused from --keep). Each system then runs in a child process of
its own, on a fresh copy of its database, and repeats R rounds of what a
program that keeps a graph up to date does:

  write   K new `Person` nodes (UNWIND ... CREATE), 3 `KNOWS` edges from each
          (to the largest hub, to an old node, to the round's previous new
          node), and K existing nodes' ages set by name (UNWIND ... MATCH ...
          SET); velkor commits once per round (kuzu commits each statement)
  reads   point      a new node by name
          hub in     the largest hub's in-degree (it gains K edges a round)
          1-hop      names of the partners of the round's new nodes and of
                     K old ones
          filtered   how many nodes are above the 90th score percentile
          group-by   cities of the nodes above the 90th score percentile
          top-k      the 10 nodes of highest score (the round's new ones)
          expand     the whole graph's relationships grouped by target city
          2-hop      distinct nodes two steps from the round's new nodes

velkor flushes every F rounds (0: never), as a long-running program would.
Times are medians over the rounds (the first round is shown apart: it is
the first statement of each kind on a freshly opened database). Answers of
both systems are compared in every round.
"""

import argparse
import json
import os
import pathlib
import re
import shutil
import statistics
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from child_on_copy import run_on_copy  # noqa: E402
import skewed_vs_kuzu as skewed  # noqa: E402

WRITE_NODES = ("UNWIND $rows AS r CREATE (:Person {name: r.name, score: r.score, age: r.age, city: r.city})")
WRITE_EDGES = ("UNWIND $rows AS r MATCH (a:Person {name: r.a}), (b:Person {name: r.b}) "
               "CREATE (a)-[:KNOWS]->(b)")
WRITE_AGES = "UNWIND $rows AS r MATCH (p:Person {name: r.n}) SET p.age = r.age"

READS = {
    "point": "MATCH (p:Person {name: $new}) RETURN p.age AS age, p.score AS score",
    "hub in": "MATCH (:Person)-[:KNOWS]->(h:Person {name: $hub}) RETURN count(*) AS n",
    "1-hop": ("MATCH (p:Person)-[:KNOWS]->(q:Person) WHERE p.name IN $names "
              "RETURN p.name AS p, q.name AS q"),
    "filtered": "MATCH (p:Person) WHERE p.score > $x RETURN count(*) AS n",
    "group-by": "MATCH (p:Person) WHERE p.score > $x RETURN p.city AS city, count(*) AS n",
    "top-k": "MATCH (p:Person) RETURN p.name AS name, p.score AS score ORDER BY p.score DESC LIMIT 10",
    "expand": "MATCH (a:Person)-[:KNOWS]->(b:Person) RETURN b.city AS city, count(*) AS n",
    "2-hop": ("MATCH (p:Person)-[:KNOWS]->(:Person)-[:KNOWS]->(q:Person) WHERE p.name IN $new_names "
              "RETURN count(DISTINCT q) AS n"),
}


def round_plan(params, names, rounds, batch, seed=11):
    """What each round writes and reads; the same for both systems."""
    import numpy as np
    rng = np.random.default_rng(seed)
    cities = [f"city{c}" for c in range(50)]
    plans = []
    previous = None
    for index in range(rounds):
        new = [f"new{index:04d}-{i:05d}" for i in range(batch)]
        nodes = [{"name": n, "score": float(1000.0 + index * batch + i), "age": int(rng.integers(0, 100)),
                  "city": cities[int(rng.integers(0, 50))]} for i, n in enumerate(new)]
        old = [names[int(i)] for i in rng.integers(0, len(names), batch)]
        edges = []
        for i, n in enumerate(new):
            edges.append({"a": n, "b": params["hub"]})
            edges.append({"a": n, "b": old[i]})
            edges.append({"a": n, "b": previous[i] if previous else old[(i + 1) % batch]})
        ages = [{"n": n, "age": int(rng.integers(0, 100))} for n in sorted(set(old))]
        reads = {"new": new[0], "hub": params["hub"], "names": new + old, "x": params["score_90"],
                 "new_names": new}
        plans.append({"nodes": nodes, "edges": edges, "ages": ages, "reads": reads})
        previous = new
    return plans


def peak_mib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return 0.0


def child(system, target, plan_file, flush_every, out):
    with open(plan_file) as f:
        plans = json.load(f)
    if system == "velkor":
        import velkor
        client = velkor.Client(target)

        def run(text, params):
            return [list(r.values()) for r in client.cypher(text, params).rows()]

        def commit(index):
            client.commit()
            if flush_every and (index + 1) % flush_every == 0:
                client.flush()
    else:
        import kuzu
        database = kuzu.Database(target)
        connection = kuzu.Connection(database)

        def run(text, params):
            return [list(r) for r in connection.execute(text, params).get_all()]

        def commit(index):
            pass

    times = {"write": []}
    times.update({name: [] for name in READS})
    answers = []
    for index, plan in enumerate(plans):
        start = time.perf_counter()
        run(WRITE_NODES, {"rows": plan["nodes"]})
        run(WRITE_EDGES, {"rows": plan["edges"]})
        run(WRITE_AGES, {"rows": plan["ages"]})
        commit(index)
        times["write"].append(time.perf_counter() - start)
        round_answers = {}
        for name, text in READS.items():
            params = {k: v for k, v in plan["reads"].items() if re.search(rf"\${k}\b", text)}
            start = time.perf_counter()
            round_answers[name] = run(text, params)
            times[name].append(time.perf_counter() - start)
        answers.append(round_answers)
    with open(out, "w") as f:
        json.dump({"times": times, "answers": answers, "peak_mib": peak_mib()}, f)


def run_child(system, source, plan_file, args, scratch):
    return run_on_copy(__file__, system, source, scratch,
                       ["--plan", str(plan_file), "--flush-every", str(args.flush_every)], args.timeout)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--nodes", type=int, default=200_000)
    parser.add_argument("--edges", type=int, default=1_000_000)
    parser.add_argument("--rounds", type=int, default=20)
    parser.add_argument("--batch", type=int, default=100)
    parser.add_argument("--flush-every", type=int, default=10)
    parser.add_argument("--timeout", type=float, default=900.0)
    parser.add_argument("--keep", help="build (or reuse) the graph and both databases in this folder")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    parser.add_argument("--target", help=argparse.SUPPRESS)
    parser.add_argument("--plan", help=argparse.SUPPRESS)
    parser.add_argument("--out", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args.child, args.target, args.plan, args.flush_every, args.out)
        return
    import pyarrow.parquet as pq

    with tempfile.TemporaryDirectory(prefix="mixed-") as temp:
        directory = pathlib.Path(args.keep or temp)
        directory.mkdir(parents=True, exist_ok=True)
        params_file = directory / "params.json"
        if params_file.exists():
            params = json.loads(params_file.read_text())
        else:
            params = skewed.generate(directory, args.nodes, args.edges)
            params_file.write_text(json.dumps(params))
        if not (directory / "velkor").exists():
            skewed.load_velkor(directory)
        if not (directory / "kuzu").exists():
            skewed.load_kuzu(directory)
        nodes = pq.read_table(directory / "k_nodes.parquet", columns=["name"]).column("name").to_pylist()
        edges = pq.read_table(directory / "k_edges.parquet").to_pydict()
        sources = list(edges.values())[1]
        counts = {}
        for target in sources:
            counts[target] = counts.get(target, 0) + 1
        params["hub"] = max(counts, key=counts.get)
        scratch = pathlib.Path(tempfile.mkdtemp(prefix="mixed-scratch-", dir=directory))
        plan_file = scratch / "plan.json"
        plan_file.write_text(json.dumps(round_plan(params, nodes, args.rounds, args.batch)))
        print(f"graph: {len(nodes)} nodes, {len(sources)} edges; {args.rounds} rounds of {args.batch} new nodes, "
              f"{3 * args.batch} edges and {args.batch} updates; velkor flushes every {args.flush_every} rounds")
        reports = {system: run_child(system, directory / ("velkor" if system == "velkor" else "kuzu"),
                                     plan_file, args, scratch) for system in ("velkor", "kuzu")}
        shutil.rmtree(scratch, ignore_errors=True)
    mine, theirs = reports["velkor"], reports["kuzu"]
    for system, report in reports.items():
        if "error" in report:
            print(f"{system}: {report['error']}")
    if "error" in mine or "error" in theirs:
        return
    print("times in ms; first = round 1, median = rounds 2..R; ratio = velkor / kuzu (below 1: velkor faster)")
    print(f"{'step':<10} {'v first':>9} {'k first':>9} {'ratio':>7} {'v median':>9} {'k median':>9} {'ratio':>7}  answers")
    for name in ["write"] + list(READS):
        v, k = mine["times"][name], theirs["times"][name]
        vm = statistics.median(v[1:] or v)
        km = statistics.median(k[1:] or k)
        same = "-"
        if name != "write":
            same = "same"
            for index, (a, b) in enumerate(zip(mine["answers"], theirs["answers"])):
                if skewed.normalise([a[name]], False) != skewed.normalise([b[name]], False):
                    same = f"MISMATCH in round {index + 1}"
                    break
        print(f"{name:<10} {v[0] * 1e3:>9.1f} {k[0] * 1e3:>9.1f} {v[0] / k[0]:>6.2f}x {vm * 1e3:>9.1f} "
              f"{km * 1e3:>9.1f} {vm / km:>6.2f}x  {same}")
    total_v = sum(sum(t) for t in mine["times"].values())
    total_k = sum(sum(t) for t in theirs["times"].values())
    print(f"total: velkor {total_v:.2f} s, kuzu {total_k:.2f} s ({total_v / total_k:.2f}x); "
          f"peak RSS velkor {mine['peak_mib']:.0f} MiB, kuzu {theirs['peak_mib']:.0f} MiB")


if __name__ == "__main__":
    main()
