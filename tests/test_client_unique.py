"""Unique constraints checked by the node upserts. No write method declares
a schema, so the test declares one in the namespace's newest manifest body
before the client opens it."""

import json

import pytest

import velkor
from namespace_files import flushed_nodes, new_id

SCHEMA = {
    "version": 1,
    "labels": {"Person": {"name": "Person", "properties": [
        {"name": "email", "data_type": "Utf8", "nullable": True, "unique": True, "indexed": False}]}},
    "edge_types": {},
    "constraints": [{"name": "uniq_Account_bank_number", "label": "Account", "properties": ["bank", "number"],
                     "kind": "Unique"}],
}


@pytest.fixture
def uri(file_ns):
    uri, root, name = file_ns
    velkor.Client(uri).commit()
    pointers = sorted((root / name / "manifest" / "pointer").glob("p*.json"))
    body = root / json.loads(pointers[-1].read_text())["manifest_path"]
    manifest = json.loads(body.read_text())
    manifest["schema"] = SCHEMA
    body.write_text(json.dumps(manifest))
    return uri


def test_unique_property_against_committed_and_staged_nodes(uri):
    client = velkor.Client(uri)
    first = new_id()
    client.upsert_node("Person", first, {"email": "a@x"})
    lsn = client.commit()
    message = 'Person.email = Str("a@x") already exists (unique constraint)'
    with pytest.raises(ValueError) as raised:
        client.upsert_node("Person", new_id(), {"email": "a@x"})
    assert str(raised.value) == message
    with pytest.raises(ValueError, match="already exists"):
        client.upsert_node_with_labels(["Other", "Person"], new_id(), {"email": "a@x"})
    client.upsert_node("Person", first, {"email": "a@x", "v": 2})  # its own value is no conflict
    client.upsert_node("Other", new_id(), {"email": "a@x"})  # no constraint on Other
    assert client.commit() == lsn + 2  # the failed calls took no LSN

    client.upsert_node("Person", new_id(), {"email": "b@x"})  # staged only
    with pytest.raises(ValueError, match=r'^Person.email = Str\("b@x"\) already exists'):
        client.upsert_node("Person", new_id(), {"email": "b@x"})


def test_composite_constraint(uri):
    client = velkor.Client(uri)
    client.upsert_node("Account", new_id(), {"bank": 1, "number": 2})
    client.upsert_node("Account", new_id(), {"bank": 1, "number": 3})
    client.upsert_node("Account", new_id(), {"bank": 1, "number": None})
    client.upsert_node("Account", new_id(), {"bank": 1, "number": None})
    with pytest.raises(ValueError) as raised:
        client.upsert_node("Account", new_id(), {"bank": 1, "number": 2})
    assert str(raised.value) == "(bank = I64(1), number = I64(2)) already exists (composite unique constraint on Account)"


def test_merge_nodes_unique_checks(uri, file_ns):
    _, root, name = file_ns
    client = velkor.Client(uri)
    a, b = new_id(), new_id()
    with pytest.raises(ValueError, match=r'^Person.email = Str\("x"\) already exists \(unique constraint\)$'):
        client.merge_nodes("Person", [{"id": a, "email": "x"}, {"id": b, "email": "x"}])
    client.commit()  # the first row stayed staged
    # The store no longer holds "y" on a, but the batch gave it to a first.
    with pytest.raises(ValueError) as raised:
        client.merge_nodes("Person", [{"id": a, "email": "y"}, {"id": a, "email": "z"}, {"id": b, "email": "y"}])
    assert str(raised.value) == (
        'Person.email = Str("y") appears on two ids in the same merge_nodes batch (unique constraint)')
    assert client.merge_nodes("Person", [{"id": b, "email": "w"}, {"id": b, "email": "w"}]) == 2
    client.flush()
    found = flushed_nodes(root, name)
    assert found[a]["properties"] == {"email": "z"}
    assert found[b]["properties"] == {"email": "w"}


def test_flushed_nodes_count_unless_superseded(uri):
    client = velkor.Client(uri)
    kept, changed, removed = new_id(), new_id(), new_id()
    client.merge_nodes("Person", [{"id": kept, "email": "k"}, {"id": changed, "email": "c"},
                                  {"id": removed, "email": "r"}])
    client.flush()
    with pytest.raises(ValueError, match=r'^Person.email = Str\("k"\) already exists'):
        client.upsert_node("Person", new_id(), {"email": "k"})
    client.upsert_node("Person", changed, {"email": "c2"})
    client.tombstone_node("Person", removed)
    client.commit()
    client.upsert_node("Person", new_id(), {"email": "c"})
    client.upsert_node("Person", new_id(), {"email": "r"})
    client.flush()
    del client
    with pytest.raises(ValueError, match=r'^Person.email = Str\("c"\) already exists'):
        velkor.Client(uri).upsert_node("Person", new_id(), {"email": "c"})


def test_failed_search_is_a_value_error(uri, file_ns):
    _, root, name = file_ns
    client = velkor.Client(uri)
    client.upsert_node("Person", new_id(), {"email": "a"})
    client.flush()
    # The table and the seek directories and typed columns derived from it:
    # the search must then read the table.
    for table in (root / name / "sst").rglob("*-nodes.parquet"):
        table.unlink()
    for derived in ("*.eqdir_*", "*.typedcols.bin"):
        for directory in (root / name / "sst").rglob(derived):
            directory.unlink()
    with pytest.raises(ValueError, match="^storage: object store error: "):
        client.upsert_node("Person", new_id(), {"email": "b"})
    client.upsert_node("Other", new_id(), {"email": "b"})  # nothing to search
