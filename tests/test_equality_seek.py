"""Equality seeks on an indexed property (CREATE INDEX) against a plain
Python model: after flushes, over commits on flushed data, after reopening,
and with the seek directories or the equality indexes beside the node
tables missing or damaged. Values of several kinds share the property; a
seek finds what the filter it replaces finds, Cypher's `=`: numbers meet
across integer and float (1 is 1.0), other kinds only their own (true is
not 1, "1" is not 1)."""

import pathlib
import random
import shutil
import uuid

import pytest

from pattern_oracle_eval import equal
from pattern_oracle_graph import Graph

velkor = pytest.importorskip("velkor")

POOL = [0, 1, 2, -3, 2**40, 1.0, 2.5, -0.0, 0.0, float("nan"), "1", "a", "", "é", "a" * 300, True, False, [1]]
PROBES = POOL + [99, 3.5, "zz", "A"]
COUNT = "MATCH (n:P {v: $x}) RETURN count(n) AS c"
SEEKS = ["MATCH (n:P {v: $x}) RETURN n._id AS id ORDER BY id",
         "MATCH (n:P) WHERE n.v = $x RETURN n._id AS id ORDER BY id"]


class Model:
    def __init__(self, seed):
        self.rng = random.Random(seed)
        self.graph = Graph()  # id -> (labels, props)
        self.next = 0

    def new_id(self):
        self.next += 1
        return str(uuid.UUID(int=(self.rng.getrandbits(64) << 64) | self.next))

    def upsert(self, client, node, labels, props):
        self.graph.nodes[node] = (labels, props)
        client.upsert_node_with_labels(labels, node, props)

    def random_props(self):
        if self.rng.random() < 0.1:
            return {"w": 1}
        return {"v": self.rng.choice(POOL), "w": self.rng.randrange(5)}

    def add(self, client, count):
        for _ in range(count):
            labels = self.rng.choice([["P"], ["P"], ["P"], ["Q"], ["P", "Q"]])
            self.upsert(client, self.new_id(), labels, self.random_props())

    def churn(self, client, count):
        for node in self.rng.sample(sorted(self.graph.nodes), count):
            if self.rng.random() < 0.3:
                labels, _ = self.graph.nodes.pop(node)
                client.tombstone_node(labels[0], node)
            else:
                self.upsert(client, node, self.graph.nodes[node][0], self.random_props())

    def expected(self, sought):
        if isinstance(sought, list):
            return None  # lists are compared by the label scan, not asked here
        return sorted(n for n, (labels, props) in self.graph.nodes.items()
                      if "P" in labels and "v" in props and equal(props["v"], sought) is True)


def check(client, model, what):
    for sought in PROBES:
        expected = model.expected(sought)
        if expected is None:
            continue
        for query in SEEKS:
            got = [row["id"] for row in client.cypher(query, {"x": sought}).rows()]
            assert got == expected, (what, query, sought)
        # Counted only: the nodes are bound by id where storage confirms them.
        got = client.cypher(COUNT, {"x": sought}).rows()
        assert got == [{"c": len(expected)}], (what, COUNT, sought)


def declare(client):
    client.cypher("CREATE INDEX FOR (n:P) ON (n.v)")
    plan = [row["operator"] for row in client.cypher("EXPLAIN " + SEEKS[0], {"x": 1}).rows()]
    assert "NodeByPropertyValue" in plan, plan


def build(root, seed=3):
    uri = f"file://{root}?ns=s"
    model = Model(seed)
    client = velkor.Client(uri)
    declare(client)
    model.add(client, 400)
    client.commit()
    client.flush()
    check(client, model, "one flushed table")
    model.churn(client, 120)
    model.add(client, 50)
    client.commit()
    check(client, model, "commits over a flushed table")
    client.flush()
    model.churn(client, 60)
    client.commit()
    check(client, model, "two tables and a commit over them")
    del client
    return uri, model


def sidecars(root, marker):
    return sorted(p for p in pathlib.Path(root).rglob("*") if marker in p.name)


def test_seeks_follow_the_model_through_flushes_commits_and_reopen(tmp_path):
    uri, model = build(tmp_path / "store")
    assert len(sidecars(tmp_path / "store", ".eqdir_v.")) == 2
    check(velkor.Client(uri), model, "reopened")


@pytest.mark.parametrize("damage", ["directories missing", "directories cut short", "directories flipped",
                                    "directories swapped", "equality indexes missing", "both missing"])
def test_seeks_stay_right_when_side_cars_are_missing_or_damaged(tmp_path, damage):
    pristine = tmp_path / "pristine"
    uri, model = build(pristine)
    root = tmp_path / "store"
    shutil.copytree(pristine, root)
    uri = uri.replace(str(pristine), str(root))
    rng = random.Random(9)
    if damage == "directories swapped":
        # The two tables' directories traded: each checks as a directory,
        # but names the other table.
        first, second = sidecars(root, ".eqdir_v.")
        first_bytes = first.read_bytes()
        first.write_bytes(second.read_bytes())
        second.write_bytes(first_bytes)
    for path in sidecars(root, ".eqdir_v.") if damage != "directories swapped" else []:
        data = bytearray(path.read_bytes())
        if damage in ("directories missing", "both missing"):
            path.unlink()
        elif damage == "directories cut short":
            path.write_bytes(bytes(data[:-7]))
        elif damage == "directories flipped":
            for at in rng.sample(range(len(data)), 5):
                data[at] ^= 0x10
            path.write_bytes(bytes(data))
    if damage in ("equality indexes missing", "both missing"):
        for path in sidecars(root, ".eqidx_v."):
            path.unlink()
    client = velkor.Client(uri)
    if damage == "both missing":
        # With neither, a text seek has nothing to read its keys from: the
        # missing equality index is reported, as for a table missing.
        with pytest.raises(Exception):
            client.cypher(SEEKS[0], {"x": "a"}).rows()
        return
    check(client, model, damage)


# Values a large share of the label holds are read by a scan of the label's
# columns instead of node by node; the answers must not change with that,
# nor with either route forced (VELKOR_INDEX_SEEKS).
ROUTES = {"chosen": None, "sought": "always", "scanned": "never"}
HOT = ["hot", 7, 7.0, True]
NAMES = "MATCH (n:P) WHERE n.v = $x RETURN n.name AS name ORDER BY name"


def test_frequent_values_scan_to_the_same_answers_as_the_model(tmp_path, monkeypatch):
    rng = random.Random(21)
    uri = f"file://{tmp_path / 'store'}?ns=s"
    client = velkor.Client(uri)
    client.cypher("CREATE INDEX FOR (n:P) ON (n.v)")
    client.cypher("CREATE INDEX FOR (n:P) ON (n.c)")  # eight texts, each on an eighth of the nodes
    nodes = {}  # id -> (labels, props)

    def put(node, labels, props):
        nodes[node] = (labels, props)
        client.upsert_node_with_labels(labels, node, props)

    def value():
        roll = rng.random()
        if roll < 0.5:
            return HOT[int(roll * 8)]  # each hot value on about 12% of the nodes
        return rng.choice([f"u{rng.getrandbits(40)}", rng.randrange(1000), rng.randrange(1000) + 0.5])

    for k in range(40_000):
        labels = ["Q"] if k % 50 == 0 else ["P"]
        put(str(uuid.UUID(int=k + 1)), labels, {"v": value(), "c": f"c{k % 8}", "name": f"n{k}"})
    client.commit()
    client.flush()
    for forced in ("always", "never"):
        monkeypatch.setenv("VELKOR_INDEX_SEEKS", forced)
        plan = [row["operator"] for row in client.cypher("EXPLAIN " + NAMES.replace("n.v", "n.c"), {"x": "c1"}).rows()]
        assert ("NodeByPropertyValue" in plan) == (forced == "always"), (forced, plan)
    monkeypatch.delenv("VELKOR_INDEX_SEEKS")

    def check(what):
        rare = [props["v"] for _, props in list(nodes.values())[::997]]
        wanted = {}  # (property, sought) -> the names of the P nodes that hold it
        for sought in HOT + rare + ["absent", 7.5, False]:
            wanted[("v", sought)] = sorted(props["name"] for labels, props in nodes.values()
                                           if "P" in labels and "v" in props and equal(props["v"], sought) is True)
        for sought in ["c3", "c9"]:
            wanted[("c", sought)] = sorted(props["name"] for labels, props in nodes.values()
                                           if "P" in labels and props.get("c") == sought)
        for route, forced in ROUTES.items():
            if forced:
                monkeypatch.setenv("VELKOR_INDEX_SEEKS", forced)
            for (prop, sought), held in wanted.items():
                where = f"{what}, {route}"
                got = [row["name"] for row in client.cypher(NAMES.replace("n.v", f"n.{prop}"), {"x": sought}).rows()]
                assert got == held, (where, sought)
                count = client.cypher(COUNT.replace("{v:", f"{{{prop}:"), {"x": sought}).rows()
                assert count == [{"c": len(held)}], (where, sought)
            monkeypatch.delenv("VELKOR_INDEX_SEEKS", raising=False)
        monkeypatch.setenv("VELKOR_OPTIMIZE", "off")  # the plain filtered scan
        for (prop, sought), held in wanted.items():
            got = [row["name"] for row in client.cypher(NAMES.replace("n.v", f"n.{prop}"), {"x": sought}).rows()]
            assert got == held, (what, "unoptimised", sought)
        monkeypatch.delenv("VELKOR_OPTIMIZE")

    check("one flushed table")
    for node in rng.sample(sorted(nodes), 3000):
        labels, props = nodes[node]
        if rng.random() < 0.4:
            del nodes[node]
            client.tombstone_node(labels[0], node)
        else:
            put(node, labels, {"v": value(), "name": props["name"] + "'"})
    for k in range(1500):
        put(str(uuid.UUID(int=10**9 + k)), ["P"], {"v": rng.choice(HOT), "name": f"m{k}"})
    client.commit()
    check("memtable over a flushed table")
    client.flush()
    check("two tables")
    del client
    client = velkor.Client(uri)
    check("reopened")


WEIGHTS = "MATCH (n:P) WHERE n.v = $x RETURN n.w AS w ORDER BY w"


def check_twice(client, model, what):
    """The model's answers twice in a row: the second pass reads what the
    first kept in the client's cache."""
    for attempt in ("first", "again"):
        check(client, model, f"{what}, {attempt}")
        for sought in PROBES:
            expected = model.expected(sought)
            if expected is None:
                continue
            held = sorted(model.graph.nodes[n][1]["w"] for n in expected)
            got = [row["w"] for row in client.cypher(WEIGHTS, {"x": sought}).rows()]
            assert got == held, (what, attempt, sought)


@pytest.mark.parametrize("cache_bytes", [0, 1, 5_000, 200_000, None])
def test_seeks_are_right_and_within_any_cache_budget(tmp_path, cache_bytes):
    uri, model = build(tmp_path / "store")
    client = velkor.Client(uri, cache_bytes)
    check_twice(client, model, f"cache_bytes={cache_bytes}")
    if cache_bytes:
        assert client.cache_stats()[3] <= cache_bytes


def open_files_under(root):
    """The files under `root` this process holds open."""
    held = []
    for fd in pathlib.Path("/proc/self/fd").iterdir():
        try:
            target = fd.readlink()
        except OSError:
            continue
        if str(target).startswith(str(root)):
            held.append(target)
    return held


@pytest.mark.skipif(not pathlib.Path("/proc/self/fd").is_dir(), reason="lists open files through /proc")
def test_a_released_client_leaves_no_file_of_its_store_open(tmp_path):
    root = tmp_path / "store"
    uri, model = build(root)
    client = velkor.Client(uri)
    check_twice(client, model, "before release")
    del client
    import gc
    gc.collect()
    assert open_files_under(root) == []
    # The folder removed and made again under the same name holds only what
    # was written there since.
    shutil.rmtree(root)
    uri, model = build(root, seed=4)
    check_twice(velkor.Client(uri), model, "made again")
