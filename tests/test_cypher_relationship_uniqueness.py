"""Relationship uniqueness: within one MATCH clause (all its comma-separated
patterns) no relationship is bound twice; a later clause may bind again
what an earlier one bound.

The oracle is the pattern oracle's plain Python matcher
(pattern_oracle_eval.match), which enumerates every binding of a pattern
over the same small graph (hubs, self-loops, relationships of two
types between the same nodes, both directions). Each pattern is compared
as rows, as count(*) and as a count per group, before and after the
relationships are flushed, with the row executor, the factorised executor
and the multiway join."""

import collections
import random
import uuid

import pytest

import velkor

from pattern_oracle_eval import Adjacency, match
from pattern_oracle_graph import graph_of
from pattern_oracle_queries import NodeSpec, RelSpec
from route_events import RouteEvents

NODES = 9
SEED = 5


def _id(n):
    return str(uuid.UUID(int=0x0190A0B0000070008000000000000000 + n))


def _graph():
    """Nodes 0..NODES-1 (labels A or B, name 'n<i>'), and relationships as
    (type, src, dst), each at most once (a relationship is its type and
    ends): a hub, self-loops, R and S between the same nodes, both ways."""
    rng = random.Random(SEED)
    labels = {n: ("A" if n % 3 else "B") for n in range(NODES)}
    rels = set()
    for n in range(1, NODES):
        rels.add(("R", 0, n) if n % 2 else ("R", n, 0))  # node 0 is a hub
    for n in (0, 2, 5):
        rels.add(("R", n, n))
    rels.add(("S", 3, 3))
    for _ in range(14):
        rels.add((rng.choice("RS"), rng.randrange(NODES), rng.randrange(NODES)))
    rels |= {("S", 1, 2), ("R", 1, 2), ("R", 2, 1), ("S", 4, 0)}
    return labels, sorted(rels)


# A pattern: chains of (start, [(types, direction, (min, max) or None, node), ...]);
# a node is (variable, label or None); direction '>' '<' or '-'.
def _chain(start, *steps):
    return (start, list(steps))


def _step(types, direction, node, hops=None):
    return (tuple(types), direction, hops, node)


def _cypher_node(node, seen):
    var, label = node
    text = var + (f":{label}" if label and var not in seen else "")
    seen.add(var)
    return f"({text})"


def _cypher_pattern(chains):
    seen = set()
    parts = []
    for start, steps in chains:
        text = _cypher_node(start, seen)
        for types, direction, hops, node in steps:
            inner = ":" + "|".join(types) if types else ""
            if hops:
                inner += f"*{hops[0]}..{hops[1]}"
            body = f"[{inner}]"
            left, right = {">": ("-", "->"), "<": ("<-", "-"), "-": ("-", "-")}[direction]
            text += left + body + right + _cypher_node(node, seen)
        parts.append(text)
    return ", ".join(parts)


def _paths(chains):
    """The chains as the NodeSpec and RelSpec paths pattern_oracle_eval
    matches."""
    def node(var, label):
        return NodeSpec(var, (label,) if label else ())

    paths = []
    for start, steps in chains:
        path = [node(*start)]
        for types, direction, hops, end in steps:
            path += [RelSpec("", types or None, direction, hops), node(*end)]
        paths.append(path)
    return paths


def _match(rels, labels, chains, binding):
    """Every extension of `binding` (variable -> node) matching `chains`
    within one MATCH: no relationship used twice (pattern_oracle_eval)."""
    graph = graph_of({n: ((label,), {"name": f"n{n}"}) for n, label in labels.items()}, rels)
    bound = {var: ("node", n) for var, n in binding.items()}
    return [{var: value[1] for var, value in found.items()}
            for found in match(graph, Adjacency(graph), _paths(chains), bound, {})]


A, B_, C, D = ("a", None), ("b", None), ("c", None), ("d", None)
R, S, RS, ANY = ("R",), ("S",), ("R", "S"), ()

PATTERNS = [
    # The query of co-actors: both steps may take the same relationship.
    [_chain(A, _step(R, ">", B_), _step(R, "<", C))],
    [_chain(("a", "A"), _step(R, ">", ("b", None)), _step(R, "<", ("c", "A")))],
    [_chain(A, _step(R, ">", B_), _step(R, ">", C))],
    [_chain(A, _step(ANY, "-", B_), _step(ANY, "-", C))],
    [_chain(A, _step(RS, "-", B_), _step(R, "<", C))],
    [_chain(A, _step(R, ">", B_), _step(S, ">", C))],
    [_chain(A, _step(R, "<", B_), _step(R, ">", A))],
    [_chain(A, _step(R, ">", B_), _step(R, ">", C), _step(R, ">", A))],
    [_chain(A, _step(ANY, "-", B_), _step(ANY, "-", C), _step(ANY, "-", D))],
    [_chain(A, _step(R, ">", B_), _step(ANY, "<", C), _step(R, "-", D))],
    # Cycles over labelled nodes, which the multiway join takes.
    [_chain(("a", "A"), _step(R, ">", ("b", "A")), _step(R, ">", ("c", "A")), _step(R, ">", A))],
    [_chain(("a", "A"), _step(R, ">", ("b", "A")), _step(R, ">", A))],
    [_chain(("a", "A"), _step(RS, ">", ("b", "A")), _step(RS, "<", ("c", "A")), _step(RS, ">", A))],
    [_chain(("a", "A"), _step(RS, ">", ("b", "A"))), _chain(("b", "A"), _step(R, ">", A))],
    [_chain(("c", "A"), _step(R, ">", D)), _chain(("a", "A"), _step(R, ">", ("b", "A")), _step(R, ">", A))],
    [_chain(("c", "A"), _step(R, ">", ("a", "A"))), _chain(("a", "A"), _step(R, ">", ("b", "A")), _step(R, ">", A))],
    # Comma-separated patterns of one clause.
    [_chain(A, _step(R, ">", B_)), _chain(C, _step(R, ">", B_))],
    [_chain(A, _step(ANY, "-", B_)), _chain(C, _step(ANY, "-", D))],
    # Variable-length steps with fixed ones, and with each other.
    [_chain(A, _step(R, ">", B_, (1, 2)), _step(R, "<", C))],
    [_chain(A, _step(ANY, "-", B_, (1, 2)), _step(R, "-", C))],
    [_chain(A, _step(R, "-", B_)), _chain(B_, _step(R, "-", C, (1, 2)))],
    [_chain(A, _step(RS, ">", B_, (0, 2)), _step(RS, ">", C, (1, 1)))],
]

RETURNS = ["rows", "count", "groups"]


def _expected(labels, rels, chains, form):
    names = sorted({var for start, steps in chains for var in [start[0]] + [s[3][0] for s in steps]})
    found = _match(rels, labels, chains, {})
    if form == "count":
        return [{"n": len(found)}]
    if form == "groups":
        tally = collections.Counter(f"n{b['a']}" for b in found)
        return sorted(({"k": k, "n": n} for k, n in tally.items()), key=lambda r: r["k"])
    return sorted((tuple(f"n{b[v]}" for v in names) for b in found))


def _query(chains, form):
    names = sorted({var for start, steps in chains for var in [start[0]] + [s[3][0] for s in steps]})
    pattern = f"MATCH {_cypher_pattern(chains)} "
    if form == "count":
        return pattern + "RETURN count(*) AS n", names
    if form == "groups":
        return pattern + "RETURN a.name AS k, count(*) AS n ORDER BY k", names
    return pattern + "RETURN " + ", ".join(f"{v}.name AS {v}" for v in names), names


def _rows(client, query, names, form):
    rows = client.cypher(query).rows()
    if form == "rows":
        return sorted(tuple(r[v] for v in names) for r in rows)
    return rows


@pytest.fixture(scope="module", params=["memtable", "flushed"])
def loaded(request, tmp_path_factory):
    labels, rels = _graph()
    client = velkor.Client(f"file://{tmp_path_factory.mktemp('unique') / 'store'}?ns=g")
    for n in range(NODES):
        client.upsert_node(labels[n], _id(n), {"name": f"n{n}"})
    for kind, src, dst in rels:
        client.upsert_edge(kind, _id(src), _id(dst), {})
    client.commit()
    if request.param == "flushed":
        client.flush()
    return client, labels, rels


@pytest.mark.parametrize("executor", ["rows", "factorised", "multiway"])
@pytest.mark.parametrize("form", RETURNS)
@pytest.mark.parametrize("index", range(len(PATTERNS)))
def test_matches_the_plain_enumeration(loaded, monkeypatch, executor, form, index):
    client, labels, rels = loaded
    monkeypatch.setenv("VELKOR_FACTORIZE", "0" if executor == "rows" else "1")
    monkeypatch.setenv("VELKOR_WCOJ", "1" if executor == "multiway" else "0")
    chains = PATTERNS[index]
    query, names = _query(chains, form)
    with RouteEvents() as events:
        assert _rows(client, query, names, form) == _expected(labels, rels, chains, form), query
    # The executor forced is the one that answered.
    assert (events["walker::execute_factor"] > 0) == (executor != "rows"), (query, dict(events))


def test_the_oracle_sees_shared_relationships():
    # Without uniqueness the co-actor pattern would find more: the graph
    # has what the test is about.
    labels, rels = _graph()
    chains = PATTERNS[0]
    plain = len(_match(rels, labels, [chains[0]], {}))
    loose = sum(
        1
        for b1 in _match(rels, labels, [_chain(A, _step(R, ">", B_))], {})
        for b2 in _match(rels, labels, [_chain(C, _step(R, ">", B_))], b1)
    )
    assert plain < loose


LATER_CLAUSES = [
    # A later clause may bind what an earlier one bound.
    ("MATCH (a)-[r:R]->(b) MATCH (a)-[s:R]->(b) RETURN count(*) AS n",
     lambda rels: sum(1 for k, s, d in rels if k == "R")),
    ("MATCH (a)-[:R]->(b) MATCH (c)-[:R]->(b) RETURN count(*) AS n",
     lambda rels: sum(1 for k1, s1, d1 in rels for k2, s2, d2 in rels if k1 == k2 == "R" and d1 == d2)),
    ("MATCH ()-[r]->() MATCH ()-[r]->() RETURN count(*) AS n", len),
    ("MATCH (a)-[r:R]->(b) MATCH (x)-[r]-(y) RETURN count(*) AS n",
     lambda rels: sum(1 if s == d else 2 for k, s, d in rels if k == "R")),
    ("MATCH (a)-[r]->(b) OPTIONAL MATCH (b)-[r]->(c) RETURN count(c) AS n",
     lambda rels: sum(1 for k, s, d in rels if s == d)),
    ("MATCH (a)-[:R]->(b) OPTIONAL MATCH (b)<-[:R]-(c)-[:R]->(d) RETURN count(*) AS n", None),
]


@pytest.mark.parametrize("query, count", LATER_CLAUSES)
def test_later_clauses_may_bind_the_same_relationship(loaded, query, count):
    client, labels, rels = loaded
    if count is None:
        # OPTIONAL MATCH: its two steps differ; a row without a match keeps nulls.
        expected = 0
        for k, a, b in rels:
            if k != "R":
                continue
            found = _match(rels, labels, [_chain(("b", None), _step(R, "<", C), _step(R, ">", D))], {"b": b})
            expected += max(1, len(found))
    else:
        expected = count(rels)
    assert client.cypher(query).rows() == [{"n": expected}]


def test_one_clause_binds_a_relationship_variable_once(loaded):
    client, _, _ = loaded
    with pytest.raises(Exception, match="already in scope"):
        client.cypher("MATCH (a)-[r]->(b)-[r]->(c) RETURN c")


@pytest.fixture
def movies(tmp_path):
    client = velkor.Client(f"file://{tmp_path / 'store'}?ns=g")
    people = {"Tom Hanks": 1, "Meg Ryan": 2, "Bill Paxton": 3}
    films = {"Sleepless in Seattle": 10, "Apollo 13": 11, "Cast Away": 12}
    for name, n in people.items():
        client.upsert_node("Person", _id(n), {"name": name})
    for title, n in films.items():
        client.upsert_node("Movie", _id(n), {"title": title})
    for person, film in [(1, 10), (2, 10), (1, 11), (3, 11), (1, 12)]:
        client.upsert_edge("ACTED_IN", _id(person), _id(film), {})
    client.commit()
    return client


def test_co_actors_do_not_include_the_actor(movies):
    rows = movies.cypher(
        "MATCH (t:Person {name:'Tom Hanks'})-[:ACTED_IN]->(:Movie)<-[:ACTED_IN]-(p:Person) "
        "RETURN p.name AS name ORDER BY name").rows()
    assert rows == [{"name": "Bill Paxton"}, {"name": "Meg Ryan"}]
    # The movie a recommendation starts from is not recommended back.
    rows = movies.cypher(
        "MATCH (m:Movie {title:'Apollo 13'})<-[:ACTED_IN]-(:Person)-[:ACTED_IN]->(rec:Movie) "
        "RETURN rec.title AS title ORDER BY title").rows()
    assert rows == [{"title": "Cast Away"}, {"title": "Sleepless in Seattle"}]
