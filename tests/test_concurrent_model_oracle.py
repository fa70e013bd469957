"""Reads that run while another thread writes, commits, flushes, bulk-loads,
declares indexes and constraints, reopens the namespace and cancels
statements, checked against the plain model of graph_model.py.

One writer thread applies the random operations of test_model_oracle.py
(plus bulk loads and cancelled statements) to a client on a file:// store
and to the model; every model commit is kept as a version. Reader threads
meanwhile run random reads: Cypher (through cypher and acypher), point
reads, label and edge-type scans, Arrow scans. A read must answer as the
model does at one committed version at or after the last one the writer
had finished before the read began, and at or before the last one whose
operation had begun when the read ended. Staged writes are never visible.

Fixed seeds run in the normal suite. For a sweep:
    CONCURRENT_ORACLE_SEEDS=1:40 CONCURRENT_ORACLE_OPS=200 pytest tests/test_concurrent_model_oracle.py
To replay one seed: CONCURRENT_ORACLE_SEED=17; CONCURRENT_ORACLE_READERS sets
the number of reader threads (3). The thread schedule differs
from run to run; CONCURRENT_ORACLE_STEPPED=1 runs the same writes and reads
on one thread in a fixed interleaving, which tells a plain fault (it shows
there too) from a race (it does not).
"""

import asyncio
import os
import random
import threading
import uuid

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import velkor
from graph_model import (VersionedModel, algorithm_degrees, canon, canon_props, co_neighbours, degree_counts,
                         edge_rows, group_counts, in_degree_counts, int_aggregates, labelled_hops, lookup, neighbours,
                         node_rows, raw_edges, reachable, top_n, type_counts)
from test_model_oracle import ALL_LABELS, LABELS, TYPES, Run, _arrow_rows, _node_answer

DEFAULT_SEEDS = [3, 8, 21]
DEFAULT_OPS = 90
READERS = int(os.environ.get("CONCURRENT_ORACLE_READERS", 3))
# Reads each reader makes at least, also when the writer ends first.
MIN_READS = 25

# A write that would run for hours: a cancelled one must leave nothing.
ENDLESS_WRITE = "UNWIND range(1, 100000) AS x UNWIND range(1, 100000) AS y CREATE (:Big {x: x, y: y})"


def _seeds():
    if os.environ.get("CONCURRENT_ORACLE_SEED"):
        return [int(os.environ["CONCURRENT_ORACLE_SEED"])]
    if os.environ.get("CONCURRENT_ORACLE_SEEDS"):
        start, colon, stop = os.environ["CONCURRENT_ORACLE_SEEDS"].rpartition(":")
        return list(range(int(start), int(stop))) if colon else list(range(1, int(stop) + 1))
    return DEFAULT_SEEDS


def _ops():
    return int(os.environ.get("CONCURRENT_ORACLE_OPS", DEFAULT_OPS))


class WriterRun(Run):
    """The single-threaded oracle's writer, with bulk loads and cancelled
    statements added, and counters a reader reads to bound its window."""

    def __init__(self, seed, uri, folder, cache_bytes=None):
        super().__init__(seed, uri)
        self.cache_bytes = cache_bytes
        self.client = self.open()
        self.model = VersionedModel()
        self.folder = folder
        self.files = 0
        self.ops_started = 0
        self.ops_completed = 0
        # versions_after[k]: how many versions existed once operation k ended.
        self.versions_after = []
        self.log_after = []  # entries of the operation log once operation k ended

    def parquet_path(self):
        self.files += 1
        return str(self.folder / f"load{self.files}.parquet")

    def op_bulk_nodes(self):
        # Bulk loads check no unique constraint: only names and groups, which
        # no constraint covers, and a label whose upsert drops nothing unique.
        count = self.rng.choice([1, 3, 6, 150])  # a large load makes tables of many pages
        rows = [(self.pick_id(0.1) if count < 10 else self.fresh_id(), f"n{self.rng.randrange(40)}",
                 self.rng.choice("abc")) for _ in range(count)]
        every = self.rng.choice([0, 2])
        path = self.parquet_path()
        pq.write_table(pa.table({
            "node_id": pa.array([uuid.UUID(r[0]).bytes for r in rows], pa.binary(16)),
            "name": [r[1] for r in rows], "g": [r[2] for r in rows]}), path)
        self.note(f"load_parquet_nodes('Person', {[(r[0][:8], r[1], r[2]) for r in rows]}, commit_every={every})")
        self.client.load_parquet_nodes("Person", path, every)
        for n, (node_id, name, group) in enumerate(rows, 1):
            self.model.staged.nodes[node_id] = (frozenset(["Person"]), {"name": name, "g": group})
            if every and n % every == 0:  # a full record batch commits
                self.model.commit()

    def op_bulk_edges(self):
        edge_type = self.rng.choice(TYPES)
        rows = [(self.pick_id(), self.pick_id(), self.rng.randrange(4))
                for _ in range(self.rng.choice([1, 3, 6, 150]))]
        every = self.rng.choice([0, 3])
        path = self.parquet_path()
        pq.write_table(pa.table({
            "src": pa.array([uuid.UUID(r[0]).bytes for r in rows], pa.binary(16)),
            "dst": pa.array([uuid.UUID(r[1]).bytes for r in rows], pa.binary(16)),
            "w": pa.array([r[2] for r in rows], pa.int64())}), path)
        self.note(f"load_parquet_edges({edge_type!r}, {[(r[0][:8], r[1][:8], r[2]) for r in rows]}, "
                  f"commit_every={every})")
        self.client.load_parquet_edges(edge_type, path, every)
        for n, (src, dst, w) in enumerate(rows, 1):
            self.model.staged.edges[(edge_type, src, dst)] = {"w": w}
            if every and n % every == 0:
                self.model.commit()

    def op_cancelled_write(self):
        """A write statement cancelled at once or a little later: what was
        staged before it stays staged, and nothing of its own remains."""
        turns = self.rng.choice([0, 1, 5])
        self.note(f"acypher(endless write) cancelled after {turns} loop turns")
        client = self.client

        async def cancel_it():
            future = client.acypher(ENDLESS_WRITE)
            for _ in range(turns):
                await asyncio.sleep(0)
            future.cancel()
            try:
                await future
            except asyncio.CancelledError:
                return
            raise AssertionError("the endless write was not cancelled")

        asyncio.run(cancel_it())

    def op_cancelled_batch(self):
        """A write statement that ends soon, cancelled at a random point: it
        commits whole (with what was staged before it) or not at all."""
        self.files += 1
        tag, size, turns = f"batch{self.files}", 200, self.rng.choice([0, 1, 2, 4, 8])
        self.note(f"acypher(CREATE {size} :Chunk {{tag: {tag!r}}}) cancelled after {turns} loop turns")
        client = self.client

        async def cancel_it():
            future = client.acypher("UNWIND range(1, $n) AS i CREATE (:Chunk {i: i, tag: $tag})",
                                    {"n": size, "tag": tag})
            for _ in range(turns):
                await asyncio.sleep(0)
            future.cancel()
            try:
                await future
            except asyncio.CancelledError:
                pass

        asyncio.run(cancel_it())
        # Waits for the statement to stop, if it still runs.
        rows = self.cypher("MATCH (n:Chunk) WHERE n.tag = $tag RETURN n._id AS id, n.i AS i", {"tag": tag})
        if len(rows) not in (0, size):
            self.fail("a cancelled statement left part of its write", engine=len(rows), model=f"0 or {size}")
        if rows:
            self.log[-1] += "  -> committed"
            for row in rows:
                self.model.staged.nodes[row["id"]] = (frozenset(["Chunk"]), {"i": row["i"], "tag": tag})
            self.model.commit()

    # Readers may hold the old client while the writer replaces it: the
    # attribute always names an open client, never None. The old one is
    # fenced by the new one's open and keeps answering from its last view.
    def open(self):
        return velkor.Client(self.uri, cache_bytes=self.cache_bytes)

    def op_drop(self):
        self.note("drop the client with its staged writes, reopen")
        self.client = self.open()
        self.model.discard()

    def op_reopen(self):
        self.note("commit(), reopen")
        self.client.commit()
        self.model.commit()
        self.client = self.open()

    def write_once(self):
        ops, weights = zip(*self.OPERATIONS)
        op = self.rng.choices(ops, weights)[0]
        self.ops_started += 1
        op(self)
        self.versions_after.append(len(self.model.versions))
        self.log_after.append(len(self.log))
        self.ops_completed += 1


WriterRun.OPERATIONS = [(getattr(WriterRun, op.__name__), weight) for op, weight in Run.OPERATIONS] + [
    (WriterRun.op_bulk_nodes, 2), (WriterRun.op_bulk_edges, 2), (WriterRun.op_cancelled_write, 1),
    (WriterRun.op_cancelled_batch, 2)]


# --- reads ---------------------------------------------------------------------

def _value(rng, name):
    if name == "name":
        return f"n{rng.randrange(40)}"
    if name == "g":
        return rng.choice("abc")
    if name == "u":
        return f"u{rng.randrange(16)}"
    return rng.randrange(6)


def _ids(rows, key="i"):
    return sorted(r[key] for r in rows)


def _edge_answer(edges):
    return [((e["edge_type"], e["src"], e["dst"]), canon_props(e["properties"])) for e in edges]


def _edges_agree(answer, graph, edge_type, node_id, direction):
    """Keys in partner order; an edge read from the tables may come back
    without its properties (as the single-threaded oracle allows)."""
    keys = raw_edges(graph, edge_type, node_id, direction)
    if [key for key, _ in answer] != keys:
        return False
    return all(props == canon_props(graph.edges[key]) or props == canon_props({}) for key, props in answer)


class Read:
    """One read: its text, how the engine answers it, and the model's answer
    over one graph (or a test that the answer agrees with a graph)."""

    def __init__(self, what, engine, expected=None, agrees=None):
        self.what = what
        self.engine = engine
        self.expected = expected
        self.agrees = agrees or (lambda answer, graph: answer == expected(graph))


def cypher_read(what, query, params, shape, expected):
    return Read(f"{what}: {query} {params}", ("cypher", query, params, shape), expected)


def random_read(rng, ids, hubs):
    """A read whose text does not depend on the graph's state. Hubs are read
    often, so that their adjacency gets built and kept."""
    label, edge_type = rng.choice(ALL_LABELS), rng.choice(TYPES)
    node_id = rng.choice(hubs) if rng.random() < 0.4 else rng.choice(ids)
    kind = rng.randrange(25)
    if kind == 0:
        return cypher_read("count", f"MATCH (n:{label}) RETURN count(n) AS c", {}, lambda rows: rows[0]["c"],
                           lambda g: len(g.nodes_with(label)))
    if kind == 1:
        return cypher_read("every node", "MATCH (n) RETURN n._id AS i, labels(n) AS l, properties(n) AS p", {},
                           lambda rows: sorted((r["i"], tuple(sorted(r["l"])), canon_props(r["p"])) for r in rows),
                           node_rows)
    if kind == 2:
        return cypher_read("every relationship",
                           "MATCH (a)-[r]->(b) RETURN a._id AS s, type(r) AS t, b._id AS d, properties(r) AS p", {},
                           lambda rows: sorted((r["s"], r["t"], r["d"], canon_props(r["p"])) for r in rows),
                           edge_rows)
    if kind == 3:
        return cypher_read("relationships per type", "MATCH ()-[r]->() RETURN type(r) AS t, count(r) AS c", {},
                           lambda rows: sorted((r["t"], r["c"]) for r in rows), type_counts)
    if kind == 4:
        return cypher_read("count of a type", f"MATCH ()-[r:{edge_type}]->() RETURN count(r) AS c", {},
                           lambda rows: rows[0]["c"], lambda g: dict(type_counts(g)).get(edge_type, 0))
    if kind in (5, 6):
        label, name = rng.choice([("Person", "u"), ("Tag", "name"), ("Movie", "score"), ("Person", "g"),
                                  ("Person", "name")])
        value = _value(rng, name)
        query = (f"MATCH (n:{label} {{{name}: $v}}) RETURN n._id AS i" if kind == 5
                 else f"MATCH (n:{label}) WHERE n.{name} = $v RETURN n._id AS i")
        return cypher_read("equality", query, {"v": value}, _ids, lambda g: lookup(g, label, name, value))
    if kind == 7:
        return cypher_read("by id", "MATCH (n) WHERE id(n) = $id RETURN n._id AS i", {"id": node_id}, _ids,
                           lambda g: [node_id] if g.live(node_id) else [])
    if kind == 8:
        some = [rng.choice(ids) for _ in range(4)]
        return cypher_read("ids in a list", "MATCH (n) WHERE n._id IN $ids RETURN n._id AS i", {"ids": some}, _ids,
                           lambda g: sorted({i for i in some if g.live(i)}))
    if kind == 9:
        direction = rng.choice(["out", "in"])
        arrow = f"-[:{edge_type}]->" if direction == "out" else f"<-[:{edge_type}]-"
        return cypher_read("neighbours", f"MATCH (a){arrow}(b) WHERE a._id = $id RETURN b._id AS i", {"id": node_id},
                           _ids, lambda g: neighbours(g, node_id, edge_type, direction))
    if kind == 10:
        name = rng.choice(["g", "score", "flag"])
        return cypher_read("group", f"MATCH (n:{label}) RETURN n.{name} AS k, count(*) AS c", {},
                           lambda rows: sorted((canon(r["k"]), r["c"]) for r in rows),
                           lambda g: group_counts(g, label, name))
    if kind == 11:
        return cypher_read("out-degree", f"MATCH (a)-[:{edge_type}]->(b) RETURN a._id AS i, count(b) AS c", {},
                           lambda rows: sorted((r["i"], r["c"]) for r in rows), lambda g: degree_counts(g, edge_type))
    if kind == 12:
        src, dst = rng.choice(LABELS), rng.choice(ALL_LABELS)
        return cypher_read("labelled hops", f"MATCH (a:{src})-[:{edge_type}]->(b:{dst}) RETURN count(*) AS c", {},
                           lambda rows: rows[0]["c"], lambda g: len(labelled_hops(g, src, edge_type, dst)))
    if kind == 13:
        return cypher_read("aggregates", f"MATCH (n:{label}) RETURN count(n.score) AS c, min(n.score) AS lo, "
                           "max(n.score) AS hi, sum(n.score) AS s", {},
                           lambda rows: (rows[0]["c"], rows[0]["lo"], rows[0]["hi"],
                                         rows[0]["s"] if rows[0]["c"] else None),
                           lambda g: int_aggregates(g, label, "score"))
    if kind == 14:
        descending, skip, limit = rng.random() < 0.5, rng.choice([0, 2]), rng.choice([1, 3, 7])
        query = (f"MATCH (n:{label}) RETURN n._id AS i, n.score AS s "
                 f"ORDER BY n.score{' DESC' if descending else ''}, n._id SKIP $skip LIMIT $limit")
        return cypher_read("top", query, {"skip": skip, "limit": limit},
                           lambda rows: [(r["i"], canon(r["s"])) for r in rows],
                           lambda g: top_n(g, label, "score", descending, skip, limit))
    if kind == 15:
        return cypher_read("walk", f"MATCH (a)-[:{edge_type}*1..2]->(b) WHERE a._id = $id RETURN DISTINCT b._id AS i",
                           {"id": node_id}, _ids, lambda g: reachable(g, node_id, edge_type, 2))
    if kind == 16:
        return cypher_read("co-neighbours",
                           f"MATCH (a)-[:{edge_type}]->(m)<-[:{edge_type}]-(b) WHERE a._id = $id RETURN b._id AS i",
                           {"id": node_id}, _ids, lambda g: co_neighbours(g, node_id, edge_type))
    if kind == 17:
        src = rng.choice(LABELS)
        return cypher_read("in-degree", f"MATCH (b)<-[:{edge_type}]-(a:{src}) RETURN b._id AS i, count(*) AS c", {},
                           lambda rows: sorted((r["i"], r["c"]) for r in rows),
                           lambda g: in_degree_counts(g, edge_type, src))
    if kind in (18, 19):
        def expected(g):
            if not g.has_label(node_id, label):
                return None
            labels, props = g.nodes[node_id]
            return tuple(sorted(labels)), canon_props(props)
        return Read(f"lookup_node({label!r}, {node_id})",
                    lambda client: _node_answer(client.lookup_node(label, node_id)), expected)
    if kind == 20:
        direction = rng.choice(["out", "in"])
        return Read(f"{direction}_edges({edge_type!r}, {node_id})",
                    lambda client: _edge_answer(getattr(client, f"{direction}_edges")(edge_type, node_id)),
                    agrees=lambda answer, g: _edges_agree(answer, g, edge_type, node_id, direction))
    if kind == 21:
        return Read(f"scan_label({label!r})",
                    lambda client: sorted((n["id"], tuple(sorted(n["labels"])), canon_props(n["properties"]))
                                          for n in client.scan_label(label)),
                    lambda g: node_rows(g, label))
    if kind == 22:
        return Read(f"scan_label_arrow({label!r})", lambda client: _arrow_rows(client.scan_label_arrow(label)),
                    lambda g: node_rows(g, label))
    if kind == 24:
        return cypher_read("degrees", "CALL algo.degree()", {},
                           lambda rows: sorted((r["node_id"]["id"], r["in_degree"], r["out_degree"]) for r in rows),
                           algorithm_degrees)
    return Read(f"scan_edge_type({edge_type!r})",
                lambda client: sorted((e["src"], e["dst"]) for e in client.scan_edge_type(edge_type)),
                lambda g: sorted((s, d) for (t, s, d) in g.edges if t == edge_type))


# Reads that together show a whole stored state (edges by key: one read
# from the tables may come back without its properties).
STORED_STATE_READS = [
    Read("every node", lambda c: sorted((r["i"], tuple(sorted(r["l"])), canon_props(r["p"])) for r in c.cypher(
        "MATCH (n) RETURN n._id AS i, labels(n) AS l, properties(n) AS p").rows()), node_rows),
    Read("every stored edge", lambda c: sorted((t, e["src"], e["dst"]) for t in TYPES for e in c.scan_edge_type(t)),
         lambda g: sorted(g.edges)),
] + [Read(f"scan_label({label!r})", lambda c, label=label: sorted(
    (n["id"], tuple(sorted(n["labels"])), canon_props(n["properties"])) for n in c.scan_label(label)),
    lambda g, label=label: node_rows(g, label)) for label in ALL_LABELS]


class Reader:
    def __init__(self, number, seed, run, use_acypher):
        self.number = number
        self.rng = random.Random(seed * 1000 + number)
        self.run = run
        self.use_acypher = use_acypher
        self.loop = None
        self.done = []  # (read number, Read, answer, first op, last op)

    def ask(self, read):
        client = self.run.client
        if not isinstance(read.engine, tuple):
            return read.engine(client)
        _, query, params, shape = read.engine
        if self.use_acypher:
            if self.loop is None:
                self.loop = asyncio.new_event_loop()
            async def statement():
                if self.rng.random() < 0.1:
                    # One more, given up at once: the real one still runs next.
                    client.acypher(query, params).cancel()
                return await client.acypher(query, params)
            result = self.loop.run_until_complete(statement())
        else:
            result = client.cypher(query, params)
        return shape(result.rows())

    def read_once(self):
        read = random_read(self.rng, self.run.ids, self.run.hubs)
        first = self.run.ops_completed  # operations wholly done before the read
        try:
            answer = self.ask(read)
        except (ValueError, RuntimeError) as error:
            answer = f"{type(error).__name__}: {error}"
        last = self.run.ops_started  # operations begun before it ended
        self.done.append((len(self.done), read, answer, first, last))

    def close(self):
        if self.loop is not None:
            self.loop.close()


def window(run, first, last):
    """The versions a read may have seen: from the newest one of the ops done
    before it began to the newest one of the ops begun before it ended."""
    lo = run.versions_after[first - 1] - 1 if first else 0
    hi = run.versions_after[last - 1] - 1 if last else 0
    return lo, hi


def disagreements(run, readers):
    """Reads that match no version of their window, and reads that match
    only versions older than one an earlier read of the same thread saw:
    a view taken later is never older."""
    found = []
    versions = run.model.versions
    for reader in readers:
        floor = 0  # the oldest version the reads so far leave possible
        for number, read, answer, first, last in reader.done:
            lo, hi = window(run, first, last)
            matching = [k for k in range(lo, hi + 1) if read.agrees(answer, versions[k])]
            later = [k for k in matching if k >= floor]
            if not later:
                found.append((reader, number, read, answer, first, last, lo, hi,
                              "no version of its window" if not matching else f"only versions before {floor}"))
                continue
            floor = later[0]
    return found


def report(run, found, stepped, settings):
    lines = [f"seed {run.seed}: {len(found)} reads answered no committed version they may see"]
    for reader, number, read, answer, first, last, lo, hi, why in found[:3]:
        expected = [read.expected(run.model.versions[k]) for k in range(lo, hi + 1)] if read.expected else None
        lines += [f"reader {reader.number} read {number}{' (acypher)' if reader.use_acypher else ''}: {read.what}",
                  f"  matches {why}",
                  f"  ran while writer ops {first}..{last - 1} (model versions {lo}..{hi})",
                  f"  engine: {answer}", f"  model:  {expected}"]
    last_op = max(f[5] for f in found[:3])
    shown = run.log[:run.log_after[last_op - 1]] if last_op else []
    lines.append(f"writer's log up to op {last_op - 1} (the last 40 entries):")
    lines += [f"  {n}: {entry}" for n, entry in enumerate(shown) if n >= len(shown) - 40]
    mode = "CONCURRENT_ORACLE_STEPPED=1 " if stepped else ""
    lines.append(f"replay: {mode}CONCURRENT_ORACLE_SEED={run.seed} CONCURRENT_ORACLE_OPS={len(run.versions_after)} "
                 f"pytest tests/test_concurrent_model_oracle.py -k '{settings}'")
    return "\n".join(lines)


def run_threads(run, readers, ops):
    failures = []
    writer_done = threading.Event()
    start = threading.Barrier(len(readers) + 1)

    def write():
        try:
            start.wait()
            for _ in range(ops):
                run.write_once()
        except BaseException as error:  # reported by the main thread
            failures.append(error)
        finally:
            writer_done.set()

    def read(reader):
        try:
            start.wait()
            while not writer_done.is_set() or len(reader.done) < MIN_READS:
                reader.read_once()
        except BaseException as error:
            failures.append(error)
        finally:
            reader.close()

    threads = [threading.Thread(target=write)] + [threading.Thread(target=read, args=(r,)) for r in readers]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    if failures:
        raise failures[0]


def run_stepped(run, readers, ops):
    """The same writes and reads on one thread, a few reads after each write."""
    schedule = random.Random(run.seed)
    for _ in range(ops):
        run.write_once()
        for _ in range(schedule.randrange(4)):
            schedule.choice(readers).read_once()
    for reader in readers:
        while len(reader.done) < MIN_READS:
            reader.read_once()
        reader.close()


# What the library reads at open, and the client's byte budget: the
# defaults; caches off with the memtable written out every other commit,
# which reopening then reads; caches so small that reads evict each other's
# entries all the time.
SETTINGS = {
    "default": {},
    "snapshots, no node or adjacency cache": {"VELKOR_MEMTABLE_SNAPSHOT_EVERY": "2", "VELKOR_NODE_CACHE": "0",
                                              "VELKOR_ADJACENCY": "0"},
    "tiny caches": {"cache_bytes": 4096, "VELKOR_NODE_CACHE_BUDGET_MIB": "1", "VELKOR_ADJACENCY_BUDGET_MIB": "1"},
}


@pytest.mark.parametrize("settings", SETTINGS)
@pytest.mark.parametrize("seed", _seeds())
def test_reads_during_writes_see_a_committed_version(tmp_path, monkeypatch, seed, settings):
    environment = {k: v for k, v in SETTINGS[settings].items() if k != "cache_bytes"}
    for name, value in environment.items():
        monkeypatch.setenv(name, value)
    run = WriterRun(seed, f"file://{tmp_path / 'store'}?ns=g", tmp_path, SETTINGS[settings].get("cache_bytes"))
    # The last reader runs its Cypher reads through acypher.
    readers = [Reader(n, seed, run, use_acypher=n == READERS - 1) for n in range(READERS)]
    stepped = os.environ.get("CONCURRENT_ORACLE_STEPPED") == "1"
    (run_stepped if stepped else run_threads)(run, readers, _ops())
    found = disagreements(run, readers)
    checked = sum(len(r.done) for r in readers)
    print(f"seed {seed}: {len(run.log)} writes, {len(run.model.versions)} versions, {checked} reads checked")
    assert not found, report(run, found, stepped, settings)
    # Reopened, the store holds exactly the last committed version.
    reopened, last = run.open(), run.model.versions[-1]
    for read in STORED_STATE_READS:
        answer = read.engine(reopened)
        assert read.agrees(answer, last), f"seed {seed}, reopened, {read.what}: {answer} != {read.expected(last)}"
