"""The batch executor against the row executor and a plain Python model.

Each statement of the table runs twice over the same store (the small
hub-heavy graph of the pattern oracle, in its storage states): with column
batches on (the default) and with VELKOR_BATCH_EXEC=0, which routes every
plan to the row executor. The two must give the same columns, the same rows
(in the same order where the statement orders them, else as multisets with
exact kinds) and the same failure texts. EXPLAIN must show the batch
operators that run the statement when the switch is on and none when it is
off. A few answers are also worked out from the model graph itself."""

import math
from collections import Counter

import pytest

import velkor

from pattern_oracle_graph import STATES, load, make_graph

STATEMENTS = [
    ("MATCH (n:A) RETURN count(*) AS c", {}),
    ("MATCH (n:A) RETURN n.x AS x, count(*) AS c", {}),
    ("MATCH (n:A) RETURN n.y AS y, count(*) AS c, sum(n.x) AS s, min(n.y) AS lo, max(n.y) AS hi", {}),
    ("MATCH (n:A) WHERE n.x > 1 RETURN count(n) AS c, avg(n.k) AS a", {}),
    ("MATCH (n:A) RETURN n.x AS x, n.y AS y, count(*) AS c ORDER BY c DESC, x, y", {}),
    ("MATCH (n:A) WITH n.x AS x, n.k % 3 AS m, count(*) AS c WHERE c > 1 RETURN x, m, c ORDER BY x, m", {}),
    ("MATCH (n:A) RETURN CASE WHEN n.k < 10 THEN 'low' WHEN n.k < 25 THEN 'mid' ELSE 'high' END AS band, "
     "count(*) AS c", {}),
    ("MATCH (n:A) RETURN CASE n.x WHEN 1 THEN 'one' WHEN 2 THEN 2 END AS v, count(*) AS c", {}),
    ("MATCH (n:A) RETURN n.k * n.x AS s, n.k AS k ORDER BY s DESC, k LIMIT 5", {}),
    ("MATCH (n:A) RETURN n.k AS k ORDER BY n.y, n.k SKIP 3 LIMIT 4", {}),
    ("MATCH (n:A) RETURN n ORDER BY n.k DESC LIMIT 3", {}),
    ("MATCH (n:A) RETURN DISTINCT n.y AS y", {}),
    ("MATCH (n:A) RETURN DISTINCT n.x AS x, n.y AS y", {}),
    ("MATCH (n:A) WHERE toString(n.k) CONTAINS '1' RETURN count(*) AS c", {}),
    ("MATCH (n:A) WHERE toString(n.k) STARTS WITH '2' OR toString(n.k) ENDS WITH '3' RETURN n.k AS k", {}),
    ("MATCH (n:A) WHERE toString(n.y) =~ '[0-9]+' RETURN count(*) AS c", {}),
    ("MATCH (n:A) WHERE n.y STARTS WITH '1' RETURN n.k AS k", {}),
    ("MATCH (n:A) RETURN collect(n.x) AS xs", {}),
    ("MATCH (n:A) RETURN count(DISTINCT n.y) AS c, count(DISTINCT n.x) AS cx, collect(DISTINCT n.x) AS dx", {}),
    ("MATCH (n:A) WHERE n.y IS NULL RETURN count(*) AS c", {}),
    ("MATCH (n:A) WHERE n.y IS NOT NULL AND n.x <> 2 RETURN n.k AS k", {}),
    ("MATCH (n:A) WHERE n.k % 4 = $x RETURN n.k AS k ORDER BY k", {"x": 2}),
    ("MATCH (n:A) WHERE n.x IN [1, 3] RETURN sum(n.k) AS s", {}),
    ("MATCH (n:A) WHERE n.x >= $lo AND n.k < $hi RETURN n.x AS x, max(n.k) AS m", {"lo": 1, "hi": 30}),
    ("MATCH (n:A) RETURN n.k / (n.x - 1) AS q", {}),
    ("MATCH (n:A) RETURN n.k + n.y AS v", {}),
    ("MATCH (n:B) RETURN sum(n.u) AS s, avg(n.u) AS a, min(n.u) AS lo, max(n.u) AS hi", {}),
    ("MATCH (n:A) WITH n, n.k * 2 AS d WHERE d > 20 RETURN n.k AS k, d ORDER BY d LIMIT 3", {}),
    ("MATCH (n:A) RETURN n.k AS k LIMIT 5", {}),
    ("MATCH (n:A) RETURN n.k AS k ORDER BY k SKIP 1000 LIMIT 5", {}),
    ("MATCH (n:A) RETURN n.k AS k ORDER BY k LIMIT 0", {}),
    ("MATCH (n:A) RETURN n.x AS x, collect(n.k) AS ks ORDER BY x", {}),
    ("MATCH (n:A) RETURN labels(n) AS l, count(*) AS c", {}),
    ("MATCH (n:A) RETURN id(n) AS i ORDER BY n.k LIMIT 3", {}),
    ("MATCH (n:A) RETURN sum(n.y) AS s", {}),
    ("MATCH (n:A) WHERE n.k > 5 RETURN n.k * 9223372036854775807 AS big", {}),
    ("MATCH (n:A) RETURN [v IN [n.x, n.k] WHERE v > 1] AS l ORDER BY n.k LIMIT 4", {}),
    ("MATCH (n:A) RETURN -n.x AS m, abs(n.x - 2) AS a, n.x ^ 2 AS p, n.y * 1.5 AS f", {}),
    ("MATCH (n:A) RETURN n.k AS k ORDER BY n.x DESC, n.k", {}),
    ("MATCH (n:A) RETURN coalesce(n.y, 'none') AS y, count(*) AS c", {}),
    ("MATCH (n:A) WHERE NOT (n.x = 1) XOR n.y = 1 RETURN count(*) AS c", {}),
    ("MATCH (n:A) WITH n.x AS x, n.k AS k WHERE k > 3 RETURN x, min(k) AS lo, count(*) AS c", {}),
    ("MATCH (n:A) RETURN n.y AS y ORDER BY y DESC LIMIT 6", {}),
    ("MATCH (n:A) RETURN n.x + 0.5 AS h, count(*) AS c ORDER BY h", {}),
    ("MATCH (n:A) RETURN n.k AS k ORDER BY k LIMIT $n", {"n": -1}),
]


def _key(value):
    """An ordering key with exact kinds: 1, 1.0 and true differ."""
    if isinstance(value, float) and math.isnan(value):
        return ("nan",)
    if isinstance(value, dict):
        return ("map", sorted((k, _key(v)) for k, v in value.items()))
    if isinstance(value, (list, tuple)):
        return ("list", [_key(v) for v in value])
    return (type(value).__name__, repr(value))


def _outcome(client, query, params):
    try:
        result = client.cypher(query, params)
    except Exception as error:  # noqa: BLE001 - the failure text is compared
        return ("error", type(error).__name__, str(error))
    return ("rows", result.columns, [[_key(v) for v in row.values()] for row in result.rows()])


def _batch_operators(client, query, params):
    return [row["operator"] for row in client.cypher("EXPLAIN " + query, params).rows()
            if row["operator"].startswith("Batch")]


@pytest.fixture
def batch_off(monkeypatch):
    def switch(off):
        if off:
            monkeypatch.setenv("VELKOR_BATCH_EXEC", "0")
        else:
            monkeypatch.delenv("VELKOR_BATCH_EXEC", raising=False)
    return switch


@pytest.mark.parametrize("state", STATES[:5])
def test_batches_answer_as_rows_do(tmp_path, state, batch_off):
    client = velkor.Client(f"file://{tmp_path / 'store'}?ns=g")
    load(client, make_graph(3), state, 3)
    failures = []
    for query, params in STATEMENTS:
        batch_off(False)
        operators = _batch_operators(client, query, params)
        batched = _outcome(client, query, params)
        batch_off(True)
        assert _batch_operators(client, query, params) == []
        rows = _outcome(client, query, params)
        if not operators:
            failures.append(f"{query}: no batch operator in EXPLAIN")
        if batched[0] == "rows" and rows[0] == "rows" and "ORDER BY" not in query:
            batched = (batched[0], batched[1], sorted(batched[2]))
            rows = (rows[0], rows[1], sorted(rows[2]))
        if batched != rows:
            failures.append(f"{query} {params}\n  batch: {str(batched)[:400]}\n  rows:  {str(rows)[:400]}")
    assert not failures, f"{len(failures)} of {len(STATEMENTS)} differ:\n" + "\n".join(failures[:10])


@pytest.mark.parametrize("state", ["memtable", "twice layered"])
def test_batches_answer_as_the_model_does(tmp_path, state):
    client = velkor.Client(f"file://{tmp_path / 'store'}?ns=g")
    graph = load(client, make_graph(5), state, 5)
    a_nodes = [props for labels, props in graph.nodes.values() if "A" in labels]
    by_x = Counter(p.get("x") for p in a_nodes)
    got = {row["x"]: row["c"] for row in client.cypher("MATCH (n:A) RETURN n.x AS x, count(*) AS c").rows()}
    assert got == dict(by_x)
    total = sum(p["k"] for p in a_nodes if p.get("x") in (1, 3))
    assert client.cypher("MATCH (n:A) WHERE n.x IN [1, 3] RETURN sum(n.k) AS s").rows() == [{"s": total}]
    top = sorted((p["k"] * p["x"], p["k"]) for p in a_nodes if "x" in p)
    top = sorted(top, key=lambda t: (-t[0], t[1]))[:4]
    got = [(r["s"], r["k"]) for r in client.cypher(
        "MATCH (n:A) WHERE n.x IS NOT NULL RETURN n.k * n.x AS s, n.k AS k ORDER BY s DESC, k LIMIT 4").rows()]
    assert got == top
    bands = Counter("low" if p["k"] < 10 else "high" for p in a_nodes)
    got = {r["b"]: r["c"] for r in client.cypher(
        "MATCH (n:A) RETURN CASE WHEN n.k < 10 THEN 'low' ELSE 'high' END AS b, count(*) AS c").rows()}
    assert got == dict(bands)
    assert _batch_operators(client, "MATCH (n:A) RETURN n.x AS x, count(*) AS c", {})[0] == "BatchHashAggregate"
