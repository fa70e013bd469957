"""One measured child process on a fresh copy of a database: the benches
that write (mixed_vs_kuzu, reads_after_commits) start each system's child
this way, so every run begins from the same stored state."""

import json
import shutil
import subprocess
import sys


def run_on_copy(script, system, source, scratch, child_args, timeout):
    """Runs `script --child SYSTEM --target COPY *child_args --out FILE` on a
    copy of `source` (a velkor folder or a kuzu file with its WAL) and
    returns the JSON the child wrote, or {"error": ...} on a timeout or a
    failure (its last line of stderr)."""
    copy = scratch / f"{system}-copy"
    shutil.rmtree(copy, ignore_errors=True)
    if source.is_dir():
        shutil.copytree(source, copy)
    else:  # kuzu keeps a database in one file (and a write-ahead log beside it)
        shutil.copy2(source, copy)
        if source.with_name(source.name + ".wal").exists():
            shutil.copy2(source.with_name(source.name + ".wal"), copy.with_name(copy.name + ".wal"))
    target = f"file://{copy}?ns=bench" if system == "velkor" else str(copy)
    out = scratch / f"{system}.json"
    command = [sys.executable, str(script), "--child", system, "--target", target, *child_args, "--out", str(out)]
    try:
        with open(scratch / f"{system}-stderr.txt", "w") as err:
            subprocess.run(command, stdout=subprocess.DEVNULL, stderr=err, timeout=timeout, check=True)
    except subprocess.TimeoutExpired:
        return {"error": "timeout"}
    except subprocess.CalledProcessError:
        lines = (scratch / f"{system}-stderr.txt").read_text().strip().splitlines()
        return {"error": lines[-1] if lines else "failed"}
    finally:
        if copy.is_dir():
            shutil.rmtree(copy, ignore_errors=True)
        else:
            copy.unlink(missing_ok=True)
            copy.with_name(copy.name + ".wal").unlink(missing_ok=True)
    return json.loads(out.read_text())
