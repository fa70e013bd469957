"""What each of the row executor's special paths still wins: its statements
on the skewed 1M / 5M graph, with the path and without it (left to the
general streaming pipeline and operators), and kuzu side by side, in one run.

    .venv/bin/python bench/special_paths.py --keep DIR [--only path1,path2] [--runs R] [--cold-runs C]
        [--timeout S] [--max-rss-gib G]

The graph, the databases and the measurement are bench/skewed_vs_kuzu.py's
(reuse its --keep folder): every measurement is a child process of its own,
warm = median of R runs after the cold one, cold = the first run of a freshly
opened client (median over C children), peak RSS = the child's VmHWM. A
child past S seconds is recorded as "timeout", one past G GiB as "killed".
"Without" sets VELKOR_SKIP_PATHS to the path's name in the child, which
leaves every other special path on. The answers of all three runs are
compared.
"""

import argparse
import json
import os
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import skewed_vs_kuzu as skewed  # noqa: E402

def extra_queries(p):
    same = lambda text, params=None: (text, text, params or {})  # noqa: E731
    return {
        "1-hop count": ([same("MATCH (a:Person)-[:KNOWS]->(b:Person) WHERE a.age < 10 RETURN count(*) AS n")],
                        False),
        "1-hop comparison": ([same("MATCH (a:Person)-[:KNOWS]->(b:Person) WHERE a.age < b.age "
                                   "RETURN count(*) AS n")], False),
        "4-cliques": ([same("MATCH (a:Person)-[:KNOWS]->(b:Person), (a)-[:KNOWS]->(c:Person), "
                            "(a)-[:KNOWS]->(d:Person), (b)-[:KNOWS]->(c), (b)-[:KNOWS]->(d), (c)-[:KNOWS]->(d) "
                            "RETURN count(*) AS n")], False),
        "filtered rows": ([same("MATCH (p:Person) WHERE p.score > $x RETURN p.name AS name, p.age AS age",
                                {"x": p["score_99"]})], False),
        "unwind count": ([same("UNWIND range(1, 1500) AS x UNWIND range(1, 1500) AS y RETURN count(*) AS n")],
                         False),
        # (kuzu's sum of integers is a 128-bit integer, which the harness does not write)
        "unwind min max": ([same("UNWIND range(1, 1500) AS x UNWIND range(1, 1500) AS y "
                                 "RETURN min(y) AS lo, max(x) AS hi")], False),
    }


# Each special path and the statements it is there for.
PATHS = {
    "scan_aggregate": ["filtered scan", "group-by"],
    "scan_top_n": ["top-k"],
    "expand_count": ["1-hop count"],
    "step_degrees": ["1-hop count"],
    "expand_group_count": ["expand group-by"],
    "expand_projection": ["filtered expand", "filtered expand b", "filtered expand b score"],
    "path_count": ["2-hop", "2-paths", "*1..3 distinct"],
    "cycle_count": ["triangles"],
    "clique_count": ["4-cliques"],
    "column_filtered_scan": ["filtered rows"],
    "unwind_fold": ["unwind count", "unwind min max"],
    "step_comparison_count": ["1-hop comparison"],
}


def measure_velkor(uri, statements, args, scratch, skip):
    previous = os.environ.get("VELKOR_SKIP_PATHS")
    if skip:
        os.environ["VELKOR_SKIP_PATHS"] = skip
    else:
        os.environ.pop("VELKOR_SKIP_PATHS", None)
    try:
        return skewed.measure("velkor", uri, statements, args, scratch)
    finally:
        if previous is None:
            os.environ.pop("VELKOR_SKIP_PATHS", None)
        else:
            os.environ["VELKOR_SKIP_PATHS"] = previous


def ratio(a, b, key):
    if "error" in a or "error" in b or not a.get(key) or not b.get(key):
        return "-"
    return f"{a[key] / b[key]:.2f}x"


def cell(report, key):
    return skewed.fmt_ms(report[key]) if "error" not in report else skewed.short_error(report["error"])


def rss(report):
    return f"{report['peak_mib']:.0f}" if "error" not in report else "-"


def agreement(reports, ordered):
    answers = [skewed.normalise(r["answer"], ordered) for r in reports if "error" not in r]
    if len(answers) < 2:
        return "-"
    return "same" if all(a == answers[0] for a in answers) else "MISMATCH"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--keep", required=True, help="skewed_vs_kuzu.py's folder (graph, both databases)")
    parser.add_argument("--only", help="comma-separated special path names")
    parser.add_argument("--runs", type=int, default=5, help="warm runs (median)")
    parser.add_argument("--cold-runs", type=int, default=3, help="fresh processes for the cold median")
    parser.add_argument("--timeout", type=float, default=60.0, help="seconds per child process")
    parser.add_argument("--max-rss-gib", type=float, default=6.0, help="kill a child above this resident size")
    parser.add_argument("--no-kuzu", action="store_true")
    args = parser.parse_args()

    directory = pathlib.Path(args.keep)
    params_file = directory / "params.json"
    if not params_file.exists():
        sys.exit(f"{params_file} is missing: build the graph with bench/skewed_vs_kuzu.py --keep {directory}")
    params = json.loads(params_file.read_text())
    if (directory / "velkor").exists():
        uri = f"file://{directory / 'velkor'}?ns=bench"
    else:
        uri, load = skewed.load_velkor(directory)
        print(f"velkor load + write back: {load:.1f} s")
    k_path = None
    if not args.no_kuzu:
        try:
            import kuzu  # noqa: F401
            k_path = str(directory / "kuzu")
            if not (directory / "kuzu").exists():
                k_path, _ = skewed.load_kuzu(directory)
        except ImportError:
            pass
    skewed.add_velkor_ids(directory, params)
    scratch = directory / "scratch"
    scratch.mkdir(exist_ok=True)
    wanted = set(args.only.split(",")) if args.only else set(PATHS)
    unknown = wanted - set(PATHS)
    if unknown:
        sys.exit(f"unknown paths: {', '.join(sorted(unknown))}; known: {', '.join(PATHS)}")

    queries = {**skewed.queries(params), **extra_queries(params)}

    print(f"times in ms; with = the special path on, without = VELKOR_SKIP_PATHS=<path>; warm = median of up to "
          f"{args.runs} runs, cold = first run of a fresh client (median of up to {args.cold_runs}); "
          f"RSS = the child's peak (MiB); timeout {args.timeout:g} s")
    print(f"{'path':<21} {'query':<24} {'with':>8} {'without':>8} {'kuzu':>8} {'w/o:with':>8} {'with:kz':>8} "
          f"{'w/o:kz':>8} | {'with':>8} {'without':>8} {'kuzu':>8} {'w/o:with':>8} {'with:kz':>8} {'w/o:kz':>8} | "
          f"{'RSS w':>6} {'RSS w/o':>7} {'RSS k':>6}  answers")
    print(f"{'':<21} {'':<24} {'--- warm':<62}| {'--- cold':<62}|")
    for path in PATHS:
        if path not in wanted:
            continue
        for name in PATHS[path]:
            statements, ordered = queries[name]
            on = measure_velkor(uri, statements, args, scratch, None)
            off = measure_velkor(uri, statements, args, scratch, path)
            theirs = skewed.measure("kuzu", k_path, statements, args, scratch) if k_path else {"error": "no kuzu"}
            columns = []
            for key in ("warm", "cold"):
                columns.append(f"{cell(on, key):>8} {cell(off, key):>8} {cell(theirs, key):>8} "
                               f"{ratio(off, on, key):>8} {ratio(on, theirs, key):>8} {ratio(off, theirs, key):>8}")
            print(f"{path:<21} {name:<24} {columns[0]} | {columns[1]} | {rss(on):>6} {rss(off):>7} {rss(theirs):>6}  "
                  f"{agreement([on, off, theirs], ordered)}", flush=True)


if __name__ == "__main__":
    main()
