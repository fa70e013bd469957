"""MERGE without an index or constraint, in rows per second, one statement
per run (commit included), at each size asked:

    foreach      FOREACH (i IN range(1, n) | MERGE (:T {k: i}))
    int          UNWIND range(1, n) AS i MERGE (:T {k: i})
    float        UNWIND range(1, n) AS i MERGE (:T {k: i + 0.5})
    two-props    UNWIND range(1, n) AS i MERGE (:T {g: i % 7, k: i})
    flushed      n/2 nodes flushed to tables first, then int (half match)
    hub-out      MATCH (h:H) UNWIND ... MATCH (a:A {k: i}) MERGE (h)-[:R]->(a)
                 (the A nodes flushed first)
    hub-new-tail MATCH (h:H) UNWIND ... MERGE (h)-[:R]->(:B {k: i})
    both-new     UNWIND ... MERGE (:A {k: i})-[:R]->(:B {k: i})

A statement is linear in its rows when the rate at the largest size stays
within about 1.5x of the rate at the smallest; the script prints that
ratio per shape. A shape that takes longer than --max-seconds at one size
is not run at the larger ones.

    .venv/bin/python bench/merge_shapes.py [--sizes 1000,10000,100000] [--shapes int,float]
"""

import argparse
import pathlib
import tempfile
import time

import velkor


def _prepare_flushed(c, n):
    c.cypher("UNWIND range(1, $m) AS i CREATE (:T {k: i * 2})", {"m": n // 2})
    c.flush()


def _prepare_hub(c, n):
    c.cypher("UNWIND range(1, $n) AS i CREATE (:A {k: i})", {"n": n})
    c.cypher("CREATE (:H)")
    c.flush()


SHAPES = {
    "foreach": (None, "FOREACH (i IN range(1, $n) | MERGE (:T {k: i}))", "MATCH (t:T) RETURN count(t) AS c", 1),
    "int": (None, "UNWIND range(1, $n) AS i MERGE (:T {k: i})", "MATCH (t:T) RETURN count(t) AS c", 1),
    "float": (None, "UNWIND range(1, $n) AS i MERGE (:T {k: i + 0.5})", "MATCH (t:T) RETURN count(t) AS c", 1),
    "two-props": (None, "UNWIND range(1, $n) AS i MERGE (:T {g: i % 7, k: i})",
                  "MATCH (t:T) RETURN count(t) AS c", 1),
    "flushed": (_prepare_flushed, "UNWIND range(1, $n) AS i MERGE (:T {k: i})",
                "MATCH (t:T) RETURN count(t) AS c", 1),
    "hub-out": (_prepare_hub, "MATCH (h:H) UNWIND range(1, $n) AS i MATCH (a:A {k: i}) MERGE (h)-[:R]->(a)",
                "MATCH ()-[r:R]->() RETURN count(r) AS c", 1),
    "hub-new-tail": (lambda c, n: c.cypher("CREATE (:H)"),
                     "MATCH (h:H) UNWIND range(1, $n) AS i MERGE (h)-[:R]->(:B {k: i})",
                     "MATCH ()-[r:R]->() RETURN count(r) AS c", 1),
    "both-new": (None, "UNWIND range(1, $n) AS i MERGE (:A {k: i})-[:R]->(:B {k: i})",
                 "MATCH ()-[r:R]->() RETURN count(r) AS c", 1),
}


def run_shape(base, name, n):
    prepare, query, count, per_row = SHAPES[name]
    c = velkor.Client(f"file://{base / f'{name}-{n}'}?ns=bench")
    if prepare is not None:
        prepare(c, n)
    start = time.perf_counter()
    c.cypher(query, {"n": n})
    elapsed = time.perf_counter() - start
    got = c.cypher(count).rows()[0]["c"]
    assert got == n * per_row, (name, n, got)
    return elapsed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", default="1000,10000,100000")
    parser.add_argument("--shapes", default=",".join(SHAPES))
    parser.add_argument("--max-seconds", type=float, default=30.0)
    args = parser.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
    with tempfile.TemporaryDirectory() as tmp:
        base = pathlib.Path(tmp)
        run_shape(base, "int", 200)  # warm-up
        for name in args.shapes.split(","):
            rates = {}
            for n in sizes:
                elapsed = run_shape(base, name, n)
                rates[n] = n / elapsed
                print(f"{name:<13} {n:>9,} rows {elapsed:8.3f} s {n / elapsed:>12,.0f} rows/s", flush=True)
                if elapsed > args.max_seconds:
                    print(f"{name:<13} larger sizes skipped (over {args.max_seconds:.0f} s)", flush=True)
                    break
            small, large = min(rates), max(rates)
            if large > small:
                print(f"{name:<13} rows/s at {small:,} / at {large:,}: {rates[small] / rates[large]:.2f}x", flush=True)


if __name__ == "__main__":
    main()
