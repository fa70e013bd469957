"""The query-shape benchmark's smoke mode: every statement its grammar makes
for a few seeds parses and runs on a tiny graph (velkor only; the
benchmark itself, with kuzu, is never part of the tests)."""

import pathlib
import subprocess
import sys

import pytest

BENCH = pathlib.Path(__file__).resolve().parent.parent / "bench" / "query_shapes.py"


@pytest.mark.parametrize("seed", [1, 2])
def test_generated_statements_run(tmp_path, seed):
    done = subprocess.run([sys.executable, str(BENCH), "--smoke", "--seed", str(seed), "--keep", str(tmp_path)],
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
    assert "smoke: 40 of 40 statements ran" in done.stdout
