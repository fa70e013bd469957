"""Walks from one node on a store large enough that they read partners node
by node from the edge tables (building no whole adjacency block until the
reads would pay for it) and test the nodes they meet through the label
side-cars, and whole expansions over one large edge table, whose block is
built in key ranges on the scan threads.

The oracle is a plain Python model of the same graph: a long chain (so the
table has tens of thousands of keys), a hub, a tangle of random
relationships near the starts with self-loops, and relationships to and
from ids never stored as nodes. Each query is checked with the
relationships flushed, then with unflushed ones added and flushed ones
deleted, then with all of it flushed again (two tables, tombstones)."""

import collections
import random
import uuid

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import velkor

from pattern_oracle_eval import Adjacency, walks
from pattern_oracle_graph import graph_of
from route_events import RouteEvents

NODES = 70_000  # above what a walk's node tests read by one scan
TANGLE = 200
SEED = 5
ABSENT = [NODES + 7, NODES + 8]  # ends of relationships, never stored


def _uuid(n):
    return uuid.UUID(int=0x0190A0B0000070008000000000000000 + n * 0x9E3779B97F4A7C15 % (1 << 64))


def _label(n):
    return "B" if n % 7 == 0 else "A"


def _initial_rels():
    rng = random.Random(SEED)
    rels = {(n, n + 1) for n in range(NODES - 1)}
    rels |= {(3, rng.randrange(NODES)) for _ in range(100)}
    rels |= {(rng.randrange(TANGLE), rng.randrange(TANGLE)) for _ in range(600)}
    rels |= {(5, 5), (9, 9), (2, ABSENT[0]), (ABSENT[1], 4), (ABSENT[0], 6)}
    return rels


def _write_parquet(directory, rels):
    ids = lambda ns: pa.array([_uuid(n).bytes for n in ns], pa.binary(16))  # noqa: E731
    for label in "AB":
        ns = [n for n in range(NODES) if _label(n) == label]
        table = pa.table({"node_id": ids(ns), "name": pa.array([f"n{n}" for n in ns]),
                          "x": pa.array([n % 5 for n in ns], pa.int64())})
        pq.write_table(table, directory / f"nodes_{label}.parquet")
    src, dst = zip(*sorted(rels))
    pq.write_table(pa.table({"src": ids(src), "dst": ids(dst)}), directory / "edges.parquet")


def _graph(rels):
    """The stored nodes and the relationships `rels` (pairs of numbers) as
    the pattern oracle's Graph."""
    return graph_of({n: ((_label(n),), {}) for n in range(NODES)}, {("R", s, d) for s, d in rels})


def _walk_ends(adjacency, start, direction, high, label):
    """The end of every walk of 1..high steps from `start` (no relationship
    twice) that carries `label` (None: any)."""
    return [end for end, _ in walks(adjacency, start, None, direction, 1, high) if not label or _label(end) == label]


def _stored(rels):
    return [(s, d) for s, d in rels if s < NODES and d < NODES]


@pytest.fixture(scope="module")
def store(tmp_path_factory):
    return _open_store(tmp_path_factory.mktemp("walks"))


def _open_store(directory):
    rels = _initial_rels()
    _write_parquet(directory, rels)
    client = velkor.Client(f"file://{directory / 'store'}?ns=g")
    for label in "AB":
        client.load_parquet_nodes(label, str(directory / f"nodes_{label}.parquet"))
    client.load_parquet_edges("R", str(directory / "edges.parquet"))
    client.commit()
    client.flush()
    return client, rels


def _check(client, rels):
    adjacency = Adjacency(_graph(rels))
    for start in (0, 3, 5, 150):
        for direction in "><-":
            for label, pattern in ((None, "(b)"), ("A", "(b:A)")):
                arrow = {">": "-[:R*1..3]->", "<": "<-[:R*1..3]-", "-": "-[:R*1..3]-"}[direction]
                query = f"MATCH (a {{name: 'n{start}'}}){arrow}{pattern} RETURN count(*) AS n, count(DISTINCT b) AS d"
                ends = _walk_ends(adjacency, start, direction, 3, label)
                assert client.cypher(query).rows() == [{"n": len(ends), "d": len(set(ends))}], query
    stored = _stored(rels)
    tally = collections.Counter(d % 5 for s, d in stored if _label(d) == "A")
    assert client.cypher("MATCH (a)-[:R]->(b:A) RETURN b.x AS x, count(*) AS n ORDER BY x").rows() == [
        {"x": x, "n": n} for x, n in sorted(tally.items())]
    assert client.cypher("MATCH (a:B)<-[:R]-(b) RETURN count(*) AS n").rows() == [
        {"n": sum(1 for s, d in stored if _label(d) == "B")}]
    into, out = collections.Counter(d for s, d in stored), collections.Counter(s for s, d in stored)
    loops = sum(1 for s, d in stored if s == d)  # a self-loop would be taken twice
    two_paths = sum(into[b] * out[b] for b in into) - loops
    assert client.cypher("MATCH (a)-[:R]->(b)-[:R]->(c) RETURN count(*) AS n").rows() == [{"n": two_paths}]


def _rels(client, pairs, create):
    verb = "CREATE (a)-[:R]->(b)" if create else "WITH a, b MATCH (a)-[r:R]->(b) DELETE r"
    client.cypher("UNWIND $pairs AS p MATCH (a {name: p[0]}), (b {name: p[1]}) " + verb,
                  {"pairs": [[f"n{src}", f"n{dst}"] for src, dst in sorted(pairs)]})


def test_walks_and_expansions_match_the_model_flushed_unflushed_and_mixed(store):
    client, rels = store
    rels = set(rels)
    _check(client, rels)

    rng = random.Random(SEED + 1)
    added = {(rng.randrange(TANGLE), rng.randrange(TANGLE)) for _ in range(80)} - rels
    deleted = {(0, 1), (1, 2), (5, 5)} | set(sorted(r for r in rels if r[0] < TANGLE and r[1] < TANGLE)[::9])
    _rels(client, added, True)
    _rels(client, deleted, False)
    client.commit()
    rels = (rels | added) - deleted
    _check(client, rels)

    client.flush()
    _check(client, rels)


def test_expansions_from_a_few_thousand_sources_read_their_partners_by_ranges(tmp_path, monkeypatch):
    """An expansion from a few thousand sources of the large table reads
    their partners in batches by ranges of it on its first run (no block
    decoded for them) and has the block built when statements keep coming;
    the answers are the model's either way, and with the batches off."""
    monkeypatch.setenv("VELKOR_SKIP_PATHS", "all")
    client, rels = _open_store(tmp_path)
    stored = _stored(rels)
    sources = {n for n in range(NODES) if n % 35 == 0}  # B, x = 0
    pairs = collections.Counter((f"n{s}", f"n{d}") for s, d in stored if s in sources)
    into = sum(1 for s, d in stored if d in sources and _label(s) == "A" and s % 5 == 2)
    queries = [
        ("MATCH (a:B)-[:R]->(b) WHERE a.x = 0 RETURN a.name AS s, b.name AS t, count(*) AS c",
         lambda rows: {(r["s"], r["t"]): r["c"] for r in rows} == pairs),
        ("MATCH (a:B)<-[:R]-(b:A) WHERE a.x = 0 AND b.x = 2 RETURN count(*) AS n",
         lambda rows: rows == [{"n": into}]),
    ]
    for switch, ranged_runs in (("1", (True, False)), ("0", (False,))):
        monkeypatch.setenv("VELKOR_RANGED_EXPANDS", switch)
        for query, matches in queries:
            for ranged in ranged_runs:
                with RouteEvents() as events:
                    rows = client.cypher(query).rows()
                assert matches(rows), (query, switch)
                assert (events["batch::expand.ranged_batch"] > 0) == ranged, (query, switch, dict(events))
                assert (events["adjacency.block_built"] > 0) == (switch == "1" and not ranged), (query, dict(events))
