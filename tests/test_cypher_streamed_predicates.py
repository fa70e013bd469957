"""Two-hop patterns filtered by a pattern predicate between their bound ends
(friends of friends who are, or are not, friends), whose rows stream through
the predicate's lookup, against a plain Python enumeration over the pattern
oracle's graph in each of its storage states. The aggregates that ignore
repeated rows (DISTINCT, min, max) and those that count them (count, sum)
are both asked, so rows dropped as repeats show. Each runs with the special
paths on and skipped."""

import collections

import pytest

import velkor

from pattern_oracle_eval import Adjacency, chains
from pattern_oracle_graph import STATES, load, make_graph


def _k(graph, node):
    return graph.nodes[node][1]["k"]


def _adjacency(graph):
    """The graph's Adjacency, made once per graph."""
    if not hasattr(graph, "adjacency"):
        graph.adjacency = Adjacency(graph)
    return graph.adjacency


def _linked(graph, types, src, dst):
    return _adjacency(graph).linked(src, dst, types, ">")


def _chain_ends(graph, steps):
    """(a, c) of every walk a -> b -> c of `steps`, one entry per walk."""
    adjacency = _adjacency(graph)
    return [(a, nodes[-1]) for a in adjacency.out for nodes, _ in chains(adjacency, a, steps)]


def _mixed_two_hops(graph, first_type, second_type):
    """(a, c) of every walk a -[first_type]-> b -[second_type]-> c taking two
    different relationships, one entry per walk."""
    return _chain_ends(graph, [({first_type}, ">", None), ({second_type}, ">", None)])


def _two_hops(graph, types):
    """(a, c) of every walk a -> b -> c over `types` taking two different
    relationships, one entry per walk."""
    return _chain_ends(graph, [(types, ">", None)] * 2)


def _group(pairs):
    out = collections.defaultdict(set)
    for a, c in pairs:
        out[a].add(c)
    return out


def _per_a(types, keep, fold):
    """Per a, `fold` of the c of the walks that `keep(graph, a, c)` keeps."""
    def expected(graph):
        ends = collections.defaultdict(list)
        for a, c in _two_hops(graph, types):
            if keep(graph, a, c):
                ends[a].append(c)
        return [(_k(graph, a), fold(graph, cs)) for a, cs in ends.items()]
    return expected


def _not_friends(types):
    return lambda g, a, c: a != c and not _linked(g, types, a, c)


def _friends(types):
    return lambda g, a, c: _linked(g, types, a, c)


CASES = [
    ("MATCH (a)-[:R]->()-[:R]->(c) WHERE NOT (a)-[:R]->(c) AND a <> c RETURN a.k AS a, count(DISTINCT c) AS n",
     _per_a({"R"}, _not_friends({"R"}), lambda g, cs: len(set(cs)))),
    ("MATCH (a)-[:R]->()-[:R]->(c) WHERE NOT (a)-[:R]->(c) AND a <> c RETURN a.k AS a, count(c) AS n",
     _per_a({"R"}, _not_friends({"R"}), lambda g, cs: len(cs))),
    ("MATCH (a)-[:R|S]->()-[:R|S]->(c) WHERE NOT (a)-[:R|S]->(c) AND a <> c "
     "RETURN a.k AS a, min(c.k) AS lo, max(c.k) AS hi",
     _per_a({"R", "S"}, _not_friends({"R", "S"}),
            lambda g, cs: (min(_k(g, c) for c in cs), max(_k(g, c) for c in cs)))),
    ("MATCH (a)-[:R]->()-[:R]->(c) WHERE (a)-[:R]->(c) RETURN a.k AS a, count(DISTINCT c.k) AS n, sum(c.k) AS s",
     _per_a({"R"}, _friends({"R"}), lambda g, cs: (len({_k(g, c) for c in cs}), sum(_k(g, c) for c in cs)))),
    # The ends are read by identity alone (bound by their ids).
    ("MATCH (a)-[:R]->()-[:S]->(c:B) WHERE c <> a RETURN a.k AS a, count(DISTINCT c) AS n",
     lambda g: [(_k(g, a), len(cs)) for a, cs in _group(
         (a, c) for a, c in _mixed_two_hops(g, "R", "S") if a != c and "B" in g.nodes[c][0]).items()]),
    ("MATCH (a)-[:R]->()-[:R]->(c) WHERE NOT (c)<-[:S]-(a) RETURN DISTINCT a.k AS a, c.k AS c",
     lambda g: sorted({(_k(g, a), _k(g, c)) for a, c in _two_hops(g, {"R"}) if not _linked(g, {"S"}, a, c)})),
]


def _flat(row):
    out = []
    for v in row:
        out.extend(v) if isinstance(v, tuple) else out.append(v)
    return tuple(out)


def _key(row):
    return tuple(repr(v) for v in _flat(row))


@pytest.fixture(scope="module", params=STATES)
def stored(request, tmp_path_factory):
    graph = make_graph(7, nodes=30)
    client = velkor.Client(f"file://{tmp_path_factory.mktemp('streamed') / 'store'}?ns=g")
    return client, load(client, graph, request.param, 7)


@pytest.mark.parametrize("skip", ["", "all"])
def test_two_hops_filtered_by_a_lookup_match_the_walks(stored, skip, monkeypatch):
    client, graph = stored
    monkeypatch.setenv("VELKOR_SKIP_PATHS", skip)
    failures = []
    for query, expected in CASES:
        want = sorted(map(_key, expected(graph)))
        got = sorted(_key(tuple(row.values())) for row in client.cypher(query).rows())
        if got != want:
            failures.append(f"{query}\n  velkor: {got[:6]} ({len(got)} rows)\n  model:  {want[:6]} ({len(want)} rows)")
    assert not failures, "\n".join(failures)


def test_the_lookup_shows_in_the_plan(stored):
    client, _ = stored
    ops = [row["operator"] for row in client.cypher("EXPLAIN " + CASES[0][0]).rows()]
    assert "AntiSemiApply" in ops and "ExpandInto" in ops
