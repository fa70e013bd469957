"""Damaged tables: a byte-flip sweep over a small flushed file:// namespace.

Every byte of the node table (each page, page header, page index and the
footer) and a fixed-seed sample of the bytes of every other object (edge
tables, Bloom, label-index and equality-index side-cars, the WAL segment,
manifests, pointers) is changed in turn; each damaged copy is opened by a
new client and read whole: scans, lookups by id one at a time and as a
list (`_id IN`), seeks through the equality index, a LIMIT, and edges. A
larger table adds single-bit flips of its page headers. Each flip must give the undamaged answers or raise an
Exception, never a different answer, never a non-Exception (a
BaseException) and never a crash; the process doing the reads writes
nothing to its stdout or stderr.

The sweep runs in a child process (damaged_namespace.py), which writes one
line per flip to a result file, so a crash names the flip it died on."""

import collections
import json
import os
import pathlib
import random
import shutil
import subprocess
import sys
import tempfile

import pyarrow.parquet as pq
import pytest

import damaged_namespace as dn

HERE = pathlib.Path(__file__).resolve().parent
SAMPLE_PER_OBJECT = 48
SEED = 14
LARGE_SAMPLE = 120
HEADER_BIT_SAMPLE = 160
# VELKOR_LONG_SWEEP=1: every bit of every page header of the large table,
# and every byte of its side-cars, instead of fixed-seed samples.
LONG = os.environ.get("VELKOR_LONG_SWEEP") == "1"
WORKERS = max(1, min(4, os.cpu_count() or 1))


@pytest.fixture(scope="module")
def pristine(tmp_path_factory):
    root = tmp_path_factory.mktemp("pristine") / "store"
    dn.build_namespace(root)
    return root


def plan_flips(root):
    """(object, offset, mask, region) of every flip: every byte of the node
    table, a fixed-seed sample of every other object."""
    rng = random.Random(SEED)
    flips = []
    for rel, kind in dn.objects_of(root).items():
        data = (root / rel).read_bytes()
        if kind == "node table":
            regions = dn.parquet_regions(data)
            flips += [(rel, i, 0xFF, regions[i]) for i in range(len(data))]
            # A single bit as well, over the pages checksums cover.
            flips += [(rel, i, 0x01, regions[i]) for i in range(len(data))
                      if regions[i] in ("data page", "dictionary page")]
            continue
        offsets = range(len(data)) if len(data) <= SAMPLE_PER_OBJECT else sorted(
            rng.sample(range(len(data)), SAMPLE_PER_OBJECT))
        flips += [(rel, i, 0xFF, kind) for i in offsets]
    return flips


@pytest.fixture(scope="module")
def large(tmp_path_factory):
    root = tmp_path_factory.mktemp("large") / "store"
    dn.build_large_namespace(root)
    return root


def plan_large_flips(root):
    """A fixed-seed sample of every region of the large node table (all of
    its page headers, page index, magic), of its Bloom side-car, and of the
    other objects."""
    rng = random.Random(SEED)
    flips = []
    for rel, kind in dn.objects_of(root).items():
        data = (root / rel).read_bytes()
        if kind == "node table":
            regions = dn.parquet_regions(data)
            by_region = collections.defaultdict(list)
            for i, region in enumerate(regions):
                by_region[region].append(i)
            for region, offsets in sorted(by_region.items()):
                keep = offsets if len(offsets) <= LARGE_SAMPLE else sorted(rng.sample(offsets, LARGE_SAMPLE))
                flips += [(rel, i, 0xFF, region) for i in keep]
            # One bit at a time in the page headers (dictionary pages' too),
            # which page checksums do not cover.
            bits = [(rel, i, 1 << b, "page header bit") for i in by_region["page header"] for b in range(8)]
            flips += bits if LONG else sorted(rng.sample(bits, min(len(bits), HEADER_BIT_SAMPLE)))
            continue
        count = (SAMPLE_PER_OBJECT if kind in ("bloom side-car", "equality side-car", "seek directory")
                 else SAMPLE_PER_OBJECT // 4)
        if LONG and kind.endswith("side-car"):
            count = len(data)
        offsets = range(len(data)) if len(data) <= count else sorted(rng.sample(range(len(data)), count))
        flips += [(rel, i, 0xFF, kind) for i in offsets]
        if kind in ("equality side-car", "seek directory"):
            flips += [(rel, i, 0x01, kind) for i in offsets]
    return flips


def scratch_parent(tmp_path):
    """Where damaged copies are made: a RAM disk when there is one, since
    each open of a copy syncs files it writes; else the test's directory."""
    shm = pathlib.Path("/dev/shm")
    if shm.is_dir() and os.access(shm, os.W_OK):
        return pathlib.Path(tempfile.mkdtemp(prefix="velkor-damaged-", dir=shm))
    return pathlib.Path(tempfile.mkdtemp(dir=tmp_path))


def run_sweep(pristine, tmp_path, flips, workers=WORKERS, nodes=None):
    """Runs the flips in `workers` child processes; returns their results
    and the bytes the children wrote to their stdout and stderr."""
    scratch = scratch_parent(tmp_path)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [str(HERE), os.environ.get("PYTHONPATH")])))
    try:
        children = []
        for w in range(workers):
            plan = tmp_path / f"plan{w}.json"
            results = tmp_path / f"results{w}.jsonl"
            plan.write_text(json.dumps({"scratch": str(scratch), "flips": flips[w::workers], "nodes": nodes}))
            child = subprocess.Popen([sys.executable, str(HERE / "damaged_namespace.py"), str(pristine), str(plan),
                                      str(results)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
            children.append((child, results))
        finished, out, err = [], b"", b""
        for child, results in children:
            stdout, stderr = child.communicate(timeout=7200 if LONG else 600)
            lines = [json.loads(line) for line in results.read_text().splitlines()] if results.exists() else []
            started = [line["start"] for line in lines if "start" in line]
            assert child.returncode == 0, (f"the sweep died (exit {child.returncode}) on flip "
                                           f"{started[-1] if started else None}: "
                                           f"{stderr.decode(errors='replace')[-2000:]}")
            finished += [line for line in lines if "outcome" in line]
            out += stdout
            err += stderr
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    assert len(finished) == len(flips)
    return finished, out, err


def summary(results):
    """region -> Counter of outcomes."""
    table = collections.defaultdict(collections.Counter)
    for r in results:
        table[r["region"]][r["outcome"]] += 1
    return {region: dict(counts) for region, counts in sorted(table.items())}


def test_every_flip_gives_the_answer_or_an_exception(pristine, tmp_path):
    flips = plan_flips(pristine)
    results, stdout, stderr = run_sweep(pristine, tmp_path, flips)
    table = summary(results)
    print(json.dumps(table, indent=1))
    wrong = [r for r in results if r["outcome"] not in ("same", "error")]
    assert wrong == [], (table, wrong[:10])
    for r in results:
        if r["outcome"] == "error":
            assert r["type"] in ("RuntimeError", "ValueError"), r
    # Every page of the node table was damaged in turn, and its damage seen.
    regions = {r["region"] for r in results}
    assert {"data page", "dictionary page", "page header", "footer"} <= regions
    assert stdout == b"" and stderr == b"", (stdout[:500], stderr[:500])


@pytest.mark.parametrize("when", ["remove", "remove while open"])
def test_every_object_removed_gives_the_answer_or_an_exception(pristine, tmp_path, when):
    """An object that vanishes from the store (the folder cleaned under a
    running client) is an error wherever the answer needs it, never a
    smaller answer."""
    removals = [(rel, 0, when, kind) for rel, kind in dn.objects_of(pristine).items()]
    results, stdout, stderr = run_sweep(pristine, tmp_path, removals)
    table = summary(results)
    assert [r for r in results if r["outcome"] not in ("same", "error")] == [], table
    for kind in ("node table", "edge table"):
        assert table[kind].keys() == {"error"}, (kind, table)
    assert stdout == b"" and stderr == b"", (stdout[:500], stderr[:500])


def test_large_table_and_its_bloom_side_car(large, tmp_path):
    flips = plan_large_flips(large)
    results, stdout, stderr = run_sweep(large, tmp_path, flips, nodes=dn.large_probes())
    table = summary(results)
    print(json.dumps(table, indent=1))
    assert [r for r in results if r["outcome"] not in ("same", "error")] == [], table
    # The label index is read only by queries these probes do not make:
    # its flips must leave the answers as they were.
    assert "label side-car" in table, table
    for kind in ("bloom side-car", "page header bit"):
        assert kind in table and table[kind].get("error", 0) > 0, (kind, table)
    # Seeks read the seek directory, checked block by block, and the
    # equality index only when the directory fails its checks: damage to
    # either alone leaves every answer as it was.
    for kind in ("equality side-car", "seek directory"):
        assert table.get(kind, {}).keys() == {"same"}, (kind, table)
    assert stdout == b"" and stderr == b"", (stdout[:500], stderr[:500])


def test_tables_carry_page_checksums_that_pyarrow_verifies(pristine):
    for rel, kind in dn.objects_of(pristine).items():
        if kind != "node table":
            continue
        path = pristine / rel
        plain = pq.read_table(path)
        checked = pq.read_table(path, page_checksum_verification=True)
        assert checked.equals(plain) and checked.num_rows == len(dn.NODES)
        data = bytearray(path.read_bytes())
        regions = dn.parquet_regions(bytes(data))
        data[regions.index("data page")] ^= 0xFF
        damaged = path.with_name("damaged.parquet")
        damaged.write_bytes(bytes(data))
        with pytest.raises(OSError, match="CRC"):
            pq.read_table(damaged, page_checksum_verification=True)
        damaged.unlink()


def test_edge_tables_swapped_are_refused(pristine, tmp_path):
    """Two edge tables' objects traded (another type, or the other
    direction of one type): each passes its own checksums, so only its
    descriptor in the manifest tells that it is not the listed table. Every
    read must then fail, never answer from the other table's edges."""
    import velkor

    tables = sorted(rel for rel, kind in dn.objects_of(pristine).items() if kind == "edge table")
    assert len(tables) == 4  # KNOWS and LIKES, forward and inverse
    for i, first in enumerate(tables):
        for second in tables[i + 1:]:
            root = _copy(pristine, tmp_path / f"swap{i}-{tables.index(second)}")
            a, b = root / first, root / second
            a_bytes, b_bytes = a.read_bytes(), b.read_bytes()
            a.write_bytes(b_bytes)
            b.write_bytes(a_bytes)
            with pytest.raises(RuntimeError, match="differs from the descriptor's"):
                dn.answers(velkor.Client(dn.uri_of(root)))


def _copy(root, target):
    shutil.copytree(root, target)
    return target


@pytest.mark.parametrize("damage", ["remove", "truncate", "zero"])
def test_label_index_damaged_is_read_around(pristine, tmp_path, damage):
    """The label index only speeds up label tests of partners: damaged or
    missing, it costs the reads time, never the answer or an error."""
    import velkor

    query = ("MATCH (a:Person) OPTIONAL MATCH (a)-[:KNOWS]->(b:Person) "
             "RETURN a.name AS a, count(b) AS c ORDER BY a")
    # KNOWS: ada -> bo, ada -> (no name), bo -> (no name); eve and late
    # have no KNOWS, nor have the two nodes without a name.
    expected = [{"a": "ada", "c": 2}, {"a": "bo", "c": 1}, {"a": "eve", "c": 0}, {"a": "late", "c": 0},
                {"a": None, "c": 0}]
    root = _copy(pristine, tmp_path / damage)
    [rel] = [rel for rel, kind in dn.objects_of(root).items() if kind == "label side-car"]
    target = root / rel
    data = target.read_bytes()
    if damage == "remove":
        target.unlink()
    elif damage == "truncate":
        target.write_bytes(data[:len(data) // 2])
    else:
        target.write_bytes(bytes(8) + data[8:])  # the label count becomes 0
    assert velkor.Client(dn.uri_of(root)).cypher(query).rows() == expected


def test_seek_directories_swapped_never_change_an_answer(pristine, tmp_path):
    """The node table's two seek directories (of `email` and of `city`)
    traded: each passes its own checksums, but names the table and property
    it was made for, so a seek refuses the other's and reads the equality
    index: the answers stay those of the undamaged store, and the counts of
    the graph as built."""
    import velkor

    directories = sorted(rel for rel, kind in dn.objects_of(pristine).items() if kind == "seek directory")
    assert len(directories) == 2, directories
    expected = dn.answers(velkor.Client(dn.uri_of(_copy(pristine, tmp_path / "plain"))))
    root = _copy(pristine, tmp_path / "swapped")
    a, b = root / directories[0], root / directories[1]
    a_bytes, b_bytes = a.read_bytes(), b.read_bytes()
    a.write_bytes(b_bytes)
    b.write_bytes(a_bytes)
    got = dn.answers(velkor.Client(dn.uri_of(root)))
    assert got == expected
    # Paris: ada and the third node; Oslo: bo; Lima: nobody.
    assert [got["seek " + city][0]["n"] for city in dn.CITIES] == [2, 1, 0]


@pytest.fixture(scope="module")
def with_snapshot(tmp_path_factory):
    root = tmp_path_factory.mktemp("snapshot") / "store"
    dn.build_namespace(root, snapshot=True)
    return root


def test_memtable_snapshot_damage_never_changes_an_answer(with_snapshot, tmp_path):
    """The memtable snapshot file (it holds the node committed after the
    flush) with every byte flipped, one bit and all eight, and cut to every
    shorter length. Its trailer's checksum and binding make every flip a
    file the open ignores, replaying the WAL instead: the answers stay.
    A cut that leaves whole entries reads as a file written before the
    trailer; one inside an entry fails the open, as such a file always
    did; none changes an answer."""
    [rel] = [rel for rel, kind in dn.objects_of(with_snapshot).items() if kind == "memtable snapshot"]
    size = (with_snapshot / rel).stat().st_size
    flips = [(rel, i, mask, "flip") for i in range(size) for mask in (0x01, 0xFF)]
    cuts = [(rel, keep, "truncate", "cut") for keep in range(size)]
    results, stdout, stderr = run_sweep(with_snapshot, tmp_path, flips + cuts)
    table = summary(results)
    assert table["flip"] == {"same": len(flips)}, table
    assert [r for r in results if r["outcome"] not in ("same", "error")] == [], table
    for r in results:
        if r["outcome"] == "error":
            assert "memtable snapshot" in r["message"], r
    assert stdout == b"" and stderr == b"", (stdout[:500], stderr[:500])
