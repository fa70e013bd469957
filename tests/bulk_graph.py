"""A Person/KNOWS graph written as Parquet and bulk-loaded into a new
namespace: one node table (ids with their ages) and one edge table, both
flushed, for tests that then change the graph and query it."""

import pyarrow as pa
import pyarrow.parquet as pq

import velkor


def load_person_graph(directory, namespace, ids, ages, edges, node_columns=None, edge_columns=None):
    """Writes nodes.parquet and edges.parquet under `directory` (ids and
    edge ends as uuid.UUID, `edges` a list of (src, dst) pairs, with the
    pyarrow arrays of `node_columns` and `edge_columns` beside them), loads
    them into `namespace`, commits and flushes; returns (uri, client)."""
    nodes = {"node_id": pa.array([u.bytes for u in ids], pa.binary(16)), "age": pa.array(ages, pa.int64())}
    pq.write_table(pa.table({**nodes, **(node_columns or {})}), directory / "nodes.parquet")
    ends = {"src": pa.array([s.bytes for s, _ in edges], pa.binary(16)),
            "dst": pa.array([d.bytes for _, d in edges], pa.binary(16))}
    pq.write_table(pa.table({**ends, **(edge_columns or {})}), directory / "edges.parquet")
    uri = f"file://{directory / 'db'}?ns={namespace}"
    client = velkor.Client(uri)
    client.load_parquet_nodes("Person", str(directory / "nodes.parquet"))
    client.load_parquet_edges("KNOWS", str(directory / "edges.parquet"))
    client.commit()
    client.flush()
    return uri, client
