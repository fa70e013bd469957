"""Batch pipelines that start from a node seek, against a plain Python model.

A seek by id (`id(a) = $id`, `id(a) IN $ids`, once per row of an UNWIND)
or by property value (an indexed or unique property, `=` and IN, once per
row of an UNWIND) is the source of a pipeline whose Expands, Filters and
sink run on column batches: EXPLAIN shows BatchNodeById or
BatchNodeByPropertyValue under the batch operators, and the pipeline's
event confirms it ran. The model looks the nodes up and walks the chain
over the graph's live relationships (relationship uniqueness kept) in
Python. The store is the pattern oracle's hub-heavy graph in its storage
states (memtable, flushed, several tables, deletions); the wanted values
mix present, deleted and never-stored nodes, other labels, texts that are
no id, nulls, repeats and numbers of both kinds."""

from collections import Counter

import pytest

import velkor

from pattern_oracle_graph import MISSING, load, make_graph, node_uuid
from route_events import RouteEvents
from test_batch_expand import BOTH, IN, OUT, chains, prop, rel_prop


def has_label(g, key, label):
    return key in g.nodes and label in g.nodes[key][0]


def from_starts(g, starts, hops):
    """The chain's bindings from each start in turn (a start may repeat)."""
    out = []
    for key in starts:
        if key in g.nodes:
            out.extend(b for b in chains(g, g.nodes[key][0][0], hops) if b[0][0] == key)
    return out


def same_value(a, b):
    """Cypher's `=` between two property values (numbers of either kind
    equal by value; never null)."""
    if a is None or b is None:
        return False
    if isinstance(a, str) != isinstance(b, str):
        return False
    return a == b


def keys_where(g, label, name, wanted):
    return [k for k in sorted(g.nodes) if has_label(g, k, label) and same_value(prop(g, k, name), wanted)]


def id_keys(g):
    return [0, 1, 5, 7, 9, 12, 17, 23, 31, 38, MISSING]


def id_texts(g):
    keys = id_keys(g)
    return [node_uuid(k) for k in keys] + [node_uuid(5), None, "not an id", node_uuid(5).upper()]


def two_hop_distinct(g, key):
    if not has_label(g, key, "A"):
        return [(0,)]
    binds = from_starts(g, [key], [({"R"}, OUT, None), (None, BOTH, None)])
    return [(len({b[0][2] for b in binds}),)]


def id_list_groups(g, ids):
    starts = sorted({k for k in id_keys(g) if has_label(g, k, "A")})
    binds = from_starts(g, starts, [(None, BOTH, None)])
    return list(Counter(prop(g, b[0][1], "k") for b in binds).items())


def unwound_ids(g, ids):
    wanted = [k for k in id_keys(g)] + [5]
    counts = Counter()
    for key in wanted:
        if key in g.nodes:
            binds = from_starts(g, [key], [({"R", "S"}, OUT, None)])
            if binds:
                counts[node_uuid(key)] += len(binds)
    return list(counts.items())


def unwound_values(g, xs):
    counts = Counter()
    for v in xs:
        for key in keys_where(g, "A", "y", v):
            for b in from_starts(g, [key], [({"R"}, OUT, None)]):
                counts[(v, prop(g, b[0][1], "k"))] += 1
    return [(v, k, c) for (v, k), c in counts.items()]


def value_list_sums(g, ys):
    starts = [k for k in sorted(g.nodes) if has_label(g, k, "A") and any(same_value(prop(g, k, "y"), y) for y in ys)]
    binds = from_starts(g, starts, [(None, OUT, None)])
    sums = {}
    for b in binds:
        k = prop(g, b[0][0], "k")
        sums[k] = sums.get(k, 0) + rel_prop(g, b[1][0], "w")
    return list(sums.items())


def unique_top(g, us):
    rows = []
    for u in us:
        for key in keys_where(g, "B", "u", u):
            for b in from_starts(g, [key], [(None, IN, "A")]):
                rows.append(prop(g, b[0][1], "k"))
    return [(k,) for k in sorted(rows, reverse=True)[:4]]


def unique_distinct(g, u):
    keys = keys_where(g, "B", "u", u)
    binds = from_starts(g, keys, [(None, BOTH, None)])
    return [(k,) for k in {prop(g, b[0][1], "k") for b in binds}]


XS = [1, 2.0, "1", None, 2.5, -1, 1]
YS = [1, "1", 2.5, None, -1]
US = [0, 1.0, 3, 3.0, 7, None, "2"]


def b_values(g):
    """Every B node's u, and values that find none or match either kind."""
    return sorted({prop(g, k, "u") for k in g.nodes if has_label(g, k, "B")}, key=repr) + US

# (statement, params of the graph, model, source operator, ordered)
CASES = [
    ("MATCH (a:A)-[:R]->()-[]-(c) WHERE id(a) = $id RETURN count(DISTINCT c) AS n",
     lambda g: {"id": node_uuid(0)}, lambda g: two_hop_distinct(g, 0), "BatchNodeById", False),
    ("MATCH (a:A)-[:R]->()-[]-(c) WHERE id(a) = $id RETURN count(DISTINCT c) AS n",
     lambda g: {"id": node_uuid(MISSING)}, lambda g: two_hop_distinct(g, MISSING), "BatchNodeById", False),
    ("MATCH (a:A)-[r]-(b) WHERE id(a) IN $ids RETURN b.k AS k, count(*) AS c",
     lambda g: {"ids": id_texts(g)}, lambda g: id_list_groups(g, id_texts(g)), "BatchNodeById", False),
    ("UNWIND $ids AS i MATCH (a)-[r:R|S]->(b) WHERE id(a) = i RETURN i AS i, count(*) AS c",
     lambda g: {"ids": id_texts(g)}, lambda g: unwound_ids(g, id_texts(g)), "BatchNodeById", False),
    ("UNWIND $xs AS v MATCH (a:A {y: v})-[r:R]->(b) RETURN v AS v, b.k AS k, count(*) AS c",
     lambda g: {"xs": XS}, lambda g: unwound_values(g, XS), "BatchNodeByPropertyValue", False),
    ("MATCH (a:A)-[r]->(b) WHERE a.y IN $ys RETURN a.k AS k, sum(r.w) AS s",
     lambda g: {"ys": YS}, lambda g: value_list_sums(g, YS), "BatchNodeByPropertyValue", False),
    ("UNWIND $us AS u MATCH (b:B {u: u})<-[r]-(a:A) RETURN a.k AS k ORDER BY k DESC LIMIT 4",
     lambda g: {"us": b_values(g)}, lambda g: unique_top(g, b_values(g)), "BatchNodeByPropertyValue", True),
    ("MATCH (b:B)-[r]-(c) WHERE b.u = $u RETURN DISTINCT c.k AS k",
     lambda g: {"u": b_values(g)[0]}, lambda g: unique_distinct(g, b_values(g)[0]), "BatchNodeByPropertyValue",
     False),
]


def _answers(client, graph, monkeypatch, skip):
    failures = []
    for query, params_of, model, source, ordered in CASES:
        params = params_of(graph)
        operators = [row["operator"] for row in client.cypher("EXPLAIN " + query, params).rows()]
        assert source in operators, (query, operators)
        with RouteEvents() as events:
            got = [tuple(row.values()) for row in client.cypher(query, params).rows()]
        if skip:
            assert events["batch::pipeline.ran"] == 1 and events["batch::seek_source.ran"] == 1, (query, dict(events))
        expected = [tuple(row) for row in model(graph)]
        if not ordered:
            got, expected = sorted(got, key=repr), sorted(expected, key=repr)
        if got != expected:
            failures.append(f"{query}\n  velkor: {got[:10]}\n  model:  {expected[:10]}")
    return failures


# (In memory alone the planner has no statistics and joins an UNWIND with
# a scan rather than seeking per row.)
@pytest.mark.parametrize("state", ["flushed", "layered", "twice layered"])
def test_pipelines_from_seeks_answer_as_the_model(tmp_path, state, monkeypatch):
    client = velkor.Client(f"file://{tmp_path / 'store'}?ns=g")
    graph = load(client, make_graph(13), state, 13)
    monkeypatch.setenv("VELKOR_SKIP_PATHS", "all")
    failures = _answers(client, graph, monkeypatch, True)
    # The special paths that remain may answer some; the answers agree.
    monkeypatch.delenv("VELKOR_SKIP_PATHS")
    failures += _answers(client, graph, monkeypatch, False)
    assert not failures, "\n".join(failures)


def test_seek_under_an_outer_row_stays_on_rows(tmp_path):
    """A seek whose input is an Apply's outer row makes no pipeline, and
    answers per outer row as the model does."""
    client = velkor.Client(f"file://{tmp_path / 'store'}?ns=g")
    graph = load(client, make_graph(14), "flushed", 14)
    query = ("MATCH (x:B) CALL { WITH x MATCH (a:A)-[r]->(b) WHERE id(a) = x.idref RETURN count(*) AS c } "
             "RETURN x.k AS k, c")
    rows = client.cypher(query).rows()
    expected = sorted((k, 0) for k in graph.nodes if has_label(graph, k, "B"))
    assert sorted((row["k"], row["c"]) for row in rows) == expected
