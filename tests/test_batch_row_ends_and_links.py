"""Variable-length steps read as distinct ends per row or as ends weighed
by their walks, pattern predicates
between bound nodes and cycles closed by an ExpandInto, on column batches,
against a plain enumeration of the pattern over the model graph.

The store is the pattern oracle's hub-heavy graph (cycles, self-loops,
pairs joined both ways and by two types, relationships to a node never
stored, nulls in `x` and `y`) in its storage states. Each statement names
the batch operator EXPLAIN must show (none: the row executor answers);
where one is named its route event must count, and with its switch off
(VELKOR_BATCH_ROW_ENDS=0, VELKOR_BATCH_WALK_COUNTS=0, VELKOR_BATCH_LINKS=0,
VELKOR_CLOSE_CYCLES=0) the operator is gone and the answer the same."""

from collections import defaultdict

import pytest

import velkor

from pattern_oracle_eval import Adjacency, chains, compare, walks
from pattern_oracle_graph import MORE_STATES, load, make_graph, open_state
from route_events import RouteEvents, plan_operators

ROW_ENDS = ("BatchVarExpandRowEnds", "batch::var_expand_rows.ran", "VELKOR_BATCH_ROW_ENDS")
WALKS = ("BatchVarExpandWalkCount", "batch::var_expand_walks.ran", "VELKOR_BATCH_WALK_COUNTS")
ANTI = ("BatchAntiLinkTest", "batch::link_test.ran", "VELKOR_BATCH_LINKS")
SEMI = ("BatchSemiLinkTest", "batch::link_test.ran", "VELKOR_BATCH_LINKS")
INTO = ("BatchExpandIntoTest", "batch::link_test.ran", "VELKOR_BATCH_LINKS")
CLOSING = ("BatchExpandClosing", "batch::expand.closing", "VELKOR_CLOSE_CYCLES")


def prop(graph, key, name):
    return graph.nodes[key][1].get(name)


def labelled(graph, key, label):
    return key in graph.nodes and (label is None or label in graph.nodes[key][0])


def sources(adj, label):
    return adj.nodes_with(label)


def ends(adj, start, types, direction, low, high, label=None):
    """The distinct ends of the walks from `start` (live, with `label`)."""
    return {end for end, _ in walks(adj, start, types, direction, low, high) if labelled(adj.graph, end, label)}


def grouped_distinct(pairs):
    groups = defaultdict(set)
    for key, value in pairs:
        groups[key].add(value)
    return [(key, len(values)) for key, values in groups.items()]


# --- the statements and their answers by enumeration ----------------------

def older_ends_by_x(g):
    adj = Adjacency(g)
    pairs = [(prop(g, b, "x"), b) for a in sources(adj, "A") for b in ends(adj, a, {"R"}, ">", 1, 2, "A")
             if compare("<", prop(g, a, "k"), prop(g, b, "k"))]
    return grouped_distinct(pairs)


def same_x_from_zero(g):
    adj = Adjacency(g)
    pairs = [(prop(g, a, "k"), b) for a in sources(adj, "A") for b in ends(adj, a, {"R", "S"}, "<", 0, 2)
             if compare("=", prop(g, a, "x"), prop(g, b, "x"))]
    return grouped_distinct(pairs)


def distinct_pairs(g):
    adj = Adjacency(g)
    return list({(prop(g, a, "k"), prop(g, b, "k")) for a in sources(adj, "B") for b in ends(adj, a, None, ">", 1, 3, "B")})


def least_and_most_k(g):
    adj = Adjacency(g)
    found = [b for a in sources(adj, "A") for b in ends(adj, a, {"R"}, ">", 1, 3)
             if compare("<>", prop(g, a, "y"), prop(g, b, "y"))]
    ks = [prop(g, b, "k") for b in found]
    xs = {prop(g, b, "x") for b in found} - {None}
    return [(min(ks) if ks else None, max(ks) if ks else None, len(xs))]


def walk_count(g):
    adj = Adjacency(g)
    return [(sum(1 for a in sources(adj, "A") for b, _ in walks(adj, a, {"R"}, ">", 1, 2)
                 if compare("<", prop(g, a, "k"), prop(g, b, "k"))),)]


def walks_both_ways(g):
    adj = Adjacency(g)
    groups = defaultdict(lambda: [0, set()])
    for a in sources(adj, "A"):
        for b, _ in walks(adj, a, {"R", "S"}, "-", 1, 2):
            if labelled(g, b, "B"):
                groups[prop(g, a, "k")][0] += 1
                groups[prop(g, a, "k")][1].add(b)
    return [(k, n, len(ends)) for k, (n, ends) in groups.items()]


def walks_from_two_hops(g):
    adj = Adjacency(g)
    found = [b for a in sources(adj, "B") for b, _ in walks(adj, a, None, ">", 2, 3)]
    xs = [prop(g, b, "x") for b in found if prop(g, b, "x") is not None]
    return [(sum(xs) if xs else None, len(found))]


def walks_in_from_zero(g):
    adj = Adjacency(g)
    counts = defaultdict(int)
    for a in sources(adj, "A"):
        for b, _ in walks(adj, a, {"R"}, "<", 0, 2):
            if labelled(g, b, None):
                counts[prop(g, b, "k")] += 1
    return sorted(counts.items(), key=lambda kn: (-kn[1], kn[0]))[:5]


def walk_pairs_in_order(g):
    adj = Adjacency(g)
    pairs = sorted((prop(g, a, "k"), prop(g, b, "k")) for a in sources(adj, "B") for b, _ in walks(adj, a, {"S"}, "-", 1, 3))
    return pairs[:9]


def walks_after_a_step(g):
    adj = Adjacency(g)
    total = 0
    for a in sources(adj, "A"):
        for _, c in adj.steps(a, {"R"}, ">"):
            total += sum(1 for b, _ in walks(adj, c, {"S", "T"}, "-", 1, 2) if labelled(g, b, "A"))
    return [(total,)]


def sought_sources(g):
    adj = Adjacency(g)
    pairs = [(i, b) for i in (0, 1, 3, 5) for a in sources(adj, "A") if prop(g, a, "x") == i
             for b in ends(adj, a, {"R", "S"}, ">", 1, 2) if compare(">", prop(g, b, "x"), i)]
    return grouped_distinct(pairs)


def two_in_not_closed(g):
    adj = Adjacency(g)
    groups = defaultdict(lambda: [0, 0])
    for a in sources(adj, "A"):
        for nodes, rels in chains(adj, a, [({"R"}, "<", None), ({"R"}, "<", None)]):
            _, b, c = nodes
            if not adj.linked(c, a, {"R"}, ">"):
                groups[prop(g, b, "x")][0] += g.rels[rels[1]]["w"]
                groups[prop(g, b, "x")][1] += 1
    return [(k, v, n) for k, (v, n) in groups.items()]


def linked_back(g):
    adj = Adjacency(g)
    return [(sum(1 for a in sources(adj, "A") for _, b in adj.steps(a, {"R"}, ">") if adj.linked(b, a, {"S"}, ">")),)]


def not_linked_either_way(g):
    adj = Adjacency(g)
    counts = defaultdict(int)
    for a in sources(adj, "A"):
        for _, b in adj.steps(a, {"R"}, ">"):
            if not adj.linked(b, a, {"R", "S"}, "-"):
                counts[prop(g, a, "k")] += 1
    return list(counts.items())


def no_self_loop(g):
    adj = Adjacency(g)
    return [(sum(1 for a in sources(adj, "A") for _, b in adj.steps(a, {"R"}, ">") if not adj.linked(b, b, {"R"}, ">")),)]


def closed_triangles(g):
    adj = Adjacency(g)
    counts = defaultdict(int)
    for a in sources(adj, "A"):
        steps = [({"R"}, ">", None), ({"R"}, ">", None), ({"R"}, ">", lambda n, a=a: n == a)]
        for nodes, _ in chains(adj, a, steps):
            counts[prop(g, nodes[1], "k")] += 1
    return list(counts.items())


def closed_not_back(g):
    adj = Adjacency(g)
    degrees = defaultdict(int)
    for a in sources(adj, "A"):
        steps = [({"R"}, ">", None), ({"S"}, ">", lambda n: labelled(g, n, "A")), ({"R"}, ">", lambda n, a=a: n == a)]
        for nodes, _ in chains(adj, a, steps):
            if not adj.linked(nodes[2], a, {"S"}, ">"):
                degrees[nodes[1]] += 1
    kept = [d for d in degrees.values() if d > 1]
    return [(len(kept), max(kept) if kept else None)]


def back_weights(g):
    adj = Adjacency(g)
    total = 0
    for a in sources(adj, "A"):
        for nodes, rels in chains(adj, a, [({"R"}, ">", None), ({"R"}, ">", lambda n, a=a: n == a)]):
            total += g.rels[rels[1]]["w"]
    return [(total,)]


def first_back_pairs(g):
    adj = Adjacency(g)
    found = sorted({(prop(g, a, "k"), prop(g, nodes[1], "k")) for a in sources(adj, "A")
                    for nodes, _ in chains(adj, a, [({"R"}, ">", None), ({"R"}, ">", lambda n, a=a: n == a)])})
    return found[:7]


def closed_back_into(g):
    adj = Adjacency(g)
    total = 0
    for a in sources(adj, "A"):
        steps = [({"R"}, "<", None), ({"R"}, "<", lambda n, a=a: n == a)]
        total += sum(1 for _ in chains(adj, a, steps))
    return [(total,)]


# (statement, its answer, the batch operators that answer: (EXPLAIN name,
# route event, switch) each)
CASES = [
    ("MATCH (a:A)-[:R*1..2]->(b:A) WHERE a.k < b.k RETURN b.x AS x, count(DISTINCT b) AS n",
     older_ends_by_x, [ROW_ENDS]),
    ("MATCH (a:A)<-[:R|S*0..2]-(b) WHERE a.x = b.x RETURN a.k AS k, count(DISTINCT b) AS n", same_x_from_zero, [ROW_ENDS]),
    ("MATCH (a:B)-[*1..3]->(b:B) RETURN DISTINCT a.k AS a, b.k AS b", distinct_pairs, [ROW_ENDS]),
    ("MATCH (a:A)-[:R*..3]->(b) WHERE a.y <> b.y RETURN min(b.k) AS lo, max(b.k) AS hi, count(DISTINCT b.x) AS xs",
     least_and_most_k, [ROW_ENDS]),
    ("MATCH (a:A)-[:R*1..2]->(b) WHERE a.k < b.k RETURN count(b) AS n", walk_count, [WALKS]),
    ("MATCH (a:A)-[:R|S*1..2]-(b:B) RETURN a.k AS k, count(*) AS n, count(DISTINCT b) AS d", walks_both_ways, [WALKS]),
    ("MATCH (a:B)-[*2..3]->(b) RETURN sum(b.x) AS s, count(*) AS n", walks_from_two_hops, [WALKS]),
    ("MATCH (a:A)<-[:R*0..2]-(b) RETURN b.k AS k, count(*) AS n ORDER BY n DESC, k LIMIT 5", walks_in_from_zero, [WALKS]),
    ("MATCH (a:B)-[:S*1..3]-(b) RETURN a.k AS a, b.k AS b ORDER BY a, b LIMIT 9", walk_pairs_in_order, [WALKS]),
    ("MATCH (a:A)-[:R]->(c) MATCH (c)-[:S|T*..2]-(b:A) RETURN count(*) AS n", walks_after_a_step, [WALKS]),
    ("MATCH (a:A)<-[r1:R]-(b)<-[r2:R]-(c) WHERE NOT (c)-[:R]->(a) RETURN b.x AS k, sum(r2.w) AS v, count(*) AS n",
     two_in_not_closed, [ANTI]),
    ("MATCH (a:A)-[:R]->(b) WHERE (b)-[:S]->(a) RETURN count(*) AS n", linked_back, [SEMI]),
    ("MATCH (a:A)-[:R]->(b) WHERE NOT (b)-[:R|S]-(a) RETURN a.k AS k, count(*) AS n", not_linked_either_way, [ANTI]),
    ("MATCH (a:A)-[:R]->(b) WHERE NOT (b)-[:R]->(b) RETURN count(*) AS n", no_self_loop, [ANTI]),
    ("MATCH (a:A)-[r1:R]->(b)-[r2:R]->(c)-[r3:R]->(a) RETURN b.k AS k, count(*) AS n", closed_triangles, [INTO, CLOSING]),
    ("MATCH (a:A)-[r1:R]->(b)-[r2:S]->(c:A)-[r3:R]->(a) WHERE NOT (c)-[:S]->(a) "
     "WITH b, count(*) AS deg WHERE deg > 1 RETURN count(*) AS n, max(deg) AS m", closed_not_back, [INTO, CLOSING, ANTI]),
    ("MATCH (a:A)<-[r1:R]-(b)<-[r2:R]-(a) RETURN count(*) AS n", closed_back_into, [INTO, CLOSING]),
    # The closing relationship read, and the rows handed on by a top-k:
    # the ExpandInto binds it, which the row executor does.
    ("MATCH (a:A)-[r1:R]->(b)-[r2:R]->(a) RETURN sum(r2.w) AS v", back_weights, []),
    ("MATCH (a:A)-[r1:R]->(b)-[r2:R]->(a) RETURN a.k AS a, b.k AS b ORDER BY a, b LIMIT 7", first_back_pairs, []),
]


def _normal(rows):
    return sorted((tuple(row.values()) for row in rows), key=repr)


def _answers(client, graph, cases, off=None):
    """Failures of `cases`: answers unlike the model's, and routes not
    shown or run (with the switch `off` turned off: its routes shown)."""
    failures = []
    for query, model, routes in cases:
        operators = plan_operators(client, query)
        with RouteEvents() as events:
            got = _normal(client.cypher(query).rows())
        for name, event, switch in routes:
            if off is None and (name not in operators or events[event] < 1):
                failures.append(f"{query}\n  {name} not shown or {event} not run: {operators} {dict(events)}")
            if switch == off and (name in operators or events[event] > 0):
                failures.append(f"{query}\n  {name} shown or {event} run with {off}=0: {operators}")
        expected = sorted(model(graph), key=repr)
        if got != expected:
            failures.append(f"{query}\n  velkor: {got[:10]}\n  model:  {expected[:10]}")
    return failures


@pytest.fixture(autouse=True)
def _general_operators(monkeypatch):
    # The fused counts of special shapes would answer some statements first;
    # a property equality is sought through its index whatever the estimates.
    monkeypatch.setenv("VELKOR_SKIP_PATHS", "all")
    monkeypatch.setenv("VELKOR_INDEX_SEEKS", "always")


@pytest.mark.parametrize("state", ["memtable", "flushed", "twice layered", "wide layered"] + list(MORE_STATES))
def test_batch_routes_answer_as_the_enumeration(tmp_path, state):
    seed = 31
    uri = f"file://{tmp_path / 'store'}?ns=g"
    if state == "reopened":
        client, graph = open_state(uri, make_graph(seed), state, seed)
    else:
        client = velkor.Client(uri)
        graph = load(client, make_graph(seed), state, seed)
    failures = _answers(client, graph, CASES)
    assert not failures, "\n".join(failures)


@pytest.mark.parametrize("switch", sorted({route[2] for _, _, routes in CASES for route in routes}))
def test_with_the_switch_off_the_rows_answer_alike(tmp_path, monkeypatch, switch):
    monkeypatch.setenv(switch, "0")
    seed = 32
    client = velkor.Client(f"file://{tmp_path / 'store'}?ns=g")
    graph = load(client, make_graph(seed), "layered", seed)
    cases = [case for case in CASES if any(route[2] == switch for route in case[2])]
    failures = _answers(client, graph, cases, off=switch)
    assert not failures, "\n".join(failures)


@pytest.mark.parametrize("state", ["flushed", "several tables"])
def test_sought_sources_carry_their_rows_values(tmp_path, state):
    # The sources sought through the index's side-car (a flushed table's),
    # each row carrying `i` past the step.
    client = velkor.Client(f"file://{tmp_path / 'store'}?ns=g")
    graph = load(client, make_graph(35), state, 35)
    query = "UNWIND [0, 1, 3, 5] AS i MATCH (a:A {x: i})-[:R|S*1..2]->(b) WHERE b.x > i RETURN i, count(DISTINCT b) AS n"
    assert _answers(client, graph, [(query, sought_sources, [ROW_ENDS])]) == []


def test_a_relationship_read_above_keeps_the_expand_into_out(tmp_path, monkeypatch):
    client = velkor.Client(f"file://{tmp_path / 'store'}?ns=g")
    load(client, make_graph(34), "flushed", 34)
    for query in ("MATCH (a:A)-[r1:R]->(b)-[r2:R]->(a) RETURN sum(r2.w) AS v",
                  "MATCH (a:A)-[r1:R]->(b)-[r2:R]->(a) RETURN a.k AS a, b.k AS b, r2.w AS w ORDER BY a, b, w LIMIT 7"):
        operators = plan_operators(client, query)
        assert INTO[0] not in operators, (query, operators)
    # A top-k handing on every name reads the relationship too.
    monkeypatch.setenv("VELKOR_WEIGHTED_ROWS", "0")
    query = "MATCH (a:A)-[r1:R]->(b)-[r2:R]->(a) RETURN a.k AS a, b.k AS b ORDER BY a, b LIMIT 7"
    operators = plan_operators(client, query)
    assert INTO[0] not in operators, (query, operators)


def test_a_switch_turned_off_later_replans(tmp_path, monkeypatch):
    # The switches are part of the plan cache's key: a plan made with the
    # route on is not reused with it off.
    client = velkor.Client(f"file://{tmp_path / 'store'}?ns=g")
    graph = load(client, make_graph(33), "flushed", 33)
    query, model, (route,) = CASES[0]
    assert _answers(client, graph, [CASES[0]]) == []
    monkeypatch.setenv(route[2], "0")
    with RouteEvents() as events:
        assert _normal(client.cypher(query).rows()) == sorted(model(graph), key=repr)
    assert events[route[1]] == 0
