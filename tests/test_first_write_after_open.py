"""The first write statement after a store is opened: what it leaves behind,
against a plain Python model, over every storage state of the pattern-oracle
graph; and what it reads, counted in bytes the process read from the store
(/proc/self/io), against the size of the node table it writes into: a MERGE
or CREATE of a few rows reads through the seek side-cars and Bloom filters
(or, without an index on the merged property, that one column), never the
whole label."""

import gc
import pathlib
import random
import uuid

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import velkor
from pattern_oracle_graph import STATES, load, make_graph, node_uuid
from route_events import count_events


def reopen(client, uri):
    del client
    gc.collect()
    return velkor.Client(uri)


def numeric_equal(a, b):
    if isinstance(a, (int, float)) and isinstance(b, (int, float)) and not isinstance(a, bool):
        return a == b
    return type(a) is type(b) and a == b


def merge_model(nodes, label, prop, rows):
    """MERGE (n:label {prop: r.v}) SET n.m = r.m, row by row, on `nodes`
    (key -> (labels, props)) in place."""
    fresh = sum(1 for k in nodes if isinstance(k, tuple))
    for row in rows:
        matched = [k for k, (labels, props) in nodes.items()
                   if label in labels and prop in props and numeric_equal(props[prop], row["v"])]
        if not matched:
            fresh += 1
            nodes[("new", fresh)] = ((label,), {prop: row["v"]})
            matched = [("new", fresh)]
        for k in matched:
            nodes[k][1]["m"] = row["m"]


def model_pairs(nodes, label, prop):
    return sorted((repr(p.get(prop)), p.get("m")) for labels, p in nodes.values() if label in labels)


def stored_pairs(client, label, prop):
    rows = client.cypher(f"MATCH (n:{label}) RETURN n.{prop} AS v, n.m AS m").rows()
    return sorted((repr(r["v"]), r["m"]) for r in rows)


@pytest.mark.parametrize("state", STATES)
def test_first_merge_after_open_against_the_model(file_ns, state):
    uri = file_ns[0]
    client = velkor.Client(uri)
    graph = load(client, make_graph(5), state, 5)
    live_b = sorted(k for k, (labels, _) in graph.nodes.items() if "B" in labels)
    gone_b = [k for k in sorted(graph.gone) if k % 2]  # deleted nodes' values are free again
    client = reopen(client, uri)
    # B.u is unique (integers and floats of one number are one MERGE key);
    # A.k is neither unique nor indexed.
    rows_b = ([{"v": graph.nodes[k][1]["u"], "m": i} for i, k in enumerate(live_b[:4])]
              + [{"v": float(k // 2) if k % 3 else k // 2, "m": 10 + i} for i, k in enumerate(gone_b[:2])]
              + [{"v": 5000 + i, "m": 20 + i} for i in range(3)])
    if live_b:  # the same node reached again through the other numeric kind
        u = graph.nodes[live_b[0]][1]["u"]
        rows_b.append({"v": float(u) if isinstance(u, int) else int(u), "m": 99})
    client.cypher("UNWIND $rows AS r MERGE (n:B {u: r.v}) SET n.m = r.m", {"rows": rows_b})
    rows_a = [{"v": k, "m": i} for i, k in enumerate(sorted(graph.nodes)[:5] + sorted(graph.gone)[:2] + [7777])]
    client.cypher("UNWIND $rows AS r MERGE (n:A {k: r.v}) SET n.m = r.m", {"rows": rows_a})
    nodes = {k: (labels, dict(props)) for k, (labels, props) in graph.nodes.items()}
    merge_model(nodes, "B", "u", rows_b)
    merge_model(nodes, "A", "k", rows_a)
    client = reopen(client, uri)
    assert stored_pairs(client, "B", "u") == model_pairs(nodes, "B", "u")
    assert stored_pairs(client, "A", "k") == model_pairs(nodes, "A", "k")


def read_bytes():
    with open("/proc/self/io") as io:
        for line in io:
            if line.startswith("rchar:"):
                return int(line.split()[1])
    raise AssertionError("no rchar")


NODES = 100_000


@pytest.fixture(scope="module")
def loaded(tmp_path_factory):
    """Two flushed stores of NODES nodes with a long random text each (a
    node table well past the size that lookups fetch whole), one with a
    unique constraint on name: (uri, node table bytes) per store."""
    if not pathlib.Path("/proc/self/io").exists():
        pytest.skip("reads are counted through /proc/self/io")
    rng = random.Random(4)
    ids = pa.array([uuid.UUID(int=rng.getrandbits(128), version=4).bytes for _ in range(NODES)], pa.binary(16))
    table = pa.table({"node_id": ids, "name": [f"p{k}" for k in range(NODES)], "age": [k % 90 for k in range(NODES)],
                      "note": [rng.randbytes(200).hex() for _ in range(NODES)]})
    source = tmp_path_factory.mktemp("first-write-rows") / "nodes.parquet"
    pq.write_table(table, source)
    stores = {}
    for constrained in (True, False):
        root = tmp_path_factory.mktemp("first-write") / "store"
        uri = f"file://{root}?ns=g"
        client = velkor.Client(uri)
        if constrained:
            client.cypher("CREATE CONSTRAINT FOR (p:Person) REQUIRE p.name IS UNIQUE")
        client.load_parquet_nodes("Person", str(source))
        client.commit()
        client.flush()
        del client
        gc.collect()
        tables = sum(p.stat().st_size for p in root.rglob("*nodes.parquet"))
        stores[constrained] = (uri, tables)
    return stores


SHAPES = {
    "merge": ("UNWIND $rows AS r MERGE (p:Person {name: r.name}) SET p.age = r.age",
              lambda k: {"name": f"p{k * 997 % NODES}" if k % 10 == 3 else f"new{k}", "age": 500 + k}),
    "create": ("UNWIND $rows AS r CREATE (:Person {name: r.name, age: r.age})",
               lambda k: {"name": f"new{k}", "age": 500 + k}),
}


@pytest.mark.parametrize("constrained", [True, False])
@pytest.mark.parametrize("shape", sorted(SHAPES))
def test_first_write_reads_a_small_part_of_the_table(loaded, constrained, shape):
    uri, table_bytes = loaded[constrained]
    text, row = SHAPES[shape]
    rows = [row(k) for k in range(20)]
    before = read_bytes()
    client = velkor.Client(uri)
    client.cypher(text, {"rows": rows})
    spent = read_bytes() - before
    # Decoding the label reads at least the whole table. A matched node is
    # read whole (its SET stages the whole record again): a page of each
    # column at its row, the long texts' page among them, so only two rows
    # match; the open's read-ahead and the name column (without an index)
    # are small beside the table.
    assert spent < table_bytes / 2, (spent, table_bytes)
    names = [r["name"] for r in client.cypher("MATCH (p:Person) RETURN p.name AS name").rows()]
    assert len(names) == len(set(names))
    assert len(names) == NODES + sum(1 for r in rows if r["name"].startswith("new"))
    got = client.cypher("UNWIND $n AS n MATCH (p:Person {name: n}) RETURN p.name AS name, p.age AS age",
                        {"n": [r["name"] for r in rows]}).rows()
    assert sorted((r["name"], r["age"]) for r in got) == sorted((r["name"], r["age"]) for r in rows)
    # Put back as it was for the next case: the module's stores are shared.
    for r in rows:
        if r["name"].startswith("new"):
            client.cypher("MATCH (p:Person {name: $n}) DELETE p", {"n": r["name"]})
    del client
    gc.collect()


def route_counts(before, after, *names):
    return [after.get(name, 0) - before.get(name, 0) for name in names]


@pytest.mark.parametrize("state", STATES)
def test_merge_without_an_index_looks_values_up_in_one_pass(file_ns, state):
    """A.k has neither index nor constraint: a MERGE of many rows after
    opening finds the committed nodes of all its values in one pass over
    that column of each table (no index of the label built), matching an
    integer and a float of one number alike, never a text; a value whose
    node was deleted, or that an earlier row created, is met as the model
    says."""
    uri = file_ns[0]
    client = velkor.Client(uri)
    graph = load(client, make_graph(11), state, 11)
    client = reopen(client, uri)
    live_a = sorted(k for k, (labels, _) in graph.nodes.items() if "A" in labels)
    other = sorted(k for k, (labels, _) in graph.nodes.items() if "A" not in labels)
    values = ([live_a[0], float(live_a[1]), str(live_a[2]), 8001, 8001, 8002.0, 8002]
              + [float(k) for k in sorted(graph.gone)[:2]] + other[:2])
    rows = [{"v": v, "m": i} for i, v in enumerate(values)]
    before = count_events()
    client.cypher("UNWIND $rows AS r MERGE (n:A {k: r.v}) SET n.m = r.m", {"rows": rows})
    probed, built = route_counts(before, count_events(), "typed_value_probe.probed", "staged_value_lookup.index_built")
    if state != "memtable":  # a memtable alone has no column to pass over
        assert (probed, built) == (1, 0)
    nodes = {k: (labels, dict(props)) for k, (labels, props) in graph.nodes.items()}
    merge_model(nodes, "A", "k", rows)
    assert stored_pairs(client, "A", "k") == model_pairs(nodes, "A", "k")
    client = reopen(client, uri)
    assert stored_pairs(client, "A", "k") == model_pairs(nodes, "A", "k")


@pytest.mark.parametrize("state", STATES)
def test_unique_checks_without_sidecars_against_the_model(file_ns, state):
    """A unique constraint declared over stored nodes has no side-car in
    their tables: its checks after opening pass over the column instead,
    and still see every table, the memtable and deletions: a held value is
    refused (not the same number of the other kind, not under another
    label), a deleted node's value is free, a value twice in one statement
    is refused with nothing of the statement kept."""
    uri = file_ns[0]
    client = velkor.Client(uri)
    graph = load(client, make_graph(13), state, 13)
    client.cypher("CREATE CONSTRAINT FOR (n:A) REQUIRE n.k IS UNIQUE")
    client = reopen(client, uri)
    live_a = sorted(k for k, (labels, _) in graph.nodes.items() if "A" in labels)
    held = {(type(p["k"]).__name__, p["k"]) for labels, p in graph.nodes.values() if "A" in labels}
    cases = [
        ("CREATE (:A {k: $v})", {"v": live_a[3]}, False),
        ("CREATE (:A {k: $v})", {"v": float(live_a[3])}, True),
        ("CREATE (:C {k: $v})", {"v": live_a[4]}, True),
        ("UNWIND [$v, $v] AS v CREATE (:A {k: v})", {"v": 9001}, False),
        ("UNWIND range(0, 29) AS i CREATE (:A {k: CASE i WHEN 17 THEN $v ELSE 9100 + i END})",
         {"v": live_a[7]}, False),
        ("MATCH (n:A {k: $a}) SET n.k = $b", {"a": live_a[5], "b": live_a[6]}, False),
    ] + [("CREATE (:A {k: $v})", {"v": k}, True) for k in sorted(graph.gone)[:2]] + [
        ("UNWIND $v AS k CREATE (:A {k: k})", {"v": [9200 + i for i in range(30)]}, True)]
    before = count_events()
    for text, params, allowed in cases:
        if allowed:
            client.cypher(text, params)
            if "A" in text:
                for v in params["v"] if isinstance(params["v"], list) else [params["v"]]:
                    held.add((type(v).__name__, v))
        else:
            with pytest.raises(Exception, match="unique constraint"):
                client.cypher(text, params)
    probed, built = route_counts(before, count_events(), "typed_value_probe.probed",
                                 "staged_value_lookup.index_built")
    if state != "memtable":  # one pass per statement's values, never one per row
        assert 1 <= probed <= len(cases) and built == 0
    client = reopen(client, uri)
    rows = client.cypher("MATCH (n:A) RETURN n.k AS k").rows()
    stored = [(type(r["k"]).__name__, r["k"]) for r in rows]
    assert len(stored) == len(set(stored))
    assert set(stored) == held


def test_merge_by_column_pass_compares_numbers_and_flags_as_merge_does(file_ns):
    """Flushed float, boolean and text columns, plain (more distinct values
    than a coded column holds) and coded: an integer finds the float of its
    number, a float the integer's, a text never a number; several nodes may
    match one value."""
    uri = file_ns[0]
    client = velkor.Client(uri)
    count = 66_000
    client.cypher("UNWIND range(0, $n - 1) AS i CREATE (:F {f: i / 2.0, b: i % 3 = 0, s: toString(i), k: i})",
                  {"n": count})
    client.commit()
    client.flush()
    client = reopen(client, uri)
    nodes = {i: (("F",), {"f": i / 2.0, "b": i % 3 == 0, "s": str(i), "k": i}) for i in range(count)}
    cases = [("f", [3, 2.5, "3", 7.0, 999]), ("b", [True, "true"]), ("s", ["12", 12, "x"]), ("k", [4.0, 5, "6"])]
    for prop, values in cases:
        rows = [{"v": v, "m": f"{prop}{i}"} for i, v in enumerate(values)]
        before = count_events()
        client.cypher(f"UNWIND $rows AS r MERGE (n:F {{{prop}: r.v}}) SET n.m = r.m", {"rows": rows})
        assert route_counts(before, count_events(), "staged_value_lookup.index_built") == [0]
        merge_model(nodes, "F", prop, rows)
    stored = client.cypher("MATCH (n:F) RETURN properties(n) AS p").rows()
    assert sorted(repr(sorted(r["p"].items())) for r in stored) == sorted(
        repr(sorted(props.items())) for _, props in nodes.values())
