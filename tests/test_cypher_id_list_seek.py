"""A filter keeping the nodes of a scan whose id is in a list (`p._id IN $ids`,
`id(p) IN ...`, `elementId(p) IN ...`, `p._id = $id`) is answered by looking
the ids up. Its rows must be those of the scan and filter, reached here by
wrapping the predicate in coalesce(..., false), which no lookup recognises
and which keeps the same rows. The lists hold live ids, absent ids, ids of
another label, duplicates, nulls, numbers and texts that are no id (or an id
written otherwise); the graph spreads its newest versions over flushed
tables, committed writes and staged ones, with deletes and re-creations."""

import re
import uuid

import pytest

import velkor


def _id(n):
    return str(uuid.UUID(int=n))


@pytest.fixture(scope="module")
def client(tmp_path_factory):
    uri = f"file://{tmp_path_factory.mktemp('idlist') / 'store'}?ns=g"
    c = velkor.Client(uri)
    for n in range(1, 41):
        labels = ["Person"] if n % 3 else ["Person", "Emp"]
        c.upsert_node_with_labels(labels, _id(n), {"age": n, "name": f"p{n}"})
    for n in range(41, 46):
        c.upsert_node_with_labels(["Emp"], _id(n), {"age": n})
    c.upsert_node_with_labels([], _id(46), {"age": 46})  # no label at all
    c.commit()
    c.flush()
    for n in (1, 2):
        c.upsert_node_with_labels(["Person"], _id(n), {"age": 100 + n, "name": f"q{n}"})
    c.upsert_node_with_labels(["Emp"], _id(4), {"age": 4})  # no longer a Person
    c.tombstone_node("Person", _id(5))
    c.commit()
    c.flush()
    c.tombstone_node("Person", _id(6))
    c.upsert_node_with_labels(["Person"], _id(50), {"age": 50, "name": "p50"})
    c.commit()
    # Staged, not committed: no read sees these.
    c.upsert_node_with_labels(["Person"], _id(51), {"age": 51, "name": "p51"})
    c.tombstone_node("Person", _id(7))
    return c


LIVE = [_id(n) for n in (1, 2, 3, 9, 10, 30, 50, 51)]
OTHER = [_id(n) for n in (4, 41, 42, 46)]  # Emp only, or no label
GONE = [_id(n) for n in (5, 6, 7, 999)]  # deleted or never written
ODD = [None, 3, 1.5, True, "", "nope", _id(3).upper(), _id(9).replace("-", ""), "{" + _id(10) + "}", [_id(1)]]

LISTS = {
    "live": LIVE,
    "mixed": LIVE[:3] + OTHER + GONE + ODD,
    "duplicates": LIVE + LIVE[::-1] + [LIVE[0]] * 3,
    "null_first": [None] + LIVE,
    "only_odd": ODD,
    "empty": [],
    "null": None,
    "text": LIVE[0],
    "number": 7,
    "map": {"a": LIVE[0]},
}

PREDICATES = [
    "p._id IN $ids",
    "id(p) IN $ids",
    "elementId(p) IN $ids",
    "$ids IS NOT NULL AND p._id IN $ids",
    "p._id IN $ids AND p.age > 9",
    "p.name STARTS WITH 'p' AND elementId(p) IN $ids",
    "p._id IN $ids AND id(p) IN $ids",
    "NOT p._id IN $ids AND p.age < 12",
    "p._id = $id",
    "$id = id(p) AND p.age <> 3",
]

MATCHES = ["MATCH (p:Person)", "MATCH (p:Emp)", "MATCH (p)"]
RETURNS = ["RETURN p._id AS i, p.age AS a", "RETURN p AS p"]


def _answer(client, query, params):
    try:
        rows = client.cypher(query, params).rows()
    except Exception as error:  # both paths must fail alike
        # The two queries differ in text, so positions in messages differ.
        return "error", re.sub(r" at \[\d+\.\.\d+\)", "", f"{type(error).__name__}: {error}")
    return "ok", sorted(repr(sorted(row.items())) for row in rows)


def _check(client, match, predicate, ret, params):
    fast = f"{match} WHERE {predicate} {ret}"
    scan = f"{match} WHERE coalesce({predicate}, false) {ret}"
    got = _answer(client, fast, params)
    assert got == _answer(client, scan, params), (fast, params)
    return got


@pytest.mark.parametrize("match", MATCHES)
@pytest.mark.parametrize("predicate", PREDICATES)
@pytest.mark.parametrize("name", LISTS)
def test_id_list_answers_like_the_scan(client, match, predicate, name):
    value = LISTS[name]
    params = {"ids": value, "id": value}
    for ret in RETURNS:
        _check(client, match, predicate, ret, params)


@pytest.mark.parametrize("single", [LIVE[0], LIVE[-1], OTHER[0], GONE[0], None, 3, _id(3).upper(), ""])
def test_single_id_answers_like_the_scan(client, single):
    for match in MATCHES:
        _check(client, match, "p._id = $id", RETURNS[0], {"id": single})


def test_literal_lists_and_failing_lists(client):
    literal = "[" + ", ".join(f"'{i}'" for i in LIVE[:4] + GONE[:1]) + ", null, 3, 'x']"
    status, rows = _check(client, "MATCH (p:Person)", f"p._id IN {literal}", RETURNS[0], {})
    assert status == "ok" and len(rows) == 4
    status, _ = _check(client, "MATCH (p:Person)", "p._id IN [1 / 0]", RETURNS[0], {})
    assert status == "error"
    # A node met twice in the list is one row.
    status, rows = _check(client, "MATCH (p:Person)", "p._id IN $ids", RETURNS[0], {"ids": [_id(50), _id(50), _id(1)]})
    assert status == "ok" and len(rows) == 2


def test_write_statement_sees_staged_nodes(tmp_path):
    """Within a write statement the reads see what the statement and the
    client staged before it (each form runs on its own copy of the graph)."""
    answers = []
    for form in ("p._id IN $ids AND p.age > 1", "coalesce(p._id IN $ids AND p.age > 1, false)"):
        c = velkor.Client(f"file://{tmp_path / str(len(answers))}?ns=g")
        for n in (1, 2, 3):
            c.upsert_node_with_labels(["Person"], _id(n), {"age": n})
        c.commit()
        c.upsert_node_with_labels(["Person"], _id(51), {"age": 51})
        c.tombstone_node("Person", _id(2))
        query = f"CREATE (:Person {{_id: $new, age: 9}}) WITH 1 AS one MATCH (p:Person) WHERE {form} RETURN p._id AS i"
        rows = c.cypher(query, {"ids": [_id(n) for n in (1, 2, 3, 51, 52)], "new": _id(52)}).rows()
        answers.append(sorted(row["i"] for row in rows))
    assert answers[0] == answers[1] == [_id(3), _id(51), _id(52)]
