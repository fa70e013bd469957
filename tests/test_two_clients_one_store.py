"""Two clients on one file:// namespace, in one process or two: opening the
second fences the first. The first one's later commits, flushes and Cypher
writes fail with the fenced-writer error and publish nothing; its reads keep
answering from its last view; the store then holds exactly the commits that
were accepted, as the plain model of graph_model.py says. Also with a
cancelled statement in the mix: it leaves no partial write and both clients
usable."""

import asyncio
import json
import re
import subprocess
import sys
import threading
import uuid

import pytest

import velkor
from graph_model import GraphModel, canon_props, node_rows

FENCED = r"^velkor storage error: writer fenced: local epoch (\d+), current epoch (\d+)$"
# A fenced commit whose segment number the new writer had taken already went
# through the one retry, and a failed retry poisons the session for good.
POISONED = "^velkor storage error: precondition failed: writer session poisoned by a prior terminal commit failure"
LOST_RACE = "^velkor storage error: manifest commit lost CAS race"
ENDLESS_WRITE = "UNWIND range(1, 100000) AS x UNWIND range(1, 100000) AS y CREATE (:Big {x: x, y: y})"


def node_id(n):
    return str(uuid.UUID(int=(n + 1) << 64 | 0xC0))


def view(client):
    """Every node as (id, labels, properties), through the label scans and
    through Cypher: the two must agree."""
    scanned = sorted((n["id"], tuple(sorted(n["labels"])), canon_props(n["properties"]))
                     for label in ("P", "Q", "Big") for n in client.scan_label(label))
    rows = client.cypher("MATCH (n) RETURN n._id AS i, labels(n) AS l, properties(n) AS p").rows()
    matched = sorted((r["i"], tuple(sorted(r["l"])), canon_props(r["p"])) for r in rows)
    assert scanned == matched
    return matched


def write_node(client, model, label, n, props):
    client.upsert_node(label, node_id(n), props)
    model.staged.nodes[node_id(n)] = (frozenset([label]), dict(props))


# A claim that meets another writer's manifest body whose pointer is not yet
# published fails with the orphan-body error; a retry is the remedy.
_OPENER = r"""
import velkor

def open_client(uri):
    for _ in range(100):
        try:
            return velkor.Client(uri)
        except RuntimeError as error:
            if "orphan manifest body" not in str(error):
                raise
    raise AssertionError("the claim kept meeting orphan bodies")
"""

# The second client: opens, reports what it sees, writes one node of its own.
_SECOND = _OPENER + r"""
import json, sys
client = open_client(sys.argv[1])
seen = sorted(n["id"] for label in ("P", "Q") for n in client.scan_label(label))
client.upsert_node("Q", sys.argv[2], {"by": "second"})
client.commit()
print(json.dumps(seen), flush=True)
"""


def open_second(uri, where, own_id):
    """Starts the second client; returns a function that waits for it and
    gives the ids it saw at open, and one telling whether it has finished."""
    if where == "process":
        child = subprocess.Popen([sys.executable, "-c", _SECOND, uri, own_id], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True)

        def wait():
            out, err = child.communicate(timeout=120)
            assert child.returncode == 0, err
            return json.loads(out.strip().splitlines()[-1])
        return wait, lambda: child.poll() is not None
    seen = {}

    def second():
        scope = {}
        exec(_OPENER, scope)  # noqa: S102 (the opener the child runs)
        client = scope["open_client"](uri)
        seen["ids"] = sorted(n["id"] for label in ("P", "Q") for n in client.scan_label(label))
        client.upsert_node("Q", own_id, {"by": "second"})
        client.commit()

    thread = threading.Thread(target=second)
    thread.start()

    def wait_thread():
        thread.join()
        return seen["ids"]
    return wait_thread, lambda: not thread.is_alive()


@pytest.mark.parametrize("where", ["thread", "process"])
def test_the_second_open_fences_the_first(file_ns, where):
    uri = file_ns[0]
    model = GraphModel()
    first = velkor.Client(uri)
    for n in range(3):
        write_node(first, model, "P", n, {"n": n})
    first.upsert_edge("E", node_id(0), node_id(1), {"w": 1})
    model.staged.edges[("E", node_id(0), node_id(1))] = {"w": 1}
    first.commit()
    model.commit()
    first.flush()  # some of the accepted state in tables, some in the memtable
    write_node(first, model, "P", 0, {"n": 10})
    first.commit()
    model.commit()
    accepted = model.committed.clone()
    # Staged when the second client opens: never published.
    write_node(first, model, "P", 7, {"n": 7})
    first.tombstone_node("P", node_id(1))

    wait, _ = open_second(uri, where, node_id(99))
    seen = wait()
    assert seen == sorted(accepted.nodes)

    with pytest.raises(RuntimeError, match=FENCED) as raised:
        first.commit()
    mine, current = map(int, re.match(FENCED, str(raised.value)).groups())
    assert mine < current
    for attempt in (first.commit, first.flush,
                    lambda: first.cypher("CREATE (:P {_id: $id})", {"id": node_id(8)})):
        with pytest.raises(RuntimeError, match=r"writer fenced|writer session poisoned"):
            attempt()
    # The fenced client reads its last view: the accepted commits only.
    assert view(first) == node_rows(accepted)
    assert first.lookup_node("P", node_id(1)) is not None
    assert [e["dst"] for e in first.out_edges("E", node_id(0))] == [node_id(1)]

    reopened = velkor.Client(uri)
    stored = accepted.clone()
    stored.nodes[node_id(99)] = (frozenset(["Q"]), {"by": "second"})
    assert view(reopened) == node_rows(stored)
    assert [e["dst"] for e in reopened.out_edges("E", node_id(0))] == [node_id(1)]


@pytest.mark.parametrize("where", ["thread", "process"])
def test_commits_racing_a_second_open_are_kept_exactly_when_accepted(file_ns, where):
    """The first client commits one node at a time, and flushes now and
    then, while the second opens. The commits that returned are exactly
    what the second sees at open and what the store holds afterwards; once
    the second has opened, every commit of the first fails."""
    uri = file_ns[0]
    first = velkor.Client(uri)
    accepted, staged, refused = [], [], []
    wait, finished = open_second(uri, where, node_id(10 ** 6))
    n = 0
    while True:
        done = finished()  # read before the commit: if set, the commit must fail
        first.upsert_node("P", node_id(n), {"n": n})
        staged.append(node_id(n))
        try:
            first.commit()
            accepted += staged  # a failed commit keeps its batch for the next
            staged = []
        except RuntimeError as error:
            refused.append(str(error))
        if n % 4 == 3 and not staged:
            # Nothing is staged: a flush that fails publishes nothing, and the
            # commits before it stay accepted.
            try:
                first.flush()
            except RuntimeError as error:
                refused.append(str(error))
        if done or any(re.match(FENCED, text) for text in refused[-2:]):
            break
        n += 1
    seen = wait()
    first.upsert_node("P", node_id(n + 1), {})
    with pytest.raises(RuntimeError) as raised:
        first.commit()
    refused.append(str(raised.value))
    # A commit may lose the race for a version to the claim in flight; then
    # the fenced error, and the poisoned session after a fenced retry.
    assert all(re.match(f"{FENCED}|{POISONED}|{LOST_RACE}", text) for text in refused), refused
    fenced_from = next(k for k, text in enumerate(refused) if re.match(FENCED, text))
    assert all(re.match(f"{FENCED}|{POISONED}", text) for text in refused[fenced_from:]), refused
    assert seen == sorted(accepted)
    assert sorted(n["id"] for n in first.scan_label("P")) == sorted(accepted)
    store = velkor.Client(uri)
    assert sorted(n["id"] for n in store.scan_label("P")) == sorted(accepted)
    assert [n["id"] for n in store.scan_label("Q")] == [node_id(10 ** 6)]


def test_a_cancelled_statement_leaves_no_write_and_both_clients_usable(file_ns):
    """A write statement cancelled while another thread waits to commit, on
    the first client and then on the second, which fenced the first."""
    uri = file_ns[0]
    model = GraphModel()
    first = velkor.Client(uri)

    def cancel_endless_write_while_committing(client, label, base):
        write_node(client, model, label, base, {"n": base})
        committed = []
        started = threading.Event()

        def commit():
            started.set()
            committed.append(client.commit())

        async def main():
            future = client.acypher(ENDLESS_WRITE)
            waiter = threading.Thread(target=commit)
            waiter.start()
            # The loop thread blocks nowhere: the commit waits on its thread.
            await asyncio.get_running_loop().run_in_executor(None, started.wait)
            future.cancel()
            with pytest.raises(asyncio.CancelledError):
                await future
            await asyncio.get_running_loop().run_in_executor(None, waiter.join)

        asyncio.run(main())
        assert committed and isinstance(committed[0], int)
        model.commit()
        write_node(client, model, label, base + 1, {"n": base + 1})
        assert client.commit() is not None
        model.commit()

    cancel_endless_write_while_committing(first, "P", 0)
    first_view = node_rows(model.committed)
    assert view(first) == first_view

    second = velkor.Client(uri)
    assert view(second) == node_rows(model.committed)
    with pytest.raises(RuntimeError, match="^Cypher execution error: storage: writer fenced"):
        first.cypher(ENDLESS_WRITE.replace("100000", "3"))
    cancel_endless_write_while_committing(second, "Q", 10)
    # The fenced client still reads its last view, and the store all that
    # was accepted, and no Big node anywhere.
    assert view(first) == first_view
    assert view(velkor.Client(uri)) == node_rows(model.committed)


def test_a_fenced_flush_keeps_what_it_took_readable(file_ns):
    """With nothing staged, a fenced writer's flush gets as far as the
    manifest commit: the tables it uploaded are never listed, and the
    committed writes it took out of its memtable stay readable."""
    uri = file_ns[0]
    model = GraphModel()
    first = velkor.Client(uri)
    for n in range(4):
        write_node(first, model, "P", n, {"n": n})
    first.upsert_edge("E", node_id(0), node_id(1), {"w": 1})
    model.staged.edges[("E", node_id(0), node_id(1))] = {"w": 1}
    first.commit()
    first.flush()
    write_node(first, model, "P", 2, {"n": 20})
    first.tombstone_node("P", node_id(3))
    model.staged.delete_node(node_id(3))
    first.upsert_edge("E", node_id(1), node_id(2), {})
    model.staged.edges[("E", node_id(1), node_id(2))] = {}
    first.commit()
    model.commit()
    second = velkor.Client(uri)
    for _ in range(2):
        with pytest.raises(RuntimeError, match=FENCED):
            first.flush()
        assert view(first) == node_rows(model.committed)
        assert [e["dst"] for e in first.out_edges("E", node_id(1))] == [node_id(2)]
    assert view(second) == node_rows(model.committed)
    assert view(velkor.Client(uri)) == node_rows(model.committed)
