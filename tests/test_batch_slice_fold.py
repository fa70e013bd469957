"""Aggregates over one expansion of every node of a label, folded from
each source's slice of the type's columns (EXPLAIN's BatchExpandFold
with the detail "slices"), against a plain Python model.

Counts, sums, averages, minima and maxima of the relationship's values
(integers, floats, texts, missing), with conjuncts on the relationship held
below the aggregation, grouped or not by values of the source, over each
direction, one type or two, to any target or a labelled one; sources met
once (a label scan) and met again (the rows of a step below). The store is
in each state: the memtable alone, one table, relationships written and
changed over tables, several tables, and deleted nodes whose relationships
stay stored (those count nothing). The route must run with its switch on
and not with it off; both answer as the model."""

import math
import random
from collections import defaultdict

import pytest

import velkor

from pattern_oracle_graph import graph_of, node_uuid, store
from route_events import RouteEvents
from test_batch_expand_relationship_columns import later_writes as relationship_later_writes

NODES = 60
W_VALUES = (0, 1, 2, 5, -3, 2.5, -1.0, 0.25, None)
S_VALUES = ("a", "b", "zz", None)


def _props(rng, w_values=W_VALUES):
    props = {}
    w = rng.choice(w_values)
    if w is not None:
        props["w"] = w
    s = rng.choice(S_VALUES)
    if s is not None:
        props["s"] = s
    return props


def make_graph(seed, w_values=W_VALUES):
    rng = random.Random(seed)
    # Every fourth node is Q alone: a target labelled P skips it.
    nodes = {k: (("Q",) if k % 4 == 3 else ("P",), {"k": k}) for k in range(NODES)}
    rels = {}
    for _ in range(260):
        src = rng.choice((0, 1, rng.randrange(NODES)))
        dst = rng.choice((src, 2, rng.randrange(NODES))) if rng.random() < 0.25 else rng.randrange(NODES)
        rels[(rng.choice(("KNOWS", "LIKES")), src, dst)] = _props(rng, w_values)
    return graph_of(nodes, rels)


def later_writes(seed):
    """Relationships added, given new values (or their `w` removed) and
    deleted over what is stored; the model follows."""
    return relationship_later_writes(seed, props_of=_props, added=30, label="", new_values=(7, 7.5, -2),
                                     nodes=NODES)


def steps(graph, node, types, direction):
    """(relationship, partner) of `node`, an undirected self-loop once."""
    out = []
    for rel in graph.live_rels():
        kind, src, dst = rel
        if kind not in types:
            continue
        if direction in ("out", "both") and src == node:
            out.append((rel, dst))
        elif direction in ("in", "both") and dst == node:
            out.append((rel, src))
    return out


def less(x, y):
    """Cypher's x < y over numbers and nulls: True, False or None."""
    if x is None or y is None:
        return None
    return x < y


# (WHERE, the model's test of a relationship's properties)
FILTERS = [
    ("", lambda p: True),
    ("WHERE r.w > 1", lambda p: less(1, p.get("w")) is True),
    ("WHERE r.s IS NOT NULL OR r.w < 0", lambda p: "s" in p or less(p.get("w"), 0) is True),
    ("WHERE r.w IS NULL AND r.s <> 'zz'", lambda p: "w" not in p and p.get("s") not in (None, "zz")),
]
# (arrow left, arrow right, model direction)
DIRECTIONS = [("-", "->", "out"), ("<-", "-", "in"), ("-", "-", "both")]
TYPES = [("KNOWS", {"KNOWS"}), ("KNOWS|LIKES", {"KNOWS", "LIKES"})]
# (key item, the model's key of a source)
KEYS = [("", lambda a: None), ("a.k % 3 AS g, ", lambda a: a % 3), ("a.k AS g, ", lambda a: a)]
TARGETS = [("", None), (":P", "P")]
RETURNED = ("count(*) AS n, count(r.w) AS c, sum(r.w) AS s, avg(r.w) AS m, min(r.w) AS lo, max(r.s) AS hi, "
            "sum(a.k) AS ak")


def aggregates(rows):
    """The returned aggregates of (a, props) rows, as Cypher gives them."""
    ws = [p["w"] for _, p in rows if p.get("w") is not None]
    ss = [p["s"] for _, p in rows if p.get("s") is not None]
    # This engine's sum of no values is null (openCypher's is 0).
    total = sum(ws) if ws else None
    if any(isinstance(w, float) for w in ws):
        total = float(total)
    return {"n": len(rows), "c": len(ws), "s": total, "m": sum(ws) / len(ws) if ws else None,
            "lo": min(ws) if ws else None, "hi": max(ss) if ss else None, "ak": sum(a for a, _ in rows)}


def expected(graph, sources, types, direction, label, keep, key_of, keyed):
    groups = defaultdict(list)
    for a in sources:
        for rel, b in steps(graph, a, types, direction):
            if label is not None and label not in graph.nodes[b][0]:
                continue
            if keep(graph.rels[rel]):
                groups[key_of(a)].append((a, graph.rels[rel]))
    if not keyed:
        return {None: aggregates(groups[None])}
    return {k: aggregates(rows) for k, rows in groups.items()}


def same(x, y):
    if isinstance(x, float) or isinstance(y, float):
        return x is not None and y is not None and math.isclose(x, y, rel_tol=1e-12, abs_tol=1e-12)
    return x == y and type(x) is type(y)


def cases():
    n = 0
    for left, right, direction in DIRECTIONS:
        for types_text, types in TYPES:
            for where, keep in FILTERS:
                key_text, key_of = KEYS[n % len(KEYS)]
                target_text, label = TARGETS[(n // 2) % len(TARGETS)]
                n += 1
                yield left, right, direction, types_text, types, where, keep, key_text, key_of, target_text, label


@pytest.mark.parametrize("state", ["memtable", "flushed", "layered", "twice", "several tables", "deletions"])
def test_slice_folds_answer_as_the_model(tmp_path, state, monkeypatch):
    monkeypatch.setenv("VELKOR_SKIP_PATHS", "all")
    monkeypatch.setenv("VELKOR_ESTIMATED_START", "0")
    monkeypatch.setenv("VELKOR_MIDDLE_STARTS", "0")
    client = velkor.Client(f"file://{tmp_path / 'store'}?ns=g")
    seed = 11
    graph = store(client, make_graph(seed), state, later=later_writes(seed))
    persons = [k for k, (labels, _) in graph.nodes.items() if "P" in labels]
    failures = []
    ends_live = 0  # statements whose targets were known live from the tables
    for left, right, direction, types_text, types, where, keep, key_text, key_of, target_text, label in cases():
        query = (f"MATCH (a:P){left}[r:{types_text}]{right}(b{target_text}) {where} "
                 f"RETURN {key_text}{RETURNED}")
        want = expected(graph, persons, types, direction, label, keep, key_of, bool(key_text))
        for switch in ("1", "0"):
            monkeypatch.setenv("VELKOR_SLICE_FOLDS", switch)
            details = [row["detail"] or "" for row in client.cypher("EXPLAIN " + query).rows()]
            assert any(d.endswith(", slices") for d in details) == (switch == "1"), (query, details)
            with RouteEvents() as events:
                rows = client.cypher(query).rows()
            assert (events["batch::expand.slice_fold"] > 0) == (switch == "1"), (query, switch, dict(events))
            ends_live += events["batch::expand.slice_fold_ends_live"]
            got = {row.get("g"): {k: v for k, v in row.items() if k != "g"} for row in rows}
            if got.keys() != want.keys() or any(not same(got[g][name], want[g][name])
                                                for g in want for name in want[g]):
                failures.append(f"{query} [switch {switch}]\n  velkor: {sorted(got.items(), key=repr)[:4]}\n"
                                f"  model:  {sorted(want.items(), key=repr)[:4]}")
    assert not failures, "\n".join(failures[:6])
    # One table of the nodes, whose relationships all end at live nodes:
    # any target is present without a look-up.
    assert (ends_live > 0) == (state == "flushed"), (state, ends_live)


@pytest.mark.parametrize("state", ["flushed", "layered", "deletions"])
def test_slice_folds_of_sources_met_again_answer_as_the_model(tmp_path, state, monkeypatch):
    """The folding step's sources are the targets of a step below: each
    source's outcome is kept and met again by later rows, but for a row
    whose relationship below is one of its source's own (of the same type):
    that one is left out of the row's count."""
    monkeypatch.setenv("VELKOR_SKIP_PATHS", "all")
    monkeypatch.setenv("VELKOR_ESTIMATED_START", "0")
    monkeypatch.setenv("VELKOR_MIDDLE_STARTS", "0")
    monkeypatch.setenv("VELKOR_STEP_ORDERS", "0")
    client = velkor.Client(f"file://{tmp_path / 'store'}?ns=g")
    seed = 23
    graph = store(client, make_graph(seed), state, later=later_writes(seed))
    persons = [k for k, (labels, _) in graph.nodes.items() if "P" in labels]
    failures = []
    for below, (left, right, direction), (where, keep) in (
            (below, d, f) for below in ("LIKES", "KNOWS") for d in DIRECTIONS for f in FILTERS):
        query = (f"MATCH (x:P)-[q:{below}]->(a:P){left}[r:KNOWS]{right}(b) {where} "
                 f"RETURN count(*) AS n, sum(r.w) AS s, max(r.w) AS hi, sum(x.k) AS xk")
        groups = []
        for x in persons:
            for q, a in steps(graph, x, {below}, "out"):
                if "P" not in graph.nodes[a][0]:
                    continue
                for rel, _ in steps(graph, a, {"KNOWS"}, direction):
                    if rel != q and keep(graph.rels[rel]):
                        groups.append((x, graph.rels[rel].get("w")))
        ws = [w for _, w in groups if w is not None]
        total = float(sum(ws)) if any(isinstance(w, float) for w in ws) else sum(ws) if ws else None
        want = {"n": len(groups), "s": total, "hi": max(ws) if ws else None, "xk": sum(x for x, _ in groups)}
        for switch in ("1", "0"):
            monkeypatch.setenv("VELKOR_SLICE_FOLDS", switch)
            with RouteEvents() as events:
                got = client.cypher(query).rows()[0]
            assert (events["batch::expand.slice_fold"] > 0) == (switch == "1"), (query, switch, dict(events))
            if any(not same(got[name], want[name]) for name in want):
                failures.append(f"{query} [switch {switch}]\n  velkor: {got}\n  model:  {want}")
    assert not failures, "\n".join(failures[:6])


def test_slices_found_by_node_table_rows_answer_as_the_model(tmp_path, monkeypatch):
    """One table of the nodes, every relationship ending at a live node and
    integer values alone (kept as an array): the columns are read without
    keys or partners and each source's slice is found by its node table
    row."""
    monkeypatch.setenv("VELKOR_SKIP_PATHS", "all")
    monkeypatch.setenv("VELKOR_ESTIMATED_START", "0")
    monkeypatch.setenv("VELKOR_MIDDLE_STARTS", "0")
    client = velkor.Client(f"file://{tmp_path / 'store'}?ns=g")
    graph = store(client, make_graph(41, w_values=(0, 1, 4, -2, 9, None)), "flushed")
    persons = [k for k, (labels, _) in graph.nodes.items() if "P" in labels]
    returned = "count(*) AS n, count(r.w) AS c, sum(r.w) AS s, avg(r.w) AS m, min(r.w) AS lo, sum(a.k) AS ak"
    failures = []
    for left, right, direction in DIRECTIONS[:2]:
        for where, keep in FILTERS[:2]:
            for key_text, key_of in KEYS[:2]:
                query = f"MATCH (a:P){left}[r:KNOWS]{right}(b) {where} RETURN {key_text}{returned}"
                want = expected(graph, persons, {"KNOWS"}, direction, None, keep, key_of, bool(key_text))
                # The first read keeps the values' array in the byte cache;
                # from then on the array alone is read.
                client.cypher(query).rows()
                with RouteEvents() as events:
                    rows = client.cypher(query).rows()
                assert events["batch::expand.slice_fold_by_rows"] == 1, (query, dict(events))
                got = {row.get("g"): {k: v for k, v in row.items() if k != "g"} for row in rows}
                if got.keys() != want.keys() or any(not same(got[g][name], want[g][name])
                                                    for g in want for name in got[g]):
                    failures.append(f"{query}\n  velkor: {sorted(got.items(), key=repr)[:4]}\n"
                                    f"  model:  {sorted(want.items(), key=repr)[:4]}")
    assert not failures, "\n".join(failures[:6])


def test_slice_fold_failures_are_the_bound_folds(tmp_path, monkeypatch):
    """A sum over texts fails with the error a bound fold gives, and a bad
    argument's failure comes back as a value, not a crash."""
    monkeypatch.setenv("VELKOR_SKIP_PATHS", "all")
    client = velkor.Client(f"file://{tmp_path / 'store'}?ns=g")
    store(client, make_graph(5), "flushed")
    for query in ("MATCH (a:P)-[r:KNOWS]->(b) RETURN sum(r.s) AS s",
                  "MATCH (a:P)-[r:KNOWS]->(b) RETURN sum(r.w * 9223372036854775807) AS s"):
        errors = {}
        for switch in ("1", "0"):
            monkeypatch.setenv("VELKOR_SLICE_FOLDS", switch)
            with pytest.raises(RuntimeError) as failed:
                client.cypher(query).rows()
            errors[switch] = str(failed.value)
        assert errors["1"] == errors["0"], (query, errors)
