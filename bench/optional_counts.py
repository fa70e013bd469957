"""OPTIONAL MATCH hops counted per start on the power-law graph of
bench/query_shapes.py, velkor beside kuzu in one run: warm and cold time
and peak resident memory per statement, answers compared.

    .venv/bin/python bench/optional_counts.py --keep DIR [--runs R] [--timeout S]

DIR is a folder query_shapes.py built with --keep (its `velkor` and `kuzu`
databases); one folder serves one run at a time. The children inherit the
environment, so VELKOR_BATCH_OPTIONAL=0 measures the row executor's hop.
"""

import argparse
import os
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

import skewed_vs_kuzu as skewed  # noqa: E402

STATEMENTS = [
    "MATCH (a:Person) OPTIONAL MATCH (a)-[:KNOWS]->(b) WITH a, count(b) AS n "
    "RETURN n, count(*) AS c ORDER BY n LIMIT 10",
    "MATCH (a) OPTIONAL MATCH (a)-[]->(b) WITH a, count(b) AS n RETURN n, count(*) AS c ORDER BY n LIMIT 10",
    "MATCH (a:Person) OPTIONAL MATCH (a)<-[:KNOWS]-(b:Person) RETURN count(b) AS n, count(*) AS c",
    "MATCH (a:Person) OPTIONAL MATCH (a)-[r:KNOWS]->(b:Person) WHERE r.w > 50 WITH a, count(b) AS n "
    "RETURN n, count(*) AS c ORDER BY n LIMIT 10",
    "MATCH (a:Person) OPTIONAL MATCH (a)-[r:KNOWS]->(b:Person) WHERE b.age < 30 "
    "RETURN count(b) AS n, count(*) AS c, max(r.w) AS m",
    "MATCH (a:Person) WHERE a.age = 7 OPTIONAL MATCH (a)<-[:KNOWS]-(b) "
    "RETURN a.name AS name, count(b) AS n ORDER BY n DESC, name LIMIT 5",
]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--keep", required=True)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--cold-runs", type=int, default=3)
    parser.add_argument("--timeout", type=float, default=60)
    parser.add_argument("--max-rss-gib", type=float, default=8)
    args = parser.parse_args()
    directory = pathlib.Path(args.keep)
    scratch = directory / "scratch"
    scratch.mkdir(exist_ok=True)
    uri = f"file://{directory / 'velkor'}?ns=bench"
    print(f"VELKOR_BATCH_OPTIONAL={os.environ.get('VELKOR_BATCH_OPTIONAL', '1')}; times in ms; "
          f"ratio = velkor / kuzu; RSS = the child's peak (MiB)")
    print(f"{'#':>3} {'v warm':>8} {'k warm':>8} {'ratio':>7} {'v cold':>8} {'k cold':>8} {'ratio':>7} "
          f"{'RSS v':>6} {'RSS k':>6}  answers")
    for index, text in enumerate(STATEMENTS):
        statement = [text, text, {}]
        mine = skewed.measure("velkor", uri, [statement], args, scratch)
        theirs = skewed.measure("kuzu", str(directory / "kuzu"), [statement], args, scratch)
        note = "-"
        if "error" not in mine and "error" not in theirs:
            ordered = "ORDER BY" in text
            same = skewed.normalise(mine["answer"], ordered) == skewed.normalise(theirs["answer"], ordered)
            note = "same" if same else "MISMATCH"
        print(f"{index:>3} {skewed.figures(mine, theirs)}  {note}", flush=True)
        if note == "MISMATCH":
            print(f"     velkor {str(mine['answer'])[:100]}\n     kuzu   {str(theirs['answer'])[:100]}")
        print(f"     {text}")


if __name__ == "__main__":
    main()
