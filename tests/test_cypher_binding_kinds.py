"""A name bound to one kind of value (a node, a relationship, a path, a
number ...) is not matched again as another kind: the statement is refused
before it runs, as the openCypher TCK expects (VariableTypeConflict at
compile time). Every example of the TCK's outlines that expect that error is
run, plus a table of reuses of the same kind, which still run and give the
rows a hand count gives.
"""

import re

import pytest

import velkor
from tck_support import cells, error_phase, tck_dir

FEATURES = ["match/Match1.feature", "match/Match2.feature"]


def conflict_examples():
    """(scenario name, query) for every example of an outline that expects
    VariableTypeConflict."""
    out = []
    for feature in FEATURES:
        text = (tck_dir() / "clauses" / feature).read_text(encoding="utf-8")
        for block in re.split(r"\n(?=\s*Scenario)", text):
            if "VariableTypeConflict" not in block or "Scenario Outline" not in block:
                continue
            name = block.strip().splitlines()[0].split(":", 1)[1].strip()
            query = re.search(r'"""\n(.*?)\n\s*"""', block, re.S).group(1)
            rows = [cells(line) for line in block.split("Examples:")[1].splitlines()
                    if line.strip().startswith("|")]
            header, examples = rows[0], rows[1:]
            for example in examples:
                filled = query
                for key, value in zip(header, example):
                    filled = filled.replace(f"<{key}>", value)
                out.append((f"{feature.split('/')[1][:-8]} {name}: {example[0]}", filled))
    return out


@pytest.fixture(scope="module")
def client(tmp_path_factory):
    root = tmp_path_factory.mktemp("kinds")
    c = velkor.Client(f"file://{root}?ns=kinds")
    c.cypher("CREATE (:A {n: 1})-[:T]->(:B {n: 2})-[:T]->(:C {n: 3})")
    return c


CONFLICTS = conflict_examples()


def test_the_tck_outlines_are_found():
    assert len(CONFLICTS) > 100


@pytest.mark.parametrize("name,query", CONFLICTS, ids=[name for name, _ in CONFLICTS])
def test_a_name_reused_as_another_kind_is_refused_at_compile_time(client, name, query):
    with pytest.raises(ValueError) as raised:
        client.cypher(query).rows()
    assert error_phase(raised.value) == "compile time", str(raised.value)


# (query, expected rows of the one column `x`, in any order)
SAME_KIND = [
    ("MATCH (a:A) WITH a MATCH (a)-->(b) RETURN b.n AS x", [2]),
    ("MATCH ()-[r]->(:C) WITH r MATCH (s)-[r]->() RETURN s.n AS x", [2]),
    ("MATCH ()-[r]->() MATCH (s)-[r]->(:B) RETURN s.n AS x", [1]),
    ("MATCH (a:A)-[r]->(b) WITH a AS m, r AS q MATCH (m)-[q]->(t) RETURN t.n AS x", [2]),
    ("MATCH p = (:A)-->() WITH p MATCH (a:A) RETURN size(nodes(p)) + a.n AS x", [3]),
    ("UNWIND [1, 2] AS k MATCH (a {n: k}) RETURN a.n AS x", [1, 2]),
    ("MATCH (a:A) OPTIONAL MATCH (a)-[r]->(b:B) WITH r MATCH ()-[r]->(t) RETURN t.n AS x", [2]),
    ("MATCH (b:B) CALL { WITH b MATCH (b)-->(c) RETURN c } MATCH (c)<--(d) RETURN d.n AS x", [2]),
    ("MATCH (a:A) UNWIND [a] AS m MATCH (m)-->(t) RETURN t.n AS x", [2]),
]


# Names whose values a written list or a projection shows to be plain values.
VALUE_CONFLICTS = [
    "UNWIND [1, 2] AS n MATCH (n) RETURN n",
    "UNWIND [{k: 1}, [2]] AS r MATCH ()-[r]->() RETURN r",
    "MATCH (a:A) WITH a.n + 1 AS n MATCH (n)-->() RETURN n",
    "MATCH (a:A) WITH [a] AS n MATCH (n) RETURN n",
]


@pytest.mark.parametrize("query", VALUE_CONFLICTS)
def test_a_plain_value_is_not_matched_as_a_graph_element(client, query):
    with pytest.raises(ValueError) as raised:
        client.cypher(query).rows()
    assert error_phase(raised.value) == "compile time", str(raised.value)


@pytest.mark.parametrize("query,expected", SAME_KIND)
def test_a_name_reused_as_the_same_kind_still_matches(client, query, expected):
    assert sorted(row["x"] for row in client.cypher(query).rows()) == sorted(expected)


# Writes reuse bound names by the same rule.
WRITE_CONFLICTS = [
    "MATCH ()-[r]->() CREATE (r)-[:T]->(:D)",
    "MATCH p = (:A)-->() MERGE (p)-[:T]->(:D)",
    "WITH 1 AS n CREATE (n)-[:T]->(:D)",
    "MATCH (a:A) CREATE (a)-[a:T]->(:D)",
]


@pytest.mark.parametrize("query", WRITE_CONFLICTS)
def test_a_write_reusing_a_name_as_another_kind_is_refused(client, query):
    before = client.cypher("MATCH (n) RETURN count(n) AS c").rows()
    with pytest.raises(ValueError) as raised:
        client.cypher(query)
    assert error_phase(raised.value) == "compile time", str(raised.value)
    assert client.cypher("MATCH (n) RETURN count(n) AS c").rows() == before


# Names whose kind only the rows show (an element of a computed list, a
# collected value): the rows are tested when the statement runs. A node
# matched from a relationship, or the other way round, is a type error at
# run time; a null matches nothing (and stays null under OPTIONAL MATCH).
RUNTIME_CONFLICTS = [
    "UNWIND range(1, 2) AS x MATCH (x) RETURN x",
    "MATCH ()-[r]->(:C) WITH collect(r)[0] AS x MATCH (x) RETURN x",
    "MATCH ()-[r]->(:C) WITH collect(r)[0] AS x MATCH (x:A) RETURN x",
    "MATCH ()-[r]->(:C) WITH collect(r)[0] AS x MATCH (x {n: 1}) RETURN x",
    "MATCH ()-[r]->(:C) WITH collect(r)[0] AS x MATCH (x)-->() RETURN x",
    "MATCH ()-[r]->(:C) WITH collect(r)[0] AS x OPTIONAL MATCH (x) RETURN x",
    "MATCH (a:A) WITH collect(a)[0] AS x MATCH ()-[x]->() RETURN x",
    "MATCH (a:B) WITH collect(a)[0] AS x MATCH (:A)-[x]->() RETURN x",
]


@pytest.mark.parametrize("query", RUNTIME_CONFLICTS)
def test_a_value_of_another_kind_found_at_run_time_is_a_type_error(client, query):
    with pytest.raises(RuntimeError) as raised:
        client.cypher(query).rows()
    assert error_phase(raised.value) == "runtime", str(raised.value)
    assert "type error" in str(raised.value) or "is not a Node" in str(raised.value)


# (query, expected rows of the one column `x`, in any order), counted by hand
# on the fixture (:A {n: 1})-[:T]->(:B {n: 2})-[:T]->(:C {n: 3}).
RUNTIME_REFERENCES = [
    ("UNWIND [null] AS x MATCH (x) RETURN 1 AS x", []),
    ("OPTIONAL MATCH (z:Z) MATCH (z) RETURN 1 AS x", []),
    ("OPTIONAL MATCH (z:Z) WITH z MATCH (z) RETURN 1 AS x", []),
    ("UNWIND [null] AS z MATCH ()-[z]->() RETURN 1 AS x", []),
    ("OPTIONAL MATCH (z:Z) OPTIONAL MATCH (z) RETURN z AS x", [None]),
    ("UNWIND [null] AS x OPTIONAL MATCH (x) RETURN x", [None]),
    ("MATCH (a) WITH collect(a) AS l UNWIND l AS m MATCH (m) RETURN m.n AS x", [1, 2, 3]),
    ("MATCH (a) WITH collect(a) AS l UNWIND l AS m MATCH (m:B) RETURN m.n AS x", [2]),
    ("MATCH (a) WITH collect(a) AS l UNWIND l AS m MATCH (m {n: 3}) RETURN m.n AS x", [3]),
    ("MATCH ()-[r]->() WITH collect(r) AS l UNWIND l AS q MATCH ()-[q]->(t) RETURN t.n AS x", [2, 3]),
    ("MATCH (a:A) MATCH (a) RETURN a.n AS x", [1]),
]


@pytest.mark.parametrize("query,expected", RUNTIME_REFERENCES)
def test_a_reference_whose_kind_the_rows_show_matches_by_value(client, query, expected):
    assert sorted(row["x"] for row in client.cypher(query).rows()) == sorted(expected, key=lambda v: (v is None, v))
