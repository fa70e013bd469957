"""Creating relationships through Cypher: one UNWIND statement that matches
both endpoints of every row and creates one edge between them, velkor and
(when installed) kuzu side by side, in rows per second, commit included.

Over `nodes` existing Person nodes (each with a unique `name`), one
statement of `rows` rows, each {s, d, w}, in each of the forms:

    id      UNWIND $rows AS r MATCH (a {_id: r.s}), (b {_id: r.d})
            CREATE (a)-[:KNOWS {w: r.w}]->(b)
    label   the same with (a:Person {_id: r.s}), (b:Person {_id: r.d})
    unique  the same with (a:Person {name: r.s}), (b:Person {name: r.d}),
            name UNIQUE

each once with the nodes flushed to tables and once with them still in
the memtable. kuzu matches on its primary key in every form (its nodes
have no identity apart from their key); it takes about 20 ms a row over
100,000 nodes, so it runs --kuzu-rows rows (2,000) and its rate is
compared. The first form is refused: an _id lookup names the label it
looks in.

    .venv/bin/python bench/unwind_edges.py [--nodes 100000] [--rows 100000]
"""

import argparse
import pathlib
import random
import tempfile
import time

import velkor

try:
    import kuzu
except ImportError:  # velkor's figures alone
    kuzu = None

CREATE_NODES = "UNWIND $rows AS r CREATE (:Person {name: r.name})"
VELKOR_EDGES = {
    "id": "UNWIND $rows AS r MATCH (a {_id: r.s}), (b {_id: r.d}) CREATE (a)-[:KNOWS {w: r.w}]->(b)",
    "label": ("UNWIND $rows AS r MATCH (a:Person {_id: r.s}), (b:Person {_id: r.d}) "
              "CREATE (a)-[:KNOWS {w: r.w}]->(b)"),
    "unique": ("UNWIND $rows AS r MATCH (a:Person {name: r.s}), (b:Person {name: r.d}) "
               "CREATE (a)-[:KNOWS {w: r.w}]->(b)"),
}
KUZU_EDGES = ("UNWIND $rows AS r MATCH (a:Person {name: r.s}), (b:Person {name: r.d}) "
              "CREATE (a)-[:KNOWS {w: r.w}]->(b)")


def edge_rows(keys, n, seed=5):
    """n rows of distinct (s, d) pairs: velkor keeps one edge of a type per
    ordered pair of nodes."""
    rng = random.Random(seed)
    rows, seen = [], set()
    while len(rows) < n:
        s, d = rng.choice(keys), rng.choice(keys)
        if (s, d) not in seen:
            seen.add((s, d))
            rows.append({"s": s, "d": d, "w": len(rows) * 0.5})
    return rows


def velkor_run(base, form, flushed, nodes, rows):
    c = velkor.Client(f"file://{base / f'velkor-{form}-{flushed}'}?ns=bench")
    if form == "unique":
        c.cypher("CREATE CONSTRAINT FOR (p:Person) REQUIRE p.name IS UNIQUE")
    c.cypher(CREATE_NODES, {"rows": [{"name": f"p{k}"} for k in range(nodes)]})
    if flushed:
        c.flush()
    if form == "unique":
        keys = [f"p{k}" for k in range(nodes)]
    else:
        found = c.cypher("MATCH (p:Person) RETURN p._id AS id").rows()
        keys = sorted(r["id"] for r in found)
    batch = edge_rows(keys, rows)
    start = time.perf_counter()
    c.cypher(VELKOR_EDGES[form], {"rows": batch})
    elapsed = time.perf_counter() - start
    count = c.cypher("MATCH ()-[k:KNOWS]->() RETURN count(k) AS c").rows()[0]["c"]
    assert count == rows, (form, flushed, count, rows)
    return elapsed


def kuzu_run(base, nodes, rows):
    db = kuzu.Database(str(base / "kuzu"))
    conn = kuzu.Connection(db)
    conn.execute("CREATE NODE TABLE Person(name STRING, PRIMARY KEY(name))")
    conn.execute("CREATE REL TABLE KNOWS(FROM Person TO Person, w DOUBLE)")
    conn.execute(CREATE_NODES, {"rows": [{"name": f"p{k}"} for k in range(nodes)]})
    batch = edge_rows([f"p{k}" for k in range(nodes)], rows)
    start = time.perf_counter()
    conn.execute(KUZU_EDGES, {"rows": batch})
    elapsed = time.perf_counter() - start
    count = conn.execute("MATCH ()-[k:KNOWS]->() RETURN count(k)").get_next()[0]
    assert count == rows, count
    return elapsed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--nodes", type=int, default=100_000)
    parser.add_argument("--rows", type=int, default=100_000)
    parser.add_argument("--forms", default="id,label,unique")
    parser.add_argument("--kuzu-rows", type=int, default=2000,
                        help="kuzu's row count: it takes about 20 ms per row over 100,000 nodes")
    parser.add_argument("--no-kuzu", action="store_true")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        base = pathlib.Path(tmp)
        peer = None
        if kuzu is not None and not args.no_kuzu:
            n = min(args.rows, args.kuzu_rows)
            elapsed = kuzu_run(base, args.nodes, n)
            peer = n / elapsed
            print(f"kuzu    MATCH on primary key + CREATE {n:>9,} rows {elapsed:8.3f} s {peer:>12,.0f} rows/s")
        else:
            print("kuzu not installed: velkor only")
        for form in args.forms.split(","):
            for flushed in (True, False):
                try:
                    elapsed = velkor_run(base, form, flushed, args.nodes, args.rows)
                except ValueError as e:  # an _id lookup needs a label to look in
                    print(f"velkor  MATCH by {form:<6}: refused: {e}")
                    break
                rate = args.rows / elapsed
                where = "flushed" if flushed else "memtable"
                ratio = f"  velkor/kuzu {rate / peer:.2f}x" if peer else ""
                print(f"velkor  MATCH by {form:<6} ({where:<8}) + CREATE {args.rows:>9,} rows "
                      f"{elapsed:8.3f} s {rate:>12,.0f} rows/s{ratio}", flush=True)


if __name__ == "__main__":
    main()
