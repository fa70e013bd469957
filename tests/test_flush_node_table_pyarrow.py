"""A flushed node table of several row groups, read back by pyarrow.

The flush makes a large node table's row groups on several threads and
writes them in order; pyarrow must read the file whole (every row group,
page checksums and page index included) and find exactly the nodes loaded,
in ascending id order, with their properties as a plain Python model holds
them."""

import json
import pathlib
import uuid

import pyarrow as pa
import pyarrow.parquet as pq

import velkor
from pattern_oracle_graph import graph_of

ROW_GROUP_ROWS = 131072
NODES = 2 * ROW_GROUP_ROWS + 9000  # two whole row groups and a part of one


def _node_id(k):
    """Ids spread over the whole range, not in the order of k."""
    return uuid.UUID(int=(k * 2654435761 % (1 << 61)) << 64 | k).bytes


def _model():
    nodes = {}
    for k in range(NODES):
        props = {"name": f"n-{k * 7919 % 100003}", "age": k % 90}
        if k % 3:
            props["score"] = k / 4
        nodes[k] = (("Person",), props)
    return graph_of(nodes, [])


def test_large_flushed_node_table_reads_back_with_pyarrow(tmp_path):
    graph = _model()
    model = {_node_id(k): props for k, (_, props) in graph.nodes.items()}
    ids = list(model)
    table = pa.table({
        "node_id": pa.array(ids, pa.binary(16)),
        "name": [model[i]["name"] for i in ids],
        "age": pa.array([model[i]["age"] for i in ids], pa.int64()),
        "score": pa.array([model[i].get("score") for i in ids], pa.float64()),
    })
    pq.write_table(table, tmp_path / "nodes.parquet")
    client = velkor.Client(f"file://{tmp_path / 'store'}?ns=g")
    client.load_parquet_nodes("Person", str(tmp_path / "nodes.parquet"))
    client.commit()
    client.flush()
    del client

    [path] = sorted(pathlib.Path(tmp_path / "store").rglob("*-nodes.parquet"))
    file = pq.ParquetFile(path)
    assert file.metadata.num_row_groups == 3
    assert [file.metadata.row_group(g).num_rows for g in range(3)] == [ROW_GROUP_ROWS, ROW_GROUP_ROWS, 9000]
    read = pq.read_table(path, page_checksum_verification=True).to_pydict()
    assert read["node_id"] == sorted(model)
    assert not any(read["tombstone"])
    assert all(labels == read["__labels"][0] for labels in read["__labels"]) and len(read["__labels"][0]) == 1
    assert {node: json.loads(text) for node, text in zip(read["node_id"], read["__overflow_json"])} == model
