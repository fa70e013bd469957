"""What a user meets first on a loaded graph: velkor side by side with kuzu,
in one run, each measure in a fresh process on a fresh copy of the loaded
database.

    .venv/bin/python bench/first_touch_vs_kuzu.py [--nodes N] [--edges M] [--rows R] [--runs K]
        [--keep DIR] [--only m1,m2] [--edge-weights]

The graph is skewed_vs_kuzu.py's (N `Person` nodes with a unique text `name`,
a unique float `score`, `age` and one of 50 `city`; M `KNOWS` edges with
power-law degrees; with --edge-weights each carries an int `w`). It is bulk-loaded once into velkor twice (one store with
a unique constraint on `name` declared before the load, one without) and
into kuzu (`name` the primary key); the load of the constrained store is
timed step by step (load nodes, load edges, commit, flush) with its peak
resident set and CPU time (all threads, which other work on the machine
disturbs less than wall time), and so is kuzu's COPY + CHECKPOINT.

Measures (times in ms; cold = the first statement of a freshly opened
client; warm = median of K more statements of the same shape on new rows):
  merge      UNWIND $rows AS r MERGE (p:Person {name: r.name}) SET p.age = r.age
             (R rows, half of them existing names), on both velkor stores
  create     UNWIND $rows AS r CREATE (:Person {...}) of R new names, on both
             velkor stores
  constraint CREATE CONSTRAINT ... REQUIRE p.name IS UNIQUE on the store
             without one (kuzu has no peer: its key is declared up front)
  arrow      scan_label_arrow("Person") against kuzu's MATCH ... RETURN of
             the same four columns as Arrow
After the writes each child checks the state against the data: the node
count, no duplicate names, and every written row's age. Answers of the two
systems are compared. Peak RSS is each child's own (VmHWM).
"""

import argparse
import json
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import skewed_vs_kuzu as skewed  # noqa: E402

MERGE = "UNWIND $rows AS r MERGE (p:Person {name: r.name}) SET p.age = r.age"
CREATE = "UNWIND $rows AS r CREATE (:Person {name: r.name, score: r.score, age: r.age, city: r.city})"
CONSTRAINT = "CREATE CONSTRAINT FOR (p:Person) REQUIRE p.name IS UNIQUE"
ARROW_K = "MATCH (p:Person) RETURN p.name AS name, p.score AS score, p.age AS age, p.city AS city"


def peak_mib():
    return skewed.peak_mib()


def cpu_seconds():
    """User and system CPU time of this process so far, all threads."""
    import resource
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def row_sets(params_dir, shape, rows, count, seed):
    """`count` lists of `rows` rows: MERGE lists take half existing names."""
    import pyarrow.parquet as pq
    names = pq.read_table(params_dir / "k_nodes.parquet", columns=["name"]).column(0).to_pylist()
    import random
    rng = random.Random(seed)
    out = []
    for k in range(count):
        batch = []
        for j in range(rows):
            if shape == "merge":  # every row the same fields: kuzu takes a list of one struct type
                name = names[rng.randrange(len(names))] if j % 2 == 0 else f"new-{seed}-{k}-{j}"
                batch.append({"name": name, "age": 1000 + k})
            else:
                batch.append({"name": f"new-{seed}-{k}-{j}", "age": 1000 + k, "score": -1.0 - k * rows - j,
                              "city": "city0"})
        out.append(batch)
    return out


def velkor_child(target, task, out):
    import velkor
    report = {}
    start = time.perf_counter()
    client = velkor.Client(target)
    report["open"] = time.perf_counter() - start
    if task["shape"] in ("merge", "create"):
        text = MERGE if task["shape"] == "merge" else CREATE
        times = []
        for batch in task["batches"]:
            start = time.perf_counter()
            client.cypher(text, {"rows": batch})
            times.append(time.perf_counter() - start)
        report["times"] = times
        report["state"] = velkor_state(client, task["batches"])
    elif task["shape"] == "constraint":
        start = time.perf_counter()
        client.cypher(CONSTRAINT)
        report["times"] = [time.perf_counter() - start]
        report["state"] = [len(client.cypher("SHOW CONSTRAINTS").rows())]
    else:
        times = []
        for _ in range(task["repeat"]):
            start = time.perf_counter()
            table = client.scan_label_arrow("Person")
            times.append(time.perf_counter() - start)
        report["times"] = times
        report["state"] = arrow_digest(table)
    report["peak_mib"] = peak_mib()
    json.dump(report, open(out, "w"))


def kuzu_child(target, task, out):
    import kuzu
    report = {}
    start = time.perf_counter()
    database = kuzu.Database(target)
    connection = kuzu.Connection(database)
    report["open"] = time.perf_counter() - start
    if task["shape"] in ("merge", "create"):
        text = MERGE if task["shape"] == "merge" else CREATE
        times = []
        for batch in task["batches"]:
            start = time.perf_counter()
            connection.execute(text, {"rows": batch})
            times.append(time.perf_counter() - start)
        report["times"] = times
        run = lambda q, p=None: [list(r) for r in connection.execute(q, p or {}).get_all()]  # noqa: E731
        report["state"] = state_of(run, task["batches"])
    else:
        times = []
        for _ in range(task["repeat"]):
            start = time.perf_counter()
            table = connection.execute(ARROW_K).get_as_arrow()
            times.append(time.perf_counter() - start)
        report["times"] = times
        report["state"] = arrow_digest(table)
    report["peak_mib"] = peak_mib()
    json.dump(report, open(out, "w"))


def velkor_state(client, batches):
    run = lambda q, p=None: [list(r.values()) for r in client.cypher(q, p or {}).rows()]  # noqa: E731
    return state_of(run, batches)


def state_of(run, batches):
    """Node count, distinct names, and each written name's final age."""
    count = run("MATCH (p:Person) RETURN count(*) AS n")[0][0]
    distinct = run("MATCH (p:Person) RETURN count(DISTINCT p.name) AS n")[0][0]
    final = {}
    for batch in batches:
        for row in batch:
            final[row["name"]] = row["age"]
    wanted = sorted(final)
    got = run("UNWIND $names AS n MATCH (p:Person {name: n}) RETURN p.name AS name, p.age AS age", {"names": wanted})
    ages_ok = sorted(map(tuple, got)) == sorted(final.items())
    return [count, distinct, ages_ok]


def arrow_digest(table):
    import pyarrow.compute as pc
    names = table.column("name")
    return [table.num_rows, pc.sum(table.column("age")).as_py(), round(pc.sum(table.column("score")).as_py(), 3),
            pc.count_distinct(names).as_py(), pc.count_distinct(table.column("city")).as_py()]


def run_child(system, source, task, scratch, copy=True):
    target = source
    if copy:
        target = scratch / f"{system}-copy"
        if target.exists():
            shutil.rmtree(target) if target.is_dir() else target.unlink()
        if pathlib.Path(source).is_dir():
            shutil.copytree(source, target)
        else:
            shutil.copy(source, target)
            if pathlib.Path(str(source) + ".wal").exists():
                shutil.copy(str(source) + ".wal", str(target) + ".wal")
        os.sync()
    task_file = scratch / "task.json"
    task_file.write_text(json.dumps(task))
    out = scratch / "out.json"
    uri = f"file://{target}?ns=bench" if system == "velkor" else str(target)
    subprocess.run([sys.executable, __file__, "--child", system, "--target", uri, "--task", str(task_file),
                    "--out", str(out)], check=True)
    return json.loads(out.read_text())


def load_velkor_child(directory, name, constrained, out):
    import velkor
    steps = {}
    client = velkor.Client(f"file://{directory / name}?ns=bench")

    def step(label, call):
        start = time.perf_counter()
        call()
        steps[label] = time.perf_counter() - start
        steps[f"{label}_peak_mib"] = peak_mib()

    if constrained:
        step("constraint", lambda: client.cypher(CONSTRAINT))
    step("load_nodes", lambda: client.load_parquet_nodes("Person", str(directory / "v_nodes.parquet")))
    step("load_edges", lambda: client.load_parquet_edges("KNOWS", str(directory / "v_edges.parquet")))
    step("commit", client.commit)
    step("flush", client.flush)
    steps["peak_mib"] = peak_mib()
    steps["cpu_s"] = cpu_seconds()
    json.dump(steps, open(out, "w"))


def load_kuzu_child(directory, out):
    import kuzu
    steps = {}
    database = kuzu.Database(str(directory / "kuzu"))
    connection = kuzu.Connection(database)
    start = time.perf_counter()
    connection.execute("CREATE NODE TABLE Person(name STRING, score DOUBLE, age INT64, city STRING, "
                       "PRIMARY KEY(name))")
    import pyarrow.parquet as pq
    weighted = "w" in pq.read_schema(directory / "k_edges.parquet").names
    connection.execute("CREATE REL TABLE KNOWS(FROM Person TO Person" + (", w INT64)" if weighted else ")"))
    connection.execute(f"COPY Person FROM '{directory / 'k_nodes.parquet'}'")
    steps["copy_nodes"] = time.perf_counter() - start
    start = time.perf_counter()
    connection.execute(f"COPY KNOWS FROM '{directory / 'k_edges.parquet'}'")
    steps["copy_edges"] = time.perf_counter() - start
    start = time.perf_counter()
    connection.execute("CHECKPOINT")
    steps["checkpoint"] = time.perf_counter() - start
    steps["peak_mib"] = peak_mib()
    steps["cpu_s"] = cpu_seconds()
    json.dump(steps, open(out, "w"))


def build(directory, have_kuzu):
    """Builds what is missing; returns the load breakdowns of what it built."""
    reports = {}
    for name, constrained in (("velkor", True), ("velkor_plain", False)):
        if not (directory / name).exists():
            out = directory / f"load-{name}.json"
            subprocess.run([sys.executable, __file__, "--load", name, "--target", str(directory),
                            "--out", str(out)] + (["--constrained"] if constrained else []), check=True)
            reports[name] = json.loads(out.read_text())
    if have_kuzu and not (directory / "kuzu").exists():
        out = directory / "load-kuzu.json"
        subprocess.run([sys.executable, __file__, "--load", "kuzu", "--target", str(directory), "--out", str(out)],
                       check=True)
        reports["kuzu"] = json.loads(out.read_text())
    return reports


def fmt(seconds):
    return "-" if seconds is None else f"{seconds * 1e3:.1f}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--nodes", type=int, default=1_000_000)
    parser.add_argument("--edges", type=int, default=5_000_000)
    parser.add_argument("--rows", type=int, default=20)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--keep")
    parser.add_argument("--only")
    parser.add_argument("--edge-weights", action="store_true",
                        help="give every edge an int property w (when the graph is generated)")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    parser.add_argument("--load", help=argparse.SUPPRESS)
    parser.add_argument("--constrained", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--target", help=argparse.SUPPRESS)
    parser.add_argument("--task", help=argparse.SUPPRESS)
    parser.add_argument("--out", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        task = json.loads(pathlib.Path(args.task).read_text())
        (velkor_child if args.child == "velkor" else kuzu_child)(args.target, task, args.out)
        return
    if args.load:
        directory = pathlib.Path(args.target)
        if args.load == "kuzu":
            load_kuzu_child(directory, args.out)
        else:
            load_velkor_child(directory, args.load, args.constrained, args.out)
        return
    try:
        import kuzu  # noqa: F401
        have_kuzu = True
    except ImportError:
        have_kuzu = False
    wanted = set(args.only.split(",")) if args.only else None
    with tempfile.TemporaryDirectory(prefix="first-touch-") as temp:
        directory = pathlib.Path(args.keep or temp)
        directory.mkdir(parents=True, exist_ok=True)
        if not (directory / "params.json").exists():
            params = skewed.generate(directory, args.nodes, args.edges, edge_weights=args.edge_weights)
            (directory / "params.json").write_text(json.dumps(params))
        loads = build(directory, have_kuzu)
        for name, steps in loads.items():
            shown = {"peak_mib": lambda v: f"peak {v:.0f} MiB", "cpu_s": lambda v: f"cpu {v:.2f} s"}
            timed = {k: v for k, v in steps.items() if not k.endswith("_peak_mib")}
            print(f"load {name}: " + ", ".join(shown[k](v) if k in shown else f"{k} {v:.2f} s"
                                               for k, v in timed.items()) +
                  f" (total {sum(v for k, v in timed.items() if k not in shown):.2f} s)", flush=True)
            by_step = [f"{k[:-len('_peak_mib')]} {v:.0f}" for k, v in steps.items() if k.endswith("_peak_mib")]
            if by_step:
                print(f"  peak MiB after each step: {', '.join(by_step)}", flush=True)
        scratch = directory / "scratch"
        scratch.mkdir(exist_ok=True)
        print(f"graph in {directory}; times in ms; ratio = velkor / kuzu (below 1: velkor faster); "
              f"warm = median of {args.runs}; RSS = the child's peak (MiB)")
        print(f"{'measure':<22} {'v cold':>9} {'v warm':>8} {'k cold':>9} {'k warm':>8} {'cold x':>7} "
              f"{'RSS v':>6} {'RSS k':>6}  state")
        k_path = directory / "kuzu"
        for shape in ("merge", "create"):
            if wanted and shape not in wanted:
                continue
            batches = row_sets(directory, shape, args.rows, 1 + args.runs, seed=len(shape))
            task = {"shape": shape, "batches": batches}
            theirs = run_child("kuzu", k_path, task, scratch) if have_kuzu else None
            for store in ("velkor", "velkor_plain"):
                mine = run_child("velkor", directory / store, task, scratch)
                show(f"{shape} {args.rows} ({'unique' if store == 'velkor' else 'no constraint'})", mine, theirs)
        if not wanted or "constraint" in wanted:
            mine = run_child("velkor", directory / "velkor_plain", {"shape": "constraint"}, scratch)
            show("create constraint", mine, None)
        if not wanted or "arrow" in wanted:
            task = {"shape": "arrow", "repeat": 1 + args.runs}
            mine = run_child("velkor", directory / "velkor", task, scratch, copy=False)
            theirs = run_child("kuzu", k_path, task, scratch, copy=False) if have_kuzu else None
            show("scan_label_arrow", mine, theirs)


def show(name, mine, theirs):
    warm = lambda r: statistics.median(r["times"][1:]) if r and len(r["times"]) > 1 else None  # noqa: E731
    cold = lambda r: r["times"][0] if r else None  # noqa: E731
    ratio = f"{cold(mine) / cold(theirs):.2f}x" if theirs else "-"
    state = f"velkor {mine['state']}"
    if theirs:
        state += " same" if mine["state"] == theirs["state"] else f" MISMATCH kuzu {theirs['state']}"
    rss_k = f"{theirs['peak_mib']:.0f}" if theirs else "-"
    print(f"{name:<22} {fmt(cold(mine)):>9} {fmt(warm(mine)):>8} {fmt(cold(theirs)):>9} {fmt(warm(theirs)):>8} "
          f"{ratio:>7} {mine['peak_mib']:>6.0f} {rss_k:>6}  {state}", flush=True)


if __name__ == "__main__":
    main()
