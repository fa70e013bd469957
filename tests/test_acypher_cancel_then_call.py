"""A cancelled acypher frees the client for the very next call, whatever
that call is and whichever thread makes it, even when the event loop never
gets to run between the cancellation and the call.

Each scenario runs in a child process: the long statement would hold the
session lock for many minutes, so a scenario whose next call waited for it
would never print its answers; the child's timeout is only a hang guard.
The answers are compared with values worked out here by hand."""

import json
import subprocess
import sys

import pytest

# Ten billion rows: far longer than the hang guard unless it is stopped.
LONG_STATEMENT = "UNWIND range(1, 100000) AS x UNWIND range(1, 100000) AS y RETURN count(x + y) AS n"

_CHILD = r"""
import asyncio, json, sys, threading, velkor

LONG = sys.argv[1]
scenario = sys.argv[2]
client = velkor.Client("memory://acancel")
client.upsert_node("P", "00000000-0000-0000-0000-000000000001", {"name": "ada"})
client.commit()
answers = {}

def sync_calls():
    # Each of these waits for the session lock, or reads the state under it.
    answers["cypher"] = client.cypher("MATCH (p:P) RETURN p.name AS name").rows()
    client.upsert_node("P", "00000000-0000-0000-0000-000000000002", {"name": "bob"})
    client.commit()
    answers["scan"] = sorted(n["properties"]["name"] for n in client.scan_label("P"))

async def start_long():
    future = client.acypher(LONG)
    # Let the statement take the session lock; the scenario holds either way.
    await asyncio.sleep(0.2)
    future.cancel()
    return future

async def main():
    future = await start_long()
    if scenario == "await then call on the loop thread":
        try:
            await future
        except asyncio.CancelledError:
            answers["cancelled"] = True
        sync_calls()
    elif scenario == "call on the loop thread at once":
        sync_calls()
    elif scenario == "call from another thread while the loop thread blocks":
        worker = threading.Thread(target=sync_calls)
        worker.start()
        worker.join()
    elif scenario == "acypher at once":
        rows = await client.acypher("MATCH (p:P) RETURN p.name AS name")
        answers["cypher"] = rows.rows()
        answers["scan"] = sorted(n["properties"]["name"] for n in client.scan_label("P"))
    elif scenario == "cancel a task awaiting it, then call on the loop thread":
        async def waits_for_it():
            return await client.acypher(LONG)
        task = asyncio.ensure_future(waits_for_it())
        await asyncio.sleep(0.2)
        # Cancelling the task cancels the future it waits on, at once.
        task.cancel()
        sync_calls()
    elif scenario == "two cancelled, then call on the loop thread":
        second = client.acypher(LONG)
        second.cancel()
        sync_calls()
    answers["cancelled"] = future.cancelled()

asyncio.run(main())
print(json.dumps(answers), flush=True)
"""

SCENARIOS = [
    ("await then call on the loop thread", ["ada", "bob"]),
    ("call on the loop thread at once", ["ada", "bob"]),
    ("call from another thread while the loop thread blocks", ["ada", "bob"]),
    ("acypher at once", ["ada"]),
    ("cancel a task awaiting it, then call on the loop thread", ["ada", "bob"]),
    ("two cancelled, then call on the loop thread", ["ada", "bob"]),
]


@pytest.mark.parametrize("scenario,names", SCENARIOS, ids=[s for s, _ in SCENARIOS])
def test_the_next_call_after_a_cancelled_acypher_runs(scenario, names):
    child = subprocess.run([sys.executable, "-c", _CHILD, LONG_STATEMENT, scenario], capture_output=True,
                           text=True, timeout=60)
    assert child.returncode == 0, child.stderr
    answers = json.loads(child.stdout.strip().splitlines()[-1])
    assert answers == {"cancelled": True, "cypher": [{"name": "ada"}], "scan": names}
