"""Cypher write throughput against the client's own batch writes, in rows
per second, commit included, on a file:// namespace:

    UNWIND $rows AS r CREATE (:Person {...})      vs  merge_nodes
    UNWIND $rows AS r MERGE (p:Person {k: r.k})   (a label scan per row)

and the per-row cost of a small CREATE statement as the memtable grows
(it must stay flat).

    .venv/bin/python bench/cypher_writes_bench.py [create rows] [merge rows]
"""

import pathlib
import sys
import tempfile
import time
import uuid

import velkor


def timed(label, rows, work):
    start = time.perf_counter()
    work()
    elapsed = time.perf_counter() - start
    print(f"{label:<40} {rows:>9,} rows  {elapsed:8.3f} s  {rows / elapsed:>12,.0f} rows/s")
    return elapsed


def main():
    create_rows = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    merge_rows = int(sys.argv[2]) if len(sys.argv) > 2 else 2_000
    rows = [{"k": k, "name": f"n{k}", "age": k % 90} for k in range(create_rows)]
    with tempfile.TemporaryDirectory() as tmp:
        base = pathlib.Path(tmp)

        def client(name):
            return velkor.Client(f"file://{base / name}?ns=bench")

        c = client("create")
        timed("cypher UNWIND CREATE", create_rows, lambda: c.cypher(
            "UNWIND $rows AS r CREATE (:Person {k: r.k, name: r.name, age: r.age})", {"rows": rows}))
        m = client("merge_nodes")
        batch = [dict(r, id=str(uuid.uuid4())) for r in rows]
        timed("merge_nodes", create_rows, lambda: (m.merge_nodes("Person", batch), m.commit()))
        g = client("merge")
        few = rows[:merge_rows]
        timed("cypher UNWIND MERGE (empty label)", merge_rows, lambda: g.cypher(
            "UNWIND $rows AS r MERGE (p:Person {k: r.k}) ON CREATE SET p.name = r.name", {"rows": few}))
        timed("cypher UNWIND MERGE (all match)", merge_rows, lambda: g.cypher(
            "UNWIND $rows AS r MERGE (p:Person {k: r.k}) ON MATCH SET p.seen = true", {"rows": few}))

        s = client("growth")
        for step in range(4):
            per = 200
            start = time.perf_counter()
            for i in range(per):
                s.cypher("CREATE (:Item {i: $i})", {"i": i})
            elapsed = time.perf_counter() - start
            print(f"single CREATE statements, memtable ~{step * 20_000:>6,} rows: {elapsed / per * 1e6:8.1f} us/statement")
            s.cypher("UNWIND range(1, 20000) AS i CREATE (:Fill {i: i})")


if __name__ == "__main__":
    main()
