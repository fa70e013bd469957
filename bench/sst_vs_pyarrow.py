"""Node table write and full read of 1M rows with five typed properties:
velkor's writer and reader (bench/sst_bench) against pyarrow writing and
reading the same Arrow data, in the same run.

    python bench/sst_vs_pyarrow.py [build dir]
"""
import json
import os
import subprocess
import sys
import tempfile
import time

import pyarrow as pa
import pyarrow.parquet as pq


def best(fn, repeat=3):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build/py"
    with tempfile.TemporaryDirectory() as tmp:
        dump = os.path.join(tmp, "rows.arrow")
        done = subprocess.run(
            [os.path.join(build, "bench", "sst_bench"), "--benchmark_filter=NodeTable",
             "--benchmark_format=json"],
            env=dict(os.environ, VELKOR_BENCH_DUMP=dump), capture_output=True, text=True, check=True)
        ours = {b["name"].split("/")[0]: b["real_time"] / 1e3 for b in json.loads(done.stdout)["benchmarks"]}
        table = pa.ipc.open_file(dump).read_all()
        path = os.path.join(tmp, "p.parquet")
        rows = {}
        for label, kwargs in [("pyarrow default (snappy)", {}),
                              ("pyarrow zstd level 6", {"compression": "zstd", "compression_level": 6})]:
            write = best(lambda: pq.write_table(table, path, row_group_size=131072, **kwargs))
            read = best(lambda: pq.read_table(path))
            rows[label] = (write, read, os.path.getsize(path))
    print(f"{'':28s}{'write s':>10s}{'read s':>10s}")
    print(f"{'velkor':28s}{ours['BM_NodeTableWrite1M']:10.3f}{ours['BM_NodeTableRead1M']:10.3f}")
    for label, (w, r, size) in rows.items():
        print(f"{label:28s}{w:10.3f}{r:10.3f}   size {size / 1e6:.1f} MB; ratio velkor/pyarrow "
              f"write {ours['BM_NodeTableWrite1M'] / w:.2f}, read {ours['BM_NodeTableRead1M'] / r:.2f}")


if __name__ == "__main__":
    main()
