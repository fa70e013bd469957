"""scan_label against lookup_node: every dict of a label scan is, by repr(),
the point read of the same node (the same keys in the same order, the same
value types), over two flushed tables and the memtable, over the memtable
alone, and with a cache that keeps nothing. The scan builds its dicts from
the typed columns of decoded row groups and from records; the point read
builds each from one record."""

import uuid

import pytest

import velkor


def ids(count):
    """Ids in ascending order."""
    return [str(uuid.UUID(int=(i + 1) << 64 | 3)) for i in range(count)]


def stage(build_dir, uri, lines):
    import subprocess
    subprocess.run([str(build_dir / "src" / "python" / "velkor_stage_tool"), uri], input="\n".join(lines) + "\n",
                   text=True, check=True)


# One node's properties of every stored kind, as tagged JSON.
EVERY_KIND = ('{"b":true,"i":-9223372036854775808,"f":-0.0,"s":"\u00e9\\"q\\"\\n","n":null,'
              '"by":{"$bytes":[0,255]},"v":[0.5,-1.25],"q":{"$i8vec":[0.5,[-128,0,127]]},'
              '"d":{"$date":-1},"dt":{"$datetime":-1},"l":{"$list":["a",1,null,{"$list":[]}]},'
              '"m":{"$map":{"b":{"$bytes":[1]},"a":null,"c":{"$map":{}}}}}')

(N_TYPED, N_MIXED, N_EVERY, N_ONLY_J, N_BARE, N_OVERWRITTEN, N_TOMBSTONED, N_DROPPED_LATER, N_FIRST_A,
 N_SECOND_TABLE, N_OTHER_VERSION, N_MEMTABLE, N_REWRITTEN_IN_MEMORY) = ids(13)


def writes():
    """Batches of stage-tool lines: two tables, then the memtable."""
    first = [
        f'node {N_TYPED} K {{"b":true,"i":1,"f":0.5,"s":"x","mix":1,"nul":null}}',
        f'node {N_MIXED} K,J {{"b":false,"i":9223372036854775807,"f":1e300,"s":"","mix":"one","nul":null}}',
        f"node {N_EVERY} K {EVERY_KIND}",
        f'node {N_ONLY_J} J {{"i":5}}',
        f"node {N_BARE} K {{}}",
        f'node {N_OVERWRITTEN} K {{"i":1,"s":"old"}}',
        f'node {N_TOMBSTONED} K {{"i":2}}',
        f'node {N_DROPPED_LATER} K {{"b":null}}',
        f'node {N_REWRITTEN_IN_MEMORY} K {{"f":-2.5}}',
        "schema-version 3",
        f'node {N_FIRST_A} K,A {{"f":2.0,"mix":2.5}}',
        "commit", "flush",
    ]
    second = [
        "schema-version 2",
        f'node {N_OVERWRITTEN} K,J {{"i":"now text","s":null}}',
        f"tombstone-node {N_TOMBSTONED}",
        f'node {N_SECOND_TABLE} K {{"b":null,"i":-1,"f":-0.0,"s":"{"long " * 20}"}}',
        "schema-version 3",
        f'node {N_OTHER_VERSION} K {{"i":0}}',
        "commit", "flush",
    ]
    memtable = [
        "schema-version 0",
        f"tombstone-node {N_DROPPED_LATER}",
        f'node {N_REWRITTEN_IN_MEMORY} K,J {{"f":3.5,"extra":[1.0]}}',
        f"node {N_MEMTABLE} K {EVERY_KIND}",
        "commit",
    ]
    return first, second, memtable


# The nodes each label scan returns, in id order.
EXPECTED_IDS = {
    "K": [N_TYPED, N_MIXED, N_EVERY, N_BARE, N_OVERWRITTEN, N_FIRST_A, N_SECOND_TABLE, N_OTHER_VERSION, N_MEMTABLE,
          N_REWRITTEN_IN_MEMORY],
    "J": [N_MIXED, N_ONLY_J, N_OVERWRITTEN, N_REWRITTEN_IN_MEMORY],
    "A": [N_FIRST_A],
    "Nobody": [],
}


def check_scans_match_lookups(client):
    for label, expected_ids in EXPECTED_IDS.items():
        for _ in range(2):  # the second scan finds the decoded groups kept
            scanned = client.scan_label(label)
            assert [n["id"] for n in scanned] == expected_ids, label
            looked_up = [client.lookup_node(label, i) for i in expected_ids]
            # repr() tells True from 1, -0.0 from 0.0 and shows the key order.
            assert repr(scanned) == repr(looked_up), label


@pytest.mark.parametrize("layout, cache_bytes", [("tables", None), ("tables", 0), ("memtable", None)])
def test_scan_label_dicts_equal_the_point_reads(layout, cache_bytes, build_dir, file_ns):
    uri = file_ns[0]
    first, second, memtable = writes()
    lines = first + second + memtable
    if layout == "memtable":
        lines = [line for line in lines if line != "flush"]
    stage(build_dir, uri, lines)
    client = velkor.Client(uri) if cache_bytes is None else velkor.Client(uri, cache_bytes=cache_bytes)
    check_scans_match_lookups(client)

    nodes = {n["id"]: n for n in client.scan_label("K")}
    assert (nodes[N_FIRST_A]["label"], nodes[N_FIRST_A]["labels"], nodes[N_FIRST_A]["schema_version"]) == \
        ("A", ["A", "K"], 3)
    assert nodes[N_OVERWRITTEN]["properties"] == {"i": "now text", "s": None}
    assert nodes[N_SECOND_TABLE]["schema_version"] == 2
    assert list(nodes[N_BARE]) == ["id", "label", "labels", "lsn", "schema_version", "properties"]


def test_scanned_dicts_share_no_mutable_part(build_dir, file_ns):
    uri = file_ns[0]
    a, b = ids(2)
    stage(build_dir, uri, [f'node {a} K {{"i":1}}', f'node {b} K {{"i":2}}', "commit", "flush"])
    client = velkor.Client(uri)
    first, second = client.scan_label("K")
    first["labels"].append("X")
    first["properties"]["j"] = 0
    first["label"] = "changed"
    assert (second["label"], second["labels"], second["properties"]) == ("K", ["K"], {"i": 2})
    again = client.scan_label("K")
    assert [(n["label"], n["labels"], n["properties"]) for n in again] == [("K", ["K"], {"i": 1}),
                                                                           ("K", ["K"], {"i": 2})]
