"""Stopping a running statement: a cancelled acypher (asyncio.wait_for
timing out) and Ctrl-C during cypher() stop the statement where it stands
and free the client for the next one.

Most statements below would run for many minutes (the heavy ones far
longer than the suite's 300 s test timeout) while holding the client's
session lock, so the next statement on the same client can only run once
the cancelled one has really stopped: a test that passes at all shows it.
How long the next statement waited is printed as a report only; no test
depends on the machine's speed."""

import asyncio
import signal
import subprocess
import sys
import time

import pytest

import velkor

# A clique of 40 nodes (1,560 relationships): small to build, huge to walk.
CLIQUE = 40

# (name, statement). Each would take minutes; the heavy ones hold well under
# a gigabyte while they run.
LONG_STATEMENTS = [
    # Sort keys that are costly to compute, then a sort of a million rows.
    ("sort", "UNWIND range(1, 2000000) AS x "
             "RETURN x ORDER BY size([y IN range(1, 5000) WHERE y % 13 = x % 13]) DESC, x"),
    # A plain sort of five million rows.
    ("sort of many rows", "UNWIND range(1, 5000000) AS x RETURN x ORDER BY -x"),
    # A projection with a string function over a list built for every row.
    ("string projection", "UNWIND range(1, 1000000) AS i "
                          "RETURN i, size([x IN range(1, 3000) | replace(toString(x + i), '1', 'one')]) AS n"),
    # Grouping and an aggregate over a costly argument.
    ("aggregation", "UNWIND range(1, 2000000) AS x "
                    "RETURN x % 1000 AS k, sum(size([y IN range(1, 5000) WHERE y > x % 5000])) AS s"),
    # A cross product of the clique with itself, filtered row by row.
    ("cross product", "MATCH (a:C), (b:C), (c:C) "
                      "WITH a, b, c WHERE all(y IN range(1, 50000) WHERE y <> a.i * b.i * c.i) "
                      "RETURN count(*) AS n"),
    # Two unwinds whose rows only a count sees: the rows are made in large
    # batches, and the making itself must notice the stop.
    ("nested unwinds", "UNWIND range(1, 100000) AS x UNWIND range(1, 100000) AS y RETURN count(x + y) AS n"),
    # Two unwinds whose values a sum takes without rows being made.
    ("folded unwinds", "UNWIND range(1, 100000) AS x UNWIND range(1, 100000) AS y RETURN sum(y) AS n"),
    # Variable-length paths of a clique.
    ("variable-length expansion", "MATCH (a:C)-[:E*1..8]->(b:C) RETURN count(*) AS n"),
    # An algorithm that never converges within its iteration bound.
    ("procedure", "CALL algo.pagerank({tolerance: 0.0, max_iterations: 100000000}) YIELD node_id, score "
                  "RETURN count(*) AS n"),
    # A large write batch: nothing of it may remain.
    ("write batch", "UNWIND range(1, 2000000) AS i CREATE (:Big {i: i, s: toString(i) + 'x'})"),
]


@pytest.fixture(scope="module")
def clique():
    client = velkor.Client("memory://cancellation")
    client.cypher("UNWIND range(1, $n) AS i CREATE (:C {i: i})", {"n": CLIQUE})
    client.cypher("MATCH (a:C), (b:C) WHERE a.i <> b.i CREATE (a)-[:E]->(b)")
    return client


async def _cancel_after(client, statement, seconds):
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(client.acypher(statement), seconds)


@pytest.mark.parametrize("name,statement", LONG_STATEMENTS, ids=[name for name, _ in LONG_STATEMENTS])
def test_a_cancelled_statement_stops_and_frees_the_client(clique, name, statement):
    asyncio.run(_cancel_after(clique, statement, 0.3))
    # The session lock is free only once the cancelled statement stopped.
    began = time.monotonic()
    assert clique.cypher("RETURN 1 AS one").rows() == [{"one": 1}]
    print(f"{name}: the next statement ran after {time.monotonic() - began:.3f} s")
    # A cancelled write leaves nothing behind.
    assert clique.cypher("MATCH (n:Big) RETURN count(n) AS n").rows() == [{"n": 0}]
    assert clique.cypher("MATCH (n:C) RETURN count(n) AS n").rows() == [{"n": CLIQUE}]


def test_several_cancelled_statements_in_a_row_leave_the_client_usable(clique):
    async def main():
        for _, statement in LONG_STATEMENTS[:4]:
            task = asyncio.ensure_future(clique.acypher(statement))
            await asyncio.sleep(0.05)
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
        assert (await clique.acypher("MATCH (n:C) RETURN count(n) AS n")).rows() == [{"n": CLIQUE}]

    asyncio.run(main())


_INTERRUPTED_CHILD = """
import signal, sys, time, velkor
# A child started without a terminal may inherit an ignored SIGINT.
signal.signal(signal.SIGINT, signal.default_int_handler)
client = velkor.Client("memory://interrupted")
long_statement = sys.argv[1]
print("ready", flush=True)
began = time.monotonic()
try:
    client.cypher(long_statement)
    print("completed", flush=True)
except KeyboardInterrupt:
    print("interrupted after %.3f s" % (time.monotonic() - began), flush=True)
    began = time.monotonic()
    assert client.cypher("RETURN 1 AS one").rows() == [{"one": 1}]
    print("next statement after %.3f s" % (time.monotonic() - began), flush=True)
print("ready", flush=True)
client.cypher(long_statement)
print("completed", flush=True)
"""


def _interrupt_when_ready(child):
    line = child.stdout.readline()
    assert line == "ready\n", line
    # Let the statement get going: the interrupt must find it running.
    time.sleep(0.5)
    child.send_signal(signal.SIGINT)


def test_ctrl_c_interrupts_a_running_cypher_call():
    statement = dict(LONG_STATEMENTS)["string projection"]
    child = subprocess.Popen([sys.executable, "-c", _INTERRUPTED_CHILD, statement], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        _interrupt_when_ready(child)
        report = child.stdout.readline()
        assert report.startswith("interrupted after"), report
        next_statement = child.stdout.readline()
        assert next_statement.startswith("next statement after"), next_statement
        print(report.strip(), "/", next_statement.strip())
        # Uncaught, the interrupt ends the process with its traceback.
        _interrupt_when_ready(child)
        out, err = child.communicate(timeout=250)
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    assert "completed" not in out
    assert child.returncode != 0
    assert err.rstrip().splitlines()[-1] == "KeyboardInterrupt", err


# Ctrl-C that comes while a method still converts its arguments: before the
# work starts, it must raise KeyboardInterrupt at once, never be dropped (a
# statement would then run to its end, here for ever).
_EARLY_INTERRUPT_CHILD = """
import signal, sys, velkor
signal.signal(signal.SIGINT, signal.default_int_handler)
client = velkor.Client("memory://early")
endless = "UNWIND $p AS r UNWIND range(1, 100000) AS x UNWIND range(1, 100000) AS y RETURN count(*) AS n"

class InterruptsWhenRead:
    # Conversion reads the value through __index__: Ctrl-C lands right there.
    def __index__(self):
        signal.raise_signal(signal.SIGINT)
        return 1

class InterruptsWhenIterated:
    def __len__(self):
        return 1

    def __getitem__(self, i):
        signal.raise_signal(signal.SIGINT)
        return 1.0

try:
    if sys.argv[1] == "while a value is read":
        client.cypher(endless, {"p": [InterruptsWhenRead()]})
    elif sys.argv[1] == "while a property's sequence is read":
        client.upsert_node("P", "00000000-0000-0000-0000-000000000001", {"v": InterruptsWhenIterated()})
    else:
        # A large parameter takes a while to convert; the parent's SIGINT
        # lands during it, or just before or after: all must interrupt.
        rows = list(range(3000000))
        print("ready", flush=True)
        client.cypher(endless, {"p": rows})
    print("completed", flush=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
assert client.cypher("RETURN 1 AS one").rows() == [{"one": 1}]
"""


@pytest.mark.parametrize("when", ["while a value is read", "while a property's sequence is read",
                                  "while a large parameter is converted"])
def test_ctrl_c_while_the_arguments_are_converted_interrupts(when):
    child = subprocess.Popen([sys.executable, "-c", _EARLY_INTERRUPT_CHILD, when], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        if when == "while a large parameter is converted":
            assert child.stdout.readline() == "ready\n"
            child.send_signal(signal.SIGINT)
        # The timeout only guards against a hang: an interrupted child ends
        # at once.
        out, err = child.communicate(timeout=250)
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    assert child.returncode == 0, err
    assert out.splitlines()[-1] == "interrupted", out
