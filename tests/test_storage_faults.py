"""Faults of the storage half met by hostile but realistic use, one
table-driven test each, through the Python API on file:// stores (and S3
through moto for the URIs): names that would break object names, a lost
manifest pointer, a failed bulk load, FIFOs where files are expected, and
credentials or NULs in store URIs."""

import os
import re
import threading
import uuid

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import velkor
from test_client_reads import s3_endpoint, s3_uri  # noqa: F401  (fixtures)

A = "00000000-0000-7000-8000-00000000000a"
B = "00000000-0000-7000-8000-00000000000b"
NAME_RULE = "cannot be part of an object name"


def node_id(i):
    return str(uuid.UUID(int=(i + 1) << 64 | 7))


# ---- Names that become part of object names.

BAD_NAMES = [
    ("a/b", 'it holds "/"'),
    ("../../../x", 'it holds "/"'),
    ("a\\b", 'it holds "\\"'),
    ("a\x00b", "it holds a NUL character"),
    ("a\nb", "it holds the control character U+000A"),
    ("\x7f", "it holds the control character U+007F"),
    (".", '"." and ".." are not allowed'),
    ("..", '"." and ".." are not allowed'),
    ("L" * 203, "too long: the longest object name built from it takes 256 bytes, above the limit of 255"),
    ("\u00e9" * 34, "too long: the longest object name built from it takes 257 bytes"),
    ("L" * 200_000, "too long"),
]


def stage_edge(client, how, edge_type, tmp_path):
    if how == "upsert_edge":
        client.upsert_edge(edge_type, A, B, {})
    elif how == "tombstone_edge":
        client.tombstone_edge(edge_type, A, B)
    elif how == "merge_edges":
        client.merge_edges(edge_type, [{"src": A, "dst": B}])
    else:
        path = tmp_path / "edges.parquet"
        ids = pa.array([uuid.UUID(A).bytes], pa.binary(16))
        pq.write_table(pa.table({"src": ids, "dst": pa.array([uuid.UUID(B).bytes], pa.binary(16))}), path)
        client.load_parquet_edges(edge_type, str(path))


@pytest.mark.parametrize("how", ["upsert_edge", "tombstone_edge", "merge_edges", "load_parquet_edges"])
def test_edge_types_that_cannot_name_objects_are_refused_when_staged(file_ns, tmp_path, how):
    uri, root, ns = file_ns
    client = velkor.Client(uri)
    for name, rule in BAD_NAMES:
        with pytest.raises(ValueError) as raised:
            stage_edge(client, how, name, tmp_path)
        message = str(raised.value)
        assert NAME_RULE in message and rule in message, (name[:20], message)
        assert len(message) < 400  # a long name is cut short in the message
    assert client.commit() is None  # nothing was staged
    client.flush()


def test_names_at_the_limits_flush_and_read_back(file_ns):
    uri, root, ns = file_ns
    # 202 ASCII bytes make the longest table file name (its Bloom side-car)
    # exactly 255 bytes; a non-ASCII byte or a reserved character takes three.
    names = ["L" * 202, "\u00e9" * 33, "%" * 67, "a.b", "..a", " ", "\u03a9", ""]
    client = velkor.Client(uri)
    for i, name in enumerate(names):
        client.upsert_edge(name, node_id(i), B, {"i": i})
    client.commit()
    client.flush()
    files = os.listdir(root / ns / "sst" / "level0")
    assert max(len(f.encode()) for f in files) <= 255
    assert any(f.endswith("-edges-fwd-" + "L" * 202 + ".csr") for f in files)
    reopened = velkor.Client(uri)
    for i, name in enumerate(names):
        assert [(e["edge_type"], e["properties"]) for e in reopened.out_edges(name, node_id(i))] == [(name, {"i": i})]


def test_labels_and_plain_property_names_stay_free(file_ns):
    uri, root, ns = file_ns
    client = velkor.Client(uri)
    free = "../" + "x/" * 200 + "\\\x01"
    client.upsert_node(free, A, {free: 1})
    client.upsert_node_with_labels([free, "."], B, {".": 2})
    client.commit()
    client.flush()
    reopened = velkor.Client(uri)
    assert reopened.lookup_node(free, A)["properties"] == {free: 1}
    assert sorted(reopened.lookup_node(".", B)["labels"]) == sorted([free, "."])


@pytest.mark.parametrize("value", ["t" * 1_000_000, b"\x00" * 1_000_000])
def test_a_long_value_on_a_node_of_many_labels_keeps_the_manifest_small(file_ns, value):
    # The manifest keeps statistics per label, and every commit rewrites it:
    # a long value must not be copied into it once per label.
    uri, root, ns = file_ns
    labels = [f"L{i}" for i in range(40)]
    client = velkor.Client(uri)
    client.upsert_node_with_labels(labels, A, {"v": value, "short": "s"})
    client.commit()
    client.flush()
    bodies = sorted((root / ns / "manifest").glob("v*.json"))
    assert bodies[-1].stat().st_size < 1_000_000
    reopened = velkor.Client(uri)
    for label in labels:
        assert reopened.lookup_node(label, A)["properties"] == {"v": value, "short": "s"}


# ---- A lost manifest pointer.

def files_under(path):
    return sorted(str(p.relative_to(path)) for p in path.rglob("*") if p.is_file())


def committed_twice(uri):
    client = velkor.Client(uri)
    client.upsert_node("P", A, {"n": 1})
    client.commit()
    client.upsert_node("P", B, {"n": 2})
    client.commit()


# (pointers deleted, the first missing one named): versions 0 (bootstrap), 1, 2.
@pytest.mark.parametrize("lost,named", [([-1], -1), ([-2, -1], -2), ([0, -1], -1)])
def test_a_lost_pointer_fails_the_open_and_nothing_is_published_over_it(file_ns, lost, named):
    uri, root, ns = file_ns
    committed_twice(uri)
    pointers = sorted((root / ns / "manifest" / "pointer").glob("p*.json"))
    for i in lost:
        pointers[i].unlink()
    before = files_under(root / ns)
    with pytest.raises(RuntimeError) as raised:
        velkor.Client(uri)
    message = str(raised.value)
    first_missing = pointers[named]
    assert "corrupted artefact at " + f"{ns}/manifest/pointer/{first_missing.name}" in message, message
    assert "manifest pointer missing: manifest/current.json names version " + str(int(pointers[-1].stem[1:], 16)) \
        in message, message
    assert files_under(root / ns) == before  # nothing published, nothing bootstrapped


def test_with_every_pointer_lost_the_hint_still_leads_to_the_newest_version(file_ns):
    uri, root, ns = file_ns
    committed_twice(uri)
    for pointer in (root / ns / "manifest" / "pointer").glob("p*.json"):
        pointer.unlink()
    client = velkor.Client(uri)
    assert [client.lookup_node("P", i)["properties"] for i in (A, B)] == [{"n": 1}, {"n": 2}]


@pytest.mark.parametrize("damage", ["removed", "garbage", "names a later version without a body"])
def test_a_lost_or_damaged_hint_alone_loses_nothing(file_ns, damage):
    uri, root, ns = file_ns
    client = velkor.Client(uri)
    client.upsert_node("P", A, {"n": 1})
    client.commit()
    del client
    hint = root / ns / "manifest" / "current.json"
    if damage == "removed":
        hint.unlink()
    elif damage == "garbage":
        hint.write_bytes(b"\x00{")
    else:
        hint.write_text(re.sub(r'^\{"version":\d+', '{"version":7', hint.read_text()))
        assert hint.read_text().startswith('{"version":7,')
    assert velkor.Client(uri).lookup_node("P", A)["properties"] == {"n": 1}


def flip_middle_byte(path):
    data = bytearray(path.read_bytes())
    data[len(data) // 2] ^= 0x55
    path.write_bytes(bytes(data))


# The damaged object of the newest commit (version 2, whose segment is 2).
@pytest.mark.parametrize("damaged", ["wal/0000000000000002.wal", "manifest/pointer/p0000000000000002.json",
                                     "manifest/v0000000000000002.json"])
def test_a_damaged_newest_version_is_named_and_the_readme_steps_open_the_rest(file_ns, damaged):
    uri, root, ns = file_ns
    committed_twice(uri)
    flip_middle_byte(root / ns / damaged)
    with pytest.raises(RuntimeError) as raised:
        velkor.Client(uri)
    named = "wal#2" if damaged.startswith("wal/") else f"{ns}/{damaged}"
    assert f"corrupted artefact at {named}: " in str(raised.value), str(raised.value)
    # What the README tells a user to do: remove every pointer from the
    # damaged version up (a failed open may have published one more), the
    # hint, and a damaged segment; the namespace then opens at version 1.
    for pointer in (root / ns / "manifest" / "pointer").glob("p*.json"):
        if int(pointer.stem[1:], 16) >= 2:
            pointer.unlink()
    (root / ns / "manifest" / "current.json").unlink()
    if damaged.startswith("wal/"):
        (root / ns / damaged).unlink()
    client = velkor.Client(uri)
    assert client.lookup_node("P", A)["properties"] == {"n": 1} and client.lookup_node("P", B) is None
    client.upsert_node("P", B, {"n": 3})
    client.commit()
    assert velkor.Client(uri).lookup_node("P", B)["properties"] == {"n": 3}


# ---- A failed bulk load.

def id_column(count, null_at):
    return pa.array([None if i == null_at else uuid.UUID(node_id(i)).bytes for i in range(count)], pa.binary(16))


# (commit_every, index of the null id, ids of the file that end up durable)
LOAD_CASES = [
    (0, 2, []),
    (0, 0, []),
    (2, 3, [0, 1]),  # the first batch was committed; row 2 of the failing batch is dropped
    (2, 2, [0, 1]),
    (1, 4, [0, 1, 2, 3]),
]


@pytest.mark.parametrize("with_property", [True, False], ids=["property", "bare"])
@pytest.mark.parametrize("kind", ["nodes", "edges"])
@pytest.mark.parametrize("commit_every,null_at,durable", LOAD_CASES)
def test_a_failed_bulk_load_leaves_nothing_of_itself_staged(file_ns, tmp_path, kind, commit_every, null_at, durable,
                                                           with_property):
    uri, root, ns = file_ns
    path = tmp_path / "input.parquet"
    client = velkor.Client(uri)
    client.upsert_node("Before", A, {"kept": True})  # staged before the load: survives it
    client.upsert_edge("before", A, B, {})
    if kind == "nodes":
        columns = {"node_id": id_column(6, null_at)}
        if with_property:
            columns["x"] = list(range(6))
        pq.write_table(pa.table(columns), path)
        with pytest.raises(RuntimeError, match="'node_id' is null"):
            client.load_parquet_nodes("L", str(path), commit_every)
    else:
        dst = pa.array([uuid.UUID(B).bytes] * 6, pa.binary(16))
        columns = {"src": id_column(6, null_at), "dst": dst}
        if with_property:
            columns["x"] = list(range(6))
        pq.write_table(pa.table(columns), path)
        with pytest.raises(RuntimeError, match="endpoints must be non-null"):
            client.load_parquet_edges("E", str(path), commit_every)
    client.commit()
    reopened = velkor.Client(uri)
    assert reopened.lookup_node("Before", A)["properties"] == {"kept": True}
    assert len(reopened.out_edges("before", A)) == 1
    wanted = {node_id(i): ({"x": i} if with_property else {}) for i in durable}
    if kind == "nodes":
        loaded = reopened.scan_label("L")
        assert {n["id"]: n["properties"] for n in loaded} == wanted and len(loaded) == len(wanted)
    else:
        loaded = reopened.scan_edge_type("E")
        assert {e["src"]: e["properties"] for e in loaded} == wanted and len(loaded) == len(wanted)


# ---- FIFOs and other files that are not regular.

def call_without_hanging(fifo, call):
    """Runs call(); should it block on the FIFO, a writer is attached so the
    test ends (and fails) instead of hanging."""
    outcome = {}

    def run():
        try:
            outcome["value"] = call()
        except BaseException as e:  # noqa: BLE001 - handed to the test
            outcome["error"] = e

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    thread.join(timeout=120)
    if thread.is_alive():
        with open(fifo, "wb"):
            pass
        thread.join()
        pytest.fail("the call blocked on a FIFO")
    return outcome


@pytest.mark.parametrize("target", ["fifo", "link to fifo", "directory"])
@pytest.mark.parametrize("kind", ["nodes", "edges"])
def test_bulk_loads_open_only_regular_files(file_ns, tmp_path, target, kind):
    uri, root, ns = file_ns
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    (tmp_path / "dir").mkdir()
    (tmp_path / "link").symlink_to(fifo)
    path = {"fifo": fifo, "link to fifo": tmp_path / "link", "directory": tmp_path / "dir"}[target]
    what = "a directory" if target == "directory" else "a FIFO"
    client = velkor.Client(uri)
    load = client.load_parquet_nodes if kind == "nodes" else client.load_parquet_edges
    outcome = call_without_hanging(fifo, lambda: load("L", str(path)))
    assert isinstance(outcome.get("error"), RuntimeError), outcome
    assert f"is {what}, not a regular file" in str(outcome["error"])
    # The client is free for the next call.
    client.upsert_node("L", A, {})
    assert client.commit() is not None


def test_bulk_loads_follow_links_to_regular_files(file_ns, tmp_path):
    uri, root, ns = file_ns
    pq.write_table(pa.table({"node_id": id_column(3, None)}), tmp_path / "nodes.parquet")
    (tmp_path / "link").symlink_to(tmp_path / "nodes.parquet")
    client = velkor.Client(uri)
    assert client.load_parquet_nodes("L", str(tmp_path / "link")) == 3
    with pytest.raises(RuntimeError, match="the path holds a NUL byte"):
        client.load_parquet_nodes("L", str(tmp_path / "nodes.parquet") + "\x00tail")


@pytest.mark.parametrize("obj,opens", [
    ("manifest/current.json", True),  # only a hint: an unreadable one is passed over
    ("wal/0000000000000001.wal", False),
])
def test_a_fifo_in_the_store_directory_is_an_error_never_a_wait(file_ns, obj, opens):
    uri, root, ns = file_ns
    client = velkor.Client(uri)
    client.upsert_node("P", A, {"n": 1})
    client.commit()
    del client
    target = root / ns / obj
    target.unlink()
    os.mkfifo(target)
    outcome = call_without_hanging(target, lambda: velkor.Client(uri))
    if opens:
        assert "value" in outcome, outcome
        assert outcome["value"].lookup_node("P", A)["properties"] == {"n": 1}
    else:
        assert isinstance(outcome.get("error"), RuntimeError), outcome
        assert "is a FIFO, not a regular file" in str(outcome["error"])


# ---- Store URIs.

@pytest.mark.parametrize("uri,error,shown", [
    ("file://user:SECRET@{dir}?ns=g", "must not hold user-info", "file://***@"),
    ("file://user:SECRET@/{rel}?ns=g", "must not hold user-info", "file://***@/"),
    ("file://SECRET@host/x?ns=g", "must not hold user-info", "file://***@host/x"),
    ("file://{dir}\x00SECRET?ns=g", "holds a NUL character", "\\0"),
    ("memory://u:SECRET@g", "must not hold user-info", "memory://***@g"),
    ("memory://g?token=SECRET", "bad namespace", "g?token=***"),
])
def test_local_uris_with_user_info_or_nul_are_refused(tmp_path, monkeypatch, uri, error, shown):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ValueError) as raised:
        velkor.Client(uri.format(dir=tmp_path / "store", rel="data/g"))
    message = str(raised.value)
    assert error in message and shown in message, message
    if "NUL" not in error:
        assert "SECRET" not in message
    assert list(tmp_path.iterdir()) == []  # no directory was made


@pytest.mark.parametrize("uri", [
    "s3://b?ns=g&endpoint=http://u:SECRET@127.0.0.1:9&allow_http=true",
    "s3://b?ns=g&endpoint=http%3A%2F%2Fu%3ASECRET%40127.0.0.1%3A9&allow_http=true",
    "s3://b?ns=g&endpoint=u:SECRET@127.0.0.1:9",
    "az://acct/c?ns=g&endpoint=http://u:SECRET@127.0.0.1:9&allow_http=true",
    "az://acct/c?ns=g&endpoint=https://u:SECRET@h.example&sig=SECRET",
])
def test_user_info_in_setting_values_is_never_shown(monkeypatch, uri):
    monkeypatch.delenv("AWS_ENDPOINT_URL", raising=False)
    monkeypatch.delenv("AWS_ENDPOINT_URL_S3", raising=False)
    with pytest.raises(RuntimeError) as raised:
        velkor.Client(uri)
    message = str(raised.value)
    assert "SECRET" not in message and "***@" in message, message


def test_user_info_of_an_s3_uri_never_reaches_its_printed_form(s3_uri):  # noqa: F811
    bucket_at = s3_uri.index("//") + 2
    client = velkor.Client(s3_uri[:bucket_at] + "AKID:SECRET@" + s3_uri[bucket_at:] + "&token=SECRET")
    client.upsert_node("P", A, {"n": 1})
    assert client.commit() is not None
    assert "SECRET" not in client.store_repr() and "SECRET" not in repr(client)
    missing = s3_uri.replace("s3://velkor-", "s3://missing-", 1)
    with pytest.raises(RuntimeError) as raised:
        velkor.Client(missing[:bucket_at] + "AKID:SECRET@" + missing[bucket_at:] + "&token=SECRET")
    assert "SECRET" not in str(raised.value)
