"""A hash aggregation under a TopN that orders by the aggregation's own
columns hands on only the groups the page can hold (EXPLAIN: BatchHashAggregate
"leading groups"). Its answers are compared with a plain Python model of the
graph (grouping, every aggregate, Cypher's order across kinds with nulls
last, SKIP and LIMIT), and with the same statements under
VELKOR_GROUP_TOP_K=0 and VELKOR_BATCH_EXEC=0, failures by their texts.
Where the sort keys tie across the page's edge, the model checks the sort
keys alone and the other routes the rows. Texts joined with + and mapped
by toLower/toUpper over batches are compared with the model too (accents,
long texts and nulls among them)."""

import functools

import pytest

import velkor

from exact_rows import kind_key
from pattern_oracle_graph import graph_of, store
from route_events import RouteEvents

NODES = 600
G_VALUES = (0, 1, 2, 3.5, 4.5, "x", "y", True, False, None)
CITIES = ("Oslo", "Åre", "bergen", "STRAße", None, "L" * 300)


def _node_props(i):
    props = {"name": f"N{i % 150:03d}", "g": G_VALUES[i % len(G_VALUES)], "city": CITIES[i % len(CITIES)]}
    if i % 7:
        props["v"] = i % 23 if i % 3 else (i % 11) + 0.25
    return {k: v for k, v in props.items() if v is not None}


def _graph():
    nodes = {i: (("P",), _node_props(i)) for i in range(NODES)}
    rels = {}
    for i in range(NODES):
        for step in (1, 7, 31 if i % 4 == 0 else 1):
            props = {"w": (i * step) % 9} if (i + step) % 5 else {}
            rels[("R", i, (i * step + 3) % NODES)] = props
    return graph_of(nodes, rels)


# --- the model ---------------------------------------------------------------

def _kind_rank(v):
    # Cypher's order of kinds among these: string, boolean, number.
    return 0 if isinstance(v, str) else 1 if isinstance(v, bool) else 2


def _compare_one(a, b, descending):
    if a is None or b is None:  # null last either way
        return (a is None) - (b is None)
    ka, kb = _kind_rank(a), _kind_rank(b)
    order = (ka > kb) - (ka < kb) if ka != kb else (a > b) - (a < b)
    return -order if descending else order


def _sorted(rows, items):
    def compare(x, y):
        for column, descending in items:
            order = _compare_one(x[column], y[column], descending)
            if order:
                return order
        return 0
    return sorted(rows, key=functools.cmp_to_key(compare))


def _aggregate(function, values, distinct=False):
    present = [v for v in values if v is not None]
    if distinct:
        present = list({kind_key(v): v for v in present}.values())
    if function == "count":
        return len(present)
    if function == "collect":
        return sorted(present, key=kind_key)
    if not present:
        return None
    if function == "sum":
        return sum(present)
    if function == "avg":
        return sum(present) / len(present)
    least = _sorted([{"v": v} for v in present], [("v", False)])
    return least[0]["v"] if function == "min" else least[-1]["v"]


def _model(rows, keys, aggregates, items, skip, limit):
    """Groups of `rows` by `keys` (name -> row function), `aggregates`
    (name -> (function, row function or None, distinct)), sorted by `items`
    ((column, descending)), paged."""
    groups = {}
    for row in rows:
        key = tuple(f(row) for f in keys.values())
        groups.setdefault(tuple(kind_key(k) for k in key), (key, []))[1].append(row)
    out = []
    for key, members in groups.values():
        row = dict(zip(keys, key))
        for name, (function, argument, distinct) in aggregates.items():
            row[name] = _aggregate(function, [argument(m) if argument else 1 for m in members], distinct)
        out.append(row)
    return _sorted(out, items)[skip:skip + limit], _sorted(out, items)


def _pairs(graph):
    """(a, r, b) per relationship of type R: node props, rel props."""
    return [{"a": graph.nodes[s][1], "r": props, "b": graph.nodes[d][1]}
            for (kind, s, d), props in graph.rels.items() if kind == "R"]


def _scan(graph):
    return [{"a": props} for _, props in graph.nodes.values()]


def prop(var, name):
    return lambda row: row[var].get(name)


CASES = [
    ("MATCH (a:P)-[r:R]->(b) RETURN a.name AS n, count(*) AS s ORDER BY s DESC, n LIMIT 5",
     _pairs, {"n": prop("a", "name")}, {"s": ("count", None, False)}, [("s", True), ("n", False)], 0, 5),
    ("MATCH (a:P)-[r:R]->(b) RETURN a.g AS g, sum(r.w) AS s, count(r.w) AS c ORDER BY s DESC, g SKIP 2 LIMIT 4",
     _pairs, {"g": prop("a", "g")}, {"s": ("sum", prop("r", "w"), False), "c": ("count", prop("r", "w"), False)},
     [("s", True), ("g", False)], 2, 4),
    ("MATCH (a:P) RETURN a.g AS g, avg(a.v) AS m, min(a.v) AS lo, max(a.v) AS hi ORDER BY g DESC LIMIT 6",
     _scan, {"g": prop("a", "g")},
     {"m": ("avg", prop("a", "v"), False), "lo": ("min", prop("a", "v"), False), "hi": ("max", prop("a", "v"), False)},
     [("g", True)], 0, 6),
    ("MATCH (a:P) RETURN a.name AS n, collect(a.v) AS vs, count(DISTINCT a.g) AS d, sum(DISTINCT a.v) AS sd "
     "ORDER BY n SKIP 10 LIMIT 5",
     _scan, {"n": prop("a", "name")},
     {"vs": ("collect", prop("a", "v"), False), "d": ("count", prop("a", "g"), True),
      "sd": ("sum", prop("a", "v"), True)},
     [("n", False)], 10, 5),
    ("MATCH (a:P)-[r:R]->(b:P) RETURN b.name AS n, a.g AS g, count(*) AS c ORDER BY c, n, g LIMIT 7",
     _pairs, {"n": prop("b", "name"), "g": prop("a", "g")}, {"c": ("count", None, False)},
     [("c", False), ("n", False), ("g", False)], 0, 7),
    ("MATCH (a:P) RETURN a.city AS t, max(a.name) AS m ORDER BY t DESC SKIP 1 LIMIT 3",
     _scan, {"t": prop("a", "city")}, {"m": ("max", prop("a", "name"), False)}, [("t", True)], 1, 3),
    # Ties across the page's edge: the model checks the sort keys.
    ("MATCH (a:P) RETURN a.name AS n, count(*) AS c ORDER BY c DESC LIMIT 3",
     _scan, {"n": prop("a", "name")}, {"c": ("count", None, False)}, [("c", True)], 0, 3),
    ("MATCH (a:P)-[r:R]->(b) RETURN a.g AS g, b.name AS n, min(r.w) AS lo ORDER BY lo SKIP 4 LIMIT 6",
     _pairs, {"g": prop("a", "g"), "n": prop("b", "name")}, {"lo": ("min", prop("r", "w"), False)},
     [("lo", False)], 4, 6),
]

# Answered only by the routes compared with each other: failures, and a page
# past every group (which the route leaves to the TopN).
OTHER = [
    "MATCH (a:P) RETURN a.g AS g, sum(a.name) AS s ORDER BY s LIMIT 2",
    "MATCH (a:P) RETURN a.g AS g, avg(a.city) AS s ORDER BY g DESC LIMIT 1",
    "MATCH (a:P) RETURN a.name AS n, count(*) AS c ORDER BY n DESC SKIP 148 LIMIT 10",
    "MATCH (a:P) RETURN a.name AS n, count(*) AS c ORDER BY c SKIP $s LIMIT 2",
]


def _plain(value):
    if isinstance(value, float):
        return ("float", round(value, 9))
    if isinstance(value, list):
        return ("list", sorted((_plain(v) for v in value), key=repr))
    return kind_key(value)


def _outcome(client, query, params=None):
    try:
        result = client.cypher(query, params or {"s": -1})
    except Exception as error:  # noqa: BLE001 - the failure text is compared
        return ("error", str(error))
    return ("rows", [[_plain(v) for v in row.values()] for row in result.rows()])


def _leading(client, query):
    rows = client.cypher("EXPLAIN " + query).rows()
    return any(r["operator"] == "BatchHashAggregate" and "leading groups" in (r.get("detail") or "") for r in rows)


@pytest.fixture(scope="module", params=["memtable", "twice layered"])
def stored(request, tmp_path_factory):
    graph = _graph()
    client = velkor.Client(f"file://{tmp_path_factory.mktemp('top') / 'store'}?ns=g")
    store(client, graph, request.param)
    return client, graph


def test_leading_groups_answer_as_the_model(stored, monkeypatch):
    client, graph = stored
    monkeypatch.setenv("VELKOR_SKIP_PATHS", "all")  # the fused counts and scan aggregations answer else
    for query, rows_of, keys, aggregates, items, skip, limit in CASES:
        monkeypatch.delenv("VELKOR_GROUP_TOP_K", raising=False)
        assert _leading(client, query), query
        with RouteEvents() as events:
            got = _outcome(client, query)
        assert events["batch::aggregate.leading_groups"] == 1, (query, dict(events))
        page, whole = _model(rows_of(graph), keys, aggregates, items, skip, limit)
        columns = list(keys) + list(aggregates)
        want = [[_plain(row[c]) for c in columns] for row in page]
        assert got[0] == "rows", (query, got)
        sort_columns = [columns.index(c) for c, _ in items]
        edge = skip + limit
        ties = edge < len(whole) and all(
            _compare_one(whole[edge - 1][c], whole[edge][c], d) == 0 for c, d in items)
        if ties:
            assert [[r[c] for c in sort_columns] for r in got[1]] == [[r[c] for c in sort_columns] for r in want]
        else:
            assert got[1] == want, query
        monkeypatch.setenv("VELKOR_GROUP_TOP_K", "0")
        assert not _leading(client, query), query
        assert _outcome(client, query) == got, query
        monkeypatch.setenv("VELKOR_BATCH_EXEC", "0")
        assert _outcome(client, query) == got, query
        monkeypatch.delenv("VELKOR_BATCH_EXEC")


@pytest.mark.parametrize("params", [{"s": -1}, {"s": 140}, {"s": 3}])
def test_failures_and_whole_pages_match_the_other_routes(stored, monkeypatch, params):
    client, _ = stored
    monkeypatch.setenv("VELKOR_SKIP_PATHS", "all")
    for query in OTHER:
        monkeypatch.delenv("VELKOR_GROUP_TOP_K", raising=False)
        assert _leading(client, query), query
        got = _outcome(client, query, params)
        monkeypatch.setenv("VELKOR_GROUP_TOP_K", "0")
        assert _outcome(client, query, params) == got, query
        monkeypatch.setenv("VELKOR_BATCH_EXEC", "0")
        assert _outcome(client, query, params) == got, query
        monkeypatch.delenv("VELKOR_BATCH_EXEC")
    assert _outcome(client, OTHER[0])[0] == "error"
    assert _outcome(client, OTHER[-1], params)[0] == ("error" if params["s"] < 0 else "rows")


def _texts_model(graph):
    out = {}
    for a, b in ((p["a"], p["b"]) for p in _pairs(graph)):
        x, y = a.get("city"), b.get("name")
        joined = None if x is None or y is None else (x + "-" + y)
        for name, value in (("lo", joined and joined.lower()), ("up", joined and joined.upper())):
            out.setdefault(name, set())
            if value is not None:
                out[name].add(value)
    return out


def test_joined_and_case_mapped_texts_answer_as_the_model(stored):
    client, graph = stored
    model = _texts_model(graph)
    for name, function in (("lo", "toLower"), ("up", "toUpper")):
        query = (f"MATCH (a:P)-[r:R]->(b:P) WITH {function}(a.city + '-' + b.name) AS t "
                 "RETURN count(DISTINCT t) AS d, collect(DISTINCT t) AS ts")
        row = client.cypher(query).rows()[0]
        assert row["d"] == len(model[name]), name
        assert set(row["ts"]) == model[name], name
    # Texts mixed with other kinds go value by value.
    got = client.cypher("MATCH (a:P) WHERE a.v IS NOT NULL RETURN count(DISTINCT a.name + a.v) AS d").rows()[0]["d"]
    want = {p["name"] + (str(p["v"]) if isinstance(p["v"], int) else repr(p["v"]))
            for _, p in graph.nodes.values() if "v" in p}
    assert got == len(want)
