"""The read methods (lookup_node, out_edges, in_edges, scan_label,
scan_edge_type, scan_label_arrow) over real stores: every value kind read
back after commit, after flush and after a reopen in a new process (also on
S3 through moto), last-writer-wins and tombstones as a user sees them, the
client's cache, and the Arrow table against pyarrow."""

import json
import math
import os
import pathlib
import socket
import subprocess
import sys
import time
import urllib.request
import uuid

import pyarrow as pa
import pytest

import velkor
from namespace_files import latest_manifest, new_id

HERE = pathlib.Path(__file__).resolve().parent


def ids(count):
    """Ids in ascending order."""
    return [str(uuid.UUID(int=(i + 1) << 64 | 7)) for i in range(count)]


def everything(client, label, edge_type, nodes):
    """Every read method's answer about `nodes`."""
    return {
        "lookup": [client.lookup_node(label, n) for n in nodes],
        "scan": client.scan_label(label),
        "out": [client.out_edges(edge_type, n) for n in nodes],
        "in": [client.in_edges(edge_type, n) for n in nodes],
        "edges": client.scan_edge_type(edge_type),
    }


def everything_in_new_process(uri, label, edge_type, nodes, env=None):
    """repr() of everything() read by a new process that opens the namespace."""
    script = ("import json, sys, velkor, test_client_reads as t; "
              "print(repr(t.everything(velkor.Client(sys.argv[1]), sys.argv[2], sys.argv[3], json.loads(sys.argv[4]))))")
    done = subprocess.run([sys.executable, "-c", script, uri, label, edge_type, json.dumps(nodes)], cwd=HERE,
                          env=env, capture_output=True, text=True, check=True)
    return done.stdout.strip()


# ---- S3 through moto's server on a free loopback port.

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


@pytest.fixture(scope="session")
def s3_endpoint():
    given = os.environ.get("VELKOR_TEST_S3_ENDPOINT")
    if given:
        yield given
        return
    port = free_port()
    server = subprocess.Popen([str(pathlib.Path(sys.executable).parent / "moto_server"), "-H", "127.0.0.1", "-p",
                               str(port)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 60
        while not listening(port):
            assert server.poll() is None and time.monotonic() < deadline, "moto_server did not come up"
            time.sleep(0.05)
        yield f"http://127.0.0.1:{port}"
    finally:
        server.terminate()
        server.wait(timeout=10)


@pytest.fixture
def s3_uri(s3_endpoint, monkeypatch):
    """A namespace in a fresh bucket; the credentials are in the environment."""
    bucket = f"velkor-{uuid.uuid4().hex[:12]}"
    urllib.request.urlopen(urllib.request.Request(f"{s3_endpoint}/{bucket}", method="PUT")).close()
    monkeypatch.setenv("AWS_ACCESS_KEY_ID", "AKIDTESTING")
    monkeypatch.setenv("AWS_SECRET_ACCESS_KEY", "secret")
    return f"s3://{bucket}/data?ns=g&endpoint={s3_endpoint}&allow_http=true&region=us-east-1"


@pytest.fixture(params=["file", "s3"])
def store_uri(request, file_ns):
    return file_ns[0] if request.param == "file" else request.getfixturevalue("s3_uri")


# ---- Values written by the Python methods.

# name -> (value written, value read back); the stored JSON form has no
# non-finite numbers, so NaN and infinities come back as None.
WRITTEN = {
    "none": (None, None),
    "yes": (True, True),
    "no": (False, False),
    "min": (-2**63, -2**63),
    "max": (2**63 - 1, 2**63 - 1),
    "x": (0.1, 0.1),
    "neg0": (-0.0, -0.0),
    "nan": (math.nan, None),
    "inf": (-math.inf, None),
    "s": ("\u00e9\u2603 \"q\"\n", "\u00e9\u2603 \"q\"\n"),
    "empty": ("", ""),
    "b": (b"\x00\xff", b"\x00\xff"),
    "eb": (b"", b""),
    "v": ([0.1, -2.5], [0.10000000149011612, -2.5]),
    "t": ((1, 2), [1.0, 2.0]),
    "ev": ([], []),
}


def test_written_values_read_back_after_commit_flush_and_reopen(store_uri):
    a, b = ids(2)
    client = velkor.Client(store_uri)
    client.upsert_node("P", b, {k: w for k, (w, _) in WRITTEN.items()})
    client.upsert_node_with_labels(["Q", "P"], a, {"z": 1, "a": 2})
    client.upsert_edge("E", a, b, {k: w for k, (w, _) in WRITTEN.items()})
    assert client.lookup_node("P", b) is None  # staged only
    last = client.commit()

    read = everything(client, "P", "E", [a, b])
    expected_b = {"id": b, "label": "P", "labels": ["P"], "lsn": last - 2, "schema_version": 0,
                  "properties": {k: r for k, (_, r) in sorted(WRITTEN.items())}}
    expected_a = {"id": a, "label": "P", "labels": ["P", "Q"], "lsn": last - 1, "schema_version": 0,
                  "properties": {"a": 2, "z": 1}}
    edge = {"edge_type": "E", "src": a, "dst": b, "lsn": last, "properties": expected_b["properties"]}
    # repr() tells True from 1, -0.0 from 0.0 and shows the key order.
    assert repr(read) == repr({"lookup": [expected_a, expected_b], "scan": [expected_a, expected_b],
                               "out": [[edge], []], "in": [[], [edge]], "edges": [edge]})
    assert list(client.lookup_node("Q", a)) == ["id", "label", "labels", "lsn", "schema_version", "properties"]
    assert list(edge) == ["edge_type", "src", "dst", "lsn", "properties"]

    client.flush()
    assert repr(everything(client, "P", "E", [a, b])) == repr(read)
    del client
    assert everything_in_new_process(store_uri, "P", "E", [a, b], env=dict(os.environ)) == repr(read)


# ---- Values only the storage layer writes (dates, lists, maps, ...).

STORED = {
    "d": ('{"$date":-1}', "date(1969, 12, 31)"),
    "d0": ('{"$date":0}', "date(1970, 1, 1)"),
    "dmax": ('{"$date":2932896}', "date(9999, 12, 31)"),
    "dt": ('{"$datetime":-1}', "datetime(1969, 12, 31, 23, 59, 59, 999999, tzinfo=timezone.utc)"),
    "dt1": ('{"$datetime":-62135596800000000}', "datetime(1, 1, 1, tzinfo=timezone.utc)"),
    "q": ('{"$i8vec":[0.5,[-128,0,127]]}', "[-64.0, 0.0, 63.5]"),
    "l": ('{"$list":["a",1,null,{"$list":[]},{"$date":1}]}', "['a', 1, None, [], date(1970, 1, 2)]"),
    "m": ('{"$map":{"b":{"$bytes":[1]},"a":null,"c":{"$map":{}}}}', "{'a': None, 'b': b'\\x01', 'c': {}}"),
    "v": ('[0.5,-1.25]', "[0.5, -1.25]"),
    "by": ('{"$bytes":[0,255]}', "b'\\x00\\xff'"),
}

# Typed columns of a node table for some of them.
DECLARED = [
    {"name": "d", "data_type": "Date32", "nullable": True},
    {"name": "dt", "data_type": "TimestampMicrosUtc", "nullable": True},
    {"name": "by", "data_type": "Binary", "nullable": True},
    {"name": "v", "data_type": {"FloatVector": {"dim": 2}}, "nullable": True},
]


def stage(build_dir, uri, lines, env=None):
    subprocess.run([str(build_dir / "src" / "python" / "velkor_stage_tool"), uri], input="\n".join(lines) + "\n",
                   text=True, check=True, env=env)


def declare_schema(root, name):
    """Puts a schema with typed properties of label K into the newest manifest body."""
    pointers = sorted((root / name / "manifest" / "pointer").glob("p*.json"))
    body = root / json.loads(pointers[-1].read_text())["manifest_path"]
    manifest = json.loads(body.read_text())
    manifest["schema"] = {"version": 1, "labels": {"K": {"name": "K", "properties": DECLARED}},
                          "edge_types": {}, "constraints": []}
    body.write_text(json.dumps(manifest))


@pytest.mark.parametrize("flush, declared, backend", [
    (False, False, "file"), (True, False, "file"), (True, True, "file"), (True, False, "s3")])
def test_stored_kinds_read_back(flush, declared, backend, build_dir, file_ns, request):
    from datetime import date, datetime, timezone  # noqa: F401 - names of the expected reprs
    uri, root, name = file_ns if backend == "file" else (request.getfixturevalue("s3_uri"), None, None)
    if declared:
        velkor.Client(uri).commit()
        declare_schema(root, name)
    a, b, c = ids(3)
    props = "{" + ",".join(f'"{k}":{text}' for k, (text, _) in STORED.items()) + "}"
    stage(build_dir, uri, [f"node {a} K {props}", f"node {b} K,J {{}}", f"edge E {a} {b} {props}",
                           f'node {c} T {{"d":{{"$date":-1}},"dt":{{"$datetime":-1}},"l":{{"$list":[1]}}}}', "commit"]
          + (["flush"] if flush else []), env=dict(os.environ))

    client = velkor.Client(uri)
    expected = "{" + ", ".join(f"{k!r}: {r}" for k, (_, r) in sorted(STORED.items())) + "}"
    node = client.lookup_node("K", a)
    assert repr(node["properties"]) == repr(eval(expected))
    assert [n["id"] for n in client.scan_label("K")] == [a, b]
    assert client.lookup_node("J", b)["labels"] == ["J", "K"]
    for edges in (client.out_edges("E", a), client.in_edges("E", b), client.scan_edge_type("E")):
        assert repr([e["properties"] for e in edges]) == repr([eval(expected)])
    with pytest.raises(pa.ArrowTypeError):  # pyarrow's own error: "l" mixes str and int
        client.scan_label_arrow("K")
    table = client.scan_label_arrow("T")
    assert table.schema.types[5:] == [pa.date32(), pa.timestamp("us", tz="UTC"), pa.list_(pa.int64())]
    assert table.to_pylist()[0]["dt"] == eval(STORED["dt"][1])


@pytest.mark.parametrize("flush", [False, True])
def test_dates_outside_pythons_range_raise(flush, build_dir, file_ns):
    uri, _, _ = file_ns
    a, b = ids(2)
    stage(build_dir, uri, [f'node {a} K {{"late":{{"$date":2932897}}}}',
                           f'node {b} K {{"early":{{"$datetime":-62135596800000001}}}}', "commit"]
          + (["flush"] if flush else []))
    client = velkor.Client(uri)
    late = "date out of Python's range (years 1 to 9999): 2932897 days from 1970-01-01 (year 10000)"
    early = ("datetime out of Python's range (years 1 to 9999): -62135596800000001 microseconds from "
             "1970-01-01T00:00:00Z (year 0)")
    for call, message in [(lambda: client.lookup_node("K", a), late), (lambda: client.lookup_node("K", b), early),
                          (lambda: client.scan_label("K"), late),
                          (lambda: client.scan_label_arrow("K"), early)]:  # column "early" is built first
        with pytest.raises(ValueError) as raised:
            call()
        assert str(raised.value) == message
    assert client.scan_label("Other") == []  # the client stays usable


# ---- Last-writer-wins and tombstones.

@pytest.mark.parametrize("flush_between", [False, True])
def test_newest_version_wins_and_tombstones_hide(flush_between, file_ns):
    a, b, c, d = ids(4)
    client = velkor.Client(file_ns[0])
    for n in (c, b, a):  # written out of order
        client.upsert_node("P", n, {"v": 1})
    client.upsert_edge("E", a, c, {"w": 1})
    client.upsert_edge("E", a, b, {"w": 1})
    client.upsert_edge("E", c, b, {"w": 1})
    client.commit()
    if flush_between:
        client.flush()

    client.upsert_node("P", a, {"v": 2})
    client.upsert_node("P", a, {"v": 3})  # the later upsert of one batch wins
    client.tombstone_node("P", b)
    client.upsert_edge("E", a, b, {"w": 2})
    client.tombstone_edge("E", a, c)
    last = client.commit()
    # Staged, not committed: invisible to every read.
    client.tombstone_node("P", c)
    client.upsert_node("P", d, {})
    client.tombstone_edge("E", c, b)

    def edge(src, dst, lsn, w):
        return {"edge_type": "E", "src": src, "dst": dst, "lsn": lsn, "properties": {"w": w}}

    node_a = client.lookup_node("P", a)
    assert (node_a["properties"], node_a["lsn"]) == ({"v": 3}, last - 3)
    assert client.lookup_node("P", b) is None
    assert [(n["id"], n["properties"]) for n in client.scan_label("P")] == [(a, {"v": 3}), (c, {"v": 1})]
    ab = edge(a, b, last - 1, 2)
    assert client.out_edges("E", a) == [ab]
    assert client.in_edges("E", c) == []
    in_b = client.in_edges("E", b)
    assert [e["src"] for e in in_b] == [a, c] and in_b[0] == ab
    assert [(e["src"], e["dst"]) for e in client.scan_edge_type("E")] == [(a, b), (c, b)]

    client.commit()
    assert client.lookup_node("P", c) is None and client.lookup_node("P", d) is not None
    assert [e["src"] for e in client.in_edges("E", b)] == [a]
    client.flush()
    assert [n["id"] for n in client.scan_label("P")] == [a, d]
    assert client.scan_edge_type("E") == [ab]
    assert client.out_edges("E", c) == [] and client.out_edges("Nope", a) == []


def test_labels_of_a_node_and_unknown_names(file_ns):
    a, b = ids(2)
    client = velkor.Client(file_ns[0])
    assert client.scan_label("A") == [] and client.scan_edge_type("E") == []
    assert client.scan_label_arrow("A").num_rows == 0
    client.upsert_node_with_labels(["B", "A"], a, {})
    client.upsert_node_with_labels([], b, {})
    client.commit()
    for label in ("A", "B"):
        found = client.lookup_node(label, a)
        assert (found["label"], found["labels"]) == ("A", ["A", "B"])
        assert [n["id"] for n in client.scan_label(label)] == [a]
    assert client.lookup_node("C", a) is None and client.lookup_node("A", b) is None
    assert client.lookup_node("A", new_id()) is None
    # Every accepted UUID form names the same node.
    for form in (a.upper(), a.replace("-", ""), "{" + a + "}", "urn:uuid:" + a):
        assert client.lookup_node(label="A", id=form)["id"] == a


# ---- The method frame.

@pytest.mark.parametrize("call, error, message", [
    (lambda c: c.lookup_node(1, 2), TypeError, "argument 'label': 'int' object cannot be converted to 'PyString'"),
    (lambda c: c.lookup_node("L", 2), TypeError, "argument 'id': 'int' object cannot be converted to 'PyString'"),
    (lambda c: c.out_edges(1, "x"), TypeError, "argument 'edge_type': 'int' object cannot be converted to 'PyString'"),
    (lambda c: c.in_edges("T", dst=None), TypeError, "argument 'dst': 'NoneType' object cannot be converted to 'PyString'"),
    (lambda c: c.out_edges("T"), TypeError, "Client.out_edges() missing 1 required positional argument: 'src'"),
    (lambda c: c.in_edges(edge_type="T", src="x"), TypeError, "Client.in_edges() got an unexpected keyword argument 'src'"),
    (lambda c: c.scan_label("a", "b"), TypeError, "Client.scan_label() takes 1 positional arguments but 2 were given"),
    (lambda c: c.scan_edge_type(), TypeError, "Client.scan_edge_type() missing 1 required positional argument: 'edge_type'"),
    (lambda c: c.scan_label_arrow(label=b"L"), TypeError,
     "argument 'label': 'bytes' object cannot be converted to 'PyString'"),
    (lambda c: c.lookup_node("L", "0000"), ValueError, "invalid UUID '0000': "),
    (lambda c: c.out_edges("T", "x" * 36), ValueError, "invalid UUID '" + "x" * 36 + "': "),
])
def test_argument_errors(call, error, message):
    client = velkor.Client("memory://reads")
    with pytest.raises(error) as raised:
        call(client)
    assert str(raised.value).startswith(message) and (error is ValueError or str(raised.value) == message)


def test_signatures_and_docs():
    expected = {
        "lookup_node": ("($self, label, id)", "Look up a single node by `(label, id)`."),
        "out_edges": ("($self, edge_type, src)", "All outgoing edges of `(edge_type, src)`."),
        "in_edges": ("($self, edge_type, dst)", "All incoming edges of `(edge_type, dst)`."),
        "scan_label": ("($self, label)", "All nodes under `label` (memtable + SSTs, last-write-wins)."),
        "scan_edge_type": ("($self, edge_type)", "All edges of `edge_type` (memtable + SSTs, last-write-wins)."),
    }
    for method, (signature, doc) in expected.items():
        assert getattr(velkor.Client, method).__text_signature__ == signature
        assert getattr(velkor.Client, method).__doc__ == doc
    assert velkor.Client.scan_label_arrow.__text_signature__ == "($self, label)"
    names = [n for n in vars(velkor.Client) if not n.startswith("_")]
    assert names.index("flush") + 1 == names.index("lookup_node") < names.index("scan_edge_type") < \
        names.index("merge_nodes") < names.index("scan_label_arrow") < names.index("cache_stats")


def test_failed_read_is_a_storage_error_and_leaves_the_client_usable(file_ns):
    uri, root, name = file_ns
    a = new_id()
    client = velkor.Client(uri)
    client.upsert_node("P", a, {})
    client.flush()
    for sst in latest_manifest(root, name)["ssts"]:
        (root / name / sst["path"]).unlink()
    client = velkor.Client(uri)  # an empty cache
    with pytest.raises(RuntimeError) as raised:
        client.scan_label("P")
    assert str(raised.value).startswith("velkor storage error: ")
    b = new_id()
    client.upsert_node("Q", b, {})
    assert isinstance(client.commit(), int)
    assert client.lookup_node("Q", b)["labels"] == ["Q"]


# ---- The client's cache.

def test_reads_go_through_the_clients_cache(file_ns):
    uri, _, _ = file_ns
    writer = velkor.Client(uri)
    for n in ids(20):
        writer.upsert_node("P", n, {"s": "x" * 100})
        writer.upsert_edge("E", n, n, {})
    writer.flush()
    del writer

    client = velkor.Client(uri)
    assert client.cache_stats() == (0, 0, 0, 0)
    assert len(client.scan_label("P")) == 20
    hits, misses, inserts, usage = client.cache_stats()
    assert misses > 0 and inserts > 0 and usage > 0
    assert len(client.scan_label("P")) == 20 and len(client.scan_edge_type("E")) == 20
    again = client.cache_stats()
    assert again[0] > hits and again[3] >= usage

    tiny = velkor.Client(uri, cache_bytes=0)
    tiny.scan_label("P")
    first = tiny.cache_stats()
    tiny.scan_label("P")
    assert tiny.cache_stats()[1] > first[1]  # nothing stays in a cache of no bytes


def test_cache_counts_each_table_fetch_once(file_ns):
    """Each object (or side-car piece) a statement takes from the cache is
    looked up once: a miss and an insert when it is fetched, a hit when the
    cache holds it; what the cache holds grows only by counted inserts. The
    tables are counted on disk."""
    uri, root, _ = file_ns
    writer = velkor.Client(uri)
    writer.cypher("CREATE INDEX FOR (p:P) ON (p.k)")
    for part in range(2):
        for i, n in enumerate(ids(30)[part * 15:(part + 1) * 15]):
            writer.upsert_node("P", n, {"s": "x" * 50, "k": f"k{i}", "v": i})
        writer.flush()
    del writer
    tables = len(list(pathlib.Path(root).rglob("*-nodes.parquet")))
    assert tables == 2

    def delta(client, query):
        before = client.cache_stats()
        client.cypher(query)
        after = client.cache_stats()
        if after[3] != before[3]:
            assert after[2] > before[2], (query, before, after)
        return tuple(a - b for a, b in zip(after[:3], before[:3]))

    client = velkor.Client(uri)
    # Projected columns are built once from what was fetched, then kept.
    hits, misses, inserts = delta(client, "MATCH (p:P) RETURN p.s")
    assert hits == 0 and misses == inserts >= tables
    assert delta(client, "MATCH (p:P) RETURN p.s") == (0, 0, 0)
    # Whole records read the tables from the cache.
    assert delta(client, "MATCH (p:P) RETURN p") == (tables, 0, 0)
    assert delta(client, "MATCH (p:P) RETURN p") == (tables, 0, 0)
    # A seek: what it fetches first, it finds later; a seek of another key
    # of the same tables fetches nothing either. Each key is in both tables.
    hits, misses, inserts = delta(client, "MATCH (p:P {k: 'k3'}) RETURN p.v")
    assert misses == inserts
    for k in ("k3", "k4", "k3"):
        hits, misses, inserts = delta(client, f"MATCH (p:P {{k: '{k}'}}) RETURN p.v")
        assert misses == inserts == 0 and hits > 0, k
        assert client.cypher(f"MATCH (p:P {{k: '{k}'}}) RETURN p.v AS v").rows() == [{"v": int(k[1:])}] * 2

    tiny = velkor.Client(uri, cache_bytes=0)
    for query in ("MATCH (p:P) RETURN p.s", "MATCH (p:P) RETURN p", "MATCH (p:P) RETURN p.k LIMIT 1"):
        for _ in range(2):
            hits, misses, inserts = delta(tiny, query)
            assert hits == 0 and misses == inserts >= tables, query
    assert tiny.cache_stats()[3] == 0


# ---- scan_label_arrow against pyarrow.

def test_scan_label_arrow_matches_scan_label(file_ns):
    a, b, c = ids(3)
    client = velkor.Client(file_ns[0])
    client.upsert_node("P", c, {"c": [1.0, 2.0]})
    client.upsert_node("P", a, {"b": 1, "a": "x", "label": "own"})
    client.upsert_node_with_labels(["P", "Extra"], b, {"a": "y", "blob": b"\x01"})
    client.commit()
    client.flush()
    table = client.scan_label_arrow("P")
    assert isinstance(table, pa.Table)
    assert table.schema.names == ["id", "label", "labels", "lsn", "schema_version", "a", "b", "blob", "c", "label"]
    assert table.schema.types == [pa.string(), pa.string(), pa.list_(pa.string()), pa.int64(), pa.int64(),
                                  pa.string(), pa.int64(), pa.binary(), pa.list_(pa.float64()), pa.string()]
    assert table.num_rows == 3
    columns = [table.column(i).to_pylist() for i in range(table.num_columns)]
    rows = [dict(zip(table.schema.names[:5], values)) | {"properties": dict(zip(table.schema.names[5:], props))}
            for values, props in zip(zip(*columns[:5]), zip(*columns[5:]))]
    names = table.schema.names[5:]
    expected = [{k: v for k, v in n.items() if k != "properties"} |
                {"properties": {k: n["properties"].get(k) for k in names}} for n in client.scan_label("P")]
    assert rows == expected
    assert columns[6] == [1, None, None]


def arrow_from_scan_label(client, label):
    """The table as pyarrow.array infers each column from the Python values
    of scan_label: an oracle independent of how scan_label_arrow builds it."""
    nodes = client.scan_label(label)
    names = sorted({k for n in nodes for k in n["properties"]}, key=lambda k: k.encode())
    arrays = [pa.array([n[k] for n in nodes]) for k in ("id", "label", "labels", "lsn", "schema_version")]
    arrays += [pa.array([n["properties"].get(k) for n in nodes]) for k in names]
    return pa.Table.from_arrays(arrays, ["id", "label", "labels", "lsn", "schema_version"] + names)


@pytest.mark.parametrize("flushed", [False, True])
def test_scan_label_arrow_types_every_value_kind_as_pyarrow_infers_it(file_ns, flushed):
    client = velkor.Client(file_ns[0])
    rows = [
        {"i": 1, "f": 0.5, "s": "x", "b": True, "mixed": 1, "bytes": b"\x00"},
        {"i": -(2 ** 63), "f": float("nan"), "s": "", "b": False, "mixed": 2.5, "only_null": None},
        {"i": 2 ** 63 - 1, "f": float("inf"), "s": "\u00e9\U0001f600"},
        {},
    ]
    for n, props in zip(ids(len(rows)), rows):
        client.upsert_node("P", n, props)
    client.upsert_node_with_labels(["Q", "P"], new_id(), {"i": 7, "s": None})
    client.commit()
    if flushed:
        client.flush()
        client = velkor.Client(file_ns[0])
    table = client.scan_label_arrow("P")
    expected = arrow_from_scan_label(client, "P")
    assert table.schema == expected.schema
    assert table.equals(expected)


def test_scans_leave_the_garbage_collector_as_they_found_it(file_ns):
    import gc

    client = velkor.Client(file_ns[0])
    a, b = ids(2)
    client.upsert_node("P", a, {"k": 1})
    client.upsert_edge("E", a, b, {"w": 2})
    client.commit()
    try:
        for enabled in (False, True):
            (gc.enable if enabled else gc.disable)()
            assert [n["properties"] for n in client.scan_label("P")] == [{"k": 1}]
            assert [e["properties"] for e in client.scan_edge_type("E")] == [{"w": 2}]
            assert gc.isenabled() == enabled
    finally:
        gc.enable()


def test_scan_label_arrow_of_an_empty_label():
    table = velkor.Client("memory://arrow").scan_label_arrow("Nobody")
    assert table.schema.names == ["id", "label", "labels", "lsn", "schema_version"]
    assert table.schema.types == [pa.null()] * 5 and table.num_rows == 0


def test_scan_label_arrow_without_pyarrow(monkeypatch):
    client = velkor.Client("memory://arrow")
    monkeypatch.setitem(sys.modules, "pyarrow", None)
    with pytest.raises(ImportError) as raised:
        client.scan_label_arrow("P")
    assert str(raised.value) == (
        "pyarrow is required for Arrow / pandas / polars output. It is a hard dependency of `velkor` \u2014 if you "
        "are seeing this, your environment is broken. Original error: ModuleNotFoundError: import of pyarrow "
        "halted; None in sys.modules")
    assert raised.value.__cause__ is None and raised.value.__context__ is None


# ---- Other Python threads run while a read does its storage work.

def test_other_threads_run_during_reads(file_ns, tmp_path):
    import pyarrow.parquet as pq
    from test_client_storage import threads_ran_during

    uri, _, _ = file_ns
    small = new_id()
    readers = []

    def grow(rows):
        path = tmp_path / "big.parquet"
        pq.write_table(pa.table({"node_id": pa.array([uuid.uuid4().bytes for _ in range(rows)], pa.binary(16)),
                                 "s": pa.array([f"value {i}" for i in range(rows)])}), path)
        writer = velkor.Client(uri)
        writer.load_parquet_nodes("Item", str(path))
        writer.upsert_node("Small", small, {"k": 1})
        writer.flush()
        del writer
        # A fresh client for every run starts with empty caches.
        readers[:] = [velkor.Client(uri)]

    # Small shares every node table with Item: each label scan reads them
    # whole and converts one node.
    assert threads_ran_during(grow, lambda: readers[0].scan_label("Small"), 100_000) >= 5
    assert threads_ran_during(grow, lambda: readers[0].scan_label_arrow("Small"), 25_000) >= 5
