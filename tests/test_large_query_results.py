"""Large results, whose columns of plain values (integers, floats, texts,
with nulls) the client keeps packed rather than a value object per cell:
rows(), first(), len() and to_arrow() give what plain Python computes for
the same rows, and a column of mixed kinds still comes back as it is."""

import pyarrow as pa
import pytest

import velkor

ROWS = 20000


@pytest.fixture
def client(file_ns):
    uri, _, _ = file_ns
    return velkor.Client(uri)


def _expected(i):
    return {
        "n": i,
        "f": None if i % 7 == 0 else i / 4,
        "s": None if i % 5 == 0 else ("" if i % 11 == 0 else f"é{i}-ü"),
        "mixed": i if i % 2 == 0 else f"t{i}",
        "none": None,
    }


QUERY = ("UNWIND range(0, $n - 1) AS i "
         "RETURN i AS n, CASE WHEN i % 7 = 0 THEN null ELSE toFloat(i) / 4 END AS f, "
         "CASE WHEN i % 5 = 0 THEN null WHEN i % 11 = 0 THEN '' ELSE 'é' + toString(i) + '-ü' END AS s, "
         "CASE WHEN i % 2 = 0 THEN i ELSE 't' + toString(i) END AS mixed, null AS none")


MIXED = ", CASE WHEN i % 2 = 0 THEN i ELSE 't' + toString(i) END AS mixed"


@pytest.mark.parametrize("mixed", [False, True])
def test_large_result_rows_match_plain_python(client, mixed):
    result = client.cypher(QUERY if mixed else QUERY.replace(MIXED, ""), {"n": ROWS})
    names = ["n", "f", "s", "mixed", "none"] if mixed else ["n", "f", "s", "none"]
    want = [{k: v for k, v in _expected(i).items() if k in names} for i in range(ROWS)]
    assert len(result) == ROWS
    assert result.columns == names
    rows = result.rows()
    assert rows == want
    assert [type(row["f"]) for row in rows[:8]] == [type(row["f"]) for row in want[:8]]
    assert result.first() == want[0]
    # Converted afresh each time.
    assert result.rows() == want


def test_large_result_to_arrow_matches_plain_python(client):
    table = client.cypher(QUERY.replace(MIXED, ""), {"n": ROWS}).to_arrow()
    want = [_expected(i) for i in range(ROWS)]
    assert table.column_names == ["n", "f", "s", "none"]
    for name in table.column_names:
        expected = pa.array([row[name] for row in want])
        assert table.column(name).type == expected.type, name
        assert table.column(name).to_pylist() == expected.to_pylist(), name
