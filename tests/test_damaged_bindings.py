"""Damage that passes a format's own checks, through the damaged-store
fuzzer's worker (tools/fuzz_damaged.py): a seek directory traded with
another (of the other property, or of another table), and a memtable
snapshot flipped, written by another namespace, or written by a later
history of this one. Each case builds a random graph with its plain Python
model, checks the undamaged store against the model, damages a copy in one
fixed way and reads the copy: the reader refuses the object (it names the
table and property, or the namespace and the LSNs, it was made for, and
carries a checksum) and answers from the table or the WAL, so every answer
equals the undamaged one and no error is raised."""

import importlib.util
import json
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent


def _fuzz_damaged():
    spec = importlib.util.spec_from_file_location("fuzz_damaged", ROOT / "tools" / "fuzz_damaged.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


FUZZ = _fuzz_damaged()



def _damage(kind, op, seed, index=0):
    return {"kind": kind, "index": index, "op": op, "seed": seed}


# (graph seed, damage). Graph 1 has one node table (directories of `city`
# and `name`), graph 4 two (A and B, four directories in the order A city,
# A name, B city, B name); the damage seed picks the other directory of a
# swap. Graphs 5, 7, 9, 11, 12 and 13 keep a memtable snapshot; the damage
# seed picks the bytes.
CASES = [
    (1, _damage("seek directory", "swap", 5)),  # city and name of one table
    (4, _damage("seek directory", "swap", 7)),  # A's city and B's city
    (4, _damage("seek directory", "swap", 5)),  # A's city and B's name
    (5, _damage("memtable snapshot", "other namespace", 1)),
    (7, _damage("memtable snapshot", "later history", 1)),
    (11, _damage("memtable snapshot", "flip", 3)),
    (13, _damage("memtable snapshot", "flip", 21)),
    (12, _damage("memtable snapshot", "flip", 7)),
    (9, _damage("memtable snapshot", "flip", 8)),
    (11, _damage("memtable snapshot", "zero", 4)),
    (12, _damage("memtable snapshot", "append", 2)),
    (9, _damage("memtable snapshot", "truncate", 3)),
]


@pytest.fixture(scope="module")
def worker(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("fuzz-worker")
    with open(tmp / "stderr", "w") as stderr:
        process = subprocess.Popen([sys.executable, "-c", FUZZ.worker_script(), json.dumps({"tmp": str(tmp)})],
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=stderr, text=True,
                                   cwd=tmp)
    assert json.loads(process.stdout.readline()) == {"ready": True}

    def ask(case):
        process.stdin.write(json.dumps(case) + "\n")
        process.stdin.flush()
        line = process.stdout.readline()
        assert line, (tmp / "stderr").read_text()[-3000:]
        return json.loads(line)

    yield ask
    process.stdin.close()
    process.wait(timeout=60)


@pytest.mark.parametrize("seed,damage", CASES, ids=[f"{d['kind']}-{d['op']}-{s}" for s, d in CASES])
def test_refused_damage_never_changes_an_answer(worker, seed, damage):
    answer = worker({"kind": "damaged", "seed": seed, "damage": damage})
    status, result = answer["damaged"]
    assert status == "ok", result
    assert result["what"], result  # the damage was made
    assert result["expected"] == "ok" and not result.get("model"), result  # the undamaged store is the model's
    if damage["op"] == "truncate":
        # Cut inside its entries, the file is one written before the
        # trailer that no longer decodes: the open fails, as it always did.
        assert result["got"] == "RuntimeError" and "memtable snapshot" in result["error"], result
    else:
        assert result["got"] == "ok", result
        assert result["changed"] == [], result
    assert FUZZ.judge(answer) is None
