"""A write statement reads what it staged so far, and what the batch staged
before it: MERGE finds the nodes created by earlier rows of the same UNWIND,
unique checks see them, staged deletes hide committed nodes, a staged SET or
label change moves a node to its new value or label. Each answer is
compared with a plain Python model of the people by name."""

import random

import pytest

import velkor
from namespace_files import new_id

UNIQUE = "CREATE CONSTRAINT FOR (p:Person) REQUIRE p.name IS UNIQUE"
MERGE_COUNT = ("UNWIND $names AS n MERGE (p:Person {name: n}) "
               "ON CREATE SET p.seen = 1 ON MATCH SET p.seen = p.seen + 1")


def people(client, label="Person"):
    rows = client.cypher(f"MATCH (p:{label}) RETURN p.name AS name, p.seen AS seen").rows()
    return sorted((r["name"], r["seen"]) for r in rows)


def merge_model(model, names):
    for n in names:
        model[n] = model.get(n, 0) + 1
    return sorted(model.items())


@pytest.mark.parametrize("unique", [False, True], ids=["plain", "unique name"])
def test_unwind_merge_finds_rows_created_earlier_in_the_statement(file_ns, unique):
    client = velkor.Client(file_ns[0])
    if unique:
        client.cypher(UNIQUE)
    rng = random.Random(34)
    model = {}
    for size in (1, 7, 300):
        names = [f"p{rng.randrange(size // 2 + 1)}" for _ in range(size)]
        client.cypher(MERGE_COUNT, {"names": names})
        assert people(client) == merge_model(model, names)


def test_merge_matches_numbers_by_value_and_not_strings(file_ns):
    client = velkor.Client(file_ns[0])
    client.cypher("CREATE (:Item {k: 1.0}), (:Item {k: '2'}), (:Item {k: true})")
    client.cypher("UNWIND [1, 2, 2, true, 'true', 1.5, 1.5] AS v MERGE (i:Item {k: v}) "
                  "ON CREATE SET i.n = 1 ON MATCH SET i.n = coalesce(i.n, 0) + 1")
    rows = client.cypher("MATCH (i:Item) RETURN i.k AS k, i.n AS n").rows()
    got = sorted((repr(r["k"]), r["n"]) for r in rows)
    # 1 matches the stored 1.0; 2 is not the string '2'; true is not 'true'.
    want = sorted([("1.0", 1), ("'2'", None), ("True", 1), ("2", 2), ("'true'", 1), ("1.5", 2)])
    assert got == want


def test_unique_violation_inside_one_unwind_leaves_nothing(file_ns):
    client = velkor.Client(file_ns[0])
    client.cypher(UNIQUE)
    client.cypher("CREATE (:Person {name: 'a', seen: 1})")
    with pytest.raises(RuntimeError, match=r'Person.name = Str\("y"\) already exists \(unique constraint\)'):
        client.cypher("UNWIND ['x', 'y', 'z', 'y'] AS n CREATE (:Person {name: n, seen: 1})")
    assert people(client) == [("a", 1)]
    # Also when the duplicate is a committed name, after new ones.
    with pytest.raises(RuntimeError, match=r'already exists \(unique constraint\)'):
        client.cypher("UNWIND ['x', 'a'] AS n CREATE (:Person {name: n, seen: 1})")
    assert people(client) == [("a", 1)]
    client.cypher("UNWIND ['x', 'y'] AS n CREATE (:Person {name: n, seen: 1})")
    assert people(client) == [("a", 1), ("x", 1), ("y", 1)]


def test_staged_delete_hides_committed_node_from_merge_and_unique_check(file_ns):
    client = velkor.Client(file_ns[0])
    client.cypher(UNIQUE)
    client.cypher("UNWIND ['a', 'b'] AS n CREATE (:Person {name: n, seen: 5})")
    client.cypher("MATCH (p:Person {name: 'a'}) DELETE p "
                  "WITH count(*) AS c UNWIND ['a', 'b', 'a'] AS n MERGE (q:Person {name: n}) "
                  "ON CREATE SET q.seen = 1 ON MATCH SET q.seen = q.seen + 1")
    assert people(client) == [("a", 2), ("b", 6)]
    # A deleted name may be taken again in the same statement.
    client.cypher("MATCH (p:Person {name: 'b'}) DELETE p WITH count(*) AS c CREATE (:Person {name: 'b', seen: 0})")
    assert people(client) == [("a", 2), ("b", 0)]


def test_set_then_merge_on_the_new_value(file_ns):
    client = velkor.Client(file_ns[0])
    client.cypher(UNIQUE)
    client.cypher("UNWIND ['a', 'b'] AS n CREATE (:Person {name: n, seen: 10})")
    client.cypher("MATCH (p:Person {name: 'a'}) SET p.name = 'z' "
                  "WITH count(*) AS c UNWIND ['z', 'a'] AS n MERGE (q:Person {name: n}) "
                  "ON CREATE SET q.seen = 1 ON MATCH SET q.seen = q.seen + 1")
    assert people(client) == [("a", 1), ("b", 10), ("z", 11)]
    # The old value is free once renamed; the new one is held.
    with pytest.raises(RuntimeError, match=r'Person.name = Str\("b"\) already'):
        client.cypher("MATCH (p:Person {name: 'z'}) SET p.name = 'b'")
    assert people(client) == [("a", 1), ("b", 10), ("z", 11)]


def test_label_changes_move_nodes_between_merge_patterns(file_ns):
    client = velkor.Client(file_ns[0])
    client.cypher("CREATE (:Person {name: 'a', seen: 3})")
    client.cypher("MATCH (p:Person {name: 'a'}) REMOVE p:Person SET p:Former "
                  "WITH count(*) AS c MERGE (q:Person {name: 'a'}) ON CREATE SET q.seen = 1 "
                  "WITH count(*) AS d MERGE (f:Former {name: 'a'}) ON MATCH SET f.seen = f.seen + 1")
    assert people(client) == [("a", 1)]
    assert people(client, "Former") == [("a", 4)]


def test_merge_sees_the_batch_staged_before_the_statement(file_ns):
    client = velkor.Client(file_ns[0])
    client.cypher(UNIQUE)
    client.cypher("CREATE (:Person {name: 'c', seen: 1})")
    client.upsert_node("Person", new_id(), {"name": "a", "seen": 1})
    client.upsert_node("Person", new_id(), {"name": "b", "seen": 1})
    # A failed statement drops only its own entries, not the batch's.
    with pytest.raises(RuntimeError, match="unique constraint"):
        client.cypher("UNWIND ['d', 'a'] AS n CREATE (:Person {name: n, seen: 1})")
    client.cypher(MERGE_COUNT, {"names": ["a", "d", "b", "d", "c"]})
    assert people(client) == [("a", 2), ("b", 2), ("c", 2), ("d", 2)]
