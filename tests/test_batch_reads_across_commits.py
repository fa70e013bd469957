"""Reads of many nodes at once (`WHERE p.name IN $names`, and the partners
of those nodes) answer as a plain Python model after every commit of a
sequence: commits that touch no node table, that update, create and delete
nodes in the memtable, a flush that adds a newer table, and writes over
both tables. What such a read decoded from a table is kept across commits
(a table never changes), so each step first reads, then writes, commits
and reads again: a stale decoding would show up as an old value.
"""

import uuid

import pytest

import velkor

from pattern_oracle_eval import Adjacency
from pattern_oracle_graph import Graph

ROWS = 3000  # one flushed Person table, read whole by a batch of names


def _id(n):
    return str(uuid.UUID(int=n))


def _by_names(graph, names):
    return sorted((n, graph.nodes[n][1]["age"]) for n in set(names) if n in graph.nodes)


def _partners(graph, names):
    adjacency = Adjacency(graph)
    return sorted((a, b) for a in set(names) if a in graph.nodes for _, b in adjacency.steps(a, {"KNOWS"}, ">"))


def _read(client, names):
    by_name = client.cypher("MATCH (p:Person) WHERE p.name IN $names RETURN p.name AS n, p.age AS a",
                            {"names": names}).rows()
    partners = client.cypher("MATCH (p:Person)-[:KNOWS]->(q:Person) WHERE p.name IN $names "
                             "RETURN p.name AS p, q.name AS q", {"names": names}).rows()
    return sorted((r["n"], r["a"]) for r in by_name), sorted((r["p"], r["q"]) for r in partners)


# The default cache holds the table's decoded row groups; a small one does
# not, and the table is decoded whole per snapshot instead.
@pytest.mark.parametrize("cache_bytes", [None, 1 << 16])
def test_batch_reads_follow_every_commit(tmp_path, cache_bytes):
    client = velkor.Client(f"file://{tmp_path / 'store'}?ns=g", cache_bytes=cache_bytes)
    # The graph keyed by name.
    model = Graph()
    for i in range(ROWS):
        name = f"n{i:05d}"
        client.upsert_node("Person", _id(i + 1), {"name": name, "age": i % 97})
        model.nodes[name] = (("Person",), {"name": name, "age": i % 97})
    for i in range(0, ROWS, 3):
        a, b = i, (i * 7 + 1) % ROWS
        client.upsert_edge("KNOWS", _id(a + 1), _id(b + 1), {})
        model.rels[("KNOWS", f"n{a:05d}", f"n{b:05d}")] = {}
    client.commit()
    client.flush()

    names = [f"n{i:05d}" for i in range(0, ROWS, 7)] + ["absent", "n00003", "n00003"]
    fresh = iter(range(ROWS + 1, 10 * ROWS))

    def unrelated():  # a commit that writes no Person and no KNOWS edge
        client.cypher("CREATE (:City {name: $n})", {"n": f"c{next(fresh)}"})

    def update():  # newer versions in the memtable of nodes the table holds
        for i in range(0, ROWS, 21):
            name = f"n{i:05d}"
            if name not in model.nodes:
                continue
            model.nodes[name][1]["age"] += 1000
            client.cypher("MATCH (p:Person {name: $n}) SET p.age = $a", {"n": name, "a": model.nodes[name][1]["age"]})

    def create():  # new nodes the batch asks for, with edges to old ones
        for k in range(5):
            name = f"new{next(fresh)}"
            names.append(name)
            model.nodes[name] = (("Person",), {"name": name, "age": k})
            client.cypher("MATCH (q:Person {name: $q}) CREATE (:Person {name: $n, age: $a})-[:KNOWS]->(q)",
                          {"n": name, "a": k, "q": "n00007"})
            model.rels[("KNOWS", name, "n00007")] = {}

    def delete():
        for i in range(14, ROWS, 140):
            name = f"n{i:05d}"
            client.cypher("MATCH (p:Person {name: $n}) DETACH DELETE p", {"n": name})
            model.nodes.pop(name, None)

    def flush():
        client.flush()

    steps = [unrelated, update, unrelated, create, delete, flush, update, unrelated, delete, create, flush, update]
    for step in steps:
        assert _read(client, names) == (_by_names(model, names), _partners(model, names)), step.__name__
        step()
        client.commit()
        assert _read(client, names) == (_by_names(model, names), _partners(model, names)), step.__name__

    # A fresh client over the same files agrees.
    reopened = velkor.Client(f"file://{tmp_path / 'store'}?ns=g", cache_bytes=cache_bytes)
    assert _read(reopened, names) == (_by_names(model, names), _partners(model, names))
