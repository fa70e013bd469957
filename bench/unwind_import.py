"""Importing through Cypher: one UNWIND statement per run, velkor and (when
installed) kuzu side by side, in rows per second, commit included:

    UNWIND $rows AS r MERGE (p:Person {name: r.name}) SET p.age = r.age
        n rows in one statement, half of them naming existing people, with
        name UNIQUE (kuzu: MERGE on its primary key), at each size asked;
    UNWIND $rows AS r CREATE (:Person {name: r.name, age: r.age})
        at the largest size.

The MERGE rate at the largest size must stay within 1.5x of the rate at the
smallest (one statement is linear in its rows); the script says whether it
does.

    .venv/bin/python bench/unwind_import.py [--sizes 1000,10000,100000]

kuzu is optional (pip install kuzu==0.11.3); without it only velkor's
figures are printed.
"""

import argparse
import pathlib
import tempfile
import time

import velkor

try:
    import kuzu
except ImportError:  # velkor's figures alone
    kuzu = None

MERGE = "UNWIND $rows AS r MERGE (p:Person {name: r.name}) SET p.age = r.age"
CREATE = "UNWIND $rows AS r CREATE (:Person {name: r.name, age: r.age})"


def merge_rows(n):
    """n rows: the first half names people loaded before, the rest new ones."""
    existing = [{"name": f"p{k}", "age": k % 90} for k in range(n // 2)]
    rows = [{"name": f"p{k}", "age": (k * 7) % 90} for k in range(0, n // 2)]
    rows += [{"name": f"q{k}", "age": (k * 3) % 90} for k in range(n - n // 2)]
    return existing, rows


def timed(work):
    start = time.perf_counter()
    work()
    return time.perf_counter() - start


class Velkor:
    name = "velkor"

    def __init__(self, base, tag):
        self.client = velkor.Client(f"file://{base / ('velkor-' + tag)}?ns=bench")

    def prepare_merge(self, existing):
        self.client.cypher("CREATE CONSTRAINT FOR (p:Person) REQUIRE p.name IS UNIQUE")
        self.client.cypher(CREATE, {"rows": existing})

    def run(self, query, rows):
        self.client.cypher(query, {"rows": rows})

    def count(self):
        return self.client.cypher("MATCH (p:Person) RETURN count(p) AS c").rows()[0]["c"]


class Kuzu:
    name = "kuzu"

    def __init__(self, base, tag):
        self.db = kuzu.Database(str(base / f"kuzu-{tag}"))
        self.conn = kuzu.Connection(self.db)
        self.conn.execute("CREATE NODE TABLE Person(name STRING, age INT64, PRIMARY KEY(name))")

    def prepare_merge(self, existing):
        self.conn.execute(CREATE, {"rows": existing})

    def run(self, query, rows):
        self.conn.execute(query, {"rows": rows})

    def count(self):
        return self.conn.execute("MATCH (p:Person) RETURN count(p)").get_next()[0]


def engines():
    return [Velkor] + ([Kuzu] if kuzu is not None else [])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", default="1000,10000,100000")
    args = parser.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
    if kuzu is None:
        print("kuzu not installed: velkor only")
    rates = {}
    with tempfile.TemporaryDirectory() as tmp:
        base = pathlib.Path(tmp)
        for engine in engines():  # warm-up: first-use costs out of the timings
            existing, rows = merge_rows(200)
            e = engine(base, "warm-up")
            e.prepare_merge(existing)
            e.run(MERGE, rows)
        for n in sizes:
            existing, rows = merge_rows(n)
            for engine in engines():
                e = engine(base, f"merge-{n}")
                e.prepare_merge(existing)
                elapsed = timed(lambda: e.run(MERGE, rows))
                rates[(engine.name, "merge", n)] = n / elapsed
                assert e.count() == n, (engine.name, e.count(), n)
                print(f"{engine.name:<7} UNWIND MERGE (unique name, half existing) {n:>9,} rows "
                      f"{elapsed:8.3f} s {n / elapsed:>12,.0f} rows/s")
        n = max(sizes)
        rows = [{"name": f"c{k}", "age": k % 90} for k in range(n)]
        for engine in engines():
            e = engine(base, f"create-{n}")
            elapsed = timed(lambda: e.run(CREATE, rows))
            rates[(engine.name, "create", n)] = n / elapsed
            assert e.count() == n, (engine.name, e.count(), n)
            print(f"{engine.name:<7} UNWIND CREATE                            {n:>9,} rows "
                  f"{elapsed:8.3f} s {n / elapsed:>12,.0f} rows/s")

    small, large = min(sizes), max(sizes)
    ratio = rates[("velkor", "merge", small)] / rates[("velkor", "merge", large)]
    verdict = "linear" if ratio <= 1.5 else "NOT linear"
    print(f"velkor MERGE rows/s at {small:,} / at {large:,}: {ratio:.2f}x ({verdict}; goal <= 1.5x)")
    if kuzu is not None:
        for kind in ("merge", "create"):
            v, k = rates[("velkor", kind, large)], rates[("kuzu", kind, large)]
            print(f"velkor / kuzu {kind} at {large:,}: {v / k:.2f}x (goal >= 1.0x)")


if __name__ == "__main__":
    main()
