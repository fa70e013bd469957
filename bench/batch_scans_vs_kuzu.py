"""Label-scan statements of the kinds users write next to the benchmarked
ones (expression sort keys, CASE bands, two grouping keys with WITH ...
WHERE, DISTINCT, string predicates, several aggregates per group): velkor
as configured (special paths, then the batch executor), velkor with every
special path skipped (VELKOR_SKIP_PATHS=all: the batch operators alone),
velkor with VELKOR_BATCH_EXEC=0 (the row executor and its special paths),
and kuzu, in one run, warm and cold, with peak resident memory.

    .venv/bin/python bench/batch_scans_vs_kuzu.py [--nodes N] [--edges M] [--runs R] [--cold-runs C]
        [--timeout S] [--only q1,q2] [--keep DIR]

The graph and the measuring are bench/skewed_vs_kuzu.py's (a `Person`
label of N nodes with a unique `name` and `score`, `age` 0..99 and one of
50 cities; one child process per measurement; answers compared). The
edges only make the graph the same as there; no statement here reads them.
"""

import argparse
import os
import pathlib
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).parent))
import skewed_vs_kuzu as skewed  # noqa: E402


def queries(p):
    same = lambda text, params=None: (text, text, params or {})  # noqa: E731
    return {
        "top-k score*age": ([same("MATCH (p:Person) RETURN p.name AS name, p.score * p.age AS s "
                                  "ORDER BY s DESC LIMIT 10")], True),
        "top-k score": ([same("MATCH (p:Person) RETURN p.name AS name, p.score AS score "
                              "ORDER BY p.score DESC LIMIT 10")], True),
        "CASE bands": ([same("MATCH (p:Person) RETURN CASE WHEN p.age < 18 THEN 'minor' WHEN p.age < 65 "
                             "THEN 'adult' ELSE 'senior' END AS band, count(*) AS n")], False),
        "2 keys + WHERE": ([same("MATCH (p:Person) WITH p.city AS city, p.age / 10 AS decade, count(*) AS n "
                                 "WHERE n > 1900 RETURN city, decade, n")], False),
        "DISTINCT city": ([same("MATCH (p:Person) RETURN DISTINCT p.city AS city")], False),
        "CONTAINS count": ([same("MATCH (p:Person) WHERE p.name CONTAINS '-ab' RETURN count(*) AS n")], False),
        "STARTS WITH": ([same("MATCH (p:Person) WHERE p.name STARTS WITH 'p00012' "
                              "RETURN p.name AS name, p.age AS age")], False),
        "min/max/avg city": ([same("MATCH (p:Person) RETURN p.city AS city, min(p.score) AS lo, "
                                   "max(p.score) AS hi, avg(p.age) AS a")], False),
        "group-by filter": ([same("MATCH (p:Person) WHERE p.score > $x RETURN p.city AS city, count(*) AS n",
                                  {"x": p["score_90"]})], False),
        "filtered count": ([same("MATCH (p:Person) WHERE p.score > $x RETURN count(*) AS n",
                                 {"x": p["score_90"]})], False),
        "sum expr distinct": ([same("MATCH (p:Person) WHERE p.age >= 30 "
                                    "RETURN sum(p.age * 2 + 1) AS s, count(DISTINCT p.age) AS d")], False),
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--nodes", type=int, default=1_000_000)
    parser.add_argument("--edges", type=int, default=1_000_000)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--cold-runs", type=int, default=3)
    parser.add_argument("--timeout", type=float, default=180.0)
    parser.add_argument("--max-rss-gib", type=float, default=8.0)
    parser.add_argument("--only")
    parser.add_argument("--keep")
    args = parser.parse_args()
    try:
        import kuzu  # noqa: F401
        have_kuzu = True
    except ImportError:
        have_kuzu = False
    with tempfile.TemporaryDirectory(prefix="batch-scans-") as temp:
        directory = pathlib.Path(args.keep or temp)
        directory.mkdir(parents=True, exist_ok=True)
        params_file = directory / "params.json"
        if params_file.exists():
            params = skewed.json.loads(params_file.read_text())
        else:
            params = skewed.generate(directory, args.nodes, args.edges)
            params_file.write_text(skewed.json.dumps(params))
        uri = f"file://{directory / 'velkor'}?ns=bench"
        if not (directory / "velkor").exists():
            uri, _ = skewed.load_velkor(directory)
        k_path = str(directory / "kuzu")
        if have_kuzu and not (directory / "kuzu").exists():
            k_path, _ = skewed.load_kuzu(directory)
        os.sync()
        scratch = directory / "scratch"
        scratch.mkdir(exist_ok=True)
        print(f"graph: {args.nodes} Person nodes; times in ms (warm: median of {args.runs}; cold: fresh process, "
              f"median of {args.cold_runs}); ratio = velkor / kuzu; RSS = the child's peak MiB; "
              f"velkor = as configured; batch = VELKOR_SKIP_PATHS=all; rows = VELKOR_BATCH_EXEC=0")
        print(f"{'query':<18} {'velkor w':>8} {'batch w':>8} {'rows w':>8} {'kuzu w':>8} {'ratio':>7} "
              f"{'velkor c':>8} {'batch c':>8} {'rows c':>8} {'kuzu c':>8} {'ratio':>7} "
              f"{'RSS v':>6} {'RSS b':>6} {'RSS r':>6} {'RSS k':>6}  answers")
        wanted = set(args.only.split(",")) if args.only else None
        ok = lambda r: "error" not in r  # noqa: E731
        for name, (statements, ordered) in queries(params).items():
            if wanted and name not in wanted:
                continue
            os.environ.pop("VELKOR_BATCH_EXEC", None)
            mine = skewed.measure("velkor", uri, statements, args, scratch)
            os.environ["VELKOR_SKIP_PATHS"] = "all"
            batch = skewed.measure("velkor", uri, statements, args, scratch)
            os.environ.pop("VELKOR_SKIP_PATHS", None)
            os.environ["VELKOR_BATCH_EXEC"] = "0"
            rows = skewed.measure("velkor", uri, statements, args, scratch)
            os.environ.pop("VELKOR_BATCH_EXEC", None)
            theirs = skewed.measure("kuzu", k_path, statements, args, scratch) if have_kuzu else {"error": "no kuzu"}
            cell = lambda r, key: skewed.fmt_ms(r[key]) if ok(r) else skewed.short_error(r["error"])  # noqa: E731
            ratio = lambda key: (f"{mine[key] / theirs[key]:.2f}x"  # noqa: E731
                                 if ok(mine) and ok(theirs) and mine[key] and theirs[key] else "-")
            rss = lambda r: f"{r['peak_mib']:.0f}" if ok(r) else "-"  # noqa: E731
            notes = []
            for label, other in (("batch", batch), ("rows", rows), ("kuzu", theirs)):
                if ok(mine) and ok(other):
                    same = skewed.normalise(mine["answer"], ordered) == skewed.normalise(other["answer"], ordered)
                    notes.append(f"{label} same" if same else f"{label} MISMATCH")
            print(f"{name:<18} {cell(mine, 'warm'):>8} {cell(batch, 'warm'):>8} {cell(rows, 'warm'):>8} "
                  f"{cell(theirs, 'warm'):>8} {ratio('warm'):>7} {cell(mine, 'cold'):>8} {cell(batch, 'cold'):>8} "
                  f"{cell(rows, 'cold'):>8} {cell(theirs, 'cold'):>8} {ratio('cold'):>7} {rss(mine):>6} {rss(batch):>6} "
                  f"{rss(rows):>6} {rss(theirs):>6}  {', '.join(notes)}", flush=True)


if __name__ == "__main__":
    main()
