"""Client.cypher / Client.acypher and QueryResult, through the real module:
errors and their classes, the result's members, the Arrow, pandas and polars
output compared value by value with rows(), and the asyncio bridge."""

import asyncio
import datetime
import math
import threading
import uuid

import numpy as np
import pandas as pd
import pyarrow as pa
import pytest

import velkor
from test_client_storage import threads_ran_during


@pytest.fixture
def client(file_ns):
    uri, _, _ = file_ns
    return velkor.Client(uri)


def _id(n):
    return str(uuid.UUID(int=n))


@pytest.fixture
def people(client):
    for n, (name, age) in enumerate([("ann", 31), ("bob", 25), ("cid", 40)], start=1):
        client.upsert_node("Person", _id(n), {"name": name, "age": age})
    client.upsert_edge("KNOWS", _id(1), _id(2), {"since": 2001})
    client.upsert_edge("KNOWS", _id(2), _id(3), {"since": 2002})
    client.commit()
    return client


@pytest.mark.parametrize("params", [None, {}, "omitted"])
def test_params_omitted_none_or_empty_give_the_same_result(people, params):
    query = "MATCH (p:Person) WHERE p.age > 26 RETURN p.name AS name ORDER BY name"
    result = people.cypher(query) if params == "omitted" else people.cypher(query, params)
    assert result.rows() == [{"name": "ann"}, {"name": "cid"}]


def _self_list():
    xs = [1]
    xs.append(xs)
    return xs


def _self_dict():
    d = {"a": 1}
    d["me"] = [d]
    return d


def _nested(depth):
    value = 1
    for _ in range(depth):
        value = [value]
    return value


@pytest.mark.parametrize("value, message", [
    (_self_list(), "contains itself"),
    (_self_dict(), "contains itself"),
    (_nested(20_000), "nested more than 128 levels"),
    ({"k": _nested(200)}, "nested more than 128 levels"),
])
def test_self_containing_or_deeply_nested_parameters_are_refused(client, value, message):
    with pytest.raises(ValueError, match=message):
        client.cypher("RETURN $p AS p", {"p": value})
    # Shared (not self-containing) values and the deepest accepted nesting pass.
    shared = [1, 2]
    assert client.cypher("RETURN $p AS p", {"p": [shared, shared]}).first() == {"p": [[1, 2], [1, 2]]}
    assert client.cypher("RETURN $p AS p", {"p": _nested(126)}).first() == {"p": _nested(126)}


def test_match_where_order_limit_aggregate_optional_unwind_with(people):
    c = people
    assert c.cypher("MATCH (a:Person)-[:KNOWS]->(b) RETURN a.name AS a, b.name AS b ORDER BY a").rows() == [
        {"a": "ann", "b": "bob"}, {"a": "bob", "b": "cid"}]
    assert c.cypher("MATCH (p:Person) RETURN count(*) AS n, sum(p.age) AS s").first() == {"n": 3, "s": 96}
    assert c.cypher("MATCH (p:Person) OPTIONAL MATCH (p)-[:KNOWS]->(q) "
                    "RETURN p.name AS p, q.name AS q ORDER BY p").rows() == [
        {"p": "ann", "q": "bob"}, {"p": "bob", "q": "cid"}, {"p": "cid", "q": None}]
    assert c.cypher("UNWIND $xs AS x WITH x WHERE x % 2 = 1 RETURN x ORDER BY x DESC LIMIT 2",
                    {"xs": [1, 2, 3, 4, 5]}).rows() == [{"x": 5}, {"x": 3}]
    assert c.cypher("MATCH (a:Person {name: 'ann'})-[:KNOWS*1..2]->(b) RETURN b.name AS b").rows() == [
        {"b": "bob"}, {"b": "cid"}]


def test_parse_lower_and_execution_errors_keep_the_client_usable(client):
    with pytest.raises(ValueError, match=r"^Cypher parse error \["):
        client.cypher("MATCH (n RETURN n")
    with pytest.raises(ValueError, match=r"expected end of input, found `RETURN`"):
        client.cypher("RETURN 1 AS a; RETURN 2 AS b")
    with pytest.raises(ValueError, match=r"^Cypher lower error: "):
        client.cypher("RETURN x")
    with pytest.raises(RuntimeError, match=r"^Cypher execution error: "):
        client.cypher("RETURN 1 / 0 AS x")
    assert client.cypher("RETURN 1 AS a;;").rows() == [{"a": 1}]
    assert client.cypher("explain raw verbose RETURN 1 AS x").columns == ["operator", "depth", "estimated_rows", "detail"]


def test_schema_commands_and_failed_writes_leave_staged_writes_pending(client):
    client.upsert_node("Person", _id(7), {"name": "eve"})
    assert client.cypher("SHOW INDEXES").rows() == []
    with pytest.raises(RuntimeError, match="DELETE target must be a Node"):
        client.cypher("CREATE (:Person {name: 'x'}) WITH 1 AS one DELETE one")
    assert client.commit() is not None  # the upsert staged before is still pending
    assert client.lookup_node("Person", _id(7))["properties"] == {"name": "eve"}
    assert client.cypher("MATCH (p:Person) RETURN p.name AS name").rows() == [{"name": "eve"}]


def test_query_result_members(client):
    result = client.cypher("UNWIND [1, 2] AS x RETURN x + 1 AS b, x AS a")
    assert result.columns == ["b", "a"] and len(result) == 2
    assert [list(row) for row in result.rows()] == [["b", "a"], ["b", "a"]]
    assert result.first() == {"b": 2, "a": 1}
    result.columns.append("z")
    assert result.columns == ["b", "a"]
    rows = result.rows()
    assert rows == result.rows() and rows is not result.rows()
    assert repr(result) == 'QueryResult(rows=2, columns=["b", "a"])'
    empty = client.cypher("UNWIND [] AS x RETURN x AS b, x AS a")
    assert (empty.columns, len(empty), empty.rows(), empty.first()) == (["b", "a"], 0, [], None)
    quoted = client.cypher('RETURN 1 AS `a"b`')
    assert repr(quoted) == 'QueryResult(rows=1, columns=["a\\"b"])'
    with pytest.raises(TypeError):
        velkor.QueryResult()


def test_union_without_rows_has_no_columns(client):
    result = client.cypher("UNWIND [] AS x RETURN x AS b UNION UNWIND [] AS x RETURN x AS b")
    assert result.columns == [] and result.rows() == []


KINDS = {
    "int": "[1, null, -7]",
    "float": "[1.5, null, -0.0]",
    "bool": "[true, null, false]",
    "str": "['a', null, 'ü€']",
    "only_null": "[null, null, null]",
    "mixed_num": "[1, 2.5, null]",
    "list": "[[1, 2], null, []]",
    "map": "[{a: 1}, null, {a: 2}]",
    "date": "[date('2020-01-02'), null, date('1999-12-31')]",
    "datetime": "[datetime('2020-01-02T03:04:05Z'), null, datetime('1970-01-01T00:00:00Z')]",
}


@pytest.mark.parametrize("kind", sorted(KINDS))
def test_arrow_pandas_and_polars_match_rows_value_by_value(client, kind):
    query = f"WITH {KINDS[kind]} AS xs UNWIND range(0, 2) AS i RETURN xs[i] AS v, i AS i"
    result = client.cypher(query)
    rows = result.rows()
    table = result.to_arrow()
    assert table.column_names == ["v", "i"]
    expected = pa.array([row["v"] for row in rows])
    assert table.column("v").type == expected.type
    assert table.column("v").to_pylist() == [row["v"] for row in rows]
    assert table.column("i").to_pylist() == [row["i"] for row in rows]
    frame = result.to_pandas()
    assert list(frame.columns) == ["v", "i"] and len(frame) == 3
    polars_frame = result.to_polars()
    assert polars_frame.columns == ["v", "i"] and polars_frame.height == 3
    for column in ("v", "i"):
        # A numeric column that pandas or polars holds as floats (pandas does
        # so for integers with a null) has the rows' numbers as floats.
        expected = [row[column] for row in rows]
        as_float = [float(v) if isinstance(v, int) and not isinstance(v, bool) else v for v in expected]
        pandas_values = [_plain(v) for v in frame[column].tolist()]
        assert _same(pandas_values, as_float if frame[column].dtype.kind == "f" else expected), column
        polars_values = polars_frame[column].to_list()
        assert _same(polars_values, as_float if polars_frame[column].dtype.is_float() else expected), column


def _plain(value):
    """A pandas cell as a plain Python value: a missing value (None, NaN,
    NaT) as None, arrays as lists, NumPy scalars and Timestamps as Python's."""
    if isinstance(value, np.ndarray):
        return [_plain(v) for v in value.tolist()]
    if isinstance(value, dict):
        return {k: _plain(v) for k, v in value.items()}
    if isinstance(value, list):
        return [_plain(v) for v in value]
    if value is pd.NaT:
        return None
    if isinstance(value, pd.Timestamp):
        return value.to_pydatetime()
    if isinstance(value, np.generic):
        value = value.item()
    if isinstance(value, float) and math.isnan(value):
        return None
    return value


def _same(a, b):
    """Equality that counts kinds (1 is not 1.0, True is not 1) and the sign
    of zero, element by element through lists and dicts."""
    if type(a) is not type(b):
        return False
    if isinstance(a, float):
        return math.copysign(1.0, a) == math.copysign(1.0, b) and a == b
    if isinstance(a, list):
        return len(a) == len(b) and all(_same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(_same(a[k], b[k]) for k in a)
    return a == b


def test_arrow_of_nodes_relationships_and_empty_results(people):
    result = people.cypher("MATCH (a:Person {name: 'ann'})-[r:KNOWS]->(b) RETURN a, r, b.age AS age")
    table = result.to_arrow()
    assert table.to_pylist() == result.rows()
    empty = people.cypher("MATCH (a:Person {name: 'nobody'}) RETURN a.name AS x, a.age AS y")
    table = empty.to_arrow()
    assert table.num_rows == 0 and table.column_names == ["x", "y"]
    assert all(column.type == pa.null() for column in table.columns)


def test_arrow_refuses_mixed_kinds_with_pyarrows_own_error(client):
    result = client.cypher("UNWIND [1, 'a'] AS x RETURN x")
    with pytest.raises(pa.ArrowException):
        result.to_arrow()


def test_other_threads_run_while_a_statement_runs(people):
    # The statement runs without the interpreter lock: a Python thread keeps
    # ticking through the middle of it.
    size = {}

    def grow(rows):
        size["n"] = rows

    def work():
        n = size["n"]
        # (count(x + 1): a row is made per element, which count(x) is spared)
        assert people.cypher("UNWIND range(1, $n) AS x RETURN count(x + 1) AS n", {"n": n}).first() == {"n": n}

    assert threads_ran_during(grow, work, 100_000) >= 5


def test_acypher_completes_on_the_loop_and_fails_like_cypher(people):
    async def main():
        result = await people.acypher("MATCH (p:Person) RETURN p.name AS name ORDER BY name", None)
        assert [row["name"] for row in result.rows()] == ["ann", "bob", "cid"]
        with pytest.raises(RuntimeError) as failure:
            await people.acypher("RETURN 1 / 0 AS x")
        with pytest.raises(RuntimeError) as sync_failure:
            people.cypher("RETURN 1 / 0 AS x")
        assert str(failure.value) == str(sync_failure.value)
        # A synchronous call from the loop thread while a task runs waits and completes.
        pending = people.acypher("UNWIND range(1, 100000) AS x RETURN count(x) AS n")
        assert people.cypher("RETURN 1 AS one").first() == {"one": 1}
        assert (await pending).first() == {"n": 100000}

    asyncio.run(main())


def test_acypher_outside_a_loop_raises_at_once(client):
    with pytest.raises(RuntimeError):
        client.acypher("RETURN 1 AS x")


def test_cancelled_acypher_leaves_the_client_usable(client):
    async def main():
        task = client.acypher("UNWIND range(1, 3000000) AS x RETURN count(x) AS n")
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert client.cypher("RETURN 2 AS two").first() == {"two": 2}

    asyncio.run(main())


@pytest.mark.parametrize("first", ["velkor", "pyarrow.compute"])
def test_regular_expressions_of_arrow_and_cypher_coexist_in_either_import_order(tmp_path, first):
    # pyarrow's compute library exports its own RE2; each side must keep its
    # own whichever module the process loads first.
    import subprocess
    import sys
    script = f"""
import {first}
import velkor, pyarrow as pa, pyarrow.compute as pc
assert pc.match_substring_regex(pa.array(['abc', 'xyz']), 'b.').to_pylist() == [True, False]
c = velkor.Client({f"file://{tmp_path}?ns=g"!r})
assert c.cypher("RETURN 'abc' =~ 'a.*' AS m, 'xbc' =~ 'a.*' AS n").first() == {{'m': True, 'n': False}}
"""
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr


_EXIT_AFTER_ACYPHER = """
import asyncio, sys, velkor
c = velkor.Client("memory://x")
c.cypher("UNWIND range(1, 2000) AS i CREATE (:N {i: i})")
async def main():
    r = await c.acypher("MATCH (n:N) RETURN count(n) AS c")
    assert r.first() == {"c": 2000}
    if sys.argv[1] == "cancel":
        t = asyncio.ensure_future(c.acypher(
            "UNWIND range(1, 3000) AS a UNWIND range(1, 3000) AS b RETURN a * b AS p ORDER BY p DESC LIMIT 1"))
        await asyncio.sleep(0.05)
        t.cancel()
asyncio.run(main())
"""


@pytest.mark.parametrize("mode", ["awaited", "cancel"])
def test_the_interpreter_exits_cleanly_right_after_acypher(mode):
    # The bridge's threads finish their statements while the interpreter
    # exits: none may touch it once finalisation begins. Many processes at
    # once make the race likely; every one must exit with status 0.
    import subprocess
    import sys
    children = [subprocess.Popen([sys.executable, "-c", _EXIT_AFTER_ACYPHER, mode], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True) for _ in range(24)]
    outcomes = [(child.wait(timeout=120), child.stderr.read()) for child in children]
    for child in children:
        child.stdout.close()
        child.stderr.close()
    assert [o for o in outcomes if o[0] != 0] == []
