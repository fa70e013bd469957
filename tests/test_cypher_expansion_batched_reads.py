"""Rows of a one-hop expansion projecting both ends, over an edge table large
enough to be read by byte ranges (tens of megabytes): from a few sources,
from many sources towards a few targets that pass their tests, through hubs
of thousands of relationships either way, and the cases in between.

The oracle evaluates each statement in plain Python over the edge list the
graph was loaded from. The graph is read flushed, and flushed with later
writes in the memtable (relationships of the same type, a node changed, one
deleted, relationships to a node that is not stored)."""

import collections
import uuid

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import velkor

NODES = 80_000
SEED = 5
HUBS_OUT = (0, 11)        # thousands of relationships from each (v = 0, 11)
HUBS_IN = (3, 100, 194)   # thousands to each (v = 3, 3, 0)
MISSING = NODES + 1  # an end of later relationships, never stored


BASE = 0x0190A0B0000070008000000000000000


def _uuid(n):
    return uuid.UUID(int=BASE + n)


def _id_bytes(numbers):
    """16-byte big-endian ids of `numbers` (as _uuid gives), as one Arrow column."""
    words = np.empty((len(numbers), 2), dtype=">u8")
    words[:, 0] = BASE >> 64
    words[:, 1] = np.uint64(BASE & ((1 << 64) - 1)) + numbers.astype(np.uint64)
    raw = words.tobytes()
    return pa.FixedSizeBinaryArray.from_buffers(pa.binary(16), len(numbers), [None, pa.py_buffer(raw)])


def _edges():
    """(src, dst) arrays of distinct pairs."""
    rng = np.random.default_rng(SEED)
    src = rng.integers(0, NODES, size=900_000)
    dst = rng.integers(0, NODES, size=900_000)
    hub_src = np.concatenate([np.full(6_000, h) for h in HUBS_OUT] + [rng.integers(0, NODES, size=18_000)])
    hub_dst = np.concatenate([rng.integers(0, NODES, size=12_000)] + [np.full(6_000, h) for h in HUBS_IN])
    pairs = np.unique(np.concatenate([src, hub_src]).astype(np.int64) * (NODES + 2) + np.concatenate([dst, hub_dst]))
    return pairs // (NODES + 2), pairs % (NODES + 2)


LATER_RELS = [(3, 20), (20, 3), (40, 11), (5, 5), (6, MISSING), (MISSING, 11)]


@pytest.fixture(scope="module", params=["flushed", "layered"])
def loaded(request, tmp_path_factory):
    directory = tmp_path_factory.mktemp("batched")
    numbers = np.arange(NODES)
    # per node number (one past the stored ones for MISSING): v, or -1 when not stored
    v = np.concatenate([numbers % 97, [-1, -1]])
    names = [f"n{n}" for n in range(NODES + 2)]
    src, dst = _edges()
    pq.write_table(pa.table({"node_id": _id_bytes(numbers), "v": pa.array(v[:NODES], pa.int64()),
                             "name": pa.array(names[:NODES], pa.string())}),
                   directory / "nodes.parquet")
    pq.write_table(pa.table({"src": _id_bytes(src), "dst": _id_bytes(dst)}), directory / "edges.parquet")
    client = velkor.Client(f"file://{directory / 'db'}?ns=g")
    client.load_parquet_nodes("P", str(directory / "nodes.parquet"))
    client.load_parquet_edges("KNOWS", str(directory / "edges.parquet"))
    client.commit()
    client.flush()
    if request.param == "layered":
        v[20], names[20] = 3, "n20-again"
        client.upsert_node("P", str(_uuid(20)), {"v": 3, "name": "n20-again"})
        client.tombstone_node("P", str(_uuid(40)))
        v[40] = -1
        for s, d in LATER_RELS:
            client.upsert_edge("KNOWS", str(_uuid(s)), str(_uuid(d)), {})
        client.commit()
        pairs = np.unique(np.concatenate([src * (NODES + 2) + dst, [s * (NODES + 2) + d for s, d in LATER_RELS]]))
        src, dst = pairs // (NODES + 2), pairs % (NODES + 2)
    return client, (v, names, src, dst)


# (direction, test of a, test of b): tests as Python predicates on v and
# their Cypher text.
CASES = [
    (">", ("a.v < 1", lambda v: v < 1), ("b.v > 40", lambda v: v > 40)),      # few sources, hubs among them
    ("<", ("a.v < 1", lambda v: v < 1), (None, None)),
    (">", ("a.v = 3 OR a.v = 7", lambda v: (v == 3) | (v == 7)), ("b.v >= 90", lambda v: v >= 90)),
    (">", (None, None), ("b.v = 3", lambda v: v == 3)),                      # many sources, few targets
    ("<", (None, None), ("b.v = 11", lambda v: v == 11)),
    (">", ("a.v > 10", lambda v: v > 10), ("b.v = 13", lambda v: v == 13)),
    (">", (None, None), ("b.v > 95", lambda v: v > 95)),
    ("<", (None, None), ("b.v > 95", lambda v: v > 95)),
    (">", (None, None), ("b.v < 10", lambda v: v < 10)),                     # targets a tenth of the nodes
    (">", ("a.v < 30", lambda v: v < 30), ("b.v < 30", lambda v: v < 30)),   # many both ends
]


def _expected(graph, case):
    v, names, src, dst = graph
    direction, (_, a_test), (_, b_test) = case
    a, b = (src, dst) if direction == ">" else (dst, src)
    keep = (v[a] >= 0) & (v[b] >= 0)
    if a_test:
        keep &= a_test(v[a])
    if b_test:
        keep &= b_test(v[b])
    return [(names[x], names[y], int(v[y])) for x, y in zip(a[keep], b[keep])]


def _query(case):
    direction, (a_text, _), (b_text, _) = case
    arrow = "-[:KNOWS]->" if direction == ">" else "<-[:KNOWS]-"
    tests = [t for t in (a_text and f"({a_text})", b_text) if t]
    where = " WHERE " + " AND ".join(tests) if tests else ""
    return f"MATCH (a:P){arrow}(b:P){where} RETURN a.name AS a, b.name AS b, b.v AS bv"


@pytest.mark.parametrize("index", range(len(CASES)))
def test_rows_match_the_plain_evaluation(loaded, index):
    client, graph = loaded
    text = _query(CASES[index])
    expected = _expected(graph, CASES[index])
    got = [(r["a"], r["b"], r["bv"]) for r in client.cypher(text).rows()]
    assert len(expected) > 50, text
    assert collections.Counter(got) == collections.Counter(expected), text
