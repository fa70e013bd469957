"""Counts over an unlabelled MATCH (count(*), count(n), with predicates
pushed into the scan) are answered without a row per node. Every answer must
equal the general path's (the node passed through WITH first), the number of
rows `MATCH (n) RETURN n` gives, and a Python model of the live nodes: each
live node once whatever its labels (two labels, or none left after REMOVE),
the newest version winning across flushed tables (disjoint, then
overlapping), committed but unflushed writes, and writes staged by the
Python methods as a write statement's reads see them."""

import velkor
from graph_model import Graph
from pattern_oracle_graph import drop_node, put_node

COUNTS = [
    ("MATCH (n) RETURN count(*) AS c", lambda p: True),
    ("MATCH (n) RETURN count(n) AS c", lambda p: True),
    ("MATCH (n) WHERE n.age > 30 RETURN count(*) AS c", lambda p: _num(p) and p["age"] > 30),
    ("MATCH (n) WHERE n.age IS NULL RETURN count(n) AS c", lambda p: "age" not in p),
    ("MATCH (n) WHERE n.age >= 10 AND n.age < 30 RETURN count(*) AS c",
     lambda p: _num(p) and 10 <= p["age"] < 30),
    ("MATCH (n) WHERE n.city = 'oslo' AND n.age > 5 RETURN count(*) AS c, count(n) AS d",
     lambda p: p.get("city") == "oslo" and _num(p) and p["age"] > 5),
]


def _num(props):
    return isinstance(props.get("age"), (int, float))


def _general(query):
    match, rest = query.split(" RETURN ", 1)
    return f"{match} WITH n RETURN {rest}"


def _check(client, live, stage):
    for query, keeps in COUNTS:
        want = sum(1 for _, props in live.nodes.values() if keeps(props))
        fast = client.cypher(query).rows()
        assert fast == client.cypher(_general(query)).rows(), (stage, query)
        assert fast[0]["c"] == want, (stage, query)
    assert len(client.cypher("MATCH (n) RETURN n").rows()) == len(live.nodes), stage


def test_unlabelled_counts_follow_every_version(tmp_path):
    client = velkor.Client(f"file://{tmp_path / 'store'}?ns=g")
    live = Graph()  # the newest live version of each node

    def props(n):
        out = {"name": f"p{n}", "city": ["oslo", "rome"][n % 2]}
        if n % 6:
            out["age"] = n if n % 5 else float(n)
        return out

    def labels(n):
        return ["Person", "Emp"] if n % 4 == 0 else (["Emp"] if n % 3 == 0 else ["Person"])

    _check(client, live, "empty")
    for n in range(1, 41):
        put_node(client, live, n, labels(n), props(n))
    drop_node(client, live, 7)  # a tombstone inside the first table
    client.commit()
    client.flush()
    _check(client, live, "one table")
    for n in range(41, 81):
        put_node(client, live, n, labels(n), props(n))
    client.commit()
    client.flush()
    _check(client, live, "disjoint tables")

    # Committed, not flushed: relabelled, unlabelled, deleted and re-created.
    put_node(client, live, 5, ["Emp"], {"age": 55})
    client.cypher("MATCH (n) WHERE n.name IN ['p6', 'p8'] REMOVE n:Person, n:Emp")
    for n in (10, 45, 46):
        drop_node(client, live, n)
    put_node(client, live, 45, ["Robot"], {"age": 1})
    for n in range(81, 86):
        put_node(client, live, n, ["Person"], props(n))
    client.commit()
    _check(client, live, "tables and memtable")

    # Staged by the Python methods: a read sees the committed state alone,
    # a write statement's reads see the staged writes too.
    committed = live.copy()
    put_node(client, live, 86, ["Person"], {"age": 86})
    put_node(client, live, 12, ["Person"], {"city": "oslo"})
    drop_node(client, live, 50)
    drop_node(client, live, 83)
    _check(client, committed, "staged writes, read alone")
    rows = client.cypher("MATCH (n) WHERE n.age > 30 WITH count(*) AS c, count(n) AS d "
                         "CREATE (:Log {c: c}) RETURN c, d").rows()
    older = sum(1 for _, props in live.nodes.values() if _num(props) and props["age"] > 30)
    assert rows == [{"c": older, "d": older}]
    live.nodes["log 1"] = (("Log",), {"c": older})
    rows = client.cypher("MATCH (n) WITH count(*) AS c CREATE (:Log {c: c}) RETURN c").rows()
    assert rows == [{"c": len(live.nodes)}]
    live.nodes["log 2"] = (("Log",), {"c": rows[0]["c"]})
    _check(client, live, "staged writes, committed by the statement")

    client.flush()  # this table's key range overlaps both others
    _check(client, live, "overlapping tables")
    drop_node(client, live, 60)
    put_node(client, live, 7, [], {"age": 70})  # deleted in a table, created again without labels
    client.commit()
    _check(client, live, "overlapping tables and memtable")
