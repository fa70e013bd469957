"""Counts over one label (bare, with a WHERE, grouped by a property) over
flushed tables and a few committed but unflushed writes correct the tables'
own counts for the ids those writes touch. Every answer must equal the
general path's (the node passed through WITH first) and a Python model of
the live Persons: relabelled, deleted, re-created, values changed, new
nodes, and writes staged by the Python methods as a write statement's reads
see them."""

import velkor
from pattern_oracle_graph import Graph, drop_node, put_node

QUERIES = [
    ("MATCH (p:Person) RETURN count(*) AS c", None, lambda p: True),
    ("MATCH (p:Person) RETURN count(p) AS c", None, lambda p: True),
    ("MATCH (p:Person) WHERE p.age > 30 RETURN count(*) AS c", None,
     lambda p: isinstance(p.get("age"), int) and p["age"] > 30),
    ("MATCH (p:Person) WHERE p.city = 'oslo' RETURN count(*) AS c", None, lambda p: p.get("city") == "oslo"),
    ("MATCH (p:Person) RETURN p.city AS k, count(*) AS c", "city", lambda p: True),
    ("MATCH (p:Person) WHERE p.age > 30 RETURN p.city AS k, count(p) AS c", "city",
     lambda p: isinstance(p.get("age"), int) and p["age"] > 30),
]


def _general(query):
    match, rest = query.split(" RETURN ", 1)
    return f"{match} WITH p RETURN {rest}"


def _model(live, key, keeps):
    persons = [props for labels, props in live.nodes.values() if "Person" in labels and keeps(props)]
    if key is None:
        return [len(persons)]
    groups = {}
    for props in persons:
        groups[props.get(key)] = groups.get(props.get(key), 0) + 1
    return sorted(groups.items(), key=lambda kv: (kv[0] is None, kv[0]))


def _check(client, live, stage):
    for query, key, keeps in QUERIES:
        fast = client.cypher(query).rows()
        assert fast == client.cypher(_general(query)).rows(), (stage, query)
        if key is None:
            got = [fast[0]["c"]]
        else:
            got = sorted(((r["k"], r["c"]) for r in fast), key=lambda kv: (kv[0] is None, kv[0]))
        assert got == _model(live, key, keeps), (stage, query)


def test_label_counts_follow_a_few_unflushed_writes(tmp_path):
    client = velkor.Client(f"file://{tmp_path / 'store'}?ns=g")
    live = Graph()  # the newest live version of each node

    def props(n):
        out = {"city": ["oslo", "rome", "kyiv"][n % 3]}
        if n % 7:
            out["age"] = n
        return out

    for n in range(10, 60):
        put_node(client, live, n, ["Person"] if n % 5 else ["Robot"], props(n))
    client.commit()
    client.flush()
    for n in range(100, 150):
        put_node(client, live, n, ["Person"], props(n))
    put_node(client, live, 150, ["Person"], {"age": 150, "city": "solo"})  # the one node of its city
    client.commit()
    client.flush()
    _check(client, live, "disjoint tables")

    put_node(client, live, 11, ["Robot"], props(11))                  # relabelled away
    put_node(client, live, 150, ["Robot"], {"age": 150, "city": "solo"})  # its city's group goes with it
    put_node(client, live, 15, ["Person", "Emp"], props(15))          # a Robot made a Person
    put_node(client, live, 12, ["Person"], {"age": 99, "city": "rome"})  # values changed
    put_node(client, live, 13, ["Person"], {})                        # values removed
    drop_node(client, live, 14)
    drop_node(client, live, 101)
    put_node(client, live, 101, ["Person"], {"age": 5, "city": "oslo"})  # deleted, then re-created
    put_node(client, live, 80, ["Person"], {"age": 80})               # new, between the tables
    put_node(client, live, 1, ["Person"], {"age": 40, "city": "kyiv"})   # new, before them
    put_node(client, live, 500, ["Person"], {"city": "oslo"})         # new, after them
    client.cypher("MATCH (p:Person) WHERE p.age = 102 REMOVE p:Person")
    live.nodes[102] = ((), live.nodes[102][1])
    client.commit()
    _check(client, live, "tables and memtable")

    # Staged by the Python methods: a read sees the committed state alone,
    # a write statement's reads see the staged writes too.
    committed = live.copy()
    put_node(client, live, 103, ["Robot"], props(103))
    put_node(client, live, 600, ["Person"], {"age": 60, "city": "rome"})
    drop_node(client, live, 104)
    _check(client, committed, "staged writes, read alone")
    rows = client.cypher("MATCH (p:Person) WHERE p.age > 30 WITH count(*) AS c "
                         "CREATE (:Log {c: c}) RETURN c").rows()
    assert rows == [{"c": _model(live, None, QUERIES[2][2])[0]}]
    live.nodes[-1] = (("Log",), {"c": rows[0]["c"]})
    _check(client, live, "staged writes, committed by the statement")
