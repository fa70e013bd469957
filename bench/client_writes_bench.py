"""Python-level write throughput of velkor.Client, in rows per second:
upsert_node called once per row, merge_nodes / merge_edges with one list,
and load_parquet_nodes / load_parquet_edges from a file. Every figure
includes the commit that makes the rows durable, on a file:// namespace.

    .venv/bin/python bench/client_writes_bench.py [rows]
"""

import pathlib
import sys
import tempfile
import time
import uuid

import pyarrow as pa
import pyarrow.parquet as pq

import velkor


def timed(label: str, rows: int, work) -> None:
    start = time.perf_counter()
    work()
    elapsed = time.perf_counter() - start
    print(f"{label:<34} {rows:>9,} rows  {elapsed:8.3f} s  {rows / elapsed:>12,.0f} rows/s")


def main() -> None:
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    ids = [str(uuid.uuid4()) for _ in range(rows)]
    node_rows = [{"id": i, "name": f"n{k}", "age": k % 90, "score": k * 0.5} for k, i in enumerate(ids)]
    edge_rows = [{"src": ids[k], "dst": ids[(k * 7 + 1) % rows], "weight": k * 0.25} for k in range(rows)]

    with tempfile.TemporaryDirectory() as tmp:
        base = pathlib.Path(tmp)

        def client(name):
            return velkor.Client(f"file://{base / name}?ns=bench")

        c = client("single")

        def upsert_loop():
            for row in node_rows:
                c.upsert_node("Person", row["id"], {"name": row["name"], "age": row["age"], "score": row["score"]})
            c.commit()

        timed("upsert_node loop + commit", rows, upsert_loop)

        c = client("merge")
        timed("merge_nodes + commit", rows, lambda: (c.merge_nodes("Person", node_rows), c.commit()))
        timed("merge_edges + commit", rows, lambda: (c.merge_edges("KNOWS", edge_rows), c.commit()))
        timed("flush of both", rows * 2, c.flush)

        nodes_path, edges_path = base / "nodes.parquet", base / "edges.parquet"
        raw = [uuid.UUID(i).bytes for i in ids]
        pq.write_table(pa.table({"node_id": pa.array(raw, pa.binary(16)),
                                 "name": [r["name"] for r in node_rows],
                                 "age": [r["age"] for r in node_rows],
                                 "score": [r["score"] for r in node_rows]}), nodes_path)
        pq.write_table(pa.table({"src": pa.array([uuid.UUID(r["src"]).bytes for r in edge_rows], pa.binary(16)),
                                 "dst": pa.array([uuid.UUID(r["dst"]).bytes for r in edge_rows], pa.binary(16)),
                                 "weight": [r["weight"] for r in edge_rows]}), edges_path)
        c = client("bulk")
        timed("load_parquet_nodes + commit", rows, lambda: (c.load_parquet_nodes("Person", str(nodes_path)), c.commit()))
        timed("load_parquet_edges + commit", rows, lambda: (c.load_parquet_edges("KNOWS", str(edges_path)), c.commit()))


if __name__ == "__main__":
    main()
