"""The batch executor against the row executor and a plain Python model.

Each statement of the table runs three times over the same store (the
small hub-heavy graph of the pattern oracle, in its storage states): as
configured by default; with every special path skipped
(VELKOR_SKIP_PATHS=all), so that where EXPLAIN shows batch operators they
are what answers; and with VELKOR_BATCH_EXEC=0 as well, which leaves the
row executor's general operators. All must give the same columns, the same
rows (in the same order where the statement orders them, else as multisets
with exact kinds) and the same failure texts. EXPLAIN shows batch operators
for the statements marked so when the switch is on, and none when it is
off. A few answers are also worked out from the model graph itself."""

from collections import Counter

import pytest

import velkor

from exact_rows import kind_key

from pattern_oracle_graph import STATES, load, make_graph
from route_events import RouteEvents

STATEMENTS = [
    ("MATCH (n:A) RETURN count(*) AS c", {}, True),
    ("MATCH (n:A) RETURN n.x AS x, count(*) AS c", {}, True),
    ("MATCH (n:A) RETURN n.y AS y, count(*) AS c, sum(n.x) AS s, min(n.y) AS lo, max(n.y) AS hi", {}, True),
    ("MATCH (n:A) WHERE n.x > 1 RETURN count(n) AS c, avg(n.k) AS a", {}, True),
    ("MATCH (n:A) RETURN n.x AS x, n.y AS y, count(*) AS c ORDER BY c DESC, x, y", {}, True),
    ("MATCH (n:A) WITH n.x AS x, n.k % 3 AS m, count(*) AS c WHERE c > 1 RETURN x, m, c ORDER BY x, m", {}, True),
    ("MATCH (n:A) RETURN CASE WHEN n.k < 10 THEN 'low' WHEN n.k < 25 THEN 'mid' ELSE 'high' END AS band, "
     "count(*) AS c", {}, True),
    ("MATCH (n:A) RETURN CASE n.x WHEN 1 THEN 'one' WHEN 2 THEN 2 END AS v, count(*) AS c", {}, True),
    ("MATCH (n:A) RETURN n.k * n.x AS s, n.k AS k ORDER BY s DESC, k LIMIT 5", {}, True),
    ("MATCH (n:A) RETURN n.k AS k ORDER BY n.y, n.k SKIP 3 LIMIT 4", {}, True),
    ("MATCH (n:A) RETURN n ORDER BY n.k DESC LIMIT 3", {}, True),
    ("MATCH (n:A) RETURN DISTINCT n.y AS y", {}, True),
    ("MATCH (n:A) RETURN DISTINCT n.x AS x, n.y AS y", {}, True),
    ("MATCH (n:A) WHERE toString(n.k) CONTAINS '1' RETURN count(*) AS c", {}, True),
    ("MATCH (n:A) WHERE toString(n.k) STARTS WITH '2' OR toString(n.k) ENDS WITH '3' RETURN n.k AS k", {}, False),
    ("MATCH (n:A) WHERE toString(n.y) =~ '[0-9]+' RETURN count(*) AS c", {}, True),
    ("MATCH (n:A) WHERE n.y STARTS WITH '1' RETURN n.k AS k", {}, False),
    ("MATCH (n:A) RETURN collect(n.x) AS xs", {}, True),
    ("MATCH (n:A) RETURN count(DISTINCT n.y) AS c, count(DISTINCT n.x) AS cx, collect(DISTINCT n.x) AS dx", {}, True),
    ("MATCH (n:A) WHERE n.y IS NULL RETURN count(*) AS c", {}, True),
    ("MATCH (n:A) WHERE n.y IS NOT NULL AND n.x <> 2 RETURN n.k AS k", {}, False),
    ("MATCH (n:A) WHERE n.k % 4 = $x RETURN n.k AS k ORDER BY k", {"x": 2}, True),
    # x is indexed: its IN list is a seek, the pipeline's source
    ("MATCH (n:A) WHERE n.x IN [1, 3] RETURN sum(n.k) AS s", {}, True),
    ("MATCH (n:A) WHERE n.k IN [1, 3, 5] RETURN sum(n.x) AS s", {}, True),
    ("MATCH (n:A) WHERE n.x >= $lo AND n.k < $hi RETURN n.x AS x, max(n.k) AS m", {"lo": 1, "hi": 30}, True),
    ("MATCH (n:A) RETURN n.k / (n.x - 1) AS q", {}, False),
    ("MATCH (n:A) RETURN n.k + n.y AS v", {}, False),
    ("MATCH (n:A) RETURN sum(n.k / (n.x - 1)) AS q", {}, True),
    ("MATCH (n:A) RETURN DISTINCT n.k + n.y AS v", {}, True),
    ("MATCH (n:A) RETURN DISTINCT -n.x AS m, abs(n.x - 2) AS a, n.x ^ 2 AS p, n.y * 1.5 AS f", {}, True),
    ("MATCH (n:A) RETURN DISTINCT n.x % 2 AS m, n.k * 0.5 AS h, toUpper(toString(n.y)) AS t", {}, True),
    ("MATCH (n:B) RETURN sum(n.u) AS s, avg(n.u) AS a, min(n.u) AS lo, max(n.u) AS hi", {}, True),
    ("MATCH (n:A) WITH n, n.k * 2 AS d WHERE d > 20 RETURN n.k AS k, d ORDER BY d LIMIT 3", {}, True),
    ("MATCH (n:A) RETURN n.k AS k LIMIT 5", {}, False),
    ("MATCH (n:A) RETURN n.k AS k ORDER BY k SKIP 1000 LIMIT 5", {}, True),
    ("MATCH (n:A) RETURN n.k AS k ORDER BY k LIMIT 0", {}, True),
    ("MATCH (n:A) RETURN n.k AS k ORDER BY 1 / (n.k - n.k) LIMIT 0", {}, True),
    ("MATCH (n:A) WHERE n.k = 4 RETURN n.k AS k ORDER BY 1 / (n.k - n.k) LIMIT 1", {}, True),
    ("MATCH (n:A) RETURN n.x AS x, collect(n.k) AS ks ORDER BY x", {}, True),
    ("MATCH (n:A) RETURN labels(n) AS l, count(*) AS c", {}, True),
    ("MATCH (n:A) RETURN id(n) AS i ORDER BY n.k LIMIT 3", {}, True),
    ("MATCH (n:A) RETURN sum(n.y) AS s", {}, True),
    ("MATCH (n:A) WHERE n.k > 5 RETURN n.k * 9223372036854775807 AS big", {}, False),
    ("MATCH (n:A) WHERE n.k > 5 RETURN max(n.k * 9223372036854775807) AS big", {}, True),
    ("MATCH (n:A) RETURN [v IN [n.x, n.k] WHERE v > 1] AS l ORDER BY n.k LIMIT 4", {}, True),
    ("MATCH (n:A) RETURN -n.x AS m, abs(n.x - 2) AS a, n.x ^ 2 AS p, n.y * 1.5 AS f", {}, False),
    ("MATCH (n:A) RETURN n.k AS k ORDER BY n.x DESC, n.k", {}, True),
    ("MATCH (n:A) RETURN coalesce(n.y, 'none') AS y, count(*) AS c", {}, True),
    ("MATCH (n:A) WHERE NOT (n.x = 1) XOR n.y = 1 RETURN count(*) AS c", {}, True),
    ("MATCH (n:A) WITH n.x AS x, n.k AS k WHERE k > 3 RETURN x, min(k) AS lo, count(*) AS c", {}, True),
    ("MATCH (n:A) RETURN n.y AS y ORDER BY y DESC LIMIT 6", {}, True),
    ("MATCH (n:A) RETURN n.x + 0.5 AS h, count(*) AS c ORDER BY h", {}, True),
    ("MATCH (n:A) RETURN n.k AS k ORDER BY k LIMIT $n", {"n": -1}, True),
    # IN over a list worked out once: of one kind (with nulls, empty), of mixed kinds
    ("MATCH (n:A) RETURN n.k IN [1, 3, null] AS a, toString(n.k) IN ['1', '12'] AS b, "
     "toString(n.x) IN ['1', null] AS c, n.x IN [] AS d, count(*) AS n", {}, True),
    ("MATCH (n:A) WHERE toString(n.x) IN $xs RETURN n.x AS x, count(*) AS c", {"xs": ["1", "3", None]}, True),
    ("MATCH (n:A) RETURN n.y IN [1, 2.0, 'a'] AS m, n.x IN [1.0, 2] AS f, n.y IN [[1], null] AS l, "
     "count(*) AS c", {}, True),
    # DISTINCT aggregates of nodes, numbers and texts per group, over an expansion
    ("MATCH (a:A)-[r:R]->(b) RETURN a.x AS x, count(DISTINCT b) AS c, collect(DISTINCT b.k) AS ks, "
     "sum(DISTINCT r.w) AS s, count(DISTINCT toString(b.x)) AS t, collect(DISTINCT b.y) AS ys", {}, True),
    ("MATCH (a:A)-[r:R]->(b) RETURN DISTINCT b.y AS y, a.x AS x, b.k % 2 = 0 AS even", {}, True),
]


def _outcome(client, query, params):
    try:
        result = client.cypher(query, params)
    except Exception as error:  # noqa: BLE001 - the failure text is compared
        return ("error", type(error).__name__, str(error))
    return ("rows", result.columns, [[kind_key(v) for v in row.values()] for row in result.rows()])


def _batch_operators(client, query, params):
    return [row["operator"] for row in client.cypher("EXPLAIN " + query, params).rows()
            if row["operator"].startswith("Batch")]


def _comparable(outcome, ordered):
    if outcome[0] == "rows" and not ordered:
        return (outcome[0], outcome[1], sorted(outcome[2]))
    return outcome


@pytest.mark.parametrize("state", STATES[:5])
def test_batches_answer_as_rows_do(tmp_path, state, monkeypatch):
    client = velkor.Client(f"file://{tmp_path / 'store'}?ns=g")
    load(client, make_graph(3), state, 3)
    failures = []
    for query, params, batched_plan in STATEMENTS:
        ordered = "ORDER BY" in query
        monkeypatch.delenv("VELKOR_BATCH_EXEC", raising=False)
        monkeypatch.delenv("VELKOR_SKIP_PATHS", raising=False)
        default = _comparable(_outcome(client, query, params), ordered)
        # A fused operator the plan chooses (ScanAggregate...) takes the
        # place of a pipeline: the pipelines are those planned without them.
        monkeypatch.setenv("VELKOR_SKIP_PATHS", "all")
        operators = _batch_operators(client, query, params)
        with RouteEvents() as batch_events:
            outcome = _outcome(client, query, params)
            batched = _comparable(outcome, ordered)
        monkeypatch.setenv("VELKOR_BATCH_EXEC", "0")
        assert _batch_operators(client, query, params) == []
        with RouteEvents() as row_events:
            rows = _comparable(_outcome(client, query, params), ordered)
        if bool(operators) != batched_plan:
            failures.append(f"{query}: batch operators {operators}, expected {'some' if batched_plan else 'none'}")
        # The batch executor answered where its operators are planned (a
        # statement that fails may fail before it), nowhere else, and never
        # with the switch off.
        ran = batch_events["batch::pipeline.ran"] > 0
        if (ran if not batched_plan else not ran and outcome[0] == "rows") or row_events["batch::pipeline.ran"]:
            failures.append(f"{query}: batch::pipeline.ran {batch_events['batch::pipeline.ran']} with the batches on, "
                            f"{row_events['batch::pipeline.ran']} off")
        if batched != rows or default != rows:
            failures.append(f"{query} {params}\n  batch: {str(batched)[:300]}\n  default: {str(default)[:300]}"
                            f"\n  rows:  {str(rows)[:300]}")
    assert not failures, f"{len(failures)} of {len(STATEMENTS)} differ:\n" + "\n".join(failures[:10])


@pytest.mark.parametrize("state", ["memtable", "twice layered"])
def test_batches_answer_as_the_model_does(tmp_path, state, monkeypatch):
    monkeypatch.setenv("VELKOR_SKIP_PATHS", "all")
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
