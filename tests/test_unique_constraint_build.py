"""CREATE CONSTRAINT ... IS UNIQUE over data already stored, in every storage
state of the pattern-oracle graph (memtable, flushed tables, layers of
tables under memtable writes, deleted nodes), against a plain Python model:
refused with the existing message naming the first node, in id order, whose
key an earlier node already holds, and accepted otherwise. Values of
different kinds (1, 1.0, "1") are different keys; a node missing a key's
property, or holding null, takes no part; a deleted node no longer counts."""

import gc
import re

import pytest

import velkor
from namespace_files import new_id
from pattern_oracle_graph import STATES, load, make_graph

# (label, key properties) tried on every state; B.u is already unique.
KEYS = [("A", ["x"]), ("A", ["y"]), ("A", ["k"]), ("A", ["x", "y"]), ("A", ["k", "y"]), ("B", ["y"]),
        ("C", ["x"]), ("B", ["x", "u"])]


def debug(value):
    """The debug form the engine's messages show, for the model's kinds."""
    if isinstance(value, bool):
        return f"Bool({str(value).lower()})"
    if isinstance(value, int):
        return f"I64({value})"
    if isinstance(value, float):
        return f"F64({value!r})"
    return 'Str("' + value.replace("\\", "\\\\").replace('"', '\\"') + '")'


def expected_duplicate(graph, label, properties):
    """The pairs text of the first node, in id order, whose key was seen."""
    seen = set()
    for key in sorted(graph.nodes):
        labels, props = graph.nodes[key]
        if label not in labels:
            continue
        values = [props.get(p) for p in properties]
        if any(v is None for v in values):
            continue
        typed = tuple((type(v).__name__, v) for v in values)
        if typed in seen:
            return ", ".join(f"{p}={debug(v)}" for p, v in zip(properties, values))
        seen.add(typed)
    return None


def constraints(client):
    return sorted(r["name"] for r in client.cypher("SHOW CONSTRAINTS").rows())


@pytest.mark.parametrize("state", STATES)
@pytest.mark.parametrize("seed", [3, 8])
def test_constraint_build_against_the_model(file_ns, state, seed):
    client = velkor.Client(file_ns[0])
    graph = load(client, make_graph(seed), state, seed)
    refused = accepted = 0
    for label, properties in KEYS:
        before = constraints(client)
        statement = f"CREATE CONSTRAINT FOR (n:{label}) REQUIRE ({', '.join('n.' + p for p in properties)}) IS UNIQUE"
        duplicate = expected_duplicate(graph, label, properties)
        if duplicate is None:
            client.cypher(statement)
            assert len(constraints(client)) == len(before) + 1
            accepted += 1
            continue
        message = (f"velkor storage error: precondition failed: cannot create unique constraint on {label}"
                   f"({', '.join(properties)}): duplicate ({duplicate}) already exists")
        with pytest.raises(RuntimeError, match="^" + re.escape(message) + "$"):
            client.cypher(statement)
        assert constraints(client) == before
        refused += 1
    assert refused and accepted


# Where the two holders of one value live: "table" (flushed), "memtable"
# (committed, not flushed); a third holder that was deleted takes no part.
SPLITS = [("table", "table"), ("table", "memtable"), ("memtable", "memtable")]


@pytest.mark.parametrize("first, second", SPLITS)
@pytest.mark.parametrize("deleted_third", [False, True])
def test_duplicates_split_between_tables_and_memtable(file_ns, first, second, deleted_third):
    client = velkor.Client(file_ns[0])
    for k in range(200):  # other nodes, in a table
        client.upsert_node("P", new_id(), {"name": f"n{k}"})
    client.commit()
    client.flush()
    a, b, c = new_id(), new_id(), new_id()
    holders = [(a, first), (b, second)] if not deleted_third else [(a, first), (c, second)]
    for where in ("table", "memtable"):
        for nid, at in holders:
            if at == where:
                client.upsert_node("P", nid, {"name": "dup"})
        if deleted_third and where == "table":
            client.upsert_node("P", b, {"name": "other"})
        client.commit()
        if where == "table":
            client.flush()
    if deleted_third:
        # the second holder is deleted after it was stored: one "dup" stays
        client.tombstone_node("P", c)
        client.commit()
    statement = "CREATE CONSTRAINT FOR (p:P) REQUIRE p.name IS UNIQUE"
    if deleted_third:
        client.cypher(statement)
        assert constraints(client) == ["uniq_P_name"]
    else:
        with pytest.raises(RuntimeError, match=r'duplicate \(name=Str\("dup"\)\) already exists$'):
            client.cypher(statement)
        assert constraints(client) == []
    del client
    gc.collect()
