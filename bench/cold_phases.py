"""What the first statement after opening a database pays, phase by phase:
velkor beside kuzu, in one run, for chosen statements of query_shapes.py.

    .venv/bin/python bench/cold_phases.py --keep DIR --seed S --only 1,27,21 [--count N] [--repeat K]

DIR is a query_shapes.py --keep folder (graph and both databases built;
one run at a time, so take a copy of a shared one). The statements are
query_shapes.py's for --seed and --count. Each statement runs in a fresh
child process per system, --repeat times (the median of each phase shown):

  import   importing the Python package
  open     velkor: Client(uri); kuzu: Database and Connection
  first    the statement's first run on the freshly opened database
  second   its second run (what the first paid for once is then held)
  reads    velkor: the store reads made by open and by the first run, and
           their bytes (a local directory counts them: Client._store_reads)

and for velkor, with its profiling switch on (VELKOR_PROFILE_DUMP=1), the
first run's own spans: open.session (manifest, writer claim, recovery),
open.ahead (what is left of the tables' read-ahead), plan (parsing and
planning; a second run takes the plan from the cache) and execute (the
walker). Spans time nested work twice, so they are shown as measured, not
as a sum. Answers of the two systems are compared as query_shapes does.
"""

import argparse
import json
import os
import pathlib
import statistics
import subprocess
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import query_shapes as shapes  # noqa: E402
import skewed_vs_kuzu as skewed  # noqa: E402

SPANS = {"open.session": "Database::open.session", "open.ahead": "Database::open.read_ahead_wait",
         "plan": "statement::plan", "execute": "walker::execute"}


def child(system, target, statement, out):
    report = {}
    start = time.perf_counter()
    if system == "velkor":
        import velkor
        report["import"] = time.perf_counter() - start
        start = time.perf_counter()
        client = velkor.Client(target)
        report["open"] = time.perf_counter() - start
        opened = client._store_reads()
        spans_before = velkor._lib._span_nanos()
        run = lambda: [list(r.values()) for r in client.cypher(statement[0], statement[2]).rows()]  # noqa: E731
    else:
        import kuzu
        report["import"] = time.perf_counter() - start
        start = time.perf_counter()
        database = kuzu.Database(target)
        connection = kuzu.Connection(database)
        report["open"] = time.perf_counter() - start
        params = statement[3] if len(statement) > 3 else statement[2]
        run = lambda: [list(r) for r in connection.execute(statement[1], params).get_all()]  # noqa: E731
    start = time.perf_counter()
    report["answer"] = run()
    report["first"] = time.perf_counter() - start
    if system == "velkor":
        after = client._store_reads()
        report["open_reads"] = list(opened)
        report["first_reads"] = [after[0] - opened[0], after[1] - opened[1]]
        spans = velkor._lib._span_nanos()
        report["spans"] = {short: (spans.get(name, 0) - (0 if short.startswith("open") else spans_before.get(name, 0)))
                           / 1e9 for short, name in SPANS.items()}
    start = time.perf_counter()
    run()
    report["second"] = time.perf_counter() - start
    report["peak_mib"] = skewed.peak_mib()
    pathlib.Path(out).write_text(json.dumps(report))


def run_child(system, target, statement, scratch):
    out = scratch / f"phases-{system}.json"
    task = scratch / "phases-statement.json"
    task.write_text(json.dumps(statement))
    env = dict(os.environ)
    if system == "velkor":
        env["VELKOR_PROFILE_DUMP"] = "1"
    subprocess.run([sys.executable, __file__, "--child", system, "--target", target, "--statement", str(task),
                    "--out", str(out)], check=True, env=env)
    return json.loads(out.read_text())


def median_report(reports):
    def med(get):
        return statistics.median(get(r) for r in reports)
    first = reports[0]
    out = {key: med(lambda r, k=key: r[k]) for key in ("import", "open", "first", "second", "peak_mib")}
    out["answer"] = first["answer"]
    if "spans" in first:
        out["spans"] = {k: med(lambda r, k=k: r["spans"][k]) for k in first["spans"]}
        out["open_reads"] = [med(lambda r, i=i: r["open_reads"][i]) for i in (0, 1)]
        out["first_reads"] = [med(lambda r, i=i: r["first_reads"][i]) for i in (0, 1)]
    return out


def ms(seconds):
    return f"{seconds * 1e3:.1f}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--keep", help="a query_shapes.py --keep folder")
    parser.add_argument("--seed", type=int, default=202)
    parser.add_argument("--count", type=int, default=60)
    parser.add_argument("--only", help="statement numbers, comma-separated")
    parser.add_argument("--repeat", type=int, default=3, help="fresh processes per statement and system")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    parser.add_argument("--target", help=argparse.SUPPRESS)
    parser.add_argument("--statement", help=argparse.SUPPRESS)
    parser.add_argument("--out", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args.child, args.target, json.loads(pathlib.Path(args.statement).read_text()), args.out)
        return
    directory = pathlib.Path(args.keep)
    params = json.loads((directory / "params.json").read_text())
    uri = f"file://{directory / 'velkor'}?ns=bench"
    statements = shapes.make_statements(args.seed, args.count, shapes.pools_of(uri, params))
    wanted = [int(x) for x in args.only.split(",")] if args.only else range(len(statements))
    scratch = directory / "scratch"
    scratch.mkdir(exist_ok=True)
    os.sync()
    load = os.getloadavg()
    print(f"seed {args.seed}; median of {args.repeat} fresh processes; times in ms; load average {load[0]:.1f} "
          f"on {os.cpu_count()} cores")
    print(f"{'#':>4} {'sys':<6} {'import':>7} {'open':>7} {'first':>8} {'second':>8} {'session':>8} {'ahead':>6} "
          f"{'plan':>6} {'execute':>8} {'open reads':>16} {'first reads':>17} {'RSS':>5}  answers")
    for index in wanted:
        statement = statements[index]["statement"]
        mine = median_report([run_child("velkor", uri, statement, scratch) for _ in range(args.repeat)])
        theirs = median_report([run_child("kuzu", str(directory / "kuzu"), statement, scratch)
                                for _ in range(args.repeat)])
        ordered = statements[index]["ordered"]
        same = (skewed.normalise(shapes.comparable([mine["answer"]]), ordered)
                == skewed.normalise(shapes.comparable([theirs["answer"]]), ordered))
        s = mine["spans"]
        reads = lambda pair: f"{pair[0]:.0f} / {pair[1] / 1e6:.2f} MB"  # noqa: E731
        print(f"{index:>4} {'velkor':<6} {ms(mine['import']):>7} {ms(mine['open']):>7} {ms(mine['first']):>8} "
              f"{ms(mine['second']):>8} {ms(s['open.session']):>8} {ms(s['open.ahead']):>6} {ms(s['plan']):>6} "
              f"{ms(s['execute']):>8} {reads(mine['open_reads']):>16} {reads(mine['first_reads']):>17} "
              f"{mine['peak_mib']:>5.0f}  {'same' if same else 'DIFFER'}")
        print(f"{'':>4} {'kuzu':<6} {ms(theirs['import']):>7} {ms(theirs['open']):>7} {ms(theirs['first']):>8} "
              f"{ms(theirs['second']):>8} {'':>8} {'':>6} {'':>6} {'':>8} {'':>16} {'':>17} "
              f"{theirs['peak_mib']:>5.0f}", flush=True)


if __name__ == "__main__":
    main()
