"""UNION removes duplicates and UNION ALL keeps them; a query that mixes the
two removes duplicates across all its parts (one UNION anywhere makes the
whole result distinct)."""

import pytest

import velkor


@pytest.fixture(scope="module")
def client(tmp_path_factory):
    return velkor.Client(f"file://{tmp_path_factory.mktemp('union')}?ns=union")


@pytest.mark.parametrize("query, expected", [
    ("RETURN 1 AS a UNION RETURN 1 AS a UNION RETURN 2 AS a", [1, 2]),
    ("RETURN 1 AS a UNION ALL RETURN 1 AS a UNION ALL RETURN 2 AS a", [1, 1, 2]),
    ("RETURN 1 AS a UNION ALL RETURN 1 AS a UNION RETURN 2 AS a", [1, 2]),
    ("RETURN 2 AS a UNION RETURN 1 AS a UNION ALL RETURN 1 AS a", [1, 2]),
])
def test_union_and_union_all(client, query, expected):
    assert sorted(r["a"] for r in client.cypher(query).rows()) == expected
