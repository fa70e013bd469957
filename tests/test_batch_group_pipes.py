"""Filters, a second aggregation or a sorted top-k over an aggregation's
groups, on column batches (the groups handed on as columns, the key
node's properties read only where reached). Each statement's answer is
compared with plain Python over the graph's dicts, and in order and with
exact kinds (or the failure's text) with the same statement under
VELKOR_GROUP_PIPES=0, where the row executor takes the groups' rows; the
route's event tells it ran. The graph has ties in the counts and in the
sorted names, nodes without a name or a value (nulls among the sorted
keys and the folded values), and pages past the last row."""

import functools

import pytest

import velkor

from exact_rows import kind_key
from pattern_oracle_graph import graph_of, store
from route_events import RouteEvents, plan_operators

NODES = 600


def _name(i):
    return None if i % 9 == 0 else f"n{i % 40:02d}"


def _value(i):
    return None if i % 5 == 0 else i % 7


def _graph():
    nodes = {}
    for i in range(NODES):
        props = {"k": i, "f": (i % 4) * 0.5}
        if _name(i) is not None:
            props["name"] = _name(i)
        if _value(i) is not None:
            props["v"] = _value(i)
        nodes[i] = (("P",), props)
    rels = set()
    for i in range(NODES):
        for dst in ((i * 3) % NODES, (i * 7 + 1) % NODES, i // 4):
            rels.add(("R", i, dst))
    return graph_of(nodes, rels), sorted(rels)


def _groups(rels):
    """Per middle node b of the paths (a)-[:R]->(b)-[:R]->(c) (two different
    relationships), the a of each path, by b's key."""
    ins, outs = {}, {}
    for _, src, dst in rels:
        ins.setdefault(dst, []).append(src)
        outs.setdefault(src, []).append(dst)
    out = {}
    for b, sources in ins.items():
        for a in sources:
            for c in outs.get(b, []):
                if not a == b == c:
                    out.setdefault(b, []).append(a)
    return out


def _present(values):
    return [v for v in values if v is not None]


def _order(rows, keys):
    """`rows` sorted as ORDER BY sorts them (null after every value, either
    way), each key (column, descending); equal rows keep their order."""
    def compare(x, y):
        for column, descending in keys:
            a, b = x[column], y[column]
            if a == b:
                continue
            if a is None or b is None:
                return 1 if a is None else -1
            order = -1 if a < b else 1
            return -order if descending else order
        return 0
    return sorted(rows, key=functools.cmp_to_key(compare))


def _page(rows, skip, limit):
    return rows[skip:skip + limit]


def _counts(g, more=1):
    degrees = [len(srcs) for srcs in g.values() if len(srcs) > more]
    return [{"n": len(degrees), "m": max(degrees) if degrees else None}]


def _named_top(g):
    rows = [{"name": _name(b), "deg": len(srcs)} for b, srcs in g.items() if len(srcs) > 1]
    return _page(_order(rows, [("deg", True), ("name", False)]), 3, 8)


def _names_descending(g):
    rows = [{"name": _name(b), "deg": len(srcs)} for b, srcs in g.items()]
    return _page(_order(rows, [("name", True), ("deg", False)]), 0, 12)


def _folds(g):
    kept = []
    for srcs in g.values():
        values = _present(_value(a) for a in srcs)
        lo, hi = (min(values), max(values)) if values else (None, None)
        if (hi is not None and hi > 3) or lo is None:
            kept.append((sum(values), lo))
    los = _present(lo for _, lo in kept)
    return [{"n": len(kept), "ms": max(s for s, _ in kept), "ml": min(los), "cl": len(los)}]


def _fold_top(g):
    rows = []
    for b, srcs in g.items():
        values = _present(_value(a) for a in srcs)
        if sum(values) < 9:
            rows.append({"name": _name(b), "hi": max(values) if values else None, "s": sum(values)})
    return _page(_order(rows, [("hi", True), ("s", False), ("name", False)]), 2, 10)


def _by_value(g):
    per = {}
    for srcs in g.values():
        by_m = {}
        for a in srcs:
            by_m[a % 3] = by_m.get(a % 3, 0) + 1
        for m, deg in by_m.items():
            if deg > 1:
                n, total = per.get(m, (0, 0))
                per[m] = (n + 1, total + deg)
    return [{"m": m, "n": n, "total": total} for m, (n, total) in sorted(per.items())]


def _filtered_by_name(g):
    degrees = [len(srcs) for b, srcs in g.items()
               if len(srcs) > 1 and _name(b) is not None and _name(b).startswith("n1")]
    return [{"n": len(degrees), "lo": min(degrees)}]


def _collected(g):
    names = _present(_name(b) for b, srcs in g.items() if len(srcs) > 2)
    return [{"names": sorted(names)}]


def _averages(g):
    averages = [sum((a % 4) * 0.5 for a in srcs) / len(srcs) for srcs in g.values()]
    kept = [v for v in averages if v > 0.4]
    return [{"n": len(kept), "total": round(sum(kept), 6)}]


def _ties_by_key(g):
    # Equal counts come in the order of their groups' keys (the nodes' ids,
    # which ascend with the keys here).
    rows = [{"k": b, "deg": len(srcs)} for b, srcs in sorted(g.items()) if len(srcs) > 1]
    return _page(_order(rows, [("deg", True)]), 2, 9)


def _rows(g):
    rows = [{"name": _name(b), "deg": len(srcs)} for b, srcs in g.items() if len(srcs) > 20]
    return sorted(rows, key=repr)


def _distinct_names(g):
    names = {_name(b) for b, srcs in g.items() if len(srcs) > 20}
    return sorted(({"name": n} for n in names), key=repr)


MATCH = "MATCH (a:P)-[:R]->(b:P)-[:R]->(c:P) "
# (statement, whether the groups go on in their keys' order, its answer
# from the graph's dicts; None: it fails)
CASES = [
    (MATCH + "WITH b, count(*) AS deg WHERE deg > 2 RETURN count(*) AS n, max(deg) AS m", False,
     lambda g: _counts(g, 2)),
    (MATCH + "WITH b, count(*) AS deg WHERE deg > 1 "
             "RETURN b.name AS name, deg ORDER BY deg DESC, name SKIP 3 LIMIT 8", True, _named_top),
    (MATCH + "WITH b, count(*) AS deg WHERE deg > 1 "
             "RETURN b.name AS name, deg ORDER BY deg, name SKIP 100000 LIMIT 3", True, lambda g: []),
    (MATCH + "WITH b, count(*) AS deg RETURN b.name AS name, deg ORDER BY name DESC, deg LIMIT 12", True,
     _names_descending),
    (MATCH + "WITH b, sum(a.v) AS s, min(a.v) AS lo, max(a.v) AS hi WHERE hi > 3 OR lo IS NULL "
             "RETURN count(*) AS n, max(s) AS ms, min(lo) AS ml, count(lo) AS cl", True,
     _folds),
    (MATCH + "WITH b, max(a.v) AS hi, sum(a.v) AS s WHERE s < 9 "
             "RETURN b.name AS name, hi, s ORDER BY hi DESC, s, name SKIP 2 LIMIT 10", True,
     _fold_top),
    (MATCH + "WITH b, a.k % 3 AS m, count(*) AS deg WHERE deg > 1 "
             "RETURN m, count(*) AS n, sum(deg) AS total ORDER BY m", True, _by_value),
    (MATCH + "WITH b, count(*) AS deg WHERE deg > 1 AND b.name STARTS WITH 'n1' "
             "RETURN count(*) AS n, min(deg) AS lo", False, _filtered_by_name),
    (MATCH + "WITH b, count(*) AS deg WHERE deg > 2 RETURN collect(b.name) AS names", True, _collected),
    (MATCH + "WITH b, avg(a.f) AS av WHERE av > 0.4 RETURN count(*) AS n, sum(av) AS total", True, _averages),
    (MATCH + "WITH b, count(*) AS deg WHERE deg > 1 RETURN b.k AS k, deg ORDER BY deg DESC SKIP 2 LIMIT 9", True,
     _ties_by_key),
    (MATCH + "WITH b, count(*) AS deg WHERE deg > 1 RETURN b.name AS name ORDER BY 1 / (deg - deg) LIMIT 3", True,
     None),
    (MATCH + "WITH b, count(*) AS deg WHERE deg > 20 RETURN b.name AS name, deg", True, _rows),
    (MATCH + "WITH b, count(*) AS deg WHERE deg > 20 RETURN DISTINCT b.name AS name", False, _distinct_names),
]


def _outcome(client, query):
    try:
        result = client.cypher(query)
    except Exception as error:  # noqa: BLE001 - the failure text is compared
        return ("error", str(error))
    return ("rows", result.columns, [[kind_key(v) for v in row.values()] for row in result.rows()])


def _comparable(rows):
    out = []
    for row in rows:
        row = dict(row)
        if "names" in row:
            row["names"] = sorted(row["names"])
        if "total" in row and isinstance(row["total"], float):
            row["total"] = round(row["total"], 6)
        out.append(row)
    return out


def _operators(client, query):
    return plan_operators(client, query)


@pytest.mark.parametrize("state", ["memtable", "twice layered"])
def test_group_pipes_answer_as_the_graph_and_the_rows_do(tmp_path, state, monkeypatch):
    graph, rels = _graph()
    client = velkor.Client(f"file://{tmp_path / 'store'}?ns=g")
    store(client, graph, state)
    groups = _groups(rels)
    for query, key_order, expected in CASES:
        monkeypatch.delenv("VELKOR_GROUP_PIPES", raising=False)
        assert "BatchHashAggregateColumns" in _operators(client, query), query
        with RouteEvents() as events:
            piped = _outcome(client, query)
        assert events["batch::group_pipe.ran"] == 1, (query, dict(events))
        assert events["batch::group_pipe.in_key_order"] == int(key_order), (query, dict(events))
        if expected is None:
            assert piped[0] == "error", (query, piped)
        else:
            assert piped[0] == "rows", (query, piped)
            got = _comparable(client.cypher(query).rows())
            if "ORDER BY" not in query and len(got) > 1:
                got = sorted(got, key=repr)
            assert got == expected(groups), query
        monkeypatch.setenv("VELKOR_GROUP_PIPES", "0")
        assert "BatchHashAggregateColumns" not in _operators(client, query), query
        with RouteEvents() as events:
            rows = _outcome(client, query)
        assert events["batch::group_pipe.ran"] == 0, (query, dict(events))
        assert piped == rows, query
