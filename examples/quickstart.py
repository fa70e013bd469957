"""Quickstart: what velkor can do so far. Grows with every capability.

Opens a namespace in a temporary directory, stages labelled nodes and
edges, commits and flushes them, bulk-loads a Parquet file, and reopens the
namespace to show that everything committed is still there.
"""

import json
import pathlib
import tempfile
import uuid

import pyarrow as pa
import pyarrow.parquet as pq

import velkor


def newest_manifest(root: pathlib.Path, ns: str) -> dict:
    pointers = sorted((root / ns / "manifest" / "pointer").glob("p*.json"))
    pointer = json.loads(pointers[-1].read_text())
    return json.loads((root / pointer["manifest_path"]).read_text())


def describe(root: pathlib.Path, ns: str) -> None:
    manifest = newest_manifest(root, ns)
    print(f"  manifest version {manifest['version']}, labels {manifest['label_dict']}")
    for sst in manifest["ssts"]:
        scope = f" {sst['scope']}" if sst["scope"] else ""
        print(f"  table {sst['kind']}{scope}: {sst['row_count']} rows")


def main() -> None:
    print(f"velkor {velkor.__version__}")
    with tempfile.TemporaryDirectory() as tmp:
        root = pathlib.Path(tmp) / "store"
        uri = f"file://{root}?ns=demo"
        client = velkor.Client(uri)
        print(f"opened {client.store_repr()} namespace {client.namespace_prefix()!r}")

        ada, grace = str(uuid.uuid4()), str(uuid.uuid4())
        client.upsert_node("Person", ada, {"name": "Ada", "born": 1815})
        client.upsert_node_with_labels(["Person", "Admiral"], grace, {"name": "Grace", "born": 1906})
        client.upsert_edge("INSPIRED", ada, grace, {"weight": 0.9})
        print(f"staged 2 nodes and 1 edge; commit -> last LSN {client.commit()}")

        merged = client.merge_nodes("City", [{"id": str(uuid.uuid4()), "name": n} for n in ("London", "New York")])
        print(f"merged {merged} City nodes; commit -> last LSN {client.commit()}")

        client.flush()
        print("flushed the memtable into level-0 tables:")
        describe(root, "demo")

        path = pathlib.Path(tmp) / "books.parquet"
        pq.write_table(pa.table({
            "node_id": pa.array([uuid.uuid4().bytes for _ in range(3)], pa.binary(16)),
            "title": ["Notes", "Compilers", "Programs"],
            "year": [1843, 1952, 1954],
        }), path)
        loaded = client.load_parquet_nodes("Book", str(path), commit_every=2)
        print(f"bulk-loaded {loaded} Book rows from Parquet (committed every 2 rows); "
              f"commit of the rest -> {client.commit()}")
        del client

        reopened = velkor.Client(uri)
        reopened.flush()
        print("reopened the namespace (the WAL replayed) and flushed again:")
        describe(root, "demo")


if __name__ == "__main__":
    main()
