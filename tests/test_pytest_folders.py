"""Runs of the suite at once on one machine keep out of each other's
tmp_path folders: a run that ends removes its own folders and no others."""

import os
import pathlib
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parent.parent

CHILD_TEST = '''
def test_where(tmp_path):
    print("CHILD_TMP", tmp_path)
'''


def test_a_run_that_ends_leaves_the_folders_of_a_run_still_going(tmp_path):
    mine = tmp_path / "store"
    mine.write_text("written before another run starts and ends")
    child_dir = pathlib.Path(tempfile.mkdtemp(dir=tmp_path))
    (child_dir / "test_child.py").write_text(CHILD_TEST)
    # The other run shares this run's temporary root, settings and conftest.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(ROOT / "tests")] + sys.path))
    env["PYTEST_DEBUG_TEMPROOT"] = os.environ.get("PYTEST_DEBUG_TEMPROOT") or tempfile.gettempdir()
    done = subprocess.run([sys.executable, "-m", "pytest", "-q", "-s", "-p", "no:cacheprovider", "-p", "conftest",
                           "-c", str(ROOT / "pyproject.toml"), "--rootdir", str(ROOT), str(child_dir / "test_child.py")],
                          env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    child_tmp = pathlib.Path(next(line.split(" ", 1)[1] for line in done.stdout.splitlines()
                                  if line.startswith("CHILD_TMP ")))
    assert mine.read_text() == "written before another run starts and ends"
    assert not child_tmp.exists()
