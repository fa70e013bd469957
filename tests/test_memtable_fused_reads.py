"""Reads of a graph whose newest writes are still in memory, on top of one
flushed table per kind: a point read by name, a hub's in-degree, distinct nodes two steps
away, filtered
counts and group-bys over a label, top-k by a property (of mixed kinds, and
of floats alone in the table until memory holds an integer), and expansion
group-bys keyed by either end, each
checked against a plain Python model of the live nodes and relationships
after every round of writes. The rounds add nodes and relationships, change
values (to and from missing), relabel nodes both ways, delete nodes (leaving
their relationships dangling), delete flushed and never-written
relationships, rewrite a flushed relationship's properties, add relationships
between nodes the table already relates, and self-loops."""

import collections
import random

import pytest

import velkor

from pattern_oracle_graph import Graph, drop_node, drop_rel, put_node, put_rel

CITIES = ["oslo", "rome", "lima", 7, 7.0]


def _person(graph, n):
    node = graph.nodes.get(n)
    return node is not None and "Person" in node[0]


def _rel_rows(graph, edge_type="KNOWS"):
    """(src, dst) of each relationship of `edge_type` between live nodes."""
    return [(s, d) for (t, s, d) in graph.live_rels() if t == edge_type]


@pytest.fixture(scope="module")
def store(tmp_path_factory):
    client = velkor.Client(f"file://{tmp_path_factory.mktemp('memreads') / 'store'}?ns=g")
    return client, Graph(), random.Random(5)


def _props(rng, n):
    props = {"name": f"p{n}", "age": rng.randrange(90)}
    if rng.random() < 0.85:
        props["score"] = rng.choice([rng.randrange(1000), rng.randrange(1000) / 4])
    if rng.random() < 0.9:
        props["city"] = rng.choice(CITIES)
    props["rank"] = rng.randrange(400) / 4  # floats alone until a round writes an integer
    return props


def _number(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def _key(value):
    return (type(value).__name__, value)


def _check(client, model):
    people = {n: props for n, (labels, props) in model.nodes.items() if "Person" in labels}
    # Point reads by name: new, updated, relabelled, deleted and unknown names.
    for n in list(range(0, 140, 7)) + [10_000]:
        got = client.cypher("MATCH (p:Person {name: $n}) RETURN p.age AS age, p.score AS score",
                            {"n": f"p{n}"}).rows()
        want = [{"age": p.get("age"), "score": p.get("score")} for p in people.values() if p.get("name") == f"p{n}"]
        assert sorted(map(repr, got)) == sorted(map(repr, want)), n
    # The hub's in-degree from people.
    rows = _rel_rows(model)
    for hub in (0, 1, 2):
        got = client.cypher("MATCH (:Person)-[:KNOWS]->(h:Person {name: $n}) RETURN count(*) AS c",
                            {"n": f"p{hub}"}).rows()
        want = sum(1 for s, d in rows if _person(model, s) and d in people and people[d].get("name") == f"p{hub}")
        assert got == [{"c": want}], hub
    # Distinct people two steps from a few starts, either way round (the
    # two steps are two relationships, so a self-loop is not taken twice).
    people_rows = [(s, d) for s, d in rows if _person(model, s) and _person(model, d)]
    for starts in ([0, 3], [5, 85, 90], list(range(95, 125))):
        names = [f"p{n}" for n in starts]
        for arrow, pairs in (("-[:KNOWS]->", people_rows), ("<-[:KNOWS]-", [(d, s) for s, d in people_rows])):
            got = client.cypher(f"MATCH (p:Person){arrow}(:Person){arrow}(q:Person) WHERE p.name IN $names "
                                "RETURN count(DISTINCT q) AS n", {"names": names}).rows()
            begin = {n for n in people if people[n].get("name") in names}
            want = {q for a, x in pairs if a in begin for x2, q in pairs if x2 == x and (a, x) != (x, q)}
            assert got == [{"n": len(want)}], (starts, arrow)
    # Filtered counts and group-bys over the label, on a property of mixed
    # kinds and on one the tables hold as floats alone.
    for prop, x in (("score", 0), ("score", 300), ("score", 700.5), ("rank", 50), ("rank", 80.25)):
        got = collections.Counter()
        for row in client.cypher(f"MATCH (p:Person) WHERE p.{prop} > $x RETURN p.city AS city, count(*) AS c",
                                 {"x": x}).rows():
            got[_key(row["city"])] += row["c"]
        passing = [p for p in people.values() if _number(p.get(prop)) and p[prop] > x]
        assert got == collections.Counter(_key(p.get("city")) for p in passing), (prop, x)
        got = client.cypher(f"MATCH (p:Person) WHERE p.{prop} > $x RETURN count(*) AS c", {"x": x}).rows()
        assert got == [{"c": len(passing)}], (prop, x)
    # Top-k by either property: the leading values in order, and the nodes
    # above the last one kept (ties at the last value may keep any).
    for prop, order in (("score", "DESC"), ("rank", "DESC"), ("rank", "")):
        got = client.cypher(f"MATCH (p:Person) RETURN p.name AS name, p.{prop} AS v ORDER BY p.{prop} {order} LIMIT 7"
                            ).rows()
        held = sorted((p for p in people.values() if _number(p.get(prop))), key=lambda p: p[prop],
                      reverse=order == "DESC")
        if len(held) < 7:
            held += [p for p in people.values() if not _number(p.get(prop))][:7 - len(held)]
        want = held[:7]
        assert [float(r["v"]) if r["v"] is not None else None for r in got] == \
            [float(p[prop]) if _number(p.get(prop)) else None for p in want], (prop, order)
        last = want[-1].get(prop)
        beyond = (lambda v: v > last) if order == "DESC" else (lambda v: v < last)
        assert {r["name"] for r in got if r["v"] is not None and beyond(r["v"])} == \
            {p["name"] for p in want if _number(p.get(prop)) and beyond(p[prop])}, (prop, order)
    # Expansion group-bys keyed by either end, either way round, and over
    # targets of any label.
    shapes = {
        "MATCH (a:Person)-[:KNOWS]->(b:Person) RETURN b.city AS city, count(*) AS c":
            lambda s, d: d if _person(model, s) and _person(model, d) else None,
        "MATCH (a:Person)-[:KNOWS]->(b:Person) RETURN a.city AS city, count(*) AS c":
            lambda s, d: s if _person(model, s) and _person(model, d) else None,
        "MATCH (b:Person)<-[:KNOWS]-(a:Person) RETURN b.city AS city, count(b) AS c":
            lambda s, d: d if _person(model, s) and _person(model, d) else None,
        "MATCH (a:Person)-[:KNOWS]->(b) RETURN a.city AS city, count(*) AS c":
            lambda s, d: s if _person(model, s) else None,
    }
    for query, keyed in shapes.items():
        got = collections.Counter()
        for row in client.cypher(query).rows():
            got[_key(row["city"])] += row["c"]
        want = collections.Counter()
        for s, d in rows:
            node = keyed(s, d)
            if node is not None:
                want[_key(model.nodes[node][1].get("city"))] += 1
        assert got == want, query


def test_reads_over_memory_match_the_model(store):
    client, model, rng = store
    # The flushed graph: 80 people (and a few others), a hub on 0.
    for n in range(80):
        put_node(client, model, n, ["Person"] if n % 9 else ["Person", "Emp"], _props(rng, n))
    for n in range(80, 85):
        put_node(client, model, n, ["Other"], _props(rng, n))
    for s in range(85):
        for d in {0, rng.randrange(85), rng.randrange(85)}:
            if d != s:
                put_rel(client, model, ("KNOWS", s, d), {"w": s})
    client.commit()
    client.flush()
    _check(client, model)

    next_node = 85
    for round_index in range(6):
        # New people, related to the hub, an old node and one another.
        for _ in range(5):
            n = next_node
            next_node += 1
            put_node(client, model, n, ["Person"], _props(rng, n))
            put_rel(client, model, ("KNOWS", n, 0), {"w": n})
            put_rel(client, model, ("KNOWS", n, rng.randrange(80)), {})
            put_rel(client, model, ("KNOWS", rng.randrange(80, n), n), {})
        # Values changed, to and from missing.
        for n in rng.sample(range(80), 6):
            labels, props = model.nodes.get(n, ({"Person"}, {"name": f"p{n}"}))
            props = dict(props)
            if "score" in props and rng.random() < 0.5:
                del props["score"]
            else:
                props["score"] = rng.randrange(1000)
            props["city"] = rng.choice(CITIES + [None])
            if props["city"] is None:
                del props["city"]
            # The floats' property: another float, missing, or (late) an integer.
            props["rank"] = rng.choice([rng.randrange(400) / 4, None] + ([rng.randrange(100)] if round_index >= 4 else []))
            if props["rank"] is None:
                del props["rank"]
            put_node(client, model, n, sorted(labels), props)
        step = round_index % 3
        if step == 0:
            # Relabelled away and back; a node deleted, its relationships left.
            n = rng.randrange(1, 80)
            put_node(client, model, n, ["Other"], dict(model.nodes.get(n, ({}, {"name": f"p{n}"}))[1]))
            m = rng.randrange(80, 85)
            put_node(client, model, m, ["Person", "Other"], dict(model.nodes[m][1]))
            drop_node(client, model, rng.randrange(1, 80))
        elif step == 1:
            # Relationships deleted: flushed ones and one never written.
            flushed = [key for key in model.rels if key[1] < 85 and key[2] < 85]
            for _, s, d in rng.sample(flushed, 3):
                drop_rel(client, model, ("KNOWS", s, d))
            drop_rel(client, model, ("KNOWS", 0, 1_000))
        else:
            # A flushed relationship rewritten, a new one between related
            # nodes, and a self-loop.
            _, s, d = rng.choice([key for key in model.rels if key[1] < 85 and key[2] < 85])
            put_rel(client, model, ("KNOWS", s, d), {"w": -1})
            put_rel(client, model, ("KNOWS", 3, 0), {"w": 30})
            put_rel(client, model, ("KNOWS", 5, 5), {})
        client.commit()
        _check(client, model)


def _check_hub_steps(client, model, hubs, stage):
    """One step counted from each hub found by name, both ways, to people
    and to any node, against the model's relationships."""
    rows = _rel_rows(model)
    for hub in hubs:
        for arrow, outgoing in (("<-[:KNOWS]-", False), ("-[:KNOWS]->", True)):
            for label in (":Person", ""):
                got = client.cypher(f"MATCH (h:Person {{name: $n}}){arrow}(x{label}) RETURN count(*) AS c",
                                    {"n": f"p{hub}"}).rows()
                ends = [(s, d) if outgoing else (d, s) for s, d in rows]
                want = sum(1 for h, x in ends if h == hub and _person(model, h) and (not label or _person(model, x)))
                assert got == [{"c": want}], (stage, hub, arrow, label)


def test_steps_counted_from_a_seek_over_memory_match_the_model(tmp_path):
    # A node found by its unique name, its relationships counted either way
    # round, to people or to any node: flushed ones, new ones to nodes only
    # in memory (one deleted again), deleted ones (flushed and never
    # written), before and after a flush.
    client = velkor.Client(f"file://{tmp_path / 'store'}?ns=g")
    client.cypher("CREATE CONSTRAINT FOR (p:Person) REQUIRE p.name IS UNIQUE")
    model, rng = Graph(), random.Random(11)

    def check(stage):
        _check_hub_steps(client, model, (0, 1, 30, 10_000), stage)

    for n in range(40):
        put_node(client, model, n, ["Other"] if n % 7 == 3 else ["Person"], {"name": f"p{n}"})
    for s in (n for n in range(40) if _person(model, n)):
        for d in {0, 1, rng.randrange(40)}:
            if d != s:
                put_rel(client, model, ("KNOWS", s, d), {})
    put_rel(client, model, ("KNOWS", 0, 0), {})
    put_rel(client, model, ("KNOWS", 1, 99), {})  # to a node never written
    client.commit()
    client.flush()
    check("flushed")

    next_node = 40
    for round_index in range(4):
        for _ in range(4):
            n = next_node
            next_node += 1
            put_node(client, model, n, ["Person"] if n % 3 else ["Other"], {"name": f"p{n}"})
            put_rel(client, model, ("KNOWS", n, 0), {})
            put_rel(client, model, ("KNOWS", 1, n), {})
            put_rel(client, model, ("KNOWS", n, rng.randrange(2, 40)), {})
        drop_rel(client, model, ("KNOWS", next_node - 1, 1))  # never written
        if round_index == 1:
            # A node only in memory deleted, its relationships left.
            drop_node(client, model, next(n for n in range(next_node - 1, 39, -1) if _person(model, n)))
        if round_index == 2:
            # A flushed relationship deleted, another rewritten.
            drop_rel(client, model, ("KNOWS", 5, 0))
            put_rel(client, model, ("KNOWS", 6, 0), {"w": 1})
        client.commit()
        check(f"round {round_index}")
        if round_index == 2:
            client.flush()
            check("flushed again")


def test_degrees_from_a_seek_over_one_labelled_table_match_the_model(tmp_path):
    # Every flushed node a Person, so that a table's degrees can decide the
    # counts of a node found by name; then, round by round in memory: new
    # people and others related to hubs both ways, nodes relabelled both
    # ways, a node deleted with its relationships left, relationships
    # deleted (flushed, new and never written); in- and out-degrees to
    # people and to any node checked before and after each flush.
    client = velkor.Client(f"file://{tmp_path / 'store'}?ns=g")
    client.cypher("CREATE CONSTRAINT FOR (p:Person) REQUIRE p.name IS UNIQUE")
    model, rng = Graph(), random.Random(23)
    hubs = (0, 1, 2, 50, 10_000)

    def check(stage):
        _check_hub_steps(client, model, hubs, stage)

    for n in range(60):
        put_node(client, model, n, ["Person"], {"name": f"p{n}"})
    for s in range(60):
        for d in {0, 1, rng.randrange(60), int(60 * rng.random() ** 3)}:
            put_rel(client, model, ("KNOWS", s, d), {})
    client.commit()
    client.flush()
    check("flushed")

    next_node = 60
    for round_index in range(5):
        for _ in range(3):
            n = next_node
            next_node += 1
            put_node(client, model, n, ["Person"] if n % 4 else ["Other"], {"name": f"p{n}"})
            put_rel(client, model, ("KNOWS", n, 0), {})
            put_rel(client, model, ("KNOWS", 2, n), {})
            put_rel(client, model, ("KNOWS", n, rng.randrange(next_node)), {})
        drop_rel(client, model, ("KNOWS", 1, next_node + 500))  # never written
        step = round_index % 4
        if step == 1:
            old = rng.randrange(3, 60)
            put_node(client, model, old, ["Other"], {"name": f"p{old}"})
            back = next(n for n in range(next_node - 1, 59, -1) if not _person(model, n) and n in model.nodes)
            put_node(client, model, back, ["Person", "Other"], {"name": f"p{back}"})
        elif step == 2:
            drop_node(client, model, rng.randrange(3, 60))
        elif step == 3:
            _, s, d = rng.choice([key for key in model.rels if key[1] < 60 and key[2] < 60])
            drop_rel(client, model, ("KNOWS", s, d))
            drop_rel(client, model, ("KNOWS", next_node - 1, 0))
        client.commit()
        check(f"round {round_index}")
        if step == 0 and round_index:
            client.flush()
            check(f"flushed in round {round_index}")
    # A flush of people alone, some of them changed from an earlier table:
    # a small table whose label lists every row, newest for those.
    for n in [n for n in range(60) if _person(model, n)][:8]:
        put_node(client, model, n, ["Person"], {"name": f"p{n}"})
    for n in range(next_node, next_node + 4):
        put_node(client, model, n, ["Person"], {"name": f"p{n}"})
        put_rel(client, model, ("KNOWS", n, 0), {})
        put_rel(client, model, ("KNOWS", 2, n), {})
    client.commit()
    client.flush()
    check("a flush of people alone")
