"""Cypher writes through `Client.cypher`: every write clause, the refusals,
constraint and NOT NULL violations with their exact messages, what a failed
statement leaves behind, DETACH DELETE over staged-only relationship types,
and the schema commands."""

import json
import uuid

import pytest

import velkor

EXEC = "Cypher execution error: "
STORAGE = "velkor storage error: precondition failed: "


@pytest.fixture
def client(file_ns):
    return velkor.Client(file_ns[0])


def rows(client, query, params=None):
    return client.cypher(query, params or {}).rows()


def names(client, label):
    return sorted(r["n"] for r in rows(client, f"MATCH (x:{label}) RETURN x.name AS n"))


# --- the clauses ----------------------------------------------------------------


def test_create_returns_bindings_and_persists(client, file_ns):
    got = rows(client, "CREATE (a:Person {name: 'ann', tags: ['x', 'y']})-[r:KNOWS {since: 2020}]->"
                       "(b:Person {name: 'bob'}) RETURN a.name AS a, r.since AS s, b.name AS b")
    assert got == [{"a": "ann", "s": 2020, "b": "bob"}]
    assert client.cypher("CREATE (:Person {name: 'cid'})").rows() == []  # ends in a write: no rows
    reopened = velkor.Client(file_ns[0])
    assert names(reopened, "Person") == ["ann", "bob", "cid"]
    assert rows(reopened, "MATCH (a)-[r:KNOWS]->(b) RETURN a.name AS a, b.name AS b, r.since AS s") == [
        {"a": "ann", "b": "bob", "s": 2020}]


def test_create_with_explicit_id_and_spread(client):
    node_id = str(uuid.uuid4())
    got = rows(client, "CREATE (n:L $p) RETURN n", {"p": {"_id": node_id, "x": 1}})
    assert got[0]["n"]["id"] == node_id and got[0]["n"]["properties"] == {"x": 1}
    assert client.lookup_node("L", node_id)["properties"] == {"x": 1}
    got = rows(client, "CREATE (a:L {v: 1})<-[:R]-(b:M {v: 2}) RETURN a.v AS a")
    assert rows(client, "MATCH (s)-[:R]->(d) RETURN s.v AS s, d.v AS d") == [{"s": 2, "d": 1}]


def test_merge_matches_or_creates_once_per_statement(client):
    got = rows(client, "UNWIND [1, 1, 2] AS k MERGE (n:K {k: k}) ON CREATE SET n.c = 1 ON MATCH SET n.c = n.c + 1 "
                       "RETURN n.k AS k, n.c AS c")
    assert got == [{"k": 1, "c": 1}, {"k": 1, "c": 2}, {"k": 2, "c": 1}]
    # Lists, dates and $maps match by value.
    rows(client, "CREATE (:V {xs: [1, 2], d: date('2024-01-01')})")
    for _ in range(2):
        rows(client, "MERGE (:V {xs: [1, 2], d: date('2024-01-01')})")
        rows(client, "MERGE (n:V $m)", {"m": {"xs": [1, 2]}})
    assert rows(client, "MATCH (n:V) RETURN count(n) AS c") == [{"c": 1}]
    rows(client, "MATCH (a:K {k: 1}), (b:K {k: 2}) MERGE (a)-[:T]->(b) MERGE (a)-[:T]->(b)")
    assert rows(client, "MATCH (:K)-[t:T]->(:K) RETURN count(t) AS c") == [{"c": 1}]


def test_set_and_remove_forms(client):
    rows(client, "CREATE (:S {name: 's', a: 1, b: 2})")
    assert rows(client, "MATCH (n:S) SET n.c = 3, n += {a: 10, b: null} RETURN n.a AS a, n.b AS b, n.c AS c") == [
        {"a": 10, "b": None, "c": 3}]
    assert rows(client, "MATCH (n:S) RETURN keys(n) AS k") == [{"k": ["a", "c", "name"]}]
    rows(client, "MATCH (n:S) SET n = {name: 's', z: 1}, n:T:U REMOVE n:U, n.z")
    assert rows(client, "MATCH (n:S) RETURN labels(n) AS l, keys(n) AS k") == [{"l": ["S", "T"], "k": ["name"]}]
    rows(client, "MATCH (n:S) SET n += null")
    rows(client, "MATCH (n:S) CREATE (n)-[:E {w: 1, q: 2}]->(:S2)")
    rows(client, "MATCH (:S)-[r:E]->() SET r.w = 5 REMOVE r.q")
    assert rows(client, "MATCH (:S)-[r:E]->() RETURN r.w AS w, r.q AS q") == [{"w": 5, "q": None}]


def test_rows_touching_one_node_build_on_each_other(client):
    rows(client, "CREATE (:C {k: 1, c: 0})")
    rows(client, "UNWIND range(1, 10) AS i MATCH (n:C {k: 1}) SET n.c = n.c + 1")
    assert rows(client, "MATCH (n:C) RETURN n.c AS c") == [{"c": 10}]
    rows(client, "MATCH (n:C) FOREACH (x IN [1, 2] | SET n.c = n.c + x)")
    assert rows(client, "MATCH (n:C) RETURN n.c AS c") == [{"c": 13}]


def test_foreach_and_delete(client):
    rows(client, "FOREACH (x IN [1, 2, 3] | CREATE (:F {v: x}))")
    rows(client, "FOREACH (x IN null | CREATE (:F {v: 0}))")
    assert rows(client, "MATCH (n:F) RETURN n.v AS v ORDER BY v") == [{"v": 1}, {"v": 2}, {"v": 3}]
    rows(client, "MATCH (a:F {v: 1}), (b:F {v: 2}) CREATE (a)-[:L]->(b)")
    with pytest.raises(RuntimeError, match=r"cannot delete node [0-9a-f-]{36}: it still has relationships"):
        rows(client, "MATCH (n:F {v: 1}) DELETE n")
    rows(client, "MATCH (n:F {v: 1})-[r:L]->() DELETE n, r")  # the relationship goes in the same statement
    rows(client, "MATCH (n:F {v: 3}) DELETE n")
    assert rows(client, "MATCH (n:F) RETURN n.v AS v") == [{"v": 2}]


# What a statement returns after its write of the nodes and relationship of
# (:A {num: 0})-[:T {num: 1}]->(:B {num: 2}): a far end that the write does
# not name is read as stored, and what it deleted stays bound as it was.
@pytest.mark.parametrize("query, expected", [
    ("MATCH (a:A)-[r:T]->(b) SET a.x = 1 RETURN b.num AS v, labels(b) AS l", {"v": 2, "l": ["B"]}),
    ("MATCH (a:A)-[r:T]->(b) SET a.x = 1 WITH b RETURN b.num AS v, labels(b) AS l", {"v": 2, "l": ["B"]}),
    ("MATCH (a:A)-[r:T]->(b:B) DELETE r RETURN b.num AS v, labels(b) AS l", {"v": 2, "l": ["B"]}),
    ("MATCH (b:B)<-[r:T]-(a) DELETE r RETURN a.num AS v, labels(a) AS l", {"v": 0, "l": ["A"]}),
    ("MATCH (a:A)-[r:T]->(b) DETACH DELETE a, b RETURN a.num AS v, labels(b) AS l, r.num AS r",
     {"v": 0, "l": ["B"], "r": 1}),
])
def test_rows_after_a_write_carry_the_values_read(client, query, expected):
    rows(client, "CREATE (:A {num: 0})-[:T {num: 1}]->(:B {num: 2})")
    assert rows(client, query) == [expected]


def test_detach_delete_finds_relationship_types_only_staged(client):
    a, b = str(uuid.uuid4()), str(uuid.uuid4())
    client.upsert_node("P", a, {"name": "a"})
    client.upsert_node("P", b, {"name": "b"})
    client.upsert_edge("ONLY_STAGED", a, b, {})
    rows(client, "MATCH (n:P {name: 'a'}) DETACH DELETE n")
    assert rows(client, "MATCH ()-[r]->() RETURN count(r) AS c") == [{"c": 0}]
    assert names(client, "P") == ["b"]


# --- refusals -------------------------------------------------------------------


@pytest.mark.parametrize("query, error, message", [
    ("CREATE ()", ValueError, "CREATE node must carry at least one label"),
    ("CREATE (:A)-[:R]-(:B)", ValueError, "CREATE relationship must be directed (use `->` or `<-`)"),
    ("CREATE (:A)-[:R|S]->(:B)", ValueError, "CREATE relationship must have exactly one type"),
    ("CREATE (:A)-[:R*2]->(:B)", ValueError, "CREATE does not accept variable-length patterns"),
    ("CREATE p = (:A)", ValueError, "path bindings inside CREATE are not yet supported"),
    ("MATCH (a) SET b.x = 1", ValueError, "binding `b` is not in scope"),
    ("FOREACH (x IN [1] | MATCH (n) DELETE n)", ValueError, "FOREACH body may only contain"),
    ("CREATE (n:A {v: 1}) WITH n SET n = 5", RuntimeError, "SET n = requires a map, node, or relationship, got INTEGER"),
    ("FOREACH (x IN 5 | CREATE (:N))", RuntimeError, "FOREACH requires a list; got INTEGER"),
    ("CREATE (n:L $p)", RuntimeError, "properties spread expects a MAP, got NULL"),
    ("CREATE (:A)-[:R {_id: 1}]->(:B)", RuntimeError, "_id is not valid on a relationship CREATE"),
    ("CREATE (a:A) WITH a DELETE 1", RuntimeError, "DELETE target must be a Node, Relationship or NULL, got INTEGER"),
    ("CREATE (a:A) CREATE (:B {n: a})", RuntimeError, "property value at `a` is NODE"),
    ("WITH 1 AS a MERGE (a)-[:R]->(b:B)", ValueError,
     "binding `a` is already in scope as a value (not a node, relationship or path) and cannot be used as a node"),
])
def test_refusals_leave_nothing(client, query, error, message):
    with pytest.raises(error, match=message.replace("(", r"\(").replace(")", r"\)").replace("|", r"\|")
                       .replace("*", r"\*").replace("$", r"\$")):
        client.cypher(query, {"p": None})
    assert rows(client, "MATCH (n) RETURN count(n) AS c") == [{"c": 0}]


def test_failed_statement_keeps_earlier_python_staged_entries(client, file_ns):
    kept = str(uuid.uuid4())
    client.upsert_node("Person", kept, {"name": "kept"})
    with pytest.raises(RuntimeError):
        rows(client, "CREATE (:Person {name: 'gone'}) WITH 1 AS x DELETE x")
    client.commit()
    assert names(client, "Person") == ["kept"]  # a failed statement leaves no trace of itself
    rows(client, "CREATE (:Person {name: 'new'})")  # a successful one commits
    assert names(velkor.Client(file_ns[0]), "Person") == ["kept", "new"]


# --- constraints ----------------------------------------------------------------


def declare(file_ns, schema):
    """Writes `schema` into the namespace's newest manifest body."""
    uri, root, name = file_ns
    velkor.Client(uri).commit()
    pointers = sorted((root / name / "manifest" / "pointer").glob("p*.json"))
    body = root / json.loads(pointers[-1].read_text())["manifest_path"]
    manifest = json.loads(body.read_text())
    manifest["schema"] = schema
    body.write_text(json.dumps(manifest))


def test_unique_constraints_across_writers(client):
    client.cypher("CREATE CONSTRAINT FOR (p:Person) REQUIRE p.email IS UNIQUE")
    client.cypher("CREATE CONSTRAINT pair FOR (a:Acct) REQUIRE (a.bank, a.no) IS UNIQUE")
    rows(client, "CREATE (:Person {email: 'x'}), (:Person {email: null}), (:Person {email: null})")
    exists = 'Person.email = Str("x") already exists (unique constraint)'
    held = 'Person.email = Str("x") already held by another node (unique constraint)'
    for query, message in [
        ("CREATE (:Person {email: 'x'})", exists),
        ("UNWIND ['y', 'y'] AS e CREATE (:Person {email: e})", exists.replace('"x"', '"y"')),
        ("MERGE (p:Person {email: 'z'}) SET p.email = 'x'", held),
        ("CREATE (p:Q {email: 'x'}) SET p:Person", held),
    ]:
        with pytest.raises(RuntimeError, match="^" + EXEC + "constraint violation: " + message.replace("(", r"\(")
                           .replace(")", r"\)")):
            client.cypher(query)
    rows(client, "MATCH (p:Person {email: 'x'}) SET p.email = 'x'")  # its own value is no conflict
    rows(client, "CREATE (:Acct {bank: 1, no: 2}), (:Acct {bank: 1})")
    with pytest.raises(RuntimeError, match=r"\(bank = I64\(1\), no = I64\(2\)\) already exists "
                                           r"\(composite unique constraint on Acct\)"):
        rows(client, "CREATE (:Acct {bank: 1, no: 2})")
    with pytest.raises(ValueError, match=r'^Person.email = Str\("x"\) already exists \(unique constraint\)$'):
        client.upsert_node("Person", str(uuid.uuid4()), {"email": "x"})
    assert len(rows(client, "MATCH (p:Person) RETURN p")) == 3


def test_not_null_on_every_write(file_ns):
    declare(file_ns, {"version": 1, "edge_types": {}, "constraints": [], "labels": {"Person": {
        "name": "Person", "properties": [
            {"name": "name", "data_type": "Utf8", "nullable": False, "unique": False, "indexed": False}]}}})
    client = velkor.Client(file_ns[0])
    rows(client, "CREATE (:Person {name: 'a'}), (:Q)")
    missing = "Person.name is declared NOT NULL but is missing (not-null constraint)"
    for query, message in [
        ("CREATE (:Person)", missing),
        ("CREATE (:Person {name: null})", "Person.name is declared NOT NULL but was set to null (not-null constraint)"),
        ("MATCH (p:Person) SET p.name = null",
         "Person.name is declared NOT NULL and cannot be set to null (not-null constraint)"),
        ("MATCH (p:Person) SET p = {}", missing),
        ("MATCH (p:Person) REMOVE p.name", "Person.name is declared NOT NULL and cannot be removed (not-null constraint)"),
        ("MATCH (q:Q) SET q:Person", missing),
        ("MERGE (p:Person {age: 1})", missing),
    ]:
        with pytest.raises(RuntimeError) as raised:
            client.cypher(query)
        assert str(raised.value) == EXEC + "constraint violation: " + message
    with pytest.raises(ValueError, match="^" + missing.replace("(", r"\(").replace(")", r"\)") + "$"):
        client.upsert_node("Person", str(uuid.uuid4()), {"age": 3})
    assert names(client, "Person") == ["a"]


# --- schema commands ------------------------------------------------------------


def test_schema_commands(client, file_ns):
    client.upsert_node("Person", str(uuid.uuid4()), {"email": "a", "age": 3})  # pending, survives the commands
    result = client.cypher("SHOW INDEXES")
    assert (result.columns, result.rows()) == (["name", "type", "entityType", "labelsOrTypes", "properties"], [])
    assert client.cypher("CREATE INDEX FOR (p:Person) ON (p.age)").columns == []
    with pytest.raises(RuntimeError, match="^" + STORAGE + r"an index on Person\(age\) already exists$"):
        client.cypher("CREATE INDEX FOR (p:Person) ON (p.age)")
    assert client.cypher("CREATE INDEX IF NOT EXISTS FOR (p:Person) ON (p.age)").rows() == []
    client.cypher("CREATE CONSTRAINT FOR (p:Person) REQUIRE p.email IS UNIQUE")
    client.cypher("CREATE CONSTRAINT IF NOT EXISTS FOR (p:Person) REQUIRE p.email IS UNIQUE")
    for query, message in [
        ("CREATE CONSTRAINT FOR (p:Person) REQUIRE p.email IS UNIQUE",
         r"a uniqueness constraint on Person\(email\) already exists"),
        ("CREATE CONSTRAINT FOR (p:Person) REQUIRE (p.a, p.a) IS UNIQUE",
         "property 'a' is listed twice in the same constraint"),
        ("CREATE CONSTRAINT uniq_Person_email IF NOT EXISTS FOR (p:Other) REQUIRE p.email IS UNIQUE",
         "a constraint named 'uniq_Person_email' already exists with a different definition"),
    ]:
        with pytest.raises(RuntimeError, match="^" + STORAGE + message + "$"):
            client.cypher(query)
    rows(client, "CREATE (:Dup {v: 1}), (:Dup {v: 1.0}), (:Dup {v: 1})")
    with pytest.raises(RuntimeError, match=r"cannot create unique constraint on Dup\(v\): duplicate \(v=I64\(1\)\)"):
        client.cypher("CREATE CONSTRAINT FOR (d:Dup) REQUIRE d.v IS UNIQUE")
    assert rows(client, "SHOW INDEXES") == [{"name": "index_Person_age", "type": "RANGE", "entityType": "NODE",
                                             "labelsOrTypes": ["Person"], "properties": ["age"]}]
    assert rows(client, "SHOW CONSTRAINTS") == [{"name": "uniq_Person_email", "type": "UNIQUENESS",
                                                 "entityType": "NODE", "labelsOrTypes": ["Person"],
                                                 "properties": ["email"]}]
    reopened = velkor.Client(file_ns[0])
    assert [r["name"] for r in rows(reopened, "SHOW CONSTRAINTS")] == ["uniq_Person_email"]
    assert len(rows(reopened, "MATCH (p:Person) RETURN p")) == 1  # the pending upsert was committed by CREATE


def test_names_that_would_enter_object_names_are_refused(client):
    with pytest.raises(RuntimeError, match=r'^Cypher execution error: storage: core error: invalid identifier: '
                                           r'edge type "a/b" cannot be part of an object name'):
        client.cypher("CREATE (:A)-[:`a/b`]->(:B)")
    with pytest.raises(RuntimeError, match=r'^velkor storage error: core error: invalid identifier: '
                                           r'indexed property name "a/b" cannot be part of an object name'):
        client.cypher("CREATE INDEX FOR (p:P) ON (p.`a/b`)")
    assert rows(client, "MATCH (n) RETURN count(n) AS c") == [{"c": 0}]
    assert rows(client, "SHOW INDEXES") == []


def test_write_statement_survives_kill_and_failed_one_leaves_no_trace(file_ns, tmp_path):
    import os
    import signal
    import subprocess
    import sys

    script = tmp_path / "writer.py"
    script.write_text(
        "import os, signal, sys, velkor\n"
        "c = velkor.Client(sys.argv[1])\n"
        "c.cypher(\"UNWIND range(1, 50) AS i CREATE (:D {i: i})\")\n"
        "try:\n"
        "    c.cypher(\"MATCH (d:D) SET d.j = 1 WITH d DELETE 1\")\n"
        "except RuntimeError:\n"
        "    pass\n"
        "os.kill(os.getpid(), signal.SIGKILL)\n")
    done = subprocess.run([sys.executable, str(script), file_ns[0]], env=dict(os.environ), timeout=120)
    assert done.returncode == -signal.SIGKILL
    reopened = velkor.Client(file_ns[0])
    assert rows(reopened, "MATCH (d:D) RETURN count(d) AS c, count(d.j) AS j") == [{"c": 50, "j": 0}]
