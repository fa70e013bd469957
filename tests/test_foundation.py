import os
import subprocess

import pyarrow as pa
import pyarrow.parquet as pq

import velkor


def test_module_exports_version():
    assert velkor.__version__ == "1.2.0"
    assert velkor._lib.__version__ == "1.2.0"
    assert velkor._lib.__file__.endswith(".abi3.so")


def test_parquet_written_by_cpp_reads_in_pyarrow(build_dir, tmp_path):
    out = tmp_path / "chain.parquet"
    binary = build_dir / "src" / "storage" / "velkor_storage_tests"
    env = dict(os.environ, VELKOR_CHAIN_OUT=str(out))
    subprocess.run([str(binary), "--gtest_filter=ParquetChain.*"], check=True, env=env,
                   capture_output=True)
    table = pq.read_table(out)
    assert table.schema.field("id").type == pa.int64()
    assert table.column("name").to_pylist() == ["ada", "grace", "edsger"]
    assert pq.ParquetFile(out).metadata.num_row_groups == 2
