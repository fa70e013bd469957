"""A Person/KNOWS graph written as Parquet and bulk-loaded into a new
namespace: one node table (ids with their ages) and one edge table, both
flushed, for tests that then change the graph and query it."""

import pyarrow as pa
import pyarrow.parquet as pq

import velkor


def load_person_graph(directory, namespace, ids, ages, edges):
    """Writes nodes.parquet and edges.parquet under `directory` (ids and
    edge ends as uuid.UUID, `edges` a list of (src, dst) pairs), loads them
    into `namespace`, commits and flushes; returns (uri, client)."""
    pq.write_table(pa.table({"node_id": pa.array([u.bytes for u in ids], pa.binary(16)),
                             "age": pa.array(ages, pa.int64())}),
                   directory / "nodes.parquet")
    pq.write_table(pa.table({"src": pa.array([s.bytes for s, _ in edges], pa.binary(16)),
                             "dst": pa.array([d.bytes for _, d in edges], pa.binary(16))}),
                   directory / "edges.parquet")
    uri = f"file://{directory / 'db'}?ns={namespace}"
    client = velkor.Client(uri)
    client.load_parquet_nodes("Person", str(directory / "nodes.parquet"))
    client.load_parquet_edges("KNOWS", str(directory / "edges.parquet"))
    client.commit()
    client.flush()
    return uri, client
