"""A seek through a unique constraint or an index gives the rows of Cypher's
`=`, as a scan does: 1 finds a stored 1.0, true finds no 1, null and NaN
find nothing. The value may be a constant or come from each earlier row
(`UNWIND $rows AS r MATCH (p:L {k: r})`), which is then sought per row
once the label has flushed tables.

The oracle is Python's equality with Cypher's kinds: numbers compare by
value across integer and float, other kinds only with their own kind."""


import pytest

import velkor

from pattern_oracle_eval import equal

STORED = [1.0, 2, 3.5, "1", True, 0, -4.0, 2**53, "x"]
SOUGHT = [1, 1.0, 2.0, 2, 3.5, "1", True, 1.5, 0.0, -4, 2**53, float(2**53), "x", None, float("nan")]


def _expected(label_index, value):
    return sorted(f"{label_index}-{i}" for i, stored in enumerate(STORED) if equal(stored, value) is True)


@pytest.fixture(scope="module", params=["memtable", "flushed"])
def client(request, tmp_path_factory):
    client = velkor.Client(f"file://{tmp_path_factory.mktemp('seekeq') / 'store'}?ns=g")
    client.cypher("CREATE INDEX FOR (p:I) ON (p.k)")
    client.cypher("CREATE CONSTRAINT FOR (p:U) REQUIRE p.k IS UNIQUE")
    client.commit()
    for label in ("I", "U", "N"):
        client.cypher("UNWIND range(0, size($ks) - 1) AS i CREATE (:" + label + " {k: $ks[i], n: $label + '-' + toString(i)})",
                      {"ks": STORED, "label": label})
    client.commit()
    if request.param == "flushed":
        client.flush()
    return client, request.param


@pytest.mark.parametrize("label", ["I", "U", "N"])
def test_constant_seeks_follow_cypher_equality(client, label):
    client, _ = client
    for value in SOUGHT:
        rows = client.cypher(f"MATCH (p:{label} {{k: $v}}) RETURN p.n AS n", {"v": value}).rows()
        assert sorted(r["n"] for r in rows) == _expected(label, value), value
        rows = client.cypher(f"MATCH (p:{label}) WHERE p.k = $v RETURN count(p) AS c", {"v": value}).rows()
        assert rows == [{"c": len(_expected(label, value))}], value


@pytest.mark.parametrize("label", ["I", "U", "N"])
def test_values_of_earlier_rows_are_sought_per_row(client, label):
    client, state = client
    text = f"UNWIND $vs AS v MATCH (p:{label} {{k: v}}) RETURN v, p.n AS n"
    rows = client.cypher(text, {"vs": SOUGHT}).rows()
    expected = sorted(n for value in SOUGHT for n in _expected(label, value))
    assert sorted(r["n"] for r in rows) == expected
    plan = [row["operator"] for row in client.cypher("EXPLAIN " + text, {"vs": []}).rows()]
    # Sought per row where the label's tables carry seek directories; a
    # label held only in memory is joined to the rows.
    assert ("NodeByPropertyValue" in plan) == (label != "N" and state == "flushed"), plan


def test_per_row_seeks_feed_writes(client):
    """The import shape: relationships between nodes sought by a row's values."""
    client, _ = client
    rows = [{"a": "1", "b": 2}, {"a": "x", "b": 1}, {"a": "missing", "b": 2}, {"a": "1", "b": None}]
    client.cypher("UNWIND $rows AS r MATCH (a:U {k: r.a}), (b:U {k: r.b}) CREATE (a)-[:L {a: r.a}]->(b)",
                  {"rows": rows})
    found = client.cypher("MATCH (a:U)-[l:L]->(b:U) RETURN a.n AS a, b.n AS b").rows()
    assert sorted((r["a"], r["b"]) for r in found) == [("U-3", "U-1"), ("U-8", "U-0")]
    client.cypher("MATCH ()-[l:L]->() DELETE l")
    client.commit()


# A unique constraint keeps stored values apart by kind, so one number may
# be held by two nodes, once as an integer and once as a float: a seek
# through the constraint finds both, as the scan's `=` does.
TWINS = [(1, 3), (2, 3.0), (3, 4.0), (4, "3"), (5, 2**53), (6, float(2**53))]
TWIN_CASES = [
    ("MATCH (p:T {k: 3}) RETURN p.n AS n", {}, [(1,), (2,)]),
    ("MATCH (p:T) WHERE p.k = 3.0 RETURN p.n AS n", {}, [(1,), (2,)]),
    ("MATCH (p:T {k: $v}) RETURN p.n AS n", {"v": 4}, [(3,)]),
    ("MATCH (p:T {k: $v}) RETURN p.n AS n", {"v": "3"}, [(4,)]),
    ("MATCH (p:T {k: $v}) RETURN count(*) AS c", {"v": 2**53}, [(2,)]),
    ("UNWIND $vs AS v MATCH (p:T {k: v}) RETURN v, p.n AS n", {"vs": [3.0, 4, 5]},
     [(3.0, 1), (3.0, 2), (4, 3)]),
    ("UNWIND $vs AS v OPTIONAL MATCH (p:T {k: v}) RETURN v, p.n AS n", {"vs": [3, 5]},
     [(3, 1), (3, 2), (5, None)]),
    ("MATCH (p:T) WHERE p.k IN [3, 4] RETURN p.n AS n", {}, [(1,), (2,), (3,)]),
    ("MERGE (p:T {k: 3}) RETURN p.n AS n", {}, [(1,), (2,)]),
    ("MERGE (p:T {k: $v}) RETURN p.n AS n", {"v": 2**53}, [(5,), (6,)]),
]


@pytest.mark.parametrize("state", ["memtable", "flushed"])
def test_unique_seeks_find_both_kinds_of_one_number(tmp_path, state):
    client = velkor.Client(f"file://{tmp_path / 'store'}?ns=g")
    client.cypher("CREATE CONSTRAINT FOR (p:T) REQUIRE p.k IS UNIQUE")
    for n, k in TWINS:
        client.cypher("CREATE (:T {k: $k, n: $n})", {"k": k, "n": n})
    if state == "flushed":
        client.flush()
    for query, params, expected in TWIN_CASES:
        got = sorted((tuple(r.values()) for r in client.cypher(query, params).rows()), key=repr)
        assert [(type(v), v) for r in got for v in r] == \
            [(type(v), v) for r in sorted(expected, key=repr) for v in r], query
    # The constraint itself tells the kinds apart.
    client.cypher("CREATE (:T {k: 4, n: 7})")
    with pytest.raises(RuntimeError, match="unique constraint"):
        client.cypher("CREATE (:T {k: 3.0, n: 8})")
    assert client.cypher("MATCH (p:T) RETURN count(*) AS c").rows() == [{"c": len(TWINS) + 1}]
