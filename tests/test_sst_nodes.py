"""Node tables written by the C++ writer, read by pyarrow; and Parquet files
written by pyarrow (every codec), read by the C++ reader."""
import base64
import subprocess

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

PROPS = ("b:Bool,i32:Int32,i64:Int64,f32:Float32,f64:Float64,s:Utf8,ls:LargeUtf8,bin:Binary,"
         "d:Date32,ts:TimestampMicrosUtc,fv:FloatVector:3,iv:Int8Vector:2,j:Json")


@pytest.fixture(scope="module")
def tool(build_dir):
    return str(build_dir / "src" / "storage" / "velkor_sst_fixtures")


@pytest.fixture(scope="module")
def tables(tool, tmp_path_factory):
    out = tmp_path_factory.mktemp("nodes")
    subprocess.run([tool, "nodes", str(out)], check=True)
    return out


def read_with_cpp(tool, path, props=PROPS):
    done = subprocess.run([tool, "read-nodes", str(path), props], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    return done.stdout.splitlines()


def test_schema_metadata_and_writer_settings(tables):
    f = pq.ParquetFile(tables / "nodes.parquet")
    schema = f.schema_arrow
    assert schema.names == ["node_id", "tombstone", "lsn", "__labels", "prop_b", "prop_i32", "prop_i64",
                            "prop_f32", "prop_f64", "prop_s", "prop_ls", "prop_bin", "prop_d", "prop_ts",
                            "prop_fv", "prop_iv", "prop_j", "__overflow_json", "__schema_version"]
    expected = {
        "node_id": pa.binary(16), "tombstone": pa.bool_(), "lsn": pa.uint64(),
        "__labels": pa.list_(pa.field("item", pa.uint32())), "prop_b": pa.bool_(),
        "prop_i32": pa.int32(), "prop_i64": pa.int64(), "prop_f32": pa.float32(),
        "prop_f64": pa.float64(), "prop_s": pa.string(), "prop_ls": pa.large_string(),
        "prop_bin": pa.binary(), "prop_d": pa.date32(), "prop_ts": pa.timestamp("us", tz="UTC"),
        "prop_fv": pa.list_(pa.field("item", pa.float32(), nullable=False)),
        "prop_iv": pa.binary(6), "prop_j": pa.string(), "__overflow_json": pa.string(),
        "__schema_version": pa.uint64()}
    for field in schema:
        assert field.type == expected[field.name], field.name
        assert field.nullable == (field.name.startswith("prop_") or field.name == "__overflow_json")
        assert not field.metadata
    md = f.metadata
    assert list(md.metadata.keys()) == [b"ARROW:schema"]
    raw = base64.b64decode(md.metadata[b"ARROW:schema"])
    assert raw[:4] == b"\xff\xff\xff\xff"
    assert pa.ipc.read_schema(pa.py_buffer(raw)) == schema
    assert f.schema.to_arrow_schema().names == schema.names
    assert "group field_id=-1 arrow_schema {" in str(f.schema).splitlines()[1]
    group = md.row_group(0)
    for c in range(group.num_columns):
        column = group.column(c)
        assert column.compression == "ZSTD"
        assert column.statistics is not None and column.statistics.has_null_count
    text = str(f.schema)
    assert "required int64 field_id=-1 lsn (Int(bitWidth=64, isSigned=false));" in text
    assert "optional int32 field_id=-1 item (Int(bitWidth=32, isSigned=false));" in text
    assert "Timestamp(isAdjustedToUTC=true, timeUnit=microseconds" in text
    assert all(group.column(c).has_offset_index for c in range(group.num_columns))
    labels_leaf = [group.column(c) for c in range(group.num_columns) if group.column(c).path_in_schema.startswith("__labels")][0]
    assert labels_leaf.path_in_schema.endswith(".item")
    lsn = group.column(2)
    assert lsn.statistics.min == 100 and lsn.statistics.max == 105
    node_id = group.column(0).statistics
    assert len(node_id.min) == 16 and len(node_id.max) == 16


def test_every_cell_kind_reads_back_in_pyarrow(tables):
    t = pq.read_table(tables / "nodes.parquet").to_pylist()
    assert [r["tombstone"] for r in t] == [False, False, False, True, False, False]
    tomb = t[3]
    assert tomb["__labels"] == [] and tomb["__schema_version"] == 0 and tomb["__overflow_json"] is None
    assert all(tomb[k] is None for k in tomb if k.startswith("prop_"))
    row = t[1]
    assert row["__labels"] == [1, 1]
    assert row["prop_i32"] == -4 and row["prop_i64"] == 1 << 41
    assert row["prop_f32"] == 0.25 and row["prop_f64"] == -1.5
    assert row["prop_s"] == "text1" and row["prop_ls"] == "large1"
    assert row["prop_bin"] == b"\x00\xff\x01"
    assert row["prop_fv"] == [1.0, 2.0, 3.5]
    assert row["prop_iv"] == b"\x00\x00\x00\x3f\x01\xfe"  # scale 0.5, codes 1 and -2
    assert row["prop_j"] == '{"$map":{"k":1}}'
    assert row["__overflow_json"] == '{"zz_extra":"over1"}'
    assert row["prop_ts"].timestamp() == 1700000000.000001
    assert t[4]["prop_fv"] is None and t[4]["prop_iv"] is None


def test_row_groups_of_131073_rows(tables):
    md = pq.ParquetFile(tables / "many.parquet").metadata
    assert [md.row_group(g).num_rows for g in range(md.num_row_groups)] == [131072, 1]
    assert pq.ParquetFile(tables / "many.parquet").schema_arrow.names == [
        "node_id", "tombstone", "lsn", "__labels", "__overflow_json", "__schema_version"]


@pytest.mark.parametrize("codec", ["NONE", "SNAPPY", "GZIP", "BROTLI", "LZ4", "ZSTD"])
def test_pyarrow_written_tables_read_in_cpp(tool, tables, tmp_path, codec):
    ours = read_with_cpp(tool, tables / "nodes.parquet")
    table = pq.read_table(tables / "nodes.parquet")
    out = tmp_path / f"{codec}.parquet"
    pq.write_table(table, out, compression=codec, row_group_size=4)
    assert read_with_cpp(tool, out) == ours


def test_fixed_size_vectors_from_other_writers_are_accepted(tool, tmp_path):
    # The layout's own form: FloatVector as a fixed-size list (no nulls).
    ids = pa.array([bytes([1] + [0] * 14 + [i]) for i in range(2)], pa.binary(16))
    table = pa.table({
        "node_id": ids, "tombstone": pa.array([False, False]), "lsn": pa.array([1, 2], pa.uint64()),
        "__labels": pa.array([[0], []], pa.list_(pa.field("item", pa.uint32()))),
        "prop_v": pa.array([[1.0, 2.0], [3.0, 4.0]], pa.list_(pa.field("item", pa.float32(), False), 2)),
        "__overflow_json": pa.array([None, '{"a":1}'], pa.string()),
        "__schema_version": pa.array([1, 1], pa.uint64())})
    schema = pa.schema([f.with_nullable(f.name.startswith("prop_") or f.name == "__overflow_json")
                        for f in table.schema])
    out = tmp_path / "fsl.parquet"
    pq.write_table(table.cast(schema), out)
    rows = read_with_cpp(tool, out, "v:FloatVector:2")
    assert rows[0].endswith('L0 {"v":[1.0,2.0]}')
    assert rows[1].endswith('Thing {"a":1,"v":[3.0,4.0]}')


def test_layout_mismatch_is_reported(tool, tables):
    done = subprocess.run([tool, "read-nodes", str(tables / "nodes.parquet"), "b:Bool"],
                          capture_output=True, text=True)
    assert done.returncode != 0
    assert done.stderr.strip() == "corrupted artefact at <in-memory>: node SST has 19 columns, expected 7"
