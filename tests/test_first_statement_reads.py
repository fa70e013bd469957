"""The first statement on a freshly opened client reads only what it needs:
on a flushed graph in a local directory whose node and relationship
tables are a few megabytes, a statement about a few nodes fetches a small
share of the tables' bytes (counted by the store: Client._store_reads),
and answers what a plain Python model of the graph says. With
VELKOR_SMALL_RANGED_READS=0 those tables are read whole, as before, and
the answers are the same.

- a node by id with its properties (the page that holds it);
- one hop from a node, its first partner by name;
- a few nodes' relationships with a property, aggregated.

scan_label_arrow on a freshly opened client answers as the model does
either way (its null check reads the overflow column's chunks alone where
the table is read by ranges).
"""

import random
import uuid

import pyarrow as pa
import pytest

import velkor

from bulk_graph import load_person_graph

NODES = 100_000
EDGES = 60_000
CITIES = 9


def _id(n):
    return uuid.UUID(int=(n << 64) | 0x5EED)


@pytest.fixture(scope="module")
def graph(tmp_path_factory):
    """A flushed graph (one node table, one table per direction) and its model."""
    directory = tmp_path_factory.mktemp("first-reads")
    rng = random.Random(11)
    names = [f"n{i:06d}-{rng.randrange(1 << 30):08x}" for i in range(NODES)]
    ages = [rng.randrange(100) for _ in range(NODES)]
    cities = [f"city{rng.randrange(CITIES)}" for _ in range(NODES)]
    pairs = set()
    while len(pairs) < EDGES:
        s = rng.randrange(40) if rng.random() < 0.1 else rng.randrange(NODES)
        d = rng.randrange(NODES)
        if s != d:
            pairs.add((s, d))
    pairs = sorted(pairs)
    weights = [rng.randrange(100) for _ in pairs]
    uri, client = load_person_graph(
        directory, "g", [_id(i) for i in range(NODES)], ages, [(_id(s), _id(d)) for s, d in pairs],
        node_columns={"name": names, "city": cities}, edge_columns={"w": pa.array(weights, pa.int64())})
    del client
    tables = sorted((directory / "db" / "g" / "sst").rglob("*"))
    sizes = {p.name: p.stat().st_size for p in tables if p.suffix in (".parquet", ".csr")}
    out = {}
    for (s, d), w in zip(pairs, weights):
        out.setdefault(s, []).append((d, w))
    return {"uri": uri, "names": names, "ages": ages, "cities": cities, "out": out, "sizes": sizes}


def _top_partner(g, a):
    """(b.name, a.name) of a's partner with the smallest name among those
    older than a, or nothing."""
    rows = [[g["names"][d], g["names"][a]] for d, _ in g["out"].get(a, []) if g["ages"][a] < g["ages"][d]]
    return [min(rows)] if rows else []


def _node(g, a):
    return [[g["names"][a], g["ages"][a], g["cities"][a]]]


def _weights(g, starts):
    rows = []
    for a in starts:
        partners = g["out"].get(a, [])
        if partners:
            rows.append([g["names"][a], len(partners), max(w for _, w in partners)])
    return sorted(rows)


def _starts(g):
    return [a for a in range(1000, NODES, 7919) if g["out"].get(a)][:4]


CASES = [
    # (name, statement, its params, the model's answer, whether the first
    # statement reads less than the node table alone)
    ("a node by id",
     "MATCH (a:Person) WHERE id(a) = $id RETURN a.name AS name, a.age AS age, a.city AS city",
     lambda g, s: {"id": str(_id(s[0]))}, lambda g, s: _node(g, s[0]), True),
    ("one hop, the first partner",
     "MATCH (a:Person)-[r:KNOWS]->(b) WHERE id(a) = $id AND a.age < b.age "
     "RETURN b.name AS b, a.name AS a ORDER BY b, a LIMIT 1",
     lambda g, s: {"id": str(_id(s[0]))}, lambda g, s: _top_partner(g, s[0]), False),
    ("a few nodes' relationships",
     "UNWIND $ids AS i MATCH (a:Person)-[r:KNOWS]->(b) WHERE id(a) = i "
     "RETURN a.name AS a, count(b) AS n, max(r.w) AS m",
     lambda g, s: {"ids": [str(_id(a)) for a in s]}, lambda g, s: _weights(g, s), False),
]


def _first_statement(uri, text, params):
    """Answer and store bytes read of the first statement of a freshly
    opened client."""
    client = velkor.Client(uri)
    before = client._store_reads()
    rows = [list(r.values()) for r in client.cypher(text, params).rows()]
    return rows, client._store_reads()[1] - before[1]


@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_first_statement_reads_what_it_needs(graph, case, monkeypatch):
    _, text, params_of, expected_of, below_node_table = case
    starts = _starts(graph)
    params, expected = params_of(graph, starts), expected_of(graph, starts)
    node_table = next(size for name, size in graph["sizes"].items() if name.endswith(".parquet"))
    assert min(graph["sizes"].values()) > 1 << 20  # every table is one a lookup reads by ranges
    answers, read = {}, {}
    for ranged in (True, False):
        monkeypatch.setenv("VELKOR_SMALL_RANGED_READS", "1" if ranged else "0")
        rows, read[ranged] = _first_statement(graph["uri"], text, params)
        answers[ranged] = sorted(rows)
    assert answers[True] == sorted(expected)
    assert answers[False] == sorted(expected)
    # Whole, the node table alone is read; by ranges, less than whole.
    assert read[False] >= node_table, (read, graph["sizes"])
    assert read[True] < read[False], (read, graph["sizes"])
    if below_node_table:
        assert read[True] < node_table // 2, (read, graph["sizes"])


def test_first_label_arrow_scan_answers_with_ranged_reads(graph, monkeypatch):
    """The cold scan (its null check reading the overflow column's chunks
    alone where the table is read by ranges) answers as the model says,
    reading no more than with whole reads."""
    expected = sorted(zip(graph["names"], graph["ages"], graph["cities"]))
    read = {}
    for ranged in (True, False):
        monkeypatch.setenv("VELKOR_SMALL_RANGED_READS", "1" if ranged else "0")
        client = velkor.Client(graph["uri"])
        before = client._store_reads()
        table = client.scan_label_arrow("Person")
        read[ranged] = client._store_reads()[1] - before[1]
        got = sorted(zip(table.column("name").to_pylist(), table.column("age").to_pylist(),
                         table.column("city").to_pylist()))
        assert got == expected
    assert read[True] <= read[False]
