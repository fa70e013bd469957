"""UNION removes duplicates across all parts and UNION ALL keeps them; one
query cannot mix the two."""

import pytest

import velkor


@pytest.fixture(scope="module")
def client(tmp_path_factory):
    return velkor.Client(f"file://{tmp_path_factory.mktemp('union')}?ns=union")


@pytest.mark.parametrize("query", [
    "RETURN 1 AS a UNION ALL RETURN 2 AS a UNION RETURN 3 AS a",
    "RETURN 1 AS a UNION RETURN 2 AS a UNION ALL RETURN 2 AS a",
])
def test_mixing_union_and_union_all_is_refused(client, query):
    with pytest.raises(ValueError, match="InvalidClauseComposition: UNION and UNION ALL cannot be mixed"):
        client.cypher(query)


def test_union_alone_or_union_all_alone_runs(client):
    distinct = client.cypher("RETURN 1 AS a UNION RETURN 1 AS a UNION RETURN 2 AS a").rows()
    every = client.cypher("RETURN 1 AS a UNION ALL RETURN 1 AS a UNION ALL RETURN 2 AS a").rows()
    assert sorted(r["a"] for r in distinct) == [1, 2]
    assert sorted(r["a"] for r in every) == [1, 1, 2]
