"""EXISTS { MATCH ... RETURN constants } holds exactly when its MATCH finds
a row for the outer row, checked against a Python enumeration of a small
graph; a RETURN that reads names or cuts rows is refused when parsed."""

import uuid

import pytest

import velkor

# name -> the names it points to.
GRAPH = {"a": ["b", "c"], "b": ["c"], "c": [], "d": ["d"]}


@pytest.fixture(scope="module")
def client(tmp_path_factory):
    root = tmp_path_factory.mktemp("exists")
    client = velkor.Client(f"file://{root}?ns=exists")
    ids = {name: str(uuid.UUID(int=(1 << 120) + n)) for n, name in enumerate(GRAPH)}
    for name, node_id in ids.items():
        client.upsert_node_with_labels(["N"], node_id, {"name": name})
    for src, targets in GRAPH.items():
        for dst in targets:
            client.upsert_edge("R", ids[src], ids[dst], {})
    client.commit()
    return client


# (body, which outer nodes it holds for), worked out from GRAPH by hand.
CASES = [
    ("MATCH (n)-->() RETURN true", {"a", "b", "d"}),
    ("MATCH (n)-->(m) WHERE m.name = 'c' RETURN 1 AS one, 'x'", {"a", "b"}),
    ("MATCH (n)<--() RETURN DISTINCT null", {"b", "c", "d"}),
    # d has one self-loop: a walk may not use it twice.
    ("MATCH (n)-->()-->() RETURN false", {"a"}),
]


@pytest.mark.parametrize("body,holds", CASES)
def test_exists_with_a_constant_return(client, body, holds):
    rows = client.cypher(f"MATCH (n:N) WHERE EXISTS {{ {body} }} RETURN n.name AS name").rows()
    assert {row["name"] for row in rows} == holds


# The body is one MATCH: further clauses (WITH, a second MATCH, UNION) and
# an aggregating RETURN are refused too.
@pytest.mark.parametrize("body", ["MATCH (n)-->(m) RETURN m", "MATCH (n)-->(m) RETURN 1 LIMIT 0",
                                  "MATCH (n)-->(m) RETURN 1 ORDER BY m.name", "(n)-->(m) RETURN 1",
                                  "MATCH (n)-->(m) WITH m RETURN 1", "MATCH (n)-->(m) RETURN count(*)",
                                  "MATCH (n)-->(m) MATCH (m)-->(o) RETURN 1",
                                  "MATCH (n)-->(m) RETURN 1 UNION MATCH (n) RETURN 1",
                                  "MATCH (n)-->(m) WITH m, count(*) AS c WHERE c > 1 RETURN 1"])
def test_a_return_that_could_change_the_answer_is_refused(client, body):
    with pytest.raises(ValueError, match="parse error"):
        client.cypher(f"MATCH (n:N) WHERE EXISTS {{ {body} }} RETURN n")


def test_a_kept_statement_whose_pattern_reads_properties_answers_every_run(client):
    """One text run again with other values: each run reads the pattern's
    properties afresh, whatever the earlier runs read."""
    query = ("MATCH (n:N) WHERE EXISTS { MATCH (n)-->(m) WHERE m.name = $target RETURN 1 } "
             "RETURN n.name AS name ORDER BY name")
    for target in ["c", "b", "d", "c", "x", "b"]:
        want = sorted(src for src, targets in GRAPH.items() if target in targets)
        got = [r["name"] for r in client.cypher(query, {"target": target}).rows()]
        assert got == want, target
