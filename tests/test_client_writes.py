"""Staging, batch merges, commit and flush, checked through the namespace's
files after a flush (pyarrow reads the node tables)."""

import json
import math

import numpy as np
import pytest

import velkor
from namespace_files import edge_counts, flushed_nodes, latest_manifest, new_id


@pytest.fixture
def ns(file_ns):
    uri, root, name = file_ns
    client = velkor.Client(uri)

    def nodes():
        client.flush()
        return flushed_nodes(root, name)

    return client, nodes, root, name


def test_commit_returns_last_lsn_and_none_when_empty():
    client = velkor.Client("memory://c")
    assert client.commit() is None
    client.upsert_node("P", new_id(), {})
    first = client.commit()
    assert isinstance(first, int)
    assert client.commit() is None
    client.upsert_edge("T", new_id(), new_id(), {})
    client.tombstone_edge("T", new_id(), new_id())
    assert client.commit() == first + 2
    client.upsert_node("P", new_id(), {})
    assert client.flush() is None
    assert client.commit() is None  # the flush committed the staged node


def test_upsert_replaces_the_whole_node(ns):
    client, nodes, _, _ = ns
    node = new_id()
    client.upsert_node("A", node, {"x": 1})
    client.upsert_node("B", node, {"y": 2})
    assert nodes()[node] | {"lsn": 0} == {
        "tombstone": False, "labels": ["B"], "properties": {"y": 2}, "lsn": 0, "schema_version": 0}


def test_multi_label_upsert_and_tombstones(ns):
    client, nodes, root, name = ns
    multi, bare, gone = new_id(), new_id(), new_id()
    client.upsert_node_with_labels(["B", "A", "B"], multi, {})
    client.upsert_node_with_labels((), bare, {})
    client.upsert_node("Person", gone, {})
    client.tombstone_node("Other", gone)  # the label takes no part
    src, dst = new_id(), new_id()
    client.upsert_edge("KNOWS", src, dst, {"w": 1.5})
    client.upsert_edge("LIKES", src, dst, {})
    client.tombstone_edge("LIKES", src, dst)
    client.tombstone_edge("NEVER", new_id(), new_id())
    found = nodes()
    assert found[multi]["labels"] == ["A", "B"]
    assert found[bare]["labels"] == []
    assert gone not in found
    # Edge tables keep tombstones as rows until compaction.
    assert edge_counts(root, name) == {"KNOWS": 1, "LIKES": 1, "NEVER": 1}


def test_staged_writes_are_lost_when_the_client_is_dropped(file_ns):
    uri, root, name = file_ns
    client = velkor.Client(uri)
    kept, lost = new_id(), new_id()
    client.upsert_node("P", kept, {})
    client.commit()
    client.upsert_node("P", lost, {})
    del client
    reopened = velkor.Client(uri)
    reopened.flush()
    assert set(flushed_nodes(root, name)) == {kept}


def test_flush_commits_what_is_staged_and_survives_reopen(file_ns):
    uri, root, name = file_ns
    client = velkor.Client(uri)
    node = new_id()
    client.upsert_node("P", node, {"name": "ada"})
    client.flush()
    assert client.commit() is None
    del client
    velkor.Client(uri).flush()
    assert flushed_nodes(root, name)[node]["properties"] == {"name": "ada"}


PROPERTY_CASES = [
    (True, True),
    (np.bool_(False), False),
    (np.int64(5), 5),
    (np.float32(0.5), 0.5),
    (-(2**63), -(2**63)),
    (2**63, 9.223372036854776e18),
    ("héllo", "héllo"),
    (b"\x01\x02", {"$bytes": [1, 2]}),
    (bytearray([1, 2]), [1.0, 2.0]),
    ((1, 2), [1.0, 2.0]),
    ([True, False], [1.0, 0.0]),
    ([], []),
    (np.array([0.25, 3.0]), [0.25, 3.0]),
    (None, None),
]


def test_property_values_reach_the_tables(ns):
    client, nodes, _, _ = ns
    node = new_id()
    client.upsert_node("P", node, {f"p{i}": value for i, (value, _) in enumerate(PROPERTY_CASES)}
                       | {"nan": math.nan, "inf": -math.inf})
    properties = nodes()[node]["properties"]
    # repr() tells True from 1 and 1.0 from 1, inside lists and maps too.
    for i, (_, expected) in enumerate(PROPERTY_CASES):
        assert repr(properties[f"p{i}"]) == repr(expected), (i, PROPERTY_CASES[i])
    # The stored JSON form has no non-finite numbers: NaN and the
    # infinities are written null.
    assert properties["nan"] is None and properties["inf"] is None
    assert len(properties) == len(PROPERTY_CASES) + 2


@pytest.mark.parametrize(
    "value, error, message",
    [
        ({"a": 1}, ValueError, "unsupported Python value: dict"),
        ({1, 2}, ValueError, "unsupported Python value: set"),
        ([1, None], ValueError, "unsupported Python value: list"),
        (["a"], ValueError, "unsupported Python value: list"),
        (2**1024, ValueError, "unsupported Python value: int"),
        (__import__("datetime").date(2024, 1, 1), ValueError, "unsupported Python value: date"),
    ],
)
def test_property_value_errors_stage_nothing(value, error, message):
    client = velkor.Client("memory://v")
    with pytest.raises(error) as raised:
        client.upsert_node("P", new_id(), {"good": 1, "bad": value})
    assert str(raised.value) == message
    assert client.commit() is None


def test_property_key_and_uuid_errors():
    client = velkor.Client("memory://v")
    with pytest.raises(TypeError, match=r"^'int' object cannot be converted to 'PyString'$"):
        client.upsert_node("P", new_id(), {1: 2})
    with pytest.raises(ValueError, match=r"^invalid UUID 'x': "):
        client.upsert_edge("T", "x", "y", {})
    short = new_id()[:35]
    with pytest.raises(ValueError, match=f"^invalid UUID '{short}': "):
        client.tombstone_node("P", short)


def test_dict_that_changes_during_conversion_is_refused():
    client = velkor.Client("memory://v")
    properties = {}

    class Grows:
        def __float__(self):
            properties["late"] = 1
            return 1.0

    properties.update(a=Grows(), b=2)
    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        client.upsert_node("P", new_id(), properties)
    assert client.commit() is None


def test_uuid_forms_name_one_node(ns):
    client, nodes, _, _ = ns
    node = new_id()
    for form in (node.upper(), node.replace("-", ""), "{" + node + "}", "urn:uuid:" + node):
        client.upsert_node("P", form, {"form": form})
    assert nodes()[node]["properties"] == {"form": "urn:uuid:" + node}


def test_merge_nodes_and_edges(ns):
    client, nodes, root, name = ns
    a, b = new_id(), new_id()
    assert client.merge_nodes("Person", [{"id": a, "name": "ada", "age": 36}, {"id": b}]) == 2
    assert client.merge_edges("KNOWS", [{"src": a, "dst": b, "id": "e1", "weight": 0.5}]) == 1
    assert client.merge_nodes("Person", []) == 0
    found = nodes()
    assert found[a]["properties"] == {"age": 36, "name": "ada"}
    assert found[a]["labels"] == ["Person"]
    assert edge_counts(root, name) == {"KNOWS": 1}


@pytest.mark.parametrize(
    "rows, error, message",
    [
        ([5], ValueError, "row #0 is not a dict"),
        ([{"id": new_id()}, {"id": new_id()}, {"name": "x"}], ValueError,
         "row #2 is missing the required 'id' key (UUID string)"),
        ([{"id": 7}], ValueError, "row #0 'id' is not a string"),
        ([{"id": "nope"}], ValueError, None),
        ([{"id": new_id(), 3: "x"}], TypeError, "'int' object cannot be converted to 'PyString'"),
        ([{"id": new_id(), "bad": {}}], ValueError, "unsupported Python value: dict"),
    ],
)
def test_merge_nodes_row_errors_stage_nothing(rows, error, message):
    client = velkor.Client("memory://m")
    with pytest.raises(error) as raised:
        client.merge_nodes("P", rows)
    if message is not None:
        assert str(raised.value) == message
    else:
        assert str(raised.value).startswith("invalid UUID 'nope': ")
    assert client.commit() is None


@pytest.mark.parametrize(
    "row, error, message",
    [
        ({"dst": new_id()}, ValueError, "row #1 is missing 'src'"),
        ({}, ValueError, "row #1 is missing 'src'"),
        ({"src": new_id()}, ValueError, "row #1 is missing 'dst'"),
        ({"src": 1, "dst": new_id()}, TypeError, "'int' object cannot be converted to 'PyString'"),
    ],
)
def test_merge_edges_row_errors(row, error, message):
    client = velkor.Client("memory://m")
    with pytest.raises(error) as raised:
        client.merge_edges("T", [{"src": new_id(), "dst": new_id()}, row])
    assert str(raised.value) == message
    assert client.commit() is None
