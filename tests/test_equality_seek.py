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

import pytest

from graph_model import Graph
from pattern_oracle_eval import holding
from pattern_oracle_graph import add_nodes, churn, put_node

velkor = pytest.importorskip("velkor")

POOL = [0, 1, 2, -3, 2**40, 1.0, 2.5, -0.0, 0.0, float("nan"), "1", "a", "", "é", "a" * 300, True, False, [1]]
PROBES = POOL + [99, 3.5, "zz", "A"]
COUNT = "MATCH (n:P {v: $x}) RETURN count(n) AS c"
SEEKS = ["MATCH (n:P {v: $x}) RETURN n._id AS id ORDER BY id",
         "MATCH (n:P) WHERE n.v = $x RETURN n._id AS id ORDER BY id"]
LABEL_SETS = [["P"], ["P"], ["P"], ["Q"], ["P", "Q"]]


def random_props(rng):
    if rng.random() < 0.1:
        return {"w": 1}
    return {"v": rng.choice(POOL), "w": rng.randrange(5)}


def expected(graph, sought):
    if isinstance(sought, list):
        return None  # lists are compared by the label scan, not asked here
    return holding(graph, "P", "v", sought)


def check(client, model, what):
    for sought in PROBES:
        held = expected(model, sought)
        if held is None:
            continue
        for query in SEEKS:
            got = [row["id"] for row in client.cypher(query, {"x": sought}).rows()]
            assert got == held, (what, query, sought)
        # Counted only: the nodes are bound by id where storage confirms them.
        got = client.cypher(COUNT, {"x": sought}).rows()
        assert got == [{"c": len(held)}], (what, COUNT, sought)


def declare(client):
    client.cypher("CREATE INDEX FOR (n:P) ON (n.v)")
    plan = [row["operator"] for row in client.cypher("EXPLAIN " + SEEKS[0], {"x": 1}).rows()]
    assert "NodeByPropertyValue" in plan, plan


def build(root, seed=3):
    uri = f"file://{root}?ns=s"
    rng = random.Random(seed)
    model = Graph()
    client = velkor.Client(uri)

    def add(count):
        add_nodes(client, model, rng, count, LABEL_SETS, lambda labels: random_props(rng))

    def rewrite(count):
        churn(client, model, rng, count, lambda labels, props: random_props(rng))

    declare(client)
    add(400)
    client.commit()
    client.flush()
    check(client, model, "one flushed table")
    rewrite(120)
    add(50)
    client.commit()
    check(client, model, "commits over a flushed table")
    client.flush()
    rewrite(60)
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
    model = Graph()

    def value():
        roll = rng.random()
        if roll < 0.5:
            return HOT[int(roll * 8)]  # each hot value on about 12% of the nodes
        return rng.choice([f"u{rng.getrandbits(40)}", rng.randrange(1000), rng.randrange(1000) + 0.5])

    for k in range(40_000):
        labels = ["Q"] if k % 50 == 0 else ["P"]
        put_node(client, model, k + 1, labels, {"v": value(), "c": f"c{k % 8}", "name": f"n{k}"})
    client.commit()
    client.flush()
    for forced in ("always", "never"):
        monkeypatch.setenv("VELKOR_INDEX_SEEKS", forced)
        plan = [row["operator"] for row in client.cypher("EXPLAIN " + NAMES.replace("n.v", "n.c"), {"x": "c1"}).rows()]
        assert ("NodeByPropertyValue" in plan) == (forced == "always"), (forced, plan)
    monkeypatch.delenv("VELKOR_INDEX_SEEKS")

    def check(what):
        rare = [props["v"] for _, props in list(model.nodes.values())[::997]]
        wanted = {}  # (property, sought) -> the names of the P nodes that hold it
        for prop, sought in [("v", x) for x in HOT + rare + ["absent", 7.5, False]] + [("c", "c3"), ("c", "c9")]:
            wanted[(prop, sought)] = sorted(model.nodes[n][1]["name"] for n in holding(model, "P", prop, sought))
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
    churn(client, model, rng, 3000, lambda labels, props: {"v": value(), "name": props["name"] + "'"}, deleted=0.4)
    for k in range(1500):
        put_node(client, model, 10**9 + k, ["P"], {"v": rng.choice(HOT), "name": f"m{k}"})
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
            found = expected(model, sought)
            if found is None:
                continue
            held = sorted(model.nodes[n][1]["w"] for n in found)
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
