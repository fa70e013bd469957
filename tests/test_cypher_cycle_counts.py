"""Counts of directed triangles and four-cycles over a whole label, which
the row executor counts from an undirected view of the label's
relationships ordered by degree instead of walking paths.

The oracle is a plain Python enumeration of every closed walk over the same
small hub-heavy graph (two hubs, self-loops, both directions, relationships
of two types between the same nodes, other labels and types, and
relationships whose end node does not exist): no relationship twice within
one MATCH, every node of the pattern's label. Each query is checked with
the graph in the storage states memtable, flushed and layered (a flushed
part, then relationships added and deleted and a node relabelled in the
memtable). Patterns that the count does not take (a WHERE, a property
map, labels that differ, a bound closing node of another label) must give
the enumeration's answer too, from the operators that then run."""

import random

import pytest

import velkor

from pattern_oracle_eval import Adjacency, closed_chains, has_label
from pattern_oracle_graph import STATES, graph_of, node_uuid, store
from route_events import RouteEvents

NODES = 36
MISSING = 99  # an end of relationships, never stored as a node


def _graph(seed):
    """Nodes of one label with x, and relationships (type, src, dst)."""
    rng = random.Random(seed)
    nodes = {n: (("W" if n % 7 == 3 else "V",), {"x": n % 3}) for n in range(NODES)}
    rels = set()

    def end():
        return rng.choice((0, 1)) if rng.random() < 0.45 else rng.randrange(NODES)

    for _ in range(150):
        kind = "E" if rng.random() < 0.7 else "F"
        a, b = end(), end()
        rels.add((kind, a, b))
        if rng.random() < 0.3:
            rels.add((kind, b, a))
    rels |= {("E", 0, 0), ("E", 5, 5), ("F", 5, 5), ("G", 1, 2), ("G", 2, 0), ("G", 0, 1)}
    for _ in range(60):  # H: no self-loop, hub-heavy, often both ways
        a, b = end(), end()
        if a != b:
            rels.add(("H", a, b))
            if rng.random() < 0.3:
                rels.add(("H", b, a))
    rels |= {("E", 4, MISSING), ("E", MISSING, 4), ("E", 2, MISSING)}
    return graph_of(nodes, sorted(rels))


def _label(graph, n):
    return graph.nodes[n][0][0] if n in graph.nodes else None


def _xs(graph):
    return {n: props["x"] for n, (_, props) in graph.nodes.items()}


def _rows(graph, steps, label, end_test=None):
    """Closed walks a -> ... -> a of len(steps) relationships, each step
    (types, direction), every node of `label` (None: any stored node)."""
    adjacency = Adjacency(graph)
    fits = has_label(graph, label)
    plan = [(set(types), direction, fits) for types, direction in steps]
    xs = _xs(graph)
    return sum(1 for a in adjacency.nodes_with(label) for _, used in closed_chains(adjacency, a, plan)
               if end_test is None or end_test(xs, used))


def _arrow(types, direction):
    inner = ":" + "|".join(types)
    return f"-[{inner}]->" if direction == ">" else f"<-[{inner}]-"


def _query(steps, label):
    tag = f":{label}" if label else ""
    text = f"MATCH (a{tag})"
    for (types, direction), name in zip(steps, "bcdefg"):
        text += _arrow(types, direction) + f"({name}{tag})"
    text = text[: text.rfind("(")] + "(a)"
    return text + " RETURN count(*) AS n"


E, EF = ("E",), ("E", "F")
# (steps, label): triangles and four-cycles.
TAKEN = [
    ([(E, ">")] * 3, "V"),
    ([(E, "<")] * 3, "V"),
    ([(EF, ">")] * 3, "V"),
    ([(EF, ">")] * 3, None),
    ([(("G",), ">")] * 3, None),
    ([(E, ">")] * 4, "V"),
    ([(EF, "<")] * 4, "V"),
    ([(EF, ">")] * 4, None),
    ([(E, ">")] * 3, "W"),
    # Steps that turn: per triangle of distinct nodes without self-loops
    # (H), left to the path count with them (E).
    ([(("H",), ">"), (("H",), "<"), (("H",), ">")], None),
    ([(("H",), "<"), (("H",), "<"), (("H",), ">")], "V"),
    ([(E, ">"), (E, "<"), (E, ">")], "V"),
]


def _later(client, graph):
    """Over the table: a few flushed relationships deleted in the memtable
    (tombstones over the tables) and a node moved to the other label."""
    graph = graph.copy()
    deleted = [r for r in list(graph.rels)[::2] if r[1] in (0, 1, 6) and MISSING not in r][:12]
    for kind, src, dst in deleted:
        client.cypher(f"MATCH (a)-[r:{kind}]->(b) WHERE a._id = $s AND b._id = $t DELETE r",
                      {"s": node_uuid(src), "t": node_uuid(dst)})
        del graph.rels[(kind, src, dst)]
    client.commit()
    graph.nodes[6] = (("W",), graph.nodes[6][1])
    client.cypher("MATCH (n:V) WHERE n._id = $id REMOVE n:V SET n:W", {"id": node_uuid(6)})
    client.commit()
    return graph


def _load(tmp_path, graph, state):
    client = velkor.Client(f"file://{tmp_path / 'store'}?ns=g")
    return client, store(client, graph, state, _later)


@pytest.fixture(scope="module", params=STATES[:3])
def loaded(request, tmp_path_factory):
    return _load(tmp_path_factory.mktemp("cycles"), _graph(5), request.param)


@pytest.mark.parametrize("index", range(len(TAKEN)))
def test_cycle_counts_match_the_enumeration(loaded, index):
    client, graph = loaded
    steps, label = TAKEN[index]
    query = _query(steps, label)
    assert client.cypher(query).rows() == [{"n": _rows(graph, steps, label)}], query


# The factorised executor without the multiway join runs its own
# expansions: count(*) over the closing step intersects partner lists
# (ClosingCount, chosen in the physical plan), and a count that reads a
# variable expands, the step under the closing one keeping only the
# partners that close the cycle.
def test_factorised_cycle_counts_match_the_enumeration(loaded, monkeypatch):
    client, graph = loaded
    monkeypatch.setenv("VELKOR_FACTORIZE", "1")
    monkeypatch.setenv("VELKOR_WCOJ", "0")
    for steps, label in TAKEN:
        query = _query(steps, label)
        expected = [{"n": _rows(graph, steps, label)}]
        with RouteEvents() as events:
            rows = client.cypher(query).rows()
        assert rows == expected, query
        assert events["walker::execute_factor"] >= 1 and events["walker::closing_count.ran"] == 1, \
            (query, dict(events))
        assert any(r["operator"] == "ClosingCount" for r in client.cypher("EXPLAIN " + query).rows()), query
        if any(direction != steps[0][1] for _, direction in steps):
            continue  # turning steps close no directed cycle
        by_rows = query.replace("count(*)", "count(a)")
        with RouteEvents() as events:
            rows = client.cypher(by_rows).rows()
        assert rows == expected, by_rows
        assert events["walker::execute_factor"] >= 1 and events["walker::expand.closing_cycle"] >= 1, \
            (by_rows, dict(events))


def test_the_graph_has_what_the_counts_must_handle(loaded):
    _, graph = loaded
    assert _rows(graph, [(E, ">")] * 3, "V") > 0
    assert _rows(graph, [(EF, ">")] * 4, None) > _rows(graph, [(E, ">")] * 4, "V") > 0
    assert _rows(graph, [(("H",), ">"), (("H",), "<"), (("H",), ">")], None) > 0


# Shapes left to the operators (each also checked against the enumeration).
def _x_sum_even(xs, used):
    return all(xs[src] % 2 == 0 for _, src, _ in used)


LEFT = [
    # A WHERE on a node.
    ("MATCH (a:V)-[:E]->(b:V)-[:E]->(c:V)-[:E]->(a) WHERE a.x % 2 = 0 AND b.x % 2 = 0 AND c.x % 2 = 0 "
     "RETURN count(*) AS n", [(E, ">")] * 3, "V", _x_sum_even),
    # A property map on a node.
    ("MATCH (a:V)-[:E]->(b:V {x: 0})-[:E]->(c:V)-[:E]->(a) RETURN count(*) AS n", [(E, ">")] * 3, "V",
     lambda xs, used: xs[used[0][2]] == 0),
]


@pytest.mark.parametrize("index", range(len(LEFT)))
def test_shapes_left_to_the_operators(loaded, index):
    client, graph = loaded
    query, steps, label, test = LEFT[index]
    assert client.cypher(query).rows() == [{"n": _rows(graph, steps, label, test)}], query


def test_mixed_labels_and_directions(loaded):
    client, graph = loaded
    labels = {n: _label(graph, n) for n in graph.nodes}
    rels = set(graph.rels)
    # b of the other label: the enumeration over any node, then tested.
    mixed = "MATCH (a:V)-[:E]->(b:W)-[:E]->(c:V)-[:E]->(a) RETURN count(*) AS n"
    expected = 0
    for _, a, b in [r for r in rels if r[0] == "E"]:
        if labels.get(a) != "V" or labels.get(b) != "W":
            continue
        for _, b2, c in [r for r in rels if r[0] == "E" and r[1] == b]:
            if labels.get(c) == "V" and ("E", c, a) in rels and len({(a, b), (b2, c), (c, a)}) == 3:
                expected += 1
    assert client.cypher(mixed).rows() == [{"n": expected}]
    # One step against the others: not a directed cycle.
    turned = "MATCH (a:V)-[:E]->(b:V)<-[:E]-(c:V)-[:E]->(a) RETURN count(*) AS n"
    count = 0
    e = {(s, d) for k, s, d in rels if k == "E"}
    v = [n for n in range(NODES) if labels[n] == "V"]
    for a in v:
        for b in v:
            for c in v:
                rs = [(a, b), (c, b), (c, a)]
                if all(r in e for r in rs) and len(set(rs)) == 3:
                    count += 1
    assert client.cypher(turned).rows() == [{"n": count}]


def test_counts_follow_writes_between_statements(tmp_path):
    """One client counting again after each write and flush: a view kept
    from an earlier statement must never answer for a graph that changed
    since (relationships added and deleted in the memtable, then flushed,
    and a node relabelled and flushed: tables of every kind replaced)."""
    client, graph = _load(tmp_path, _graph(8), "flushed")
    rng = random.Random(3)
    queries = [TAKEN[0], TAKEN[1], TAKEN[2], TAKEN[5], TAKEN[6]]

    def check(when):
        for steps, label in queries:
            query = _query(steps, label)
            expected = [{"n": _rows(graph, steps, label)}]
            assert client.cypher(query).rows() == expected, (when, query)
            assert client.cypher(query).rows() == expected, (when, query, "again")

    check("flushed")
    added = {("E", rng.randrange(NODES), rng.randrange(NODES)) for _ in range(25)}
    for kind, src, dst in sorted(added):
        client.upsert_edge(kind, node_uuid(src), node_uuid(dst), {})
        graph.rels[(kind, src, dst)] = {}
    client.commit()
    check("relationships added in the memtable")
    client.flush()
    check("flushed twice")
    deleted = sorted(r for r in graph.rels if r[0] == "E" and MISSING not in r and r[1] != r[2])[:20]
    for kind, src, dst in deleted:
        client.tombstone_edge(kind, node_uuid(src), node_uuid(dst))
        del graph.rels[(kind, src, dst)]
    client.commit()
    check("relationships deleted in the memtable")
    client.flush()
    check("deletions flushed")
    graph.nodes[1] = (("W",), graph.nodes[1][1])
    client.cypher("MATCH (n:V) WHERE n._id = $id REMOVE n:V SET n:W", {"id": node_uuid(1)})
    client.commit()
    check("a hub relabelled in the memtable")
    client.flush()
    check("relabelled and flushed")
