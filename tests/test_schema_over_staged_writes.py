"""Schema commands decide from committed data. A staged write may never land
(the client may be dropped before commit), so it can neither clear a
duplicate that blocks a unique constraint nor give an indexed property its
type; and a batch that would land a duplicate blocks the constraint too."""

import gc

import pytest

import velkor
from namespace_files import latest_manifest, new_id

CONSTRAINT = "CREATE CONSTRAINT FOR (n:B) REQUIRE n.k IS UNIQUE"
DUPLICATE = r"^velkor storage error: precondition failed: cannot create unique constraint on B\(k\): duplicate \(k=I64\(1\)\) already exists$"


def _constraints(client):
    return [r["name"] for r in client.cypher("SHOW CONSTRAINTS").rows()]


def _drop(client):
    del client
    gc.collect()


# (committed k values, staged change: (index into the committed nodes or None for a new node, new k))
CASES = [
    pytest.param([1, 1], (1, 2), id="staged write would remove the committed duplicate"),
    pytest.param([1, 2], (None, 1), id="staged write would add a duplicate"),
    pytest.param([1, 2], (1, 1), id="staged re-upsert would make a duplicate"),
]


@pytest.mark.parametrize("committed, staged", CASES)
def test_unique_constraint_is_checked_against_committed_data_and_the_batch(file_ns, committed, staged):
    uri = file_ns[0]
    client = velkor.Client(uri)
    ids = [new_id() for _ in committed]
    for nid, k in zip(ids, committed):
        client.upsert_node("B", nid, {"k": k})
    client.commit()
    which, k = staged
    client.upsert_node("B", new_id() if which is None else ids[which], {"k": k})
    with pytest.raises(RuntimeError, match=DUPLICATE):
        client.cypher(CONSTRAINT)
    assert _constraints(client) == []
    _drop(client)  # the staged write never lands

    reopened = velkor.Client(uri)
    assert sorted(r["k"] for r in reopened.cypher("MATCH (n:B) RETURN n.k AS k").rows()) == committed
    if len(set(committed)) == len(committed):
        reopened.cypher(CONSTRAINT)
        assert _constraints(reopened) == ["uniq_B_k"]
    else:
        with pytest.raises(RuntimeError, match=DUPLICATE):
            reopened.cypher(CONSTRAINT)
        assert _constraints(reopened) == []


def test_constraint_accepted_once_the_batch_that_clears_a_duplicate_commits(file_ns):
    client = velkor.Client(file_ns[0])
    a, b = new_id(), new_id()
    client.upsert_node("B", a, {"k": 1})
    client.upsert_node("B", b, {"k": 1})
    client.commit()
    client.upsert_node("B", b, {"k": 2})
    with pytest.raises(RuntimeError, match=DUPLICATE):
        client.cypher(CONSTRAINT)
    client.commit()
    client.cypher(CONSTRAINT)
    assert _constraints(client) == ["uniq_B_k"]
    assert client.cypher("MATCH (n:B {k: 2}) RETURN count(n) AS c").rows() == [{"c": 1}]


def test_index_type_comes_from_committed_data_only(file_ns):
    uri, root, name = file_ns
    client = velkor.Client(uri)
    client.upsert_node("C", new_id(), {"k": 5})  # staged, never committed
    client.cypher("CREATE INDEX FOR (n:C) ON (n.k)")
    _drop(client)
    label = latest_manifest(root, name)["schema"]["labels"]["C"]
    assert [(p["name"], p["data_type"], p["indexed"]) for p in label["properties"]] == [("k", "Utf8", True)]
    reopened = velkor.Client(uri)
    assert reopened.cypher("MATCH (n:C) RETURN count(n) AS c").rows() == [{"c": 0}]
