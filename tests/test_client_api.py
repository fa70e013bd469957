"""The module surface, the method frame's argument rules and the Client
constructor."""

import importlib.util

import pytest

import velkor
from namespace_files import new_id


def test_module_contents_and_signatures():
    lib = velkor._lib
    assert lib.__all__ == ["Client", "QueryResult", "__version__"]
    assert lib.__version__ == "1.2.0"
    assert velkor.Client.__module__ == "velkor" and velkor.QueryResult.__module__ == "velkor"
    assert velkor.Client.__text_signature__ == "(uri, cache_bytes=None)"
    assert velkor.Client.upsert_edge.__text_signature__ == "($self, edge_type, src, dst, properties)"
    assert velkor.Client.load_parquet_nodes.__text_signature__ == "($self, label, path, commit_every=0)"
    assert velkor.Client.flush.__doc__ == "Flush the memtable into L0 SSTs."
    with pytest.raises(TypeError):
        velkor.QueryResult()


def test_second_initialisation_in_one_process_is_refused():
    spec = importlib.util.spec_from_file_location("velkor._lib", velkor._lib.__file__)
    with pytest.raises(ImportError, match="only once"):
        spec.loader.create_module(spec)
    assert velkor._lib.Client is velkor.Client


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda c: c.upsert_edge("T"),
         "Client.upsert_edge() missing 3 required positional arguments: 'src', 'dst', and 'properties'"),
        (lambda c: c.upsert_edge(src="a", dst="b", properties={}),
         "Client.upsert_edge() missing 1 required positional argument: 'edge_type'"),
        (lambda c: c.tombstone_node("L"), "Client.tombstone_node() missing 1 required positional argument: 'id'"),
        (lambda c: c.merge_nodes(), "Client.merge_nodes() missing 2 required positional arguments: 'label' and 'rows'"),
        (lambda c: c.merge_nodes("a", [], 3), "Client.merge_nodes() takes 2 positional arguments but 3 were given"),
        (lambda c: c.load_parquet_nodes("a", "p", 0, 1),
         "Client.load_parquet_nodes() takes from 2 to 3 positional arguments but 4 were given"),
        (lambda c: c.merge_edges("a", [], edge_type="b"),
         "Client.merge_edges() got multiple values for argument 'edge_type'"),
        (lambda c: c.merge_edges("a", [], colour=1), "Client.merge_edges() got an unexpected keyword argument 'colour'"),
        (lambda c: c.load_parquet_nodes("a", "p", commit_every=None),
         "argument 'commit_every': 'NoneType' object cannot be interpreted as an integer"),
        (lambda c: c.upsert_node(1, new_id(), {}), "argument 'label': 'int' object cannot be converted to 'PyString'"),
        (lambda c: c.merge_nodes("L", ({"id": new_id()},)), "argument 'rows': 'tuple' object cannot be converted to 'PyList'"),
        (lambda c: c.upsert_node_with_labels("AB", new_id(), {}), "argument 'labels': Can't extract `str` to `Vec`"),
        (lambda c: c.upsert_node_with_labels({"A"}, new_id(), {}),
         "argument 'labels': 'set' object cannot be converted to 'Sequence'"),
        (lambda c: c.upsert_node_with_labels(["A", 1], new_id(), {}),
         "argument 'labels': 'int' object cannot be converted to 'PyString'"),
        # Type tests of every argument come before the UUID texts are parsed.
        (lambda c: c.upsert_edge("T", "x", "y", 5), "argument 'properties': 'int' object cannot be converted to 'PyDict'"),
        (lambda c: c.commit(1), None),
    ],
)
def test_argument_errors(call, message):
    client = velkor.Client("memory://args")
    with pytest.raises(TypeError) as raised:
        call(client)
    if message is not None:
        assert str(raised.value) == message
    if str(raised.value).startswith("argument '"):
        assert type(raised.value.__cause__) is TypeError
    assert client.commit() is None  # nothing was staged


def test_constructor_accepts_its_argument_forms(file_ns):
    client = velkor.Client(uri="memory://ns1", cache_bytes=None)
    assert client.namespace_prefix() == "ns1"
    assert client.store_repr() == "InMemory"
    assert client.cache_stats() == (0, 0, 0, 0)

    uri = file_ns[0]
    node = new_id()
    writer = velkor.Client(uri)
    writer.upsert_node("P", node, {"n": 1})
    writer.flush()
    del writer
    # cache_bytes given by position, at both ends of its range: a cache of no
    # bytes keeps nothing, the largest keeps what was read.
    for cache_bytes, keeps in ((0, False), (2**64 - 1, True)):
        client = velkor.Client(uri, cache_bytes)
        assert client.cache_stats() == (0, 0, 0, 0)
        for _ in range(2):
            assert [n["id"] for n in client.scan_label("P")] == [node]
        hits, misses, _, usage = client.cache_stats()
        assert misses > 0
        assert (hits > 0, usage > 0) == (keeps, keeps), (cache_bytes, client.cache_stats())
        # The client writes and reads back through its session as well.
        other = new_id()
        client.upsert_node("Q", other, {"cache": str(cache_bytes)})
        assert client.commit() is not None
        assert client.lookup_node("Q", other)["properties"] == {"cache": str(cache_bytes)}


def test_file_namespace_prefix(file_ns):
    uri, root, ns = file_ns
    client = velkor.Client(uri)
    assert client.namespace_prefix() == "g"
    assert str(root) in client.store_repr()


@pytest.mark.parametrize(
    "args, error, message",
    [
        ((b"memory://x",), TypeError, "argument 'uri': 'bytes' object cannot be converted to 'PyString'"),
        (("memory://x", "big"), TypeError, "argument 'cache_bytes': 'str' object cannot be interpreted as an integer"),
        (("memory://x", -1), OverflowError, "can't convert negative int to unsigned"),
        (("memory://x", 2**64), OverflowError, None),
        ((), TypeError, "Client.__new__() missing 1 required positional argument: 'uri'"),
        (("ftp://x",), ValueError, "unsupported URI scheme 'ftp://x'. Supported: "),
        (("memory://",), ValueError, "invalid URI 'memory://': "),
        (("file:///tmp/x",), ValueError, "URI 'file:///tmp/x' is missing required parameter: ns"),
        (("memory://Bad_ns",), ValueError, "bad namespace 'Bad_ns': "),
    ],
)
def test_constructor_errors(args, error, message):
    with pytest.raises(error) as raised:
        velkor.Client(*args)
    if message is not None:
        assert str(raised.value).startswith(message)


def test_backend_that_cannot_open_is_a_runtime_error(tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("not a directory")
    with pytest.raises(RuntimeError, match="^failed to open backend for '"):
        velkor.Client(f"file://{blocker}/sub?ns=g")
