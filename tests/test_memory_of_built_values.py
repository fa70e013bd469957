"""Values a statement makes from little input (a long range, a list
comprehension of lists, list concatenation, split and replace of a long
text, tails and slices, pattern comprehensions, a wide row unwound, a
statement text of a million tokens) are charged to the statement's memory
account while they are made: each statement below stops with the memory
guard's error near the guard instead of taking gigabytes, and the client
stays usable. Small inputs give the answers a plain Python model gives.

A binding no later clause reads (the list an UNWIND walked, a list beside a
node that is expanded or crossed with others) is not copied into the rows
made after it: such statements answer under the same small guard, with the
answers Python computes.

Every guarded case runs in a child process of its own (a small guard
through VELKOR_MEMORY_GUARD), which reports its own peak resident memory."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

import velkor

GUARD = 300 << 20
SLACK = 256 << 20

_GUARDED = textwrap.dedent("""
    import json, sys, velkor
    job = json.loads(sys.stdin.read())
    c = velkor.Client("memory://g")
    c.cypher("UNWIND range(1, 20) AS i CREATE (:K {i: i})")
    c.cypher("MATCH (a:K), (b:K) WHERE a.i < b.i CREATE (a)-[:R]->(b)")
    rows = None
    try:
        rows = c.cypher(job["query"], job["params"]).rows()
        outcome = "answered"
    except BaseException as e:  # a PanicException is a BaseException
        outcome = type(e).__name__ + " " + str(e)
    after = c.cypher("MATCH (n:K) RETURN count(n) AS n").rows()
    leftover = c.cypher("MATCH (n:T) RETURN count(n) AS n").rows()
    # The high-water mark of this process's own memory: ru_maxrss would keep
    # the forking parent's size across exec.
    peak = int(open("/proc/self/status").read().split("VmHWM:")[1].split()[0]) * 1024
    print(json.dumps({"outcome": outcome, "rows": rows, "after": after, "leftover": leftover, "peak": peak}))
""")


def _child(query, params=None, guard=GUARD):
    environment = dict(os.environ)
    environment["VELKOR_MEMORY_GUARD"] = str(guard)
    job = json.dumps({"query": query, "params": params or {}})
    done = subprocess.run([sys.executable, "-c", _GUARDED], input=job, capture_output=True, text=True,
                          timeout=300, env=environment)
    assert done.returncode == 0, done.stderr[-2000:]
    return json.loads(done.stdout.strip().splitlines()[-1])


def _literal_list(count):
    return "[" + ",".join(["1"] * count) + "]"


# (what makes the memory, statement, parameters). Each would take well over
# a gigabyte if nothing charged it.
GUARDED_STATEMENTS = [
    ("range", "RETURN size(range(1, 10000000)) AS n", None),
    ("range in a write", "UNWIND range(1, 10000000) AS x CREATE (:T {x: x})", None),
    ("comprehension of lists", "RETURN size([x IN range(1, 1000) | range(1, 20000)]) AS n", None),
    ("projected lists", "UNWIND range(1, 100) AS i WITH i, range(1, 1000000) AS l RETURN count(*) AS n", None),
    ("wide row unwound", "WITH range(1, 1000000) AS l UNWIND l AS x RETURN count(*) AS n, max(size(l)) AS m", None),
    ("list concatenation", "WITH range(1, 1500000) AS l RETURN size(l + l + l + l) AS n", None),
    ("collected lists", "MATCH (k:K) WITH collect(range(1, 200000)) AS c RETURN size(c) AS n", None),
    ("map of lists", "RETURN size(keys({a: range(1, 1500000), b: range(1, 1500000)})) AS n", None),
    ("split", "RETURN size(split($s, '')) AS n", {"s": "x" * 6_000_000}),
    ("replace", "RETURN size(replace($s, 'x', $r)) AS n", {"s": "x" * 1_000_000, "r": "y" * 1000}),
    ("statement text", "EXPLAIN RETURN size(" + _literal_list(1_000_000) + ") AS n", None),
    ("slices of lists", "WITH [x IN range(1, 40) | range(1, 100000)] AS l RETURN size(l[1..] + l[..1]) AS n", None),
    ("pattern comprehension", "MATCH (a:K {i: 1}) RETURN [(a)-[:R]->(b) | range(1, 1000000)] AS l", None),
    ("pattern comprehensions of rows",
     "MATCH (a:K) WHERE a.i < 4 RETURN [(a)-[:R]->(b) | range(1, 300000)] AS l", None),
    ("pattern comprehension in a predicate",
     "MATCH (a:K {i: 1}) WHERE size([(a)-[:R]->(b) | range(1, 1000000)]) > 0 RETURN count(*) AS n", None),
]


@pytest.mark.parametrize("what, query, params", GUARDED_STATEMENTS, ids=[w for w, _, _ in GUARDED_STATEMENTS])
def test_a_value_made_past_the_guard_stops_the_statement(what, query, params):
    got = _child(query, params)
    assert got["outcome"].startswith(f"RuntimeError Cypher execution error: runtime: query exceeded its memory "
                                     f"guard of {GUARD} bytes"), (what, got["outcome"][:300])
    assert got["after"] == [{"n": 20}]
    assert got["leftover"] == [{"n": 0}]
    assert got["peak"] < GUARD + SLACK, (what, got["peak"])


SMALL_GUARD = 48 << 20
LONG_LIST = [1] * 1_000_000

# A copied part of a list (a parameter, which the statement did not make)
# charged as it is made: the copy alone is past a small guard.
COPIED_PARTS = [
    ("tail", "RETURN size(tail($l)) AS n"),
    ("slice", "RETURN size($l[1..]) AS n"),
    ("slice from the end", "RETURN size($l[-999990..]) AS n"),
    ("slice in a comprehension", "RETURN size([x IN range(1, 3) | $l[x..]]) AS n"),
]


@pytest.fixture(scope="module")
def bound_list_peak():
    """The peak of a child that only binds the long list: the parameter is
    the caller's, held outside the statement's account."""
    got = _child("RETURN size($l) AS n", {"l": LONG_LIST}, guard=SMALL_GUARD)
    assert got["rows"] == [{"n": len(LONG_LIST)}], got["outcome"][:300]
    return got["peak"]


@pytest.mark.parametrize("what, query", COPIED_PARTS, ids=[w for w, _ in COPIED_PARTS])
def test_a_copied_part_of_a_list_is_charged(what, query, bound_list_peak):
    got = _child(query, {"l": LONG_LIST}, guard=SMALL_GUARD)
    assert got["outcome"].startswith(f"RuntimeError Cypher execution error: runtime: query exceeded its memory "
                                     f"guard of {SMALL_GUARD} bytes"), (what, got["outcome"][:300])
    assert got["after"] == [{"n": 20}]
    assert got["peak"] < bound_list_peak + SMALL_GUARD + SLACK, (what, got["peak"], bound_list_peak)


def _ks_above(i):
    """The K nodes that (:K {i: i}) has an :R relationship to."""
    return [j for j in range(1, 21) if j > i]


# (what is left behind, statement, the rows Python gives). Each would copy a
# list of 300,000 elements or more (or two of 1,500) into every row it makes
# if the rows kept it.
DROPPED_BINDINGS = [
    ("list unwound", "WITH range(1, 2000000) AS l UNWIND l AS x RETURN count(*) AS n", [{"n": 2_000_000}]),
    ("two lists unwound",
     "WITH range(1, 1500) AS a, range(1, 1500) AS b UNWIND a AS x UNWIND b AS y RETURN count(*) AS n, sum(x * y) AS s",
     [{"n": 1500 * 1500, "s": sum(range(1, 1501)) ** 2}]),
    ("grouping keys", "WITH range(1, 1000000) AS l UNWIND l AS x RETURN x % 3 AS k, count(*) AS n ORDER BY k",
     [{"k": k, "n": sum(1 for x in range(1, 1_000_001) if x % 3 == k)} for k in range(3)]),
    ("ordered by a variable not returned",
     "WITH range(1, 1000000) AS l UNWIND l AS x RETURN x % 10 AS d ORDER BY x DESC LIMIT 3",
     [{"d": x % 10} for x in (1_000_000, 999_999, 999_998)]),
    ("return star", "WITH range(1, 1000000) AS l UNWIND l AS x WITH x WHERE x > 999998 RETURN *",
     [{"x": 999_999}, {"x": 1_000_000}]),
    ("kept beside the list",
     "WITH range(1, 1000000) AS l, 'k' AS tag UNWIND l AS x WITH tag, x WHERE x % 250000 = 0 RETURN tag, x",
     [{"tag": "k", "x": x} for x in range(250_000, 1_000_001, 250_000)]),
    ("collected", "WITH range(1, 1000000) AS l UNWIND l AS x WITH x WHERE x % 100000 = 0 RETURN collect(x) AS c",
     [{"c": list(range(100_000, 1_000_001, 100_000))}]),
    ("expansion", "MATCH (a:K {i: 1}) WITH a, range(1, 1000000) AS l MATCH (a)-[:R]->(b) RETURN count(*) AS n, "
     "sum(b.i) AS s", [{"n": len(_ks_above(1)), "s": sum(_ks_above(1))}]),
    ("optional expansion",
     "MATCH (a:K) WHERE a.i >= 19 WITH a, range(1, 1000000) AS l OPTIONAL MATCH (a)-[:R]->(b) "
     "RETURN a.i AS i, count(b) AS n ORDER BY i", [{"i": i, "n": len(_ks_above(i))} for i in (19, 20)]),
    ("cross product", "WITH range(1, 1000000) AS l MATCH (a:K), (b:K) RETURN count(*) AS n", [{"n": 400}]),
    ("pattern predicate",
     "WITH range(1, 300000) AS l UNWIND l AS x WITH x WHERE x <= 20 MATCH (k:K {i: x}) "
     "WHERE exists((k)-[:R]->()) RETURN count(*) AS n", [{"n": sum(1 for i in range(1, 21) if _ks_above(i))}]),
    ("call subquery",
     "WITH range(1, 300000) AS l UNWIND l AS x CALL { WITH x RETURN x * 2 AS y } RETURN sum(y) AS s",
     [{"s": 2 * sum(range(1, 300_001))}]),
]


@pytest.mark.parametrize("what, query, expected", DROPPED_BINDINGS, ids=[w for w, _, _ in DROPPED_BINDINGS])
def test_a_binding_nothing_reads_is_not_copied_into_later_rows(what, query, expected):
    got = _child(query)
    assert got["outcome"] == "answered", (what, got["outcome"][:300])
    assert got["rows"] == expected, what
    assert got["peak"] < GUARD + SLACK, (what, got["peak"])


def test_an_error_of_a_binding_nothing_reads_still_ends_the_statement():
    got = _child("WITH range(1, 1000000) AS l, 1 / 0 AS z UNWIND l AS x RETURN count(*) AS n")
    assert got["outcome"].startswith("RuntimeError Cypher execution error: EvalError: integer division by zero"), \
        got["outcome"][:300]
    assert got["after"] == [{"n": 20}]


# Small statements whose every binding is read: the rows keep them all.
KEPT_BINDINGS = [
    ("WITH range(1, 3) AS l UNWIND l AS x RETURN *", [{"l": [1, 2, 3], "x": x} for x in (1, 2, 3)]),
    ("WITH range(1, 3) AS l UNWIND l AS x RETURN x, size(l) AS n", [{"x": x, "n": 3} for x in (1, 2, 3)]),
    ("WITH [1, 2] AS l, 'a' AS t UNWIND l AS x WITH t, x, l RETURN t + x AS s, l[x - 1] AS e",
     [{"s": "a1", "e": 1}, {"s": "a2", "e": 2}]),
    ("WITH range(1, 4) AS l UNWIND l AS x WITH l, x WHERE x > 2 RETURN x, l[x - 1] * 10 AS y ORDER BY size(l) - x",
     [{"x": 4, "y": 40}, {"x": 3, "y": 30}]),
    ("WITH range(1, 3) AS l UNWIND l AS x RETURN DISTINCT l", [{"l": [1, 2, 3]}]),
    ("WITH range(1, 2) AS l UNWIND l AS x WITH DISTINCT l, x % 1 AS z RETURN l, z", [{"l": [1, 2], "z": 0}]),
    ("WITH range(1, 2) AS l UNWIND l AS x RETURN [y IN l | y * x] AS p", [{"p": [1, 2]}, {"p": [2, 4]}]),
]


@pytest.mark.parametrize("query, expected", KEPT_BINDINGS, ids=[q for q, _ in KEPT_BINDINGS])
def test_bindings_read_later_are_kept(query, expected):
    client = velkor.Client("memory://kept")
    assert client.cypher(query).rows() == expected


def test_a_long_range_unwound_holds_no_list():
    """range under UNWIND is walked, not built: ten million rows counted
    under a guard far below what the list would take."""
    got = _child("UNWIND range(1, 10000000) AS x RETURN count(*) AS n, sum(x) AS s")
    assert got["outcome"] == "answered", got["outcome"][:300]
    assert got["peak"] < GUARD + SLACK, got["peak"]


def _python_range(start, end, step=1):
    """Cypher's range: both ends included."""
    return list(range(start, end + (1 if step > 0 else -1), step))


SMALL_CASES = [
    ("RETURN range(1, 10, 3) AS r", _python_range(1, 10, 3)),
    ("RETURN range(10, 1, -4) AS r", _python_range(10, 1, -4)),
    ("RETURN range(1, 0) AS r", []),
    ("UNWIND range(10, 1, -4) AS x RETURN collect(x) AS r", _python_range(10, 1, -4)),
    ("UNWIND range(-3, 3, 2) AS x RETURN collect(x * x) AS r", [x * x for x in _python_range(-3, 3, 2)]),
    ("UNWIND range(1, 0) AS x RETURN count(*) AS r", 0),
    ("UNWIND range(1, null) AS x RETURN count(*) AS r", 0),
    ("UNWIND range(1, 5, null) AS x RETURN count(*) AS r", 0),
    ("UNWIND RANGE(1, 4) AS x RETURN sum(x) AS r", 10),
    ("UNWIND range(1, 4) AS x UNWIND range(x, 4) AS y RETURN collect([x, y]) AS r",
     [[x, y] for x in range(1, 5) for y in range(x, 5)]),
    ("UNWIND [3, 1] AS n UNWIND range(1, n) AS x RETURN collect([n, x]) AS r",
     [[n, x] for n in (3, 1) for x in _python_range(1, n)]),
    ("UNWIND range(9223372036854775805, 9223372036854775807) AS x RETURN collect(x) AS r",
     _python_range(9223372036854775805, 9223372036854775807)),
    ("RETURN [x IN range(1, 7) WHERE x % 2 = 1 | x * x] AS r", [x * x for x in range(1, 8) if x % 2 == 1]),
    ("RETURN [x IN range(1, 3) | range(1, x)] AS r", [_python_range(1, x) for x in range(1, 4)]),
    ("RETURN range(1, 3) + range(7, 8) AS r", _python_range(1, 3) + _python_range(7, 8)),
    ("RETURN 'ab' + 'cd' + 1 AS r", "abcd1"),
    ("RETURN split('a,b,,c', ',') AS r", "a,b,,c".split(",")),
    ("RETURN split('héllo', '') AS r", list("héllo")),
    ("RETURN replace('aXbX', 'X', 'yy') AS r", "aXbX".replace("X", "yy")),
    ("RETURN replace('abc', '', '-') AS r", "-a-b-c-"),
    ("RETURN {a: range(1, 2), b: 'x'} AS r", {"a": [1, 2], "b": "x"}),
    ("UNWIND range(1, 3) AS i WITH collect(range(1, i)) AS c RETURN c AS r", [_python_range(1, i) for i in (1, 2, 3)]),
]


@pytest.mark.parametrize("query, expected", SMALL_CASES, ids=[q for q, _ in SMALL_CASES])
def test_small_values_are_unchanged(query, expected):
    client = velkor.Client("memory://small")
    assert client.cypher(query).rows() == [{"r": expected}]


def test_an_unwound_range_in_a_write_makes_every_element():
    client = velkor.Client("memory://write")
    client.cypher("UNWIND range(1, 25, 3) AS x CREATE (:W {x: x})")
    rows = client.cypher("MATCH (w:W) RETURN w.x AS x").rows()
    assert sorted(row["x"] for row in rows) == _python_range(1, 25, 3)


@pytest.mark.parametrize("arguments, message", [
    ("1, 3, 0", "range(): step must be non-zero"),
    ("1, 'a'", "range() expects an integer, got STRING"),
    ("1.5, 3", "range() expects an integer, got FLOAT"),
    ("1", "range(start, end[, step]) expects two or three integers"),
])
def test_an_unwound_range_fails_as_the_function_does(arguments, message):
    client = velkor.Client("memory://failures")
    with pytest.raises(Exception) as unwound:
        client.cypher(f"UNWIND range({arguments}) AS x RETURN x")
    assert message in str(unwound.value)
    with pytest.raises(Exception) as called:
        client.cypher(f"RETURN range({arguments}) AS x")
    assert message in str(called.value)
    # "UNWIND " and "RETURN " are as long: the spans agree too.
    assert str(unwound.value) == str(called.value)
    assert client.cypher("RETURN 1 AS one").rows() == [{"one": 1}]
