"""Aggregates over nested UNWINDs against the same rows made in plain
Python: lists with nulls, empty lists, null lists, mixed numbers, strings,
a WHERE between the UNWINDs and one after them."""

import velkor

INNER = {
    1: [1, None, 3],
    2: [],
    3: None,
    4: [2.5, -1, None, 7],
    5: [4, 4, 4],
    6: [None],
}


def _rows(query):
    """The (x, y) rows of each query shape, as Python makes them."""
    if query == "param lists":
        return [(x, y) for x, inner in INNER.items() if inner is not None for y in inner]
    if query == "ranges":
        return [(x, y) for x in range(1, 41) for y in range(1, 41)]
    if query == "where between":
        return [(x, y) for x in range(1, 60) if x % 3 == 0 for y in range(x, 2 * x)]
    if query == "where after":
        return [(x, y) for x in range(1, 30) for y in range(1, 30) if y > x]
    if query == "descending":
        return [(x, y) for x in [3, None, 1] for y in range(5, -6, -3)]
    if query == "strings":
        return [(x, y) for x in range(3) for y in ["b", None, "a", "c"][x:]]
    raise AssertionError(query)


QUERIES = {
    "param lists": "UNWIND $keys AS x UNWIND $inner[toString(x)] AS y",
    "ranges": "UNWIND range(1, 40) AS x UNWIND range(1, 40) AS y",
    "where between": "UNWIND range(1, 59) AS x WITH x WHERE x % 3 = 0 UNWIND range(x, 2 * x - 1) AS y",
    "where after": "UNWIND range(1, 29) AS x UNWIND range(1, 29) AS y WITH x, y WHERE y > x",
    "descending": "UNWIND [3, null, 1] AS x UNWIND range(5, -5, -3) AS y",
    "strings": "UNWIND range(0, 2) AS x UNWIND ['b', null, 'a', 'c'][x..] AS y",
}


def _expected(rows, numeric):
    ys = [y for _, y in rows if y is not None]
    xs = [x for x, _ in rows if x is not None]
    out = {"n": len(rows), "c": len(ys), "cd": len(set(ys)), "lo": min(ys, default=None),
           "hi": max(ys, default=None), "cx": len(xs), "dx": len(set(xs)), "lx": min(xs, default=None),
           "hx": max(xs, default=None), "ys": ys}
    if numeric:
        # sum of no values is null here
        out.update({"s": sum(ys) if ys else None, "sx": sum(xs) if xs else None})
    return out


def test_aggregates_over_unwinds_match_python():
    client = velkor.Client("memory://unwind")
    params = {"keys": list(INNER), "inner": {str(k): v for k, v in INNER.items()}}
    for name, text in QUERIES.items():
        numeric = name != "strings"
        items = "count(*) AS n, count(y) AS c, count(DISTINCT y) AS cd, min(y) AS lo, max(y) AS hi, " \
                "count(x) AS cx, count(DISTINCT x) AS dx, min(x) AS lx, max(x) AS hx, collect(y) AS ys"
        if numeric:
            items += ", sum(y) AS s, sum(x) AS sx"
        got = client.cypher(f"{text} RETURN {items}", params).rows()
        assert got == [_expected(_rows(name), numeric)], name


def test_counts_over_unwinds_of_nothing():
    client = velkor.Client("memory://unwind-empty")
    for text in ("UNWIND [] AS x UNWIND range(1, 5) AS y", "UNWIND range(1, 5) AS x UNWIND [] AS y",
                 "UNWIND range(1, 5) AS x UNWIND null AS y", "UNWIND range(1, 5) AS x UNWIND range(1, 0) AS y"):
        assert client.cypher(f"{text} RETURN count(*) AS n, sum(y) AS s, max(y) AS m").rows() == [
            {"n": 0, "s": None, "m": None}], text


def test_unwound_parameter_lists_round_trip():
    """A parameter list is read in place by UNWIND: every element comes back
    as Python gave it, in order."""
    client = velkor.Client("memory://unwind-params")
    values = [0, -1, 2**63 - 1, -2**63, 0.5, -2.25, 1e300, float("inf"), None, True, False, "", "text",
              [], [1, [2.5, None, ["deep"]]], {"k": [1, None]}, [None]]
    xs = values * 3
    rows = client.cypher("UNWIND $xs AS x RETURN x", {"xs": xs}).rows()
    assert [row["x"] for row in rows] == xs
    got = client.cypher("UNWIND $xs AS x RETURN count(*) AS n, count(x) AS c, collect(x) AS kept, $xs AS whole",
                        {"xs": xs}).rows()
    assert got == [{"n": len(xs), "c": sum(x is not None for x in xs), "kept": [x for x in xs if x is not None],
                    "whole": xs}]
    # The parameter is left as it was for a second loop over it.
    assert client.cypher("UNWIND $xs AS x UNWIND $xs AS y RETURN count(*) AS n", {"xs": [1, 2, None]}).rows() == [
        {"n": 9}]
    assert client.cypher("UNWIND $xs AS x UNWIND $xs AS y RETURN sum(x * y) AS s", {"xs": [1, 2, 3]}).rows() == [
        {"s": 36}]
