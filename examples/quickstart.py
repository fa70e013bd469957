"""Quickstart: what velkor can do so far. Grows with every capability.

Opens a namespace in a temporary directory, stages labelled nodes and
edges, commits them and reads them back, flushes them and reads them back
from the tables, bulk-loads a Parquet file, reopens the namespace to
show that everything committed is still there, and runs a Cypher write and
read on the result.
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


def show(client: velkor.Client, ada: str, grace: str) -> None:
    """Reads back what the demo wrote and checks that it is all there."""
    person = client.lookup_node("Person", grace)
    print(f"  lookup_node(Person, Grace) -> labels {person['labels']}, properties {person['properties']}")
    people = client.scan_label("Person")
    print(f"  scan_label(Person) -> {[p['properties']['name'] for p in people]}")
    inspired = client.out_edges("INSPIRED", ada)
    print(f"  out_edges(INSPIRED, Ada) -> {[(e['dst'] == grace, e['properties']) for e in inspired]}")
    assert person["properties"] == {"born": 1906, "name": "Grace"}
    assert sorted(p["properties"]["name"] for p in people) == ["Ada", "Grace"]
    assert [e["properties"] for e in inspired] == [{"weight": 0.9}]
    assert client.in_edges("INSPIRED", grace) == inspired == client.scan_edge_type("INSPIRED")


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
        print("read back from the memtable:")
        show(client, ada, grace)

        merged = client.merge_nodes("City", [{"id": str(uuid.uuid4()), "name": n} for n in ("London", "New York")])
        print(f"merged {merged} City nodes; commit -> last LSN {client.commit()}")

        client.flush()
        print("flushed the memtable into level-0 tables:")
        describe(root, "demo")
        print("read back from the tables:")
        show(client, ada, grace)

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
        print("read back after reopening:")
        show(reopened, ada, grace)
        books = reopened.scan_label_arrow("Book")
        print(f"  scan_label_arrow(Book) -> {books.num_rows} rows, columns {books.column_names}")
        print(f"  titles {books.column('title').to_pylist()}")
        print(f"  cache_stats() -> {reopened.cache_stats()}")

        reopened.cypher("CREATE (:Person {name: 'Alan', born: 1912})")  # commits on success
        result = reopened.cypher(
            "MATCH (p:Person) OPTIONAL MATCH (p)-[i:INSPIRED]->(q) "
            "RETURN p.name AS name, p.born AS born, q.name AS inspired ORDER BY name")
        print(f"Cypher: {result!r}")
        for row in result.rows():
            print(f"  {row}")
        people = reopened.cypher("MATCH (p:Person) RETURN count(*) AS people").first()
        print(f"  count -> {people}; as Arrow: {result.to_arrow().schema.names}")


if __name__ == "__main__":
    main()
