"""Relationship properties of batch expansions against a plain Python model.

An expansion from many sources reads its relationship's properties as the
type's columns, at each relationship's position; from a few (a start found
by its key) as records. Both must give the values the merged view holds:
relationships written over the tables, given new values by SET, deleted,
spread over several tables; values of mixed kinds, and missing. A Filter
over an expansion may test the target alone once per target before rows
are made (EXPLAIN's BatchExpandTested); the answers stay the model's.

Special paths are skipped so that the batch operators answer."""

import random
from collections import Counter

import pytest

import velkor

from pattern_oracle_graph import graph_of, node_uuid, store
from route_events import RouteEvents

NODES = 48
# Values a relationship's `w` may hold; None: the relationship has none.
W_VALUES = (0, 1, 2, 3, 2.5, -1.0, "b", "a", None)


def make_graph(seed):
    rng = random.Random(seed)
    # Two hubs also labelled S: a scan of S starts from too few sources to
    # read whole types.
    nodes = {k: (("P", "S") if k < 2 else ("P",), {"k": k, "name": f"n{k}"}) for k in range(NODES)}
    rels = {}
    for _ in range(170):
        # Hubs on both ends, and self-loops.
        src = rng.choice((0, 1, rng.randrange(NODES)))
        dst = rng.choice((2, src, rng.randrange(NODES))) if rng.random() < 0.3 else rng.randrange(NODES)
        rels[(rng.choice(("KNOWS", "LIKES")), src, dst)] = _props(rng)
    return graph_of(nodes, rels)


def _props(rng):
    w = rng.choice(W_VALUES)
    return {} if w is None else {"w": w}


def later_writes(seed, props_of=_props, added=25, label=":P", new_values=(7, 7.5, "z"), nodes=NODES):
    """Writes over what is stored: `added` relationships added (properties
    from `props_of`), some given one of `new_values` by SET (or their `w`
    removed), some deleted; the model follows. `label` is the ends' label
    in the SET statements' pattern."""
    def later(client, graph):
        rng = random.Random(seed + 1)
        graph = graph.copy()
        for _ in range(added):
            rel = (rng.choice(("KNOWS", "LIKES")), rng.choice((0, rng.randrange(nodes))), rng.randrange(nodes))
            props = props_of(rng)
            graph.rels[rel] = props
            client.upsert_edge(rel[0], node_uuid(rel[1]), node_uuid(rel[2]), props)
        client.commit()
        for rel in rng.sample(sorted(graph.rels), 15):
            kind, src, dst = rel
            match = f"MATCH (a{label} {{k: {src}}})-[r:{kind}]->(b{label} {{k: {dst}}}) "
            if rng.random() < 0.3:
                client.cypher(match + "REMOVE r.w")
                graph.rels[rel].pop("w", None)
            else:
                w = rng.choice(new_values)
                client.cypher(match + "SET r.w = $w", {"w": w})
                graph.rels[rel]["w"] = w
        for rel in rng.sample(sorted(graph.rels), 12):
            del graph.rels[rel]
            client.tombstone_edge(rel[0], node_uuid(rel[1]), node_uuid(rel[2]))
        client.commit()
        return graph
    return later


def steps(graph, node, types, direction):
    """(relationship, partner) of `node` over `types` in `direction`, an
    undirected self-loop once."""
    out = []
    for rel in sorted(graph.live_rels(), key=repr):
        kind, src, dst = rel
        if kind not in types:
            continue
        if direction in ("out", "both") and src == node:
            out.append((rel, dst))
        elif direction in ("in", "both") and dst == node:
            out.append((rel, src))
    return out


def two_hops(graph, starts, first, second):
    """Every (a, r1, b, r2, c) with r1 != r2."""
    rows = []
    for a in starts:
        for r1, b in steps(graph, a, *first):
            for r2, c in steps(graph, b, *second):
                if r1 != r2:
                    rows.append((a, r1, b, r2, c))
    return rows


def reads_of(step):
    types, direction = step
    return len(types) * (2 if direction == "both" else 1)


def w(graph, rel):
    return graph.rels[rel].get("w")


def less(x, y):
    """Cypher's x < y: true, false, or None where the kinds do not compare."""
    if x is None or y is None:
        return None
    numbers = (int, float)
    if isinstance(x, numbers) and isinstance(y, numbers):
        return x < y
    if isinstance(x, str) and isinstance(y, str):
        return x < y
    return None


BOTH_TYPES = ({"KNOWS", "LIKES"}, "out")
KNOWS_ANY = ({"KNOWS"}, "both")
LIKES_IN = ({"LIKES"}, "in")

# (pattern after the start, model steps, where, model filter, returned, model row)
CASES = [
    ("-[r1:KNOWS|LIKES]->(b:P)-[r2:KNOWS]-(c:P)", (BOTH_TYPES, KNOWS_ANY), "",
     lambda g, t: True, "a.k, r1.w, r2.w, c.k",
     lambda g, t: (t[0], w(g, t[1]), w(g, t[3]), t[4])),
    ("-[r1:KNOWS]-(b:P)<-[r2:LIKES]-(c:P)", (KNOWS_ANY, LIKES_IN), "WHERE r1.w < r2.w",
     lambda g, t: less(w(g, t[1]), w(g, t[3])) is True, "b.k, r1.w, r2.w",
     lambda g, t: (t[2], w(g, t[1]), w(g, t[3]))),
    ("-[r1:KNOWS|LIKES]->(b:P)-[r2:KNOWS|LIKES]->(c:P)", (BOTH_TYPES, BOTH_TYPES),
     "WHERE c.name ENDS WITH '1' AND r2.w IS NOT NULL",
     lambda g, t: str(t[4]).endswith("1") and w(g, t[3]) is not None, "a.k, r1.w, r2.w, c.k",
     lambda g, t: (t[0], w(g, t[1]), w(g, t[3]), t[4])),
]


def _exact(rows):
    """Rows with exact kinds (1 and 1.0 differ)."""
    return Counter(tuple((type(v).__name__, v) for v in row) for row in rows)


@pytest.mark.parametrize("state", ["memtable", "flushed", "layered", "twice"])
def test_relationship_properties_of_expansions_answer_as_the_model(tmp_path, state, monkeypatch):
    monkeypatch.setenv("VELKOR_SKIP_PATHS", "all")
    # The reads counted are those of the patterns walked as written (not
    # from another start or a middle node, nor reversed so that the step
    # to a counts).
    monkeypatch.setenv("VELKOR_ESTIMATED_START", "0")
    monkeypatch.setenv("VELKOR_MIDDLE_STARTS", "0")
    monkeypatch.setenv("VELKOR_BATCH_FOLDS", "0")
    client = velkor.Client(f"file://{tmp_path / 'store'}?ns=g")
    seed = 5
    graph = store(client, make_graph(seed), state, later=later_writes(seed))
    failures = []
    for pattern, (first, second), where, keep, returned, row_of in CASES:
        # The whole label (many sources: columns), and two starts (few:
        # records).
        for start, starts, columns in (("(a:P)", sorted(graph.nodes), True),
                                       ("(a:S)", [0, 1], False)):
            # Collected, so that the rows reach an aggregation (a pipeline's
            # sink) and keep their values' kinds.
            query = f"MATCH {start}{pattern} {where} RETURN collect([{returned}]) AS rows"
            with RouteEvents() as events:
                got = [tuple(row) for row in client.cypher(query).rows()[0]["rows"]]
            assert events["batch::pipeline.ran"] == 1, (query, dict(events))
            # Per type and direction read whole: both steps' from the whole
            # label, the second step's alone from two sources.
            assert (events["batch::expand.relationship_columns"] == reads_of(first) + reads_of(second)) == columns, \
                (query, dict(events))
            expected = [row_of(graph, t) for t in two_hops(graph, starts, first, second) if keep(graph, t)]
            if _exact(got) != _exact(expected):
                failures.append(f"{query}\n  velkor: {sorted(got, key=repr)[:8]}\n  model:  "
                                f"{sorted(expected, key=repr)[:8]}")
    assert not failures, "\n".join(failures)


def test_target_tests_move_below_the_filter_only_when_no_conjunct_can_fail(tmp_path, monkeypatch):
    monkeypatch.setenv("VELKOR_SKIP_PATHS", "all")
    # The reads counted are those of the patterns walked as written (not
    # from another start or a middle node, nor reversed so that the step
    # to a counts).
    monkeypatch.setenv("VELKOR_ESTIMATED_START", "0")
    monkeypatch.setenv("VELKOR_MIDDLE_STARTS", "0")
    monkeypatch.setenv("VELKOR_BATCH_FOLDS", "0")
    client = velkor.Client(f"file://{tmp_path / 'store'}?ns=g")
    graph = store(client, make_graph(9), "flushed")
    pattern = "MATCH (a:P)-[r1:KNOWS|LIKES]->(b:P)-[r2:KNOWS|LIKES]->(c:P) "
    starts = sorted(graph.nodes)
    hops = two_hops(graph, starts, BOTH_TYPES, BOTH_TYPES)

    def operators(query, params=None):
        return [row["operator"] for row in client.cypher("EXPLAIN " + query, params).rows()]

    moved = pattern + "WHERE c.name ENDS WITH '3' OR c.k < 2 RETURN count(*) AS n, count(DISTINCT c) AS d"
    assert "BatchExpandTested" in operators(moved)
    ends = [t for t in hops if str(t[4]).endswith("3") or t[4] < 2]
    assert client.cypher(moved).rows() == [{"n": len(ends), "d": len({t[4] for t in ends})}]

    # A parameter may be missing: that conjunct could fail, so nothing moves.
    kept = pattern + "WHERE c.name ENDS WITH '3' AND c.k < $top RETURN count(*) AS n"
    assert "BatchExpandTested" not in operators(kept, {"top": 40})
    expected = sum(1 for t in hops if str(t[4]).endswith("3") and t[4] < 40)
    assert client.cypher(kept, {"top": 40}).rows() == [{"n": expected}]


# (pattern and where, model keep over (a, r1, b, r2, c), returned, model row);
# targets of a label that holds a few nodes only (S), tested targets, and a
# folded count over the second step.
ROW_PLACED = [
    ("-[r1:KNOWS|LIKES]->(b:P)-[r2:KNOWS|LIKES]->(c:S)", lambda g, t: t[4] in (0, 1), "a.k, r2.w, c.k",
     lambda g, t: (t[0], w(g, t[3]), t[4])),
    ("-[r1:KNOWS|LIKES]->(b:P)-[r2:KNOWS|LIKES]->(c:P) WHERE c.name ENDS WITH '1'",
     lambda g, t: str(t[4]).endswith("1"), "b.k, r1.w, c.k", lambda g, t: (t[2], w(g, t[1]), t[4])),
]


# None: either way (whether the tables of that state decide every step).
@pytest.mark.parametrize("state, placed_by_rows",
                         [("memtable", False), ("flushed", True), ("layered", False), ("twice", None)])
def test_targets_placed_by_the_node_tables_rows_answer_as_the_model(tmp_path, state, placed_by_rows, monkeypatch):
    """Where one node table holds every node, an expansion that scans its
    targets places them from the step laid out by that table's rows; the
    answers are the model's whether it does or not."""
    monkeypatch.setenv("VELKOR_SKIP_PATHS", "all")
    monkeypatch.setenv("VELKOR_ESTIMATED_START", "0")
    client = velkor.Client(f"file://{tmp_path / 'store'}?ns=g")
    graph = store(client, make_graph(11), state)
    starts = sorted(graph.nodes)
    hops = two_hops(graph, starts, BOTH_TYPES, BOTH_TYPES)
    for pattern, keep, returned, row_of in ROW_PLACED:
        query = f"MATCH (a:P){pattern} RETURN collect([{returned}]) AS rows"
        with RouteEvents() as events:
            got = [tuple(row) for row in client.cypher(query).rows()[0]["rows"]]
        assert placed_by_rows is None or (events["batch::expand.row_places"] > 0) == placed_by_rows, \
            (query, dict(events))
        expected = [row_of(graph, t) for t in hops if keep(graph, t)]
        assert _exact(got) == _exact(expected), query
    counted = "MATCH (a:P)-[r1:KNOWS|LIKES]->(b:P)-[r2:KNOWS|LIKES]->(c:P) WHERE r2.w > 1 RETURN count(*) AS n"
    with RouteEvents() as events:
        got = client.cypher(counted).rows()
    assert placed_by_rows is None or (events["batch::expand.row_places"] > 0) == placed_by_rows, dict(events)
    over = lambda v: isinstance(v, (int, float)) and v > 1  # noqa: E731
    assert got == [{"n": sum(1 for t in hops if over(w(graph, t[3])))}]


# (pattern and where, model steps of the one hop, model keep over (a, r, b), returned, model row)
BY_ROWS = [
    ("-[r:KNOWS]->(b:P)", ({"KNOWS"}, "out"), lambda g, t: True, "a.k, r.w, b.k",
     lambda g, t: (t[0], w(g, t[1]), t[2])),
    ("<-[r:LIKES]-(b:P) WHERE b.name ENDS WITH '1' AND r.w < 3", ({"LIKES"}, "in"),
     lambda g, t: str(t[2]).endswith("1") and less(w(g, t[1]), 3) is True, "b.name, r.w, a.k",
     lambda g, t: (f"n{t[2]}", w(g, t[1]), t[0])),
]


# None: either way (whether the tables of that state lay every step out).
@pytest.mark.parametrize("state, by_rows",
                         [("memtable", False), ("flushed", True), ("layered", False), ("twice", None)])
def test_relationships_listed_by_rows_answer_as_the_model(tmp_path, state, by_rows, monkeypatch):
    """Where one node table holds every node and one edge table the step,
    an expansion that reads its relationship's properties lists each
    source's relationships from the step laid out by the table's rows, the
    type's columns read without their ends; switched off, or where the
    tables do not lay the step out, it reads them with their ends. The
    answers are the model's either way."""
    monkeypatch.setenv("VELKOR_SKIP_PATHS", "all")
    monkeypatch.setenv("VELKOR_ESTIMATED_START", "0")
    client = velkor.Client(f"file://{tmp_path / 'store'}?ns=g")
    graph = store(client, make_graph(13), state, later=later_writes(13))
    for switch in ("1", "0"):
        monkeypatch.setenv("VELKOR_RELATIONSHIPS_BY_ROWS", switch)
        for pattern, step, keep, returned, row_of in BY_ROWS:
            query = f"MATCH (a:P){pattern} RETURN collect([{returned}]) AS rows"
            details = [row["detail"] or "" for row in client.cypher("EXPLAIN " + query).rows()]
            assert any(", relationships by rows" in d for d in details) == (switch == "1"), details
            with RouteEvents() as events:
                got = [tuple(row) for row in client.cypher(query).rows()[0]["rows"]]
            listed = events["batch::expand.relationships_by_rows"] > 0
            if switch == "0" or by_rows is not None:
                assert listed == (switch == "1" and by_rows), (query, switch, dict(events))
            expected = [row_of(graph, (a, rel, b)) for a in sorted(graph.nodes) for rel, b in steps(graph, a, *step)
                        if keep(graph, (a, rel, b))]
            assert _exact(got) == _exact(expected), (query, switch)
