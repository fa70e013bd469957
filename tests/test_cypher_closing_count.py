"""count(*) over a cycle's closing step, which the factorised executor
answers by intersecting partner lists (ClosingCount, named by EXPLAIN)
instead of listing the rows of the last two steps.

The oracle is a plain Python enumeration of the closed chains over a small
hub-heavy graph: self-loops, both directions, relationships of several
types between the same two nodes, two labels, and relationships whose end
node is not stored. Every count is also asked of the row executor and of
the factorised executor with the multiway join on. Each query runs with
the graph in the storage states memtable, flushed, layered and twice (a
flushed part, relationships added and deleted and a node relabelled over
it, then flushed again)."""

import random

import pytest

import velkor

from pattern_oracle_eval import Adjacency, chains, closed_chains, has_label
from pattern_oracle_graph import STATES, graph_of, node_uuid, store
from route_events import RouteEvents

NODES = 30
MISSING = 77  # an end of relationships, never stored as a node


def _graph(seed):
    rng = random.Random(seed)
    nodes = {n: (("W" if n % 5 == 2 else "V",), {"x": n % 3}) for n in range(NODES)}
    rels = set()

    def end():
        return rng.choice((0, 1, 2)) if rng.random() < 0.4 else rng.randrange(NODES)

    for _ in range(170):
        kind = rng.choice("EEEFG")
        a, b = end(), end()
        rels.add((kind, a, b))
        if rng.random() < 0.3:
            rels.add((rng.choice("EF"), b, a))
    rels |= {("E", 0, 0), ("F", 0, 0), ("E", 3, 3), ("E", 1, 2), ("F", 1, 2), ("E", 2, 1)}
    rels |= {("E", 4, MISSING), ("E", MISSING, 4), ("F", 1, MISSING)}
    return graph_of(nodes, sorted(rels))


def _later(client, graph):
    """Relationships deleted and added over the tables, a node relabelled."""
    graph = graph.copy()
    deleted = [r for r in sorted(graph.rels) if r[1] in (0, 1) and MISSING not in r][::3][:10]
    for kind, src, dst in deleted:
        client.tombstone_edge(kind, node_uuid(src), node_uuid(dst))
        del graph.rels[(kind, src, dst)]
    for kind, src, dst in (("E", 5, 6), ("E", 6, 7), ("E", 7, 5), ("F", 5, 5)):
        client.upsert_edge(kind, node_uuid(src), node_uuid(dst), {})
        graph.rels[(kind, src, dst)] = {}
    client.commit()
    graph.nodes[1] = (("W",), graph.nodes[1][1])
    client.cypher("MATCH (n:V) WHERE n._id = $id REMOVE n:V SET n:W", {"id": node_uuid(1)})
    client.commit()
    return graph


@pytest.fixture(scope="module", params=STATES[:4])
def loaded(request, tmp_path_factory):
    client = velkor.Client(f"file://{tmp_path_factory.mktemp('closing') / 'store'}?ns=g")
    return client, store(client, _graph(11), request.param, _later)


def _arrow(types, direction):
    inner = ":" + "|".join(types) if types else ""
    body = f"[{inner}]" if inner else ""
    return {">": f"-{body}->", "<": f"<-{body}-", "-": f"-{body}-"}[direction]


def _query(steps, labels):
    """A closed chain a -> ... -> a; `labels` per node (None: none)."""
    names = "abcdefg"
    tag = lambda i: f":{labels[i]}" if labels[i] else ""  # noqa: E731
    text = f"MATCH (a{tag(0)})"
    for i, (types, direction) in enumerate(steps):
        last = i == len(steps) - 1
        text += _arrow(types, direction) + ("(a)" if last else f"({names[i + 1]}{tag(i + 1)})")
    return text + " RETURN count(*) AS n"


def _expected(graph, steps, labels):
    adjacency = Adjacency(graph)
    plan = [(set(types) if types else None, direction, has_label(graph, labels[(i + 1) % len(steps)]))
            for i, (types, direction) in enumerate(steps)]
    return sum(1 for a in adjacency.nodes_with(labels[0]) for _ in closed_chains(adjacency, a, plan))


E, EF, ANY = ("E",), ("E", "F"), None
# (steps, labels per node)
CASES = [
    ([(E, ">")] * 3, ["V"] * 3),
    ([(E, "<")] * 3, [None] * 3),
    ([(EF, ">")] * 3, ["V"] * 3),
    ([(E, "-")] * 3, [None] * 3),
    ([(E, ">"), (EF, "-"), (("F",), "<")], ["V", None, "W"]),
    ([(ANY, ">")] * 3, [None] * 3),
    ([(E, ">")] * 4, ["V"] * 4),
    ([(EF, "-")] * 4, [None] * 4),
    ([(E, ">"), (E, "<"), (EF, ">"), (E, "-")], ["V", None, None, "V"]),
    ([(EF, ">")] * 5, [None] * 5),
    ([(E, "-"), (E, ">"), (EF, "<"), (ANY, ">"), (E, "-")], [None, "V", None, None, None]),
    # A self-loop closes a chain of one node: a -> a -> a.
    ([(EF, ">")] * 2, [None] * 2),
]


def _answers(client, query, monkeypatch):
    """The count from each executor; the factorised one without the
    multiway join must take the closing count."""
    answers = {}
    for name, env in (("rows", {}), ("closing", {"VELKOR_FACTORIZE": "1", "VELKOR_WCOJ": "0"}),
                      ("multiway", {"VELKOR_FACTORIZE": "1", "VELKOR_WCOJ": "1"})):
        for key in ("VELKOR_FACTORIZE", "VELKOR_WCOJ"):
            monkeypatch.delenv(key, raising=False)
        for key, value in env.items():
            monkeypatch.setenv(key, value)
        with RouteEvents() as events:
            answers[name] = client.cypher(query).rows()
        if name == "closing":
            assert events["walker::closing_count.ran"] == 1, (query, dict(events))
    return answers


@pytest.mark.parametrize("index", range(len(CASES)))
def test_closing_counts_match_the_enumeration(loaded, index, monkeypatch):
    client, graph = loaded
    steps, labels = CASES[index]
    query = _query(steps, labels)
    expected = [{"n": _expected(graph, steps, labels)}]
    assert _answers(client, query, monkeypatch) == {"rows": expected, "closing": expected, "multiway": expected}


def test_the_graph_has_what_the_counts_must_handle(loaded):
    _, graph = loaded
    counts = [_expected(graph, steps, labels) for steps, labels in CASES]
    assert all(n > 0 for n in counts), counts


def test_two_clauses_keep_relationships_apart_within_each(loaded, monkeypatch):
    """The first relationship may be taken again by the second clause."""
    client, graph = loaded
    query = "MATCH (a)-[:E|F]->(b) MATCH (b)-[:E|F]->(c)-[:E|F]->(a) RETURN count(*) AS n"
    adjacency = Adjacency(graph)
    types = {"E", "F"}
    expected = 0
    for a in adjacency.nodes_with(None):
        for _, b in adjacency.steps(a, types, ">"):
            if b not in graph.nodes:
                continue
            plan = [(types, ">", has_label(graph, None)), (types, ">", lambda node, a=a: node == a)]
            expected += sum(1 for _ in chains(adjacency, b, plan))
    assert _answers(client, query, monkeypatch)["closing"] == [{"n": expected}]


def test_explain_names_the_closing_count(loaded):
    client, _ = loaded
    counted = client.cypher("EXPLAIN " + _query([(E, ">")] * 3, ["V"] * 3)).rows()
    assert any(r["operator"] == "ClosingCount" for r in counted)
    # The cycle view's counts are chosen with it, and named too.
    assert any(r["operator"] == "CycleCount" for r in counted)
    clique = ("EXPLAIN MATCH (a:V)-[:E]->(b:V), (a)-[:E]->(c:V), (a)-[:E]->(d:V), (b)-[:E]->(c), (b)-[:E]->(d), "
              "(c)-[:E]->(d) RETURN count(*) AS n")
    assert any(r["operator"] == "CliqueCount" for r in client.cypher(clique).rows())
    # A count that reads a variable, or a grouped count, lists its rows.
    for text in ("MATCH (a)-[:E]->(b)-[:E]->(c)-[:E]->(a) RETURN count(b) AS n",
                 "MATCH (a)-[:E]->(b)-[:E]->(c)-[:E]->(a) RETURN a.x AS x, count(*) AS n"):
        assert not any(r["operator"] == "ClosingCount" for r in client.cypher("EXPLAIN " + text).rows()), text
