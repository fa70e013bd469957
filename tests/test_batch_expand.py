"""Expansions on column batches against a plain Python model.

Each statement matches a chain of one to three hops from a labelled scan
(directions, one or several types or any, undirected self-loops, a label
on the target, relationship and target filters) and aggregates or ranks
what it binds. The model enumerates the chain's bindings over the graph's
live relationships with relationship uniqueness (no relationship twice in
one match) and works out the answer in Python. The store is the pattern
oracle's hub-heavy graph in its storage states (memtable, flushed, several
tables, deletions); special paths are skipped so that the batch operators
answer, which the route events and EXPLAIN confirm: an Expand whose
relationship and target nothing above reads becomes a count
(BatchExpandCount) whose weights the aggregates take."""

from collections import Counter, defaultdict

import pytest

import velkor

from pattern_oracle_graph import load, make_graph
from route_events import RouteEvents

OUT, IN, BOTH = "out", "in", "both"


def chains(graph, start_label, hops):
    """Every binding (nodes, relationships) of the chain: a start under
    `start_label` (any node for None), then per hop (types or None, direction, target label or
    None) a live relationship to a live node, no relationship twice."""
    rels = graph.live_rels()
    by_node = defaultdict(list)
    for rel in sorted(rels):
        _, src, dst = rel
        by_node[src].append((rel, dst, OUT))
        if dst != src:
            by_node[dst].append((rel, src, IN))
        else:
            by_node[dst].append((rel, src, "loop"))
    out = []

    def walk(nodes, taken):
        if len(taken) == len(hops):
            out.append((list(nodes), list(taken)))
            return
        types, direction, label = hops[len(taken)]
        for rel, partner, way in by_node[nodes[-1]]:
            if types is not None and rel[0] not in types:
                continue
            if way == "loop":
                # A self-loop's second entry: the first (OUT) holds it
                # for OUT and BOTH, so that it is met once either way.
                if direction != IN:
                    continue
            elif direction != BOTH and way != direction:
                continue
            if rel in taken or (label is not None and label not in graph.nodes[partner][0]):
                continue
            walk(nodes + [partner], taken + [rel])

    for key, (labels, _) in sorted(graph.nodes.items()):
        if start_label is None or start_label in labels:
            walk([key], [])
    return out


def prop(graph, key, name):
    return graph.nodes[key][1].get(name)


def rel_prop(graph, rel, name):
    return graph.rels[rel].get(name)


def grouped(bindings, key_of):
    groups = defaultdict(list)
    for b in bindings:
        groups[key_of(b)].append(b)
    return groups


def total(values):
    """sum() as velkor gives it: null over no values."""
    values = [v for v in values if v is not None]
    return sum(values) if values else None


def mean(values):
    values = [v for v in values if v is not None]
    return sum(values) / len(values) if values else None


def least(values):
    values = [v for v in values if v is not None]
    return min(values) if values else None


def one_hop_counts(g):
    binds = chains(g, "A", [({"R"}, OUT, None)])
    return [(k, len(bs)) for k, bs in grouped(binds, lambda b: prop(g, b[0][0], "k")).items()]


def two_hop_undirected(g):
    binds = chains(g, "A", [(None, BOTH, None), (None, BOTH, None)])
    return [(k, len(bs), total(prop(g, b[0][0], "x") for b in bs))
            for k, bs in grouped(binds, lambda b: prop(g, b[0][0], "k")).items()]


def two_hop_labelled_end(g):
    binds = chains(g, "A", [({"R", "S"}, IN, None), ({"R"}, OUT, "B")])
    rows = []
    for k, bs in grouped(binds, lambda b: prop(g, b[0][1], "k")).items():
        rows.append((k, len(bs), mean(prop(g, b[0][0], "k") for b in bs),
                     least(prop(g, b[0][1], "x") for b in bs), len({prop(g, b[0][0], "k") for b in bs})))
    return rows


def three_hop_unique(g):
    binds = chains(g, "A", [({"R"}, BOTH, None)] * 3)
    return [(len(binds), total(rel_prop(g, b[1][0], "w") for b in binds))]


def filtered_rows(g):
    binds = chains(g, "A", [(None, OUT, "A"), (None, OUT, None)])
    binds = [b for b in binds if rel_prop(g, b[1][0], "w") > 0 and prop(g, b[0][2], "x") == 1]
    counts = Counter((prop(g, b[0][0], "k"), prop(g, b[0][1], "k")) for b in binds)
    return [(a, b, c) for (a, b), c in counts.items()]


def repeated_collect(g):
    binds = chains(g, "A", [({"R"}, BOTH, None), ({"R"}, BOTH, None)])
    return [(k, sorted(prop(g, b[0][1], "k") for b in bs))
            for k, bs in grouped(binds, lambda b: prop(g, b[0][0], "k")).items()]


def degree_by_node(g):
    binds = chains(g, "C", [(None, BOTH, None)])
    return [(k, len(bs)) for k, bs in grouped(binds, lambda b: prop(g, b[0][1], "k")).items()]


def top_ends(g):
    binds = chains(g, "A", [(None, OUT, None), (None, OUT, None)])
    rows = sorted(((prop(g, b[0][2], "k"), prop(g, b[0][0], "k")) for b in binds), key=lambda r: (-r[0], r[1]))
    return [(a, c) for c, a in rows[:5]]


def distinct_ends(g):
    binds = chains(g, "B", [({"S", "T"}, BOTH, None), (None, IN, "A")])
    return [(len({b[0][2] for b in binds}), len({b[1][0] for b in binds}))]


def case_branches(g):
    binds = chains(g, "A", [(None, OUT, "A")])
    values = Counter()
    for b in binds:
        x, k = prop(g, b[0][1], "x"), prop(g, b[0][1], "k")
        values[(k if x is not None and x < 2 else -k) if x is not None else -k] += 1
    return list(values.items())


def scan_case_branches(g):
    values = Counter()
    for labels, p in g.nodes.values():
        if "A" in labels:
            values[p["k"] if p.get("x") is not None and p["x"] < 2 else -p["k"]] += 1
    return list(values.items())


def unnamed_steps(g):
    binds = chains(g, "A", [({"R"}, OUT, None), ({"S"}, IN, None)])
    return [(k, len(bs)) for k, bs in grouped(binds, lambda b: prop(g, b[0][1], "k")).items()]


# (statement, model, ordered, counted: whether an Expand counts)
CASES = [
    ("MATCH (a:A)-[r:R]->(b) RETURN a.k AS k, count(*) AS c", one_hop_counts, False, True),
    ("MATCH (a:A)-[r1]-(b)-[r2]-(c) RETURN a.k AS k, count(*) AS c, sum(a.x) AS s",
     two_hop_undirected, False, True),
    ("MATCH (a:A)<-[r1:R|S]-(b)-[r2:R]->(c:B) RETURN b.k AS k, count(*) AS c, avg(a.k) AS m, "
     "min(b.x) AS lo, count(DISTINCT a.k) AS d", two_hop_labelled_end, False, True),
    ("MATCH (a:A)-[r1:R]-(b)-[r2:R]-(c)-[r3:R]-(d) RETURN count(*) AS c, sum(r1.w) AS s",
     three_hop_unique, False, True),
    ("MATCH (a:A)-[r1]->(b:A)-[r2]->(c) WHERE r1.w > 0 AND c.x = 1 RETURN a.k AS k, b.k AS bk, count(*) AS c",
     filtered_rows, False, False),
    ("MATCH (a:A)-[r1:R]-(b)-[r2:R]-(c) RETURN a.k AS k, collect(b.k) AS bs", repeated_collect, False, True),
    ("MATCH (a:C)-[r]-(b) WITH b, count(*) AS deg RETURN b.k AS k, deg", degree_by_node, False, False),
    ("MATCH (a:A)-[r1]->(b)-[r2]->(c) RETURN a.k AS a, c.k AS c ORDER BY c DESC, a LIMIT 5", top_ends, True, False),
    ("MATCH (a:B)-[r1:S|T]-(b)<-[r2]-(c:A) RETURN count(DISTINCT c) AS n, count(DISTINCT r1) AS r",
     distinct_ends, False, False),
    ("MATCH (a:A)-[:R]->(b)<-[:S]-(c) RETURN b.k AS k, count(*) AS c", unnamed_steps, False, True),
    # The branches read a column for other rows than the condition does;
    # met from b, the step to a counts.
    ("MATCH (a:A)-[r]->(b:A) RETURN CASE WHEN b.x < 2 THEN b.k ELSE -b.k END AS v, count(*) AS c",
     case_branches, False, True),
    ("MATCH (a:A) RETURN CASE WHEN a.x < 2 THEN a.k ELSE -a.k END AS v, count(*) AS c",
     scan_case_branches, False, False),
]


def _normal(row):
    return tuple(sorted(v) if isinstance(v, list) else v for v in row)


def _exact(rows):
    """Rows with exact kinds (1 and 1.0 differ), floats to 9 digits."""
    def one(v):
        if isinstance(v, float):
            return ("float", round(v, 9))
        if isinstance(v, list):
            return ("list", tuple(one(x) for x in v))
        return (type(v).__name__, v)
    return [tuple(one(v) for v in row) for row in rows]


@pytest.mark.parametrize("state", ["memtable", "layered", "twice layered", "wide layered"])
def test_expansions_on_batches_answer_as_the_model(tmp_path, state, monkeypatch):
    monkeypatch.setenv("VELKOR_SKIP_PATHS", "all")
    client = velkor.Client(f"file://{tmp_path / 'store'}?ns=g")
    graph = load(client, make_graph(11), state, 11)
    failures = []
    for query, model, ordered, counted in CASES:
        operators = [row["operator"] for row in client.cypher("EXPLAIN " + query).rows()]
        assert ("BatchExpandCount" in operators) == counted, (query, operators)
        assert any(o.startswith("BatchExpand") for o in operators) or counted or "-[" not in query, (query, operators)
        with RouteEvents() as events:
            got = [_normal(tuple(row.values())) for row in client.cypher(query).rows()]
        assert events["batch::pipeline.ran"] == 1, (query, dict(events))
        expected = [_normal(row) for row in model(graph)]
        if not ordered:
            got, expected = sorted(got, key=repr), sorted(expected, key=repr)
        if _exact(got) != _exact(expected):
            failures.append(f"{query}\n  velkor: {got[:10]}\n  model:  {expected[:10]}")
    assert not failures, "\n".join(failures)


def test_expansions_without_batches_answer_alike(tmp_path, monkeypatch):
    monkeypatch.setenv("VELKOR_SKIP_PATHS", "all")
    client = velkor.Client(f"file://{tmp_path / 'store'}?ns=g")
    graph = load(client, make_graph(12), "twice", 12)
    monkeypatch.setenv("VELKOR_BATCH_EXEC", "0")
    for query, model, ordered, _ in CASES:
        assert not any(row["operator"].startswith("Batch") for row in client.cypher("EXPLAIN " + query).rows())
        with RouteEvents() as events:
            got = [_normal(tuple(row.values())) for row in client.cypher(query).rows()]
        assert events["batch::pipeline.ran"] == 0
        expected = [_normal(row) for row in model(graph)]
        if not ordered:
            got, expected = sorted(got, key=repr), sorted(expected, key=repr)
        assert _exact(got) == _exact(expected), query
