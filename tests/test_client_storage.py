"""Parquet bulk loads, durability across a killed process, fencing by a
second writer, and concurrency with other Python threads."""

import json
import os
import signal
import subprocess
import sys
import threading
import time
import uuid

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import velkor
from namespace_files import edge_counts, flushed_nodes, latest_manifest, new_id


def write_nodes(path, count, **extra):
    ids = [uuid.uuid4().bytes for _ in range(count)]
    columns = {"node_id": pa.array(ids, pa.binary(16)), "n": pa.array(range(count), pa.int64())}
    columns.update(extra)
    pq.write_table(pa.table(columns), path)
    return ids


def wal_segment_count(root, name):
    return len(latest_manifest(root, name)["wal_segments"])


def test_load_nodes_commits_every_n_rows_and_leaves_the_rest_pending(file_ns, tmp_path):
    uri, root, name = file_ns
    path = tmp_path / "nodes.parquet"
    ids = write_nodes(path, 2500)
    client = velkor.Client(uri)
    assert client.load_parquet_nodes("Item", str(path), commit_every=1000) == 2500
    assert wal_segment_count(root, name) == 2  # after 1,000 and 2,000 rows
    assert client.commit() is not None  # the last 500
    assert wal_segment_count(root, name) == 3
    client.flush()
    found = flushed_nodes(root, name)
    assert len(found) == 2500
    assert found[str(uuid.UUID(bytes=ids[7]))]["labels"] == ["Item"]
    assert found[str(uuid.UUID(bytes=ids[7]))]["properties"] == {"n": 7}


def test_load_with_commit_every_zero_commits_nothing(file_ns, tmp_path):
    uri, root, name = file_ns
    nodes, empty = tmp_path / "nodes.parquet", tmp_path / "empty.parquet"
    write_nodes(nodes, 300)
    write_nodes(empty, 0)
    client = velkor.Client(uri)
    assert client.load_parquet_nodes("Item", str(nodes)) == 300
    assert client.load_parquet_nodes(label="Item", path=str(empty)) == 0
    assert wal_segment_count(root, name) == 0
    del client  # the staged rows are lost
    velkor.Client(uri).flush()
    assert flushed_nodes(root, name) == {}


def test_load_edges_stages_edges_with_unknown_endpoints(file_ns, tmp_path):
    uri, root, name = file_ns
    path = tmp_path / "edges.parquet"
    src = [uuid.uuid4().bytes for _ in range(3)]
    dst = [uuid.uuid4().bytes for _ in range(3)]
    pq.write_table(pa.table({"src": pa.array(src, pa.binary(16)), "dst": pa.array(dst, pa.binary(16)),
                             "w": [1.0, 2.0, 3.0]}), path)
    client = velkor.Client(uri)
    assert client.load_parquet_edges("LINKS", str(path), 0) == 3
    client.flush()
    assert edge_counts(root, name) == {"LINKS": 3}


def test_flush_writes_the_node_table_a_row_group_at_a_time(file_ns, tmp_path):
    uri, root, name = file_ns
    path = tmp_path / "nodes.parquet"
    count = 131_072 + 100  # a row group and a bit
    ids = write_nodes(path, count, s=pa.array([f"v{i}\"\u00e9" if i % 3 else None for i in range(count)]))
    client = velkor.Client(uri)
    client.load_parquet_nodes("Item", str(path))
    client.flush()
    manifest = latest_manifest(root, name)
    (table,) = [sst for sst in manifest["ssts"] if sst["kind"] == "Nodes"]
    assert pq.ParquetFile(root / name / table["path"]).metadata.num_row_groups == 2
    found = flushed_nodes(root, name)
    assert len(found) == count
    for i in (0, 1, 131_071, 131_072, count - 1):
        expected = {"n": i} if i % 3 == 0 else {"n": i, "s": f"v{i}\"\u00e9"}
        assert found[str(uuid.UUID(bytes=ids[i]))]["properties"] == expected
        assert found[str(uuid.UUID(bytes=ids[i]))]["labels"] == ["Item"]


def test_a_load_failing_halfway_keeps_what_it_committed(file_ns, tmp_path):
    uri, root, name = file_ns
    path = tmp_path / "nodes.parquet"
    # An unsupported type is refused at its first value: row 2,200.
    bad = pa.array([7 if i == 2_200 else None for i in range(2_500)], pa.uint64())
    ids = write_nodes(path, 2_500, bad=bad)
    client = velkor.Client(uri)
    with pytest.raises(RuntimeError, match="column 'bad': unsupported Arrow type uint64"):
        client.load_parquet_nodes("Item", str(path), commit_every=1_000)
    assert wal_segment_count(root, name) == 2
    assert client.commit() is None  # rows 2,000 to 2,199 were taken back
    del client
    velkor.Client(uri).flush()
    found = flushed_nodes(root, name)
    assert sorted(found) == sorted(str(uuid.UUID(bytes=i)) for i in ids[:2_000])


_LOAD_UNDER_LIMIT = """
import json, resource, sys, velkor
path, room = sys.argv[1], int(sys.argv[2])
c = velkor.Client("memory://limit")
c.load_parquet_nodes("Warm", path)  # the readers' one-time set-up, with memory to spare
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
with open("/proc/self/status") as status:
    size = next(int(line.split()[1]) for line in status if line.startswith("VmSize:")) * 1024
resource.setrlimit(resource.RLIMIT_AS, (size + (room << 20), hard))
try:
    outcome = "loaded %d" % c.load_parquet_nodes("P", path)
except (MemoryError, RuntimeError) as e:
    outcome = type(e).__name__
except BaseException as e:  # a PanicException is a BaseException
    outcome = "other " + type(e).__name__ + " " + str(e)
resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
c.commit()
count = c.cypher("MATCH (n:P) RETURN count(n) AS n").first()["n"]
print(json.dumps({"outcome": outcome, "count": count}))
"""


def test_a_load_past_the_address_space_limit_fails_cleanly(tmp_path):
    """Near the limit a load either finishes or fails with an error that
    takes its rows back; the process neither aborts (as Arrow's reader
    threads did, throwing where they had no memory left) nor hangs at
    exit, and the client answers afterwards."""
    path = tmp_path / "nodes.parquet"
    count = 200_000
    write_nodes(path, count, name=pa.array([f"name-{i}-" + "x" * (i % 40) for i in range(count)]),
                score=pa.array([i / 7 for i in range(count)]))
    outcomes = []
    for room in (0, 8, 16, 32, 64, 128):
        done = subprocess.run([sys.executable, "-c", _LOAD_UNDER_LIMIT, str(path), str(room)], capture_output=True,
                              text=True, timeout=120)
        assert done.returncode == 0, (room, done.stderr[-2000:])
        got = json.loads(done.stdout.strip().splitlines()[-1])
        assert got in ({"outcome": f"loaded {count}", "count": count}, {"outcome": "MemoryError", "count": 0},
                       {"outcome": "RuntimeError", "count": 0}), (room, got)
        outcomes.append(got["outcome"])
    assert set(outcomes) - {f"loaded {count}"}, outcomes


@pytest.mark.parametrize("uri", ["memory://bulk", "file"])
def test_load_failures_are_storage_errors(uri, file_ns, tmp_path):
    client = velkor.Client(file_ns[0] if uri == "file" else uri)
    no_id = tmp_path / "no_id.parquet"
    pq.write_table(pa.table({"x": [1]}), no_id)
    cases = [
        (lambda: client.load_parquet_nodes("L", str(no_id)),
         "velkor storage error: invariant violation: parquet schema is missing required 'node_id' column"),
        (lambda: client.load_parquet_nodes("L", str(tmp_path / "absent.parquet")),
         f"velkor storage error: invariant violation: open parquet file {tmp_path / 'absent.parquet'}: "),
        (lambda: client.load_parquet_edges("T", str(no_id)),
         "velkor storage error: invariant violation: parquet schema is missing required 'src' column"),
    ]
    for call, message in cases:
        with pytest.raises(RuntimeError) as raised:
            call()
        assert str(raised.value).startswith(message)
    assert client.commit() is None  # nothing staged, the session still usable


def test_older_writer_is_fenced(file_ns):
    uri, root, name = file_ns
    first = velkor.Client(uri)
    velkor.Client(uri)
    assert first.commit() is None
    first.upsert_node("P", new_id(), {})
    with pytest.raises(RuntimeError, match=r"^velkor storage error: writer fenced: local epoch \d+, current epoch \d+$"):
        first.commit()
    with pytest.raises(RuntimeError, match="writer fenced"):
        first.flush()


CHILD = """
import sys, velkor
client = velkor.Client(sys.argv[1])
client.upsert_node("P", sys.argv[2], {"state": "committed"})
client.commit()
client.upsert_node("P", sys.argv[3], {"state": "staged"})
print("ready", flush=True)
sys.stdin.read()
"""


def test_committed_data_survives_kill_9(file_ns):
    uri, root, name = file_ns
    committed, staged = new_id(), new_id()
    child = subprocess.Popen([sys.executable, "-c", CHILD, uri, committed, staged],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "ready"
        os.kill(child.pid, signal.SIGKILL)
    finally:
        child.wait()
    assert child.returncode == -signal.SIGKILL
    reopen = "import sys, velkor; velkor.Client(sys.argv[1]).flush()"
    subprocess.run([sys.executable, "-c", reopen, uri], check=True)
    found = flushed_nodes(root, name)
    assert set(found) == {committed}
    assert found[committed]["properties"] == {"state": "committed"}


def progress_during(work):
    """Moments at which another Python thread ran during the middle half of
    `work()`, and the length of that half. A call that kept the interpreter
    lock throughout lets the other thread run at its two ends at most
    (around the switch interval), never in its middle."""
    done = threading.Event()
    stamps = []

    def ticker():
        while not done.is_set():
            stamps.append(time.perf_counter())
            time.sleep(0.0005)

    thread = threading.Thread(target=ticker)
    thread.start()
    try:
        start = time.perf_counter()
        work()
        end = time.perf_counter()
    finally:
        done.set()
        thread.join()
    quarter = (end - start) / 4
    return [s for s in stamps if start + quarter < s < end - quarter], 2 * quarter


# The middle half of a run must last this long to tell a call that lets
# other threads run from one that does not.
LONG_ENOUGH = 0.05


def threads_ran_during(grow, work, rows):
    """How often another Python thread ran in the middle half of `work()`.
    Before each run `grow(rows)` adds that many rows to what `work` handles;
    while a run's middle half is shorter than LONG_ENOUGH, the rows double
    and it runs again, so the machine's speed only decides how big the
    work gets, never the outcome."""
    for _ in range(8):
        grow(rows)
        stamps, middle = progress_during(work)
        if middle >= LONG_ENOUGH:
            return len(stamps)
        rows *= 2
    pytest.fail(f"the work stayed shorter than {2 * LONG_ENOUGH} s up to {rows // 2} rows")


def test_other_threads_run_during_bulk_load_and_flush(file_ns, tmp_path):
    uri, _, _ = file_ns
    client = velkor.Client(uri)
    path = tmp_path / "big.parquet"

    def write(rows):
        write_nodes(path, rows, s=pa.array([f"value {i}" for i in range(rows)]))

    assert threads_ran_during(write, lambda: client.load_parquet_nodes("Item", str(path)), 50_000) >= 5

    def stage(rows):
        write(rows)
        client.load_parquet_nodes("Item", str(path))

    assert threads_ran_during(stage, client.flush, 50_000) >= 5


# Calls a method through a borrowed pointer, as C code may: the bound
# method's extra reference (taken here) is its only one, and the main thread
# drops it while the call is inside the library, freeing the Client. The
# call must finish on what it keeps alive itself.
DROPPED_CHILD = """
import ctypes, os, sys, threading, time, velkor
uri, path, wal_dir = sys.argv[1:4]
api = ctypes.pythonapi
api.PyObject_Call.restype = ctypes.py_object
api.PyObject_Call.argtypes = [ctypes.c_void_p, ctypes.py_object, ctypes.c_void_p]
api.Py_IncRef.argtypes = api.Py_DecRef.argtypes = [ctypes.c_void_p]

client = velkor.Client(uri)
method = client.load_parquet_nodes
address = id(method)
api.Py_IncRef(address)
del client, method
arguments = ("Item", path, 1_000)
finished = threading.Event()
result = []

def call():
    try:
        result.append(api.PyObject_Call(address, arguments, None))
    except BaseException as e:
        result.append(repr(e))
    finished.set()

thread = threading.Thread(target=call)
thread.start()
while not (os.path.isdir(wal_dir) and os.listdir(wal_dir)) and not finished.is_set():
    time.sleep(0.0002)
in_flight = not finished.is_set()
api.Py_DecRef(address)  # frees the bound method and with it the Client
thread.join()
print(in_flight, result)
"""


def test_client_dropped_while_a_call_runs(file_ns, tmp_path):
    uri, root, name = file_ns
    rows = 50_000
    path = tmp_path / "nodes.parquet"
    write_nodes(path, rows)
    done = subprocess.run([sys.executable, "-c", DROPPED_CHILD, uri, str(path), str(root / name / "wal")],
                          capture_output=True, text=True, timeout=240)
    assert done.returncode == 0, done.stderr[-3000:]
    # The client was freed after the first of the call's fifty commits.
    assert done.stdout.split() == ["True", f"[{rows}]"], done.stderr[-3000:]
    velkor.Client(uri).flush()
    assert len(flushed_nodes(root, name)) == rows


def test_calls_from_many_threads_on_one_client(file_ns):
    uri, root, name = file_ns
    client = velkor.Client(uri)
    ids = [[new_id() for _ in range(50)] for _ in range(4)]

    def work(mine):
        for node in mine:
            client.upsert_node("P", node, {})
            if node == mine[25]:
                client.commit()

    threads = [threading.Thread(target=work, args=(mine,)) for mine in ids]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    client.flush()
    assert set(flushed_nodes(root, name)) == {node for mine in ids for node in mine}
