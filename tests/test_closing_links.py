"""Expands narrowed by a link test above them that closes a cycle back to a
node bound below: a pattern predicate (`WHERE (c)-[:R]->(a)`), its NOT form,
or an ExpandInto of the pattern, past Filters and other link tests. The
Expand lists only the partners in (or, for NOT, not in) the closing node's
sorted partner list; the answers must be the plain enumeration's over the
pattern oracle's graph (hubs, self-loops, relationships of two types
between the same nodes, relationships to missing nodes) in each storage
state, with the route on and off, in the batch pipelines and in the row
executor, and the route must have run where it is on. A closing ExpandInto
whose relationship is read (tested, aggregated, grouped or sorted by)
binds it in the pipeline, either direction, also four steps round."""

from collections import Counter

import pytest

import velkor

from pattern_oracle_eval import Adjacency, chains, has_label
from pattern_oracle_graph import load, make_graph
from route_events import RouteEvents, plan_operators

R, S, RS = {"R"}, {"S"}, {"R", "S"}


def _k(g, node):
    return g.nodes[node][1]["k"]


def _paths(adj, label, steps):
    """(nodes, rels) of the chains from the nodes of `label` taking each
    (types, direction) of `steps` in turn, no relationship twice, every
    node reached a live one."""
    fits = has_label(adj.graph, None)
    for a in adj.nodes_with(label):
        yield from chains(adj, a, [(types, direction, fits) for types, direction in steps])


# --- the statements' answers by enumeration --------------------------------

def _back_rows(adj):
    g = adj.graph
    return [tuple(_k(g, n) for n in nodes) for nodes, _ in _paths(adj, "A", [(R, ">"), (R, ">")])
            if adj.linked(nodes[2], nodes[0], R, ">")]


def _back_pairs(adj):
    return [(a, c, n) for (a, c), n in Counter((a, c) for a, _, c in _back_rows(adj)).items()]


def _ahead_count(adj):
    return [(sum(1 for nodes, _ in _paths(adj, "A", [(R, ">"), (S, ">")])
                 if adj.linked(nodes[0], nodes[2], RS, ">")),)]


def _undirected_count(adj):
    return [(sum(1 for nodes, _ in _paths(adj, "A", [(R, "-"), (RS, "-")])
                 if adj.linked(nodes[2], nodes[0], S, "-")),)]


def _not_back_by_a(adj):
    counts = Counter(_k(adj.graph, nodes[0]) for nodes, _ in _paths(adj, "A", [(R, ">"), (R, ">")])
                     if not adj.linked(nodes[2], nodes[0], R, ">"))
    return list(counts.items())


def _strangers(adj):
    """Per a, the distinct c two steps on (R then R or S) with no
    relationship of any type either way between a and c, c not a."""
    far = {}
    for nodes, _ in _paths(adj, None, [(R, ">"), (RS, ">")]):
        a, c = nodes[0], nodes[2]
        if a != c and not adj.linked(a, c, None, "-"):
            far.setdefault(a, set()).add(c)
    return [(_k(adj.graph, a), len(cs)) for a, cs in far.items()]


def _not_back_by_c(adj):
    """Per c, the chains a<-b<-c (a labelled A) not closed by c->a: met
    from c, the step to a counts the partners the NOT test keeps."""
    counts = Counter(_k(adj.graph, nodes[2]) for nodes, _ in _paths(adj, "A", [(R, "<"), (R, "<")])
                     if not adj.linked(nodes[2], nodes[0], R, ">"))
    return list(counts.items())


def _not_back_either_way(adj):
    """Per a, the chains a-b-c either way (the second relationship may be
    the first's partner back to a) with no c->a."""
    counts = Counter(_k(adj.graph, nodes[0]) for nodes, _ in _paths(adj, "A", [(R, "-"), (R, "-")])
                     if not adj.linked(nodes[2], nodes[0], R, ">"))
    return list(counts.items())


def _back_either_way(adj):
    counts = Counter(_k(adj.graph, nodes[2]) for nodes, _ in _paths(adj, None, [(R, "-"), (RS, "-")])
                     if adj.linked(nodes[2], nodes[0], R, ">"))
    return list(counts.items())


def _not_back_end_range(adj):
    """The least and greatest c (labelled A) with a chain a<-b<-c whose
    second relationship weighs more than 0 and no c->a: whether such a
    chain exists, per c."""
    g = adj.graph
    a_label = has_label(g, "A")
    ks = [_k(g, nodes[2]) for nodes, rels in _paths(adj, "A", [(R, "<"), (R, "<")])
          if a_label(nodes[2]) and g.rels[rels[1]]["w"] > 0 and not adj.linked(nodes[2], nodes[0], R, ">")]
    return [(min(ks), max(ks))] if ks else [(None, None)]


def _back_not_other(adj):
    return [(sum(1 for nodes, _ in _paths(adj, "A", [(R, ">"), (R, ">")])
                 if adj.linked(nodes[2], nodes[0], R, ">") and not adj.linked(nodes[2], nodes[0], S, ">")),)]


def _triangles_by_a(adj):
    counts = Counter(_k(adj.graph, nodes[0]) for nodes, _ in _paths(adj, "A", [(R, ">"), (R, ">"), (R, ">")])
                     if nodes[3] == nodes[0])
    return list(counts.items())


def _two_cycles(adj):
    g = adj.graph
    return [(_k(g, nodes[0]), _k(g, nodes[1]), g.rels[rels[1]]["w"])
            for nodes, rels in _paths(adj, None, [(R, ">"), (R, ">")]) if nodes[2] == nodes[0]]


def _far_back(adj):
    return [(sum(1 for nodes, _ in _paths(adj, "A", [(R, ">"), (R, ">"), (S, ">")])
                 if adj.linked(nodes[3], nodes[0], R, ">")),)]


def _filtered_back(adj):
    g = adj.graph
    return [(sum(g.rels[rels[2]]["w"] for nodes, rels in _paths(adj, "A", [(R, ">"), (R, ">"), (R, ">")])
                 if nodes[3] == nodes[0] and g.rels[rels[1]]["w"] > 0 and _k(g, nodes[2]) != 5),)]


def _weighed_back(adj):
    g = adj.graph
    sums = Counter()
    for nodes, rels in _paths(adj, "A", [(R, ">"), (RS, ">")]):
        if g.rels[rels[1]]["w"] > 0 and adj.linked(nodes[2], nodes[0], R, ">"):
            sums[_k(g, nodes[2])] += g.rels[rels[1]]["w"]
    return list(sums.items())


def _weighed_triangles(adj, direction, keep, key):
    """Per key(graph, nodes) the sum of the closing relationship's w and the
    number of triangles a->b->c->a (or the other way) whose relationships
    pass keep(w1, w2, w3)."""
    g = adj.graph
    groups = {}
    for nodes, rels in _paths(adj, "A", [(R, direction)] * 3):
        ws = [g.rels[rel]["w"] for rel in rels]
        if nodes[3] == nodes[0] and keep(*ws):
            total, n = groups.get(key(g, nodes), (0, 0))
            groups[key(g, nodes)] = (total + ws[2], n + 1)
    return [(k, total, n) for k, (total, n) in groups.items()]


def _x_of_a(g, nodes):
    return g.nodes[nodes[0]][1].get("x")


def _grouped_out(adj):
    return _weighed_triangles(adj, ">", lambda w1, w2, w3: w1 > 0 and w2 < 2, _x_of_a)


def _grouped_in(adj):
    return [(c, total) for c, total, _ in
            _weighed_triangles(adj, "<", lambda w1, w2, w3: w1 > 0, lambda g, nodes: _k(g, nodes[2]))]


def _by_closing_w(adj):
    g = adj.graph
    counts = Counter(g.rels[rels[2]]["w"] for nodes, rels in _paths(adj, "A", [(R, ">")] * 3)
                     if nodes[3] == nodes[0] and g.rels[rels[2]]["w"] != 1)
    return list(counts.items())


def _heaviest_triangles(adj):
    g = adj.graph
    rows = sorted(((_k(g, nodes[0]), _k(g, nodes[2]), g.rels[rels[2]]["w"])
                   for nodes, rels in _paths(adj, "A", [(R, ">")] * 3) if nodes[3] == nodes[0]),
                  key=lambda row: (-row[2], row[0], row[1]))
    return rows[:4]


def _four_cycles(adj):
    g = adj.graph
    counts = Counter(_k(g, nodes[0]) for nodes, rels in _paths(adj, "A", [(R, ">")] * 4)
                     if nodes[4] == nodes[0] and g.rels[rels[3]]["w"] > 0)
    return list(counts.items())


def _closed_any_way(adj, types, direction):
    """Per c, the closing relationships' w summed and counted over the
    chains a->b->c closed back to a by a step of `types` that way."""
    g = adj.graph
    groups = {}
    for nodes, rels in _paths(adj, "A", [(R, ">"), (R, ">"), (types, direction)]):
        if nodes[3] == nodes[0]:
            total, n = groups.get(_k(g, nodes[2]), (0, 0))
            groups[_k(g, nodes[2])] = (total + g.rels[rels[2]]["w"], n + 1)
    return [(c, total, n) for c, (total, n) in groups.items()]


def _closed_by_two_types(adj):
    return _closed_any_way(adj, RS, ">")


def _closed_either_way(adj):
    return _closed_any_way(adj, None, "-")


def _closing_links_unread(adj):
    g = adj.graph
    counts = Counter(_k(g, nodes[1]) for nodes, _ in _paths(adj, "A", [(R, ">"), (S, ">"), (RS, "<")])
                     if nodes[3] == nodes[0])
    return list(counts.items())


def _weighed_not_linked(adj):
    g = adj.graph
    kept = [rels[1] for nodes, rels in _paths(adj, "A", [(R, ">"), (R, ">")])
            if not adj.linked(nodes[2], nodes[0], RS, "-")]
    return [(sum(g.rels[rel]["w"] for rel in kept), len(kept))]


# The routes a case takes: the batch operator EXPLAIN shows and its event,
# and whether the row executor narrows its Expand too.
SEMI = ("BatchExpandClosing", "batch::expand.closing")
ANTI = ("BatchExpandNotClosing", "batch::expand.closing_anti")
# Narrowed as SEMI, the closing ExpandInto binding its relationship read above.
BOUND = ("BatchExpandIntoBind", "batch::link_bind.ran")
WALKER = "walker::expand.closing_cycle"

# (statement, answer, batch route, row executor narrows)
CASES = [
    ("MATCH (a:A)-[:R]->(b)-[:R]->(c) WHERE (c)-[:R]->(a) RETURN a.k AS a, b.k AS b, c.k AS c",
     _back_rows, None, True),
    ("MATCH (a:A)-[:R]->(b)-[:R]->(c) WHERE (c)-[:R]->(a) RETURN a.k AS a, c.k AS c, count(*) AS n",
     _back_pairs, SEMI, True),
    ("MATCH (a:A)-[:R]->(b)-[:S]->(c) WHERE (a)-[:R|S]->(c) RETURN count(*) AS n", _ahead_count, SEMI, False),
    ("MATCH (a:A)-[:R]-(b)-[:R|S]-(c) WHERE (c)-[:S]-(a) RETURN count(*) AS n", _undirected_count, SEMI, True),
    ("MATCH (a:A)-[:R]->(b)-[:R]->(c) WHERE NOT (c)-[:R]->(a) RETURN a.k AS a, count(*) AS n",
     _not_back_by_a, ANTI, False),
    ("MATCH (a)-[:R]->(b)-[:R|S]->(c) WHERE NOT (a)--(c) AND a <> c RETURN a.k AS a, count(DISTINCT c) AS n",
     _strangers, ANTI, False),
    ("MATCH (a:A)-[:R]->(b)-[:R]->(c) WHERE NOT (c)-[:S]->(a) AND (c)-[:R]->(a) RETURN count(*) AS n",
     _back_not_other, SEMI, True),
    # Counted or tested for existence by the closed step, met from c.
    ("MATCH (a:A)<-[:R]-(b)<-[:R]-(c) WHERE NOT (c)-[:R]->(a) RETURN c.k AS c, count(*) AS n",
     _not_back_by_c, ANTI, False),
    ("MATCH (a:A)<-[r1:R]-(b)<-[r2:R]-(c:A) WHERE r2.w > 0 AND NOT (c)-[:R]->(a) "
     "RETURN min(c.k) AS lo, max(c.k) AS hi", _not_back_end_range, ANTI, False),
    # The closed step may list the relationship bound below: told apart.
    ("MATCH (a:A)-[:R]-(b)-[:R]-(c) WHERE NOT (c)-[:R]->(a) RETURN a.k AS a, count(*) AS n",
     _not_back_either_way, ANTI, False),
    ("MATCH (a)-[:R]-(b)-[:R|S]-(c) WHERE (c)-[:R]->(a) RETURN c.k AS c, count(*) AS n", _back_either_way, SEMI,
     True),
    ("MATCH (a:A)-[r1:R]->(b)-[r2:R]->(c)-[r3:R]->(a) RETURN a.k AS a, count(*) AS n", _triangles_by_a, SEMI, True),
    ("MATCH (a)-[r1:R]->(b)-[r2:R]->(a) RETURN a.k AS a, b.k AS b, r2.w AS w", _two_cycles, None, True),
    ("MATCH (a:A)-[:R]->(b)-[:R]->(c)-[:S]->(d) WHERE (d)-[:R]->(a) RETURN count(*) AS n", _far_back, SEMI, True),
    ("MATCH (a:A)-[r1:R]->(b)-[r2:R]->(c)-[r3:R]->(a) WHERE r2.w > 0 AND c.k <> 5 RETURN sum(r3.w) AS s",
     _filtered_back, BOUND, True),
    # The closing relationship tested, aggregated, grouped by, sorted by.
    ("MATCH (a:A)-[r1:R]->(b)-[r2:R]->(c)-[r3:R]->(a) WHERE r1.w > 0 AND r2.w < 2 "
     "RETURN a.x AS g, sum(r3.w) AS s, count(*) AS n", _grouped_out, BOUND, True),
    ("MATCH (a:A)<-[r1:R]-(b)<-[r2:R]-(c)<-[r3:R]-(a) WHERE r1.w > 0 RETURN c.k AS c, sum(r3.w) AS s",
     _grouped_in, BOUND, True),
    ("MATCH (a:A)-[:R]->(b)-[:R]->(c)-[r3:R]->(a) WHERE r3.w <> 1 RETURN r3.w AS w, count(*) AS n",
     _by_closing_w, BOUND, True),
    ("MATCH (a:A)-[:R]->(b)-[:R]->(c)-[r3:R]->(a) RETURN a.k AS a, c.k AS c, r3.w AS w "
     "ORDER BY w DESC, a, c LIMIT 4", _heaviest_triangles, BOUND, True),
    ("MATCH (a:A)-[:R]->(b)-[:R]->(c)-[:R]->(d)-[r4:R]->(a) WHERE r4.w > 0 RETURN a.k AS a, count(*) AS n",
     _four_cycles, BOUND, True),
    # Closed by more than one relationship between the same two nodes.
    ("MATCH (a:A)-[:R]->(b)-[:R]->(c)-[r3:R|S]->(a) RETURN c.k AS c, sum(r3.w) AS s, count(*) AS n",
     _closed_by_two_types, BOUND, True),
    ("MATCH (a:A)-[:R]->(b)-[:R]->(c)-[r3]-(a) RETURN c.k AS c, sum(r3.w) AS s, count(*) AS n",
     _closed_either_way, BOUND, True),
    ("MATCH (a:A)-[:R]->(b)-[:S]->(c)<-[:R|S]-(a) RETURN b.k AS b, count(*) AS n", _closing_links_unread, BOUND,
     True),
    # The closing Expand's relationships read: listed with their values.
    ("MATCH (a:A)-[:R]->(b)-[r2:R|S]->(c) WHERE r2.w > 0 AND (c)-[:R]->(a) RETURN c.k AS c, sum(r2.w) AS s",
     _weighed_back, SEMI, True),
    ("MATCH (a:A)-[:R]->(b)-[r2:R]->(c) WHERE NOT (c)-[:R|S]-(a) RETURN sum(r2.w) AS s, count(*) AS n",
     _weighed_not_linked, ANTI, False),
]

MODES = [
    {},
    {"VELKOR_CLOSE_CYCLES": "0"},
    {"VELKOR_BATCH_EXEC": "0"},
    {"VELKOR_BATCH_EXEC": "0", "VELKOR_CLOSE_CYCLES": "0"},
    {"VELKOR_BIND_LINKS": "0"},
]


def _normal(rows):
    return sorted((tuple(repr(v) for v in row) for row in rows))


@pytest.fixture(scope="module", params=["memtable", "flushed", "layered", "twice layered", "deletions",
                                        "several tables"])
def stored(request, tmp_path_factory):
    seed = 41
    client = velkor.Client(f"file://{tmp_path_factory.mktemp('closing') / 'store'}?ns=g")
    return client, Adjacency(load(client, make_graph(seed, nodes=48), request.param, seed))


@pytest.mark.parametrize("mode", MODES, ids=lambda m: ",".join(f"{k}={v}" for k, v in m.items()) or "default")
def test_narrowed_expands_answer_as_the_enumeration(stored, mode, monkeypatch):
    client, adj = stored
    # Fused counts of special shapes would answer some statements first.
    monkeypatch.setenv("VELKOR_SKIP_PATHS", "all")
    for name, value in mode.items():
        monkeypatch.setenv(name, value)
    closing = mode.get("VELKOR_CLOSE_CYCLES") != "0"
    batch = mode.get("VELKOR_BATCH_EXEC") != "0"
    binding = mode.get("VELKOR_BIND_LINKS") != "0"
    failures = []
    for query, model, route, walker_narrows in CASES:
        operators = plan_operators(client, query)
        with RouteEvents() as events:
            got = _normal(tuple(row.values()) for row in client.cypher(query).rows())
        want = _normal(model(adj))
        if got != want:
            failures.append(f"{query}\n  velkor: {got[:8]} ({len(got)})\n  model:  {want[:8]} ({len(want)})")
        # A bound closing relationship keeps the statement on rows without the switch.
        piped = batch and route is not None and (binding or route != BOUND)
        ran = {SEMI: events[SEMI[1]] > 0, ANTI: events[ANTI[1]] > 0, BOUND: events[BOUND[1]] > 0,
               WALKER: events[WALKER] > 0}
        expected = {SEMI: closing and piped and route in (SEMI, BOUND), ANTI: closing and piped and route == ANTI,
                    BOUND: piped and route == BOUND, WALKER: closing and walker_narrows and not piped}
        if ran != expected:
            failures.append(f"{query}\n  routes run {ran}, expected {expected}: {dict(events)}")
        shown = {name for name, _ in (SEMI, ANTI, BOUND) if name in operators}
        if shown != {route[0] for route in (SEMI, ANTI, BOUND) if expected[route]}:
            failures.append(f"{query}\n  EXPLAIN shows {shown}: {operators}")
    assert not failures, "\n".join(failures)


def _triangle_rows(adj, starts, types, direction):
    g = adj.graph
    counts = Counter((_k(g, nodes[1]), _k(g, nodes[2]), g.rels[rels[2]]["w"])
                     for nodes, rels in _paths(adj, "A", [(R, ">"), (R, ">"), (types, direction)])
                     if nodes[3] == nodes[0] and (starts is None or _k(g, nodes[0]) in starts))
    return [key + (n,) for key, n in counts.items()]


@pytest.mark.parametrize("starts,step,types,direction", [
    ({10}, "-[r3:R]->", R, ">"), (None, "-[r3:R]->", R, ">"),
    ({46}, "-[r3:R|S]-", RS, "-"), (None, "-[r3:R|S]-", RS, "-"),
], ids=["few rows", "many rows", "few rows, two types either way", "many rows, two types either way"])
def test_bound_closing_step_reads_records_for_few_rows_and_columns_for_many(stored, starts, step, types, direction,
                                                                           monkeypatch):
    client, adj = stored
    monkeypatch.setenv("VELKOR_SKIP_PATHS", "all")
    where = f"WHERE a.k = {min(starts)} " if starts else ""
    query = (f"MATCH (a:A)-[:R]->(b)-[:R]->(c){step}(a) {where}"
             "RETURN b.k AS b, c.k AS c, r3.w AS w, count(*) AS n")
    with RouteEvents() as events:
        got = _normal(tuple(row.values()) for row in client.cypher(query).rows())
    assert got == _normal(_triangle_rows(adj, starts, types, direction))
    assert events[BOUND[1]] == 1
    assert (events["batch::link_bind.relationship_columns"] > 0) == (starts is None), dict(events)


def test_explain_names_the_closing_step_and_the_test_it_answers(tmp_path):
    client = velkor.Client(f"file://{tmp_path / 'store'}?ns=g")
    client.cypher("CREATE (a:A)-[:R]->(b:A)-[:R]->(c:A)-[:R]->(a)")
    rows = client.cypher("EXPLAIN MATCH (a:A)-[:R]->(b)-[:R]->(c) WHERE NOT (c)-[:R]->(a) "
                         "RETURN count(*) AS n").rows()
    details = {row["operator"]: row.get("detail") for row in rows}
    assert details["BatchExpandNotClosing"] == "(b)-[:R]->(c), ends by tables, not closed by (c)-[:R]->(a), counted", \
        details
    assert details["BatchAntiLinkTest"] == "answered by the step below", details
    assert client.cypher("MATCH (a:A)-[:R]->(b)-[:R]->(c) WHERE NOT (c)-[:R]->(a) "
                         "RETURN count(*) AS n").rows() == [{"n": 0}]
