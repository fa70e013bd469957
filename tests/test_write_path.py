"""Bulk loading and flush checked against pyarrow.

pyarrow writes the input Parquet files (every codec, dictionary-encoded and
plain pages); the write path loads them, flushes, and pyarrow reads the
flushed node table back, while the edge table is read by our own reader.
"""
import json
import struct
import subprocess
import uuid

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

CODECS = ["snappy", "gzip", "brotli", "lz4", "zstd"]


def tool(build_dir):
    return build_dir / "src" / "storage" / "velkor_write_path_tool"


def node_table():
    ids = [uuid.UUID(int=(7 << 120) + i).bytes for i in range(300)]
    ids.reverse()  # input order must not matter
    return pa.table({
        "node_id": pa.array(ids, pa.binary(16)),
        "name": pa.array([f"n{i % 17}" if i % 5 else None for i in range(300)], pa.string()),
        "age": pa.array(list(range(300)), pa.int32()),
        "score": pa.array([i / 8 for i in range(300)], pa.float64()),
        "flag": pa.array([i % 2 == 0 for i in range(300)], pa.bool_()),
        "tiny": pa.array([i % 256 for i in range(300)], pa.uint8()),
        "emb": pa.array([[float(i), -0.5] for i in range(300)], pa.list_(pa.float32(), 2)),
    })


def expected_properties(table, row):
    out = {}
    for name in ["age", "emb", "flag", "name", "score", "tiny"]:
        value = table.column(name)[row].as_py()
        if value is not None:
            out[name] = value
    return out


@pytest.mark.parametrize("codec", CODECS)
@pytest.mark.parametrize("dictionary", [True, False])
def test_bulk_load_then_flush_reads_back_with_pyarrow(build_dir, tmp_path, codec, dictionary):
    nodes = node_table()
    pq.write_table(nodes, tmp_path / "nodes.parquet", compression=codec, use_dictionary=dictionary,
                   row_group_size=64)
    src = [uuid.UUID(int=(7 << 120) + i).bytes for i in range(50)]
    dst = [uuid.UUID(int=(7 << 120) + (i * 7) % 50).bytes for i in range(50)]
    edges = pa.table({"src": pa.array(src, pa.binary(16)), "dst": pa.array(dst, pa.binary(16)),
                      "weight": pa.array([i * 1.5 for i in range(50)])})
    pq.write_table(edges, tmp_path / "edges.parquet", compression=codec, use_dictionary=dictionary)
    store = tmp_path / "store"
    store.mkdir()
    run = subprocess.run([str(tool(build_dir)), "load-flush", str(store), "g", "Person",
                          str(tmp_path / "nodes.parquet"), "KNOWS", str(tmp_path / "edges.parquet")],
                         capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    result = json.loads(run.stdout)
    assert result["nodes"] == 300 and result["edges"] == 50
    assert [s["kind"] for s in result["ssts"]] == ["Nodes", "EdgesFwd", "EdgesInv"]
    assert result["wal_segments"] == 0
    # The manifest names exactly the objects the flush wrote, but for the
    # node table's typed columns and the edge tables' partner numberings and
    # degrees: derived data, found by the table's name.
    on_disk = {str(p.relative_to(store / "g")) for p in (store / "g" / "sst").rglob("*") if p.is_file()}
    typed = {o for o in on_disk if o.endswith("-nodes.typedcols.bin")}
    assert typed == {result["ssts"][0]["path"].replace("-nodes.parquet", "-nodes.typedcols.bin")}
    ranks = {o for o in on_disk if o.endswith(".ranks.bin")}
    assert ranks == {s["path"].replace(".csr", ".ranks.bin") for s in result["ssts"][1:]}
    degrees = {o for o in on_disk if o.endswith(".degrees.bin")}
    assert degrees == {s["path"].replace(".csr", ".degrees.bin") for s in result["ssts"][1:]}
    row_degrees = {o for o in on_disk if o.endswith(".rowdeg.bin")}
    assert row_degrees == {s["path"].replace(".csr", ".rowdeg.bin") for s in result["ssts"][1:]}
    assert on_disk - typed - ranks - degrees - row_degrees == {o for s in result["ssts"] for o in s["objects"]}
    # Each edge table's degrees by the node table's rows (ids ascending),
    # and its partners that are no node.
    rows = sorted(nodes.column("node_id").to_pylist())
    for table, key_of, partner_of in ((result["ssts"][1], src, dst), (result["ssts"][2], dst, src)):
        raw = (store / "g" / table["path"].replace(".csr", ".rowdeg.bin")).read_bytes()
        assert raw[:8] == b"QVROWDG1"
        row_count, strays, path_length = struct.unpack_from("<QQQ", raw, 48)
        assert raw[72:72 + path_length].decode() == result["ssts"][0]["path"]
        assert row_count == len(rows)
        got = list(struct.unpack_from(f"<{row_count}I", raw, 72 + path_length))
        assert got == [key_of.count(r) for r in rows]
        assert strays == len(set(partner_of) - set(rows))
    assert any(o.endswith("-nodes.labelidx.bin") for o in result["ssts"][0]["objects"])

    flushed = pq.read_table(store / "g" / result["ssts"][0]["path"])
    assert flushed.column_names == ["node_id", "tombstone", "lsn", "__labels", "__overflow_json",
                                    "__schema_version"]
    got_ids = flushed.column("node_id").to_pylist()
    assert got_ids == sorted(nodes.column("node_id").to_pylist())
    row_of = {v: i for i, v in enumerate(nodes.column("node_id").to_pylist())}
    for i, node_id in enumerate(got_ids):
        row = row_of[node_id]
        assert json.loads(flushed.column("__overflow_json")[i].as_py()) == expected_properties(nodes, row)
        assert flushed.column("lsn")[i].as_py() == row + 1  # staged in file order from LSN 1
        assert flushed.column("__labels")[i].as_py() == [0]
        assert flushed.column("__schema_version")[i].as_py() == 1
    assert not any(flushed.column("tombstone").to_pylist())

    forward = [(bytes.fromhex(s), bytes.fromhex(d), lsn) for s, d, lsn, dead in result["forward_edges"]]
    assert forward == sorted(zip(src, dst, range(301, 351)))


def test_refused_column_kinds_keep_their_messages(build_dir, tmp_path):
    ids = pa.array([uuid.uuid4().bytes], pa.binary(16))
    cases = {
        "lsn": (pa.table({"node_id": ids, "lsn": pa.array([1])}),
                "parquet column 'lsn' collides with engine-managed column"),
        "u64": (pa.table({"node_id": ids, "big": pa.array([1], pa.uint64())}),
                "column 'big': unsupported Arrow type uint64"),
        "ms": (pa.table({"node_id": ids, "t": pa.array([1], pa.timestamp("ms"))}),
               "column 't': unsupported Arrow type timestamp[ms]"),
        "dict": (pa.table({"node_id": ids, "d": pa.array(["x"]).dictionary_encode()}),
                 "column 'd': unsupported Arrow type dictionary<values=string, indices=int32, ordered=0>"),
        "text ids": (pa.table({"node_id": pa.array(["x"])}),
                     "'node_id' column must be FixedSizeBinary(16), got string"),
    }
    for name, (table, message) in cases.items():
        path = tmp_path / f"{name}.parquet"
        pq.write_table(table, path)
        store = tmp_path / f"store-{len(name)}-{name.replace(' ', '_')}"
        store.mkdir()
        run = subprocess.run([str(tool(build_dir)), "load-flush", str(store), "g", "L", str(path)],
                             capture_output=True, text=True)
        assert run.returncode == 1
        assert run.stderr.strip() == "invariant violation: " + message, name
