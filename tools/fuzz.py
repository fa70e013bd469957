"""Hostile-input fuzzer: mutated TCK queries and odd Python API inputs, each
run in a child process with a time limit.

A worker process holds two clients on the same small graph, one on a memory
store and one on a flushed file store, and answers cases sent to it one per
line. The parent restarts a worker that died or hung and records the case
that did it. A case fails when

- the worker dies (a signal, an abort, a sanitizer report),
- it does not answer within the time limit and a SIGINT does not stop it,
- a call raises the binding's PanicException or an exception outside the
  classes bad input may get (ValueError, TypeError, RuntimeError,
  MemoryError, OverflowError and their subclasses),
- the two stores answer a read statement differently, or
- a file store reopened from its files holds other data than the live client
  that committed it.

Failures are grouped by a signature (symptom, class, message without digits)
and written to the output folder with one reproducing case each.

    python tools/fuzz.py --minutes 30 --out build/fuzz

`--damaged` fuzzes damaged stores instead (tools/fuzz_damaged.py): each case
builds a small graph on a file store, damages one of its objects and checks
that the reads give the undamaged answers or a storage error. `--sanitized`
preloads the compiler's ASan and UBSan runtimes into the workers, for a
package built with VELKOR_SANITIZE=ON (put it first on PYTHONPATH).
"""

import argparse
import collections
import json
import os
import pathlib
import random
import re
import select
import signal
import subprocess
import sys
import tempfile
import textwrap
import time

import fuzz_damaged


def tck_dir():
    here = pathlib.Path(__file__).resolve().parent.parent
    for candidate in [os.environ.get("VELKOR_SHARED_DIR"), here.parent / "shared", here.parent.parent / "shared"]:
        if candidate and (pathlib.Path(candidate) / "tck").is_dir():
            return pathlib.Path(candidate) / "tck"
    sys.exit("the openCypher TCK was not found: set VELKOR_SHARED_DIR to a folder holding tck/")


_BLOCK = re.compile(r'"""\n(.*?)\n\s*"""', re.S)


# Statements the TCK has none of: schema commands and procedures.
_OWN_QUERIES = [
    "CREATE CONSTRAINT FOR (n:A) REQUIRE n.name IS UNIQUE", "CREATE CONSTRAINT IF NOT EXISTS FOR (n:B) REQUIRE n.num IS UNIQUE",
    "CREATE INDEX FOR (n:A) ON (n.num)", "CREATE INDEX IF NOT EXISTS FOR (n:C) ON (n.name)", "SHOW INDEXES",
    "SHOW CONSTRAINTS", "CALL algo.wcc() YIELD node_id, component RETURN count(*) AS c",
    "CALL algo.scc() YIELD node_id, component RETURN count(*) AS c", "CALL algo.degree() YIELD node_id RETURN count(*) AS c",
    "CALL algo.pagerank({tolerance: 0.001, max_iterations: 100}) YIELD node_id, score RETURN count(*) AS c",
    "CALL algo.triangle_count() YIELD node_id, triangles RETURN sum(triangles) AS t",
    "CALL algo.label_propagation({max_iterations: 20}) YIELD node_id RETURN count(*) AS c",
    "CALL algo.shortest_path({source: '00000000-0000-7000-8000-000000000001', weighted: true}) YIELD node_id, "
    "distance RETURN count(*) AS c",
    "CALL search.bm25({label: 'A', text_property: 'name', query: 'a', k: 5}) YIELD node_id, score RETURN count(*) AS c",
    "MATCH (a:A) WHERE a.name = 'a' RETURN a.num AS n", "MATCH (n:A {name: 'a'}) SET n.name = 'a' RETURN n.name AS n",
    "MATCH (n) WHERE n.num IN [1, 2, 3.5] RETURN count(n) AS c", "EXPLAIN MATCH (n)-[r*1..3]->(m) RETURN count(*) AS c",
    "MATCH p = shortestPath((a:A)-[*..5]-(b:B)) RETURN length(p) AS l",
    "MATCH (a)-[:T]->(b)-[:T]->(c)-[:KNOWS]->(a) RETURN count(*) AS c",
]


def read_corpus():
    """The TCK's queries, and its graph set-up statements (CREATE only)."""
    queries, setups = list(_OWN_QUERIES) * 5, []
    for path in sorted(tck_dir().rglob("*.feature")):
        text = path.read_text(encoding="utf-8")
        for match in _BLOCK.finditer(text):
            body = textwrap.dedent(match.group(1)).strip()
            before = text[max(0, match.start() - 80):match.start()]
            if "having executed" in before:
                if body.upper().startswith("CREATE") and "$" not in body:
                    setups.append(body)
            elif "executing" in before:
                queries.append(body)
    return queries, setups


# ---------------------------------------------------------------- mutations

_TOKEN = re.compile(r"'(?:[^'\\]|\\.)*'|\"(?:[^\"\\]|\\.)*\"|`[^`]*`|\d+\.?\d*(?:[eE][-+]?\d+)?|\w+|\$\w+|"
                    r"<>|<=|>=|=~|->|<-|\.\.|\+=|\S", re.S)
_CLAUSE = re.compile(r"\b(MATCH|OPTIONAL MATCH|WITH|RETURN|UNWIND|WHERE|ORDER BY|SKIP|LIMIT|CREATE|MERGE|SET|"
                     r"DELETE|DETACH DELETE|REMOVE|FOREACH|CALL|UNION)\b")

_HUGE = ["9223372036854775807", "9223372036854775808", "-9223372036854775808", "99999999999999999999999",
         "1e309", "-1e309", "1.7976931348623157e308", "4.9e-324", "0x7FFFFFFFFFFFFFFF", "0o777777777777777777777777",
         "0", "-0.0", "2147483648", "18446744073709551616", "1" * 400]
_ODD_TEXT = ["\x00", "\u202e", "\u0301", "\U0001F600", "\ufeff", "\u2028", "\x1b", "\uffff", "\\u0000", "\\uD800",
             "\\", "'", '"', "`", "/*", "//", "*/", "\r", "\t", "\u00a0", "\u3000", "ß", "İ"]
_TOKENS = ["(", ")", "[", "]", "{", "}", ",", ":", ".", "..", "|", "*", "-", "->", "<-", "=", "<>", "$p", "null",
           "NOT", "AND", "OR", "XOR", "IN", "IS", "CASE", "WHEN", "THEN", "ELSE", "END", "EXISTS", "COUNT", "ALL",
           "ANY", "NONE", "SINGLE", "reduce", "shortestPath", "allShortestPaths", "DISTINCT", "count(*)", "^", "%",
           "STARTS WITH", "ENDS WITH", "CONTAINS", "=~", "+", "/", ";", "OPTIONAL", "UNION ALL", "EXPLAIN", "PROFILE",
           "CALL", "YIELD", "*0..", "*..999999", "*1..2", "*-1", "*99999999999999999999"]


_VALUES = ["null", "[]", "{}", "0.0 / 0.0", "-0.0", "1 / 0", "1 % 0", "9223372036854775807", "-9223372036854775807 - 1",
           "'x'", "[null]", "[1, 'a', null]", "{a: null}", "date('2020-02-29')", "datetime('9999-12-31T23:59:59Z')",
           "duration('P1Y')", "range(1, 9223372036854775807, 4611686018427387904)", "'\\u0000'", "toInteger('9' * 3)",
           "[x IN range(1, 5) | x]", "$p", "''", "1e308 * 10", "-1", "2147483648", "true", "-9223372036854775807",
           "[[]]", "[1, [2, [3]]]", "{a: {b: {c: 1}}}", "n", "r", "p", "nodes(p)", "range(0, 100000)", "'-1'", "0",
           "[1, 2, 3][-4]", "'abc'[9223372036854775807]", "localdatetime()", "point({x: 1, y: 2})", "1.5e-323"]
_FUNCTIONS = ["abs", "ceil", "floor", "round", "sqrt", "log", "log10", "exp", "sign", "rand", "toInteger", "toFloat",
              "toString", "toBoolean", "size", "length", "head", "last", "tail", "reverse", "keys", "labels", "type",
              "id", "nodes", "relationships", "range", "split", "substring", "left", "right", "trim", "replace",
              "toUpper", "toLower", "coalesce", "count", "sum", "avg", "min", "max", "collect", "percentileCont",
              "percentileDisc", "stDev", "date", "datetime", "duration", "properties", "startNode", "endNode",
              "exists", "isEmpty", "elementId", "timestamp", "toLower", "e", "pi", "atan2", "char_length",
              "algo.wcc", "algo.pagerank", "algo.shortest_path", "search.bm25", "algo.degree", "nonsense"]


def value_mutation(rng, toks):
    """A change that keeps the statement's syntax: a literal, a function or a
    bound swapped for a hostile one."""
    literals = [k for k, t in enumerate(toks) if t[0].isdigit() or t[0] in "'\"" or t in ("true", "false", "null")]
    calls = [k for k in range(len(toks) - 1) if toks[k + 1] == "(" and re.fullmatch(r"[A-Za-z_]\w*", toks[k])
             and toks[k].upper() not in ("MATCH", "CREATE", "MERGE", "RETURN", "WITH", "WHERE", "AND", "OR", "NOT",
                                         "IN", "UNWIND", "DELETE", "SET", "EXISTS")]
    stars = [k for k, t in enumerate(toks) if t == "*" and k > 0 and toks[k - 1] == "["]
    choice = rng.randrange(3)
    if choice == 0 and literals:
        toks[rng.choice(literals)] = rng.choice(_VALUES)
    elif choice == 1 and calls:
        toks[rng.choice(calls)] = rng.choice(_FUNCTIONS)
    elif stars:
        toks.insert(rng.choice(stars) + 1, rng.choice(["0..", "..0", "2..1", "0..0", "1..99999999999999999999",
                                                        "100", "*", "-1", "0..3000", "..", "1..9223372036854775807"]))
    elif literals:
        toks[rng.choice(literals)] = rng.choice(_VALUES)


def tokens(query):
    return _TOKEN.findall(query)


def deep(rng, depth):
    kind = rng.randrange(8)
    if kind == 0:
        return "(" * depth + "1" + ")" * depth
    if kind == 1:
        return "[" * depth + "1" + "]" * depth
    if kind == 2:
        return "{a: " * depth + "1" + "}" * depth
    if kind == 3:
        return "NOT " * depth + "true"
    if kind == 4:
        return "-" * depth + "1"
    if kind == 5:
        return "1" + " + 1" * depth
    if kind == 6:
        return "CASE WHEN true THEN " * depth + "1" + " END" * depth
    return "size(" * depth + "[1]" + ")" * depth


def mutate(rng, query, corpus):
    toks = tokens(query)
    if not toks:
        toks = ["RETURN", "1"]
    if rng.random() < 0.5:
        for _ in range(rng.choice([1, 1, 2, 3])):
            value_mutation(rng, toks)
        return " ".join(toks)
    for _ in range(rng.choice([1, 1, 1, 2, 3])):
        op = rng.randrange(14)
        i = rng.randrange(len(toks))
        if op == 0 and len(toks) > 1:
            del toks[i]
        elif op == 1:
            toks.insert(i, toks[i])
        elif op == 2:
            j = rng.randrange(len(toks))
            toks[i], toks[j] = toks[j], toks[i]
        elif op == 3:
            toks.insert(i, rng.choice(_TOKENS))
        elif op == 4:
            numbers = [k for k, t in enumerate(toks) if t[0].isdigit()]
            toks[rng.choice(numbers) if numbers else i] = rng.choice(_HUGE)
        elif op == 5:
            toks.insert(i, deep(rng, rng.choice([50, 300, 1000, 5000, 20000])))
        elif op == 6:
            toks.insert(i, "'" + rng.choice(["a", "\u00e9", "\U0001F600", "\\'"]) * rng.choice([1000, 100000, 3000000])
                        + "'")
        elif op == 7:
            toks.insert(i, rng.choice(_ODD_TEXT))
        elif op == 8:
            text = " ".join(toks)
            return text[:rng.randrange(len(text) + 1)] + rng.choice(["'", '"', "/*", "`", "//", "\\"])
        elif op == 9:
            other = tokens(rng.choice(corpus)) or ["RETURN", "1"]
            cut_a = [k for k, t in enumerate(toks) if _CLAUSE.fullmatch(t.upper())] or [i]
            cut_b = [k for k, t in enumerate(other) if _CLAUSE.fullmatch(t.upper())] or [0]
            toks = toks[:rng.choice(cut_a)] + other[rng.choice(cut_b):]
        elif op == 10:
            literals = [k for k, t in enumerate(toks) if t[0].isdigit() or t[0] in "'\"" or t in ("true", "null")]
            toks[rng.choice(literals) if literals else i] = "$p"
        elif op == 11:
            toks.insert(i, rng.choice(["`" + rng.choice(_ODD_TEXT) * 3 + "`", "`" + "x" * 100000 + "`",
                                       "``", "`a``b`", "$``", "$0", "$" + "p" * 10000]))
        elif op == 12 and sum(map(len, toks)) < 4000:
            toks = toks * rng.choice([2, 50, 2000])
        else:
            toks[i] = rng.choice(_TOKENS)
    return " ".join(toks)


_PARAMS = [
    "{'p': 2**63}", "{'p': -2**63 - 1}", "{'p': 2**1024}", "{'p': float('nan')}", "{'p': float('inf')}",
    "{'p': -float('inf')}", "{'p': nested_list(10000)}", "{'p': nested_dict(10000)}", "{'p': nested_list(200)}",
    "{'p': recursive_list()}", "{'p': recursive_dict()}", "{'p': b'\\x00\\xff'}", "{'p': {1, 2}}", "{'p': (1, 2)}",
    "{'p': np.int64(5)}", "{'p': np.float32(0.5)}", "{'p': np.bool_(True)}", "{'p': np.array([1, 2])}",
    "{'p': np.uint64(2**64 - 1)}", "{'p': np.float64('nan')}", "{'p': np.datetime64('2024-01-01')}",
    "{'p': pd.NA}", "{'p': pd.NaT}", "{'p': pd.Timestamp('2024-01-01', tz='Asia/Kolkata')}",
    "{'p': dt.datetime(1, 1, 1, tzinfo=dt.timezone.utc)}", "{'p': dt.datetime(9999, 12, 31, 23, 59, 59, 999999, "
    "tzinfo=dt.timezone(dt.timedelta(hours=-23, minutes=-59)))}",
    "{'p': dt.datetime(2024, 3, 31, 2, 30, tzinfo=zoneinfo.ZoneInfo('Europe/Berlin'))}",
    "{'p': dt.datetime(2024, 1, 1, tzinfo=OddTz())}", "{'p': dt.date(1, 1, 1)}", "{'p': dt.date(9999, 12, 31)}",
    "{'p': dt.time(1, 2)}", "{'p': dt.timedelta(days=1)}", "{'p': decimal.Decimal('1.5')}",
    "{'p': fractions.Fraction(1, 3)}", "{'p': complex(1, 2)}", "{'p': 'x' * 10_000_000}", "{'p': '\\ud800'}",
    "{'p': '\\x00'}", "{'p': bytearray(b'ab')}", "{'p': memoryview(b'ab')}", "{'p': Evil()}", "{'p': EvilIndex()}",
    "{'p': [Evil()] * 3}", "{'p': {'a': EvilFloat()}}", "{'p': list(range(1_000_000))}", "{1: 2}",
    "{'p': None, '': 1, '\\x00': 2}", "{'p': ShrinkingList([1, 2, 3])}", "{'p': GrowingDict()}", "{'p': object()}",
    "{'p': [1, 'a', None, [2.5], {'k': dt.date(2020, 1, 1)}]}", "{'p': True}", "{'p': -0.0}", "{'p': 5e-324}",
    "{'p': IntSub(7)}", "{'p': StrSub('s')}", "{'p': FloatSub(1.5)}", "{'p': range(3)}", "{'p': iter([1])}",
]


_QUERY_SHAPES = [
    "RETURN $p AS v", "RETURN $p + 1 AS v", "RETURN $p * 2 AS v", "UNWIND $p AS x RETURN x", "RETURN size($p) AS v",
    "RETURN toString($p) AS v", "MATCH (n) WHERE n.num = $p RETURN count(n) AS c", "RETURN [$p, $p] AS v",
    "RETURN {k: $p} AS v", "CREATE (n:Fz {v: $p}) RETURN n.v AS v", "RETURN $p = $p AS v", "RETURN $p < 1 AS v",
    "RETURN abs($p) AS v", "RETURN range(0, $p) AS v", "MATCH (n) RETURN n LIMIT $p", "MATCH (n) RETURN n SKIP $p",
    "RETURN $p[0] AS v", "RETURN $p.a AS v", "RETURN keys($p) AS v", "RETURN reverse($p) AS v",
    "RETURN $p IN [1, 2] AS v", "RETURN datetime($p) AS v", "RETURN date($p) AS v", "RETURN toInteger($p) AS v",
    "RETURN toFloat($p) AS v", "RETURN [x IN $p | x * 2] AS v", "WITH $p AS x ORDER BY x RETURN x",
    "RETURN $p AS v ORDER BY v", "RETURN DISTINCT $p AS v", "RETURN collect($p) AS v", "RETURN sum($p) AS v",
]


# ------------------------------------------------------------ Python API

def api_cases(rng):
    """Snippets run in the worker with the memory client `c`, the file
    client `fc`, a scratch folder `tmp` and the helpers of _WORKER."""
    uri = rng.choice([
        "''", "'memory://'", "'memory:///'", "'memory://a/b/c'", "'memory://' + 'x' * 100000", "'memory://\\x00'",
        "'memory://ns?ns=other'", "'memory://%00'", "'memory://..'", "'memory://.'", "'memory://a b'",
        "'MEMORY://x'", "'file://'", "'file:///'", "'file://' + tmp + '?ns='", "'file://' + tmp + '?ns=../../x'",
        "'file://' + tmp + '?ns=a/b'", "'file://relative/path?ns=x'", "'file://' + tmp + '?ns=x&ns=y'",
        "'file://' + tmp + '?namespace=x&ns=y'", "'file://' + tmp + '?ns=%2e%2e'", "'file://' + tmp + '?ns=\\x00'",
        "'file://' + tmp + '/nonexistent/deeper?ns=q'", "'file:///dev/null?ns=q'", "'file:///proc/self?ns=q'",
        "'file://' + tmp + '?ns=q#frag'", "'file://' + tmp + '?ns=q&endpoint=http://[::1'", "'file://' + tmp + '?'",
        "'file://host' + tmp + '?ns=q'", "'s3://?ns=x'", "'s3://b?ns=x&endpoint=http://127.0.0.1:1&allow_http=true'",
        "'gs://?ns=x'", "'az://?ns=x'", "'az://acc?ns=x'", "'http://x?ns=y'", "'://'", "'?ns=x'", "'\\ud800'",
        "'memory://ns?' + '&' * 10000", "'memory://' + '\\U0001F600'", "'memory://ns?ns=' + 'y' * 5000",
        "'file://' + tmp + '?ns=' + '%' * 3", "'file://' + tmp + '/../../../?ns=q'",
        "'s3://bucket/' + '/' * 100 + '?ns=x&endpoint=http://127.0.0.1:1&allow_http=yes'",
    ])
    cache = rng.choice(["", ", cache_bytes=0", ", cache_bytes=2**64", ", cache_bytes=-1", ", cache_bytes=1",
                        ", cache_bytes=2**63", ", cache_bytes=1.5", ", cache_bytes=np.int64(5)"])
    value = rng.choice([p for p in _PARAMS if p.startswith("{'p': ")])[len("{'p': "):-1]
    vid = rng.choice(["new_id()", "'not-a-uuid'", "''", "'00000000-0000-0000-0000-000000000000'", "b'x' * 16",
                      "None", "1", "'ffffffff-ffff-ffff-ffff-ffffffffffff'", "new_id().upper()", "'{' + new_id() + '}'",
                      "new_id().replace('-', '')", "new_id() + '\\x00'", "'\\ud800' * 36"])
    name = rng.choice(["'A'", "''", "'\\x00'", "'a' * 100000", "'\\ud800'", "'lsn'", "'id'", "'A B'", "'`'",
                       "'\\U0001F600'", "None", "1", "['A']", "'tombstone'", "'__x'", "'1a'"])
    labels = rng.choice(["['A', 'B']", "[]", "['A'] * 10000", "('A',)", "'A'", "[None]", "['']", "{'A'}",
                         "[str(i) for i in range(5000)]", "['\\ud800']", "[b'A']"])
    col = rng.choice([
        "pa.array([1, 2, 3])", "pa.array([None, None, None], pa.null())", "pa.array([[1], [], None])",
        "pa.array([{'a': 1}, {'a': 2}, None])", "pa.array(['x', None, 'z'])", "pa.array([b'\\x00', b'', None])",
        "pa.array([1.5, float('nan'), None])", "pa.array([True, None, False])",
        "pa.array([dt.date(1, 1, 1), None, dt.date(9999, 1, 1)])",
        "pa.array([dt.datetime(2020, 1, 1), None, dt.datetime(1, 1, 1)], pa.timestamp('ns'))",
        "pa.array([dt.datetime(2020, 1, 1), None, None], pa.timestamp('s', tz='Asia/Tokyo'))",
        "pa.array([1, 2, 3], pa.uint64())", "pa.array([2**64 - 1, 0, 1], pa.uint64())",
        "pa.array([decimal.Decimal('1.5'), None, decimal.Decimal('-2')])",
        "pa.array(['a', 'b', 'a']).dictionary_encode()", "pa.array([[1.0, 2.0]] * 3, pa.list_(pa.float32(), 2))",
        "pa.array([[1, 2]] * 3, pa.list_(pa.int8(), 2))", "pa.array([[1.0]] * 3, pa.large_list(pa.float32()))",
        "pa.array([dt.timedelta(1), None, dt.timedelta(0)])", "pa.array([1, 2, 3], pa.float16()) "
        "if False else pa.array([1, 2, 3], pa.int8())", "pa.array(['x' * 1000000, '', None], pa.large_string())",
        "pa.array([{'k': [1]}, None, {'k': None}])", "pa.array([None] * 3, pa.struct([]))",
        "pa.array([[1.0, None]] * 3, pa.list_(pa.float32(), 2))", "pa.array([[]] * 3, pa.list_(pa.float32(), 0))",
        "pa.array([b'x' * 16] * 3, pa.binary(16))", "pa.array([1, None, 3], pa.time64('us'))",
        "pa.array([{1: 'a'}, None, {}], pa.map_(pa.int32(), pa.string()))",
    ])
    ids = rng.choice([
        "pa.array([uuid.uuid4().bytes for _ in range(3)], pa.binary(16))",
        "pa.array([uuid.uuid4().bytes, None, uuid.uuid4().bytes], pa.binary(16))",
        "pa.array([b'x' * 15] * 3, pa.binary(15))", "pa.array([b'x' * 16] * 3)",
        "pa.array([str(uuid.uuid4()) for _ in range(3)])", "pa.array([1, 2, 3])",
        "pa.array([b'\\x00' * 16] * 3, pa.binary(16))", "pa.array([uuid.uuid4().bytes] * 3, pa.binary(16))",
        "pa.array([[1]] * 3)", "pa.array([b'x' * 16] * 3, pa.large_binary())",
    ])
    colname = rng.choice(["'v'", "'lsn'", "'tombstone'", "''", "'node_id'", "'src'", "'\\x00'", "'id'", "'labels'",
                          "'a.b'", "'\\U0001F600'", "'__lsn'", "'x' * 10000", "'1'", "'v v'"])
    rows = rng.choice(["0", "3", "3", "3"])
    table = (f"pa.table({{'node_id': {ids}, {colname}: {col}}})" if rows != "0" else
             f"pa.table({{'node_id': pa.array([], pa.binary(16)), {colname}: {col}.slice(0, 0)}})")
    edge_table = (f"pa.table({{'src': {ids}, 'dst': {ids}, {colname}: {col}}})" if rows != "0" else
                  "pa.table({'src': pa.array([], pa.binary(16)), 'dst': pa.array([], pa.binary(16))})")
    note = rng.choice([
        "b'\\x00\\xff\\xfe' * 1000", "b'---\\n' + b'a: [' * 5000 + b'\\n---\\n'", "b'---\\n' + b'k: v\\n' * 200000 + b'---\\n'",
        "b'---\\n: : :\\n\\t- x\\n---\\nbody'", "b'---\\na: &x [*x]\\n---\\n'", "b'---\\n' + b'[' * 100000 + b'\\n---\\n'",
        "b'---\\naliases: ' + b'&a [' * 2000 + b'\\n---\\n'", "b'[[' * 100000", "b'![[x]]' * 50000",
        "b'#tag/' * 20000", "b'[[\\x00]]'", "b'---\\ntags: [\\x00]\\n---\\n'", "b'---\\n---\\n---\\n'",
        "b'---\\ntags: {a: 1}\\n---\\n'", "b'---\\naliases: 5\\n---\\n[[5]]'", "b'\\xef\\xbb\\xbf---\\na: 1\\n---\\n'",
        "('[' + '\\U0001F600' * 100000 + ']').encode()", "b'---\\nid: !!binary AAAA\\n---\\n'",
        "b'---\\na: !!python/object:os.system x\\n---\\n'", "b'\\r\\n---\\r\\na: 1\\r\\n---\\r\\n[[x|y]]'",
        "b'---\\n' + b'a:\\n  ' * 3000 + b'b\\n---\\n'", "b'`' * 10000 + b'[[x]]'", "b'<!--' * 10000",
        "b'---\\ntags: ' + b'- ' * 5000 + b'x\\n---\\n'", "b'[x](' * 30000", "b'---\\n<<: *a\\n---\\n'",
    ])
    commit_every = rng.choice(['', ', 1', ', 2**64-1', ', -1', ', None'])
    vault_option = rng.choice(['', ', prune=True', ', placeholders=True', ', commit_every=0', ', commit_every=1',
                               ', label=""', ', edge_type="\\x00"'])
    shapes = [
        f"velkor.Client({uri}{cache})",
        f"c.upsert_node({name}, {vid}, {{'v': {value}}})",
        f"c.upsert_node('A', new_id(), {{{name}: 1}})",
        f"c.upsert_node_with_labels({labels}, {vid}, {{'v': {value}}})",
        f"c.upsert_edge({name}, {vid}, new_id(), {{'v': {value}}})",
        f"c.tombstone_node({name}, {vid})", f"c.tombstone_edge({name}, {vid}, {vid})",
        f"c.lookup_node({name}, {vid})", f"c.out_edges({name}, {vid})", f"c.in_edges({name}, {vid})",
        f"c.scan_label({name})", f"c.scan_edge_type({name})", f"c.scan_label_arrow({name})",
        f"c.merge_nodes({name}, [{{'id': {vid}, 'v': {value}}}])",
        "c.merge_nodes('A', " + rng.choice(['[1]', '[None]', '(x for x in [])', '{}', 'None', '[{}]', 'iter([{}])']) + ")",
        f"c.merge_edges({name}, [{{'src': {vid}, 'dst': new_id(), 'v': {value}}}])",
        "c.merge_edges('T', " + rng.choice(['[{}]', '[{"src": new_id()}]', '[[1]]', 'EvilRows()']) + ")",
        f"write_parquet({table}); c.load_parquet_nodes('P', tmp + '/t.parquet'{commit_every})",
        f"write_parquet({edge_table}); c.load_parquet_edges('E', tmp + '/t.parquet')",
        "c.load_parquet_nodes('P', " + rng.choice(['tmp', 'tmp + "/none.parquet"', '"/dev/zero"', '""', 'tmp + "/junk"', 'tmp + "/trunc.parquet"']) + ")",
        f"write_note({note}); c.load_vault(tmp + '/vault'{vault_option})",
        "c.load_vault(" + rng.choice(['tmp + "/none"', '"/dev/null"', '"/proc/self/fd"', '""', 'tmp + "/t.parquet"']) + ")",
        "c.cypher('RETURN 1', " + rng.choice(['[]', '1', '{1: 2}', 'None', '{"p": 1}', 'EvilMapping()']) + ")",
        "c.cypher(" + rng.choice(['b"RETURN 1"', 'None', '"\\ud800"', 'StrSub("RETURN 1")', '"RETURN 1" * 1']) + ")",
        "c.commit(); c.flush(); c.commit()",
        f"r = c.cypher('UNWIND [1, 2.5, \"s\", null, [1], {{a: 1}}, date(\"2020-01-01\")] AS x RETURN x'); "
        f"r.{rng.choice(['to_arrow()', 'to_pandas()', 'to_polars()', 'rows()', 'first()', 'columns'])}",
        f"r = c.cypher({rng.choice(_QUERY_SHAPES)!r}, {{'p': {value}}}); r.{rng.choice(['to_arrow()', 'to_pandas()', 'rows()'])}",
    ]
    return rng.choice(shapes)


# ---------------------------------------------------------------- worker

_WORKER = r'''
import datetime as dt, decimal, fractions, hashlib, json, os, shutil, sys, threading, traceback, uuid, zoneinfo
import numpy as np, pandas as pd, pyarrow as pa, pyarrow.parquet as pq
import velkor

sys.setrecursionlimit(100000)
ALLOWED = (ValueError, TypeError, RuntimeError, MemoryError, OverflowError, ImportError)
setup = json.loads(sys.argv[1])
tmp = setup["tmp"]

def new_id(): return str(uuid.uuid4())
def nested_list(depth):
    v = 1
    for _ in range(depth): v = [v]
    return v
def nested_dict(depth):
    v = 1
    for _ in range(depth): v = {"a": v}
    return v
def recursive_list():
    v = [1]; v.append(v); return v
def recursive_dict():
    v = {}; v["self"] = v; return v
class OddTz(dt.tzinfo):
    def utcoffset(self, d): return dt.timedelta(hours=23, minutes=59, seconds=59, microseconds=999999)
    def dst(self, d): return None
    def __eq__(self, o): raise ZeroDivisionError("odd tz")
    __hash__ = object.__hash__
class Evil:
    def __index__(self): raise ZeroDivisionError("evil")
    def __float__(self): raise KeyError("evil")
    def __bool__(self): raise ZeroDivisionError("evil")
class EvilIndex:
    def __index__(self): return 2**100
class EvilFloat:
    def __float__(self): return "not a float"
class IntSub(int): pass
class StrSub(str): pass
class FloatSub(float): pass
class ShrinkingList(list):
    pass
class GrowingDict(dict):
    pass
class EvilMapping(dict):
    def __iter__(self): raise ZeroDivisionError("evil")
class EvilRows(list):
    def __iter__(self): raise ZeroDivisionError("evil")
    def __len__(self): return 10**12
def write_parquet(table):
    pq.write_table(table, tmp + "/t.parquet")
def write_note(data):
    shutil.rmtree(tmp + "/vault", ignore_errors=True)
    os.makedirs(tmp + "/vault/sub", exist_ok=True)
    open(tmp + "/vault/n.md", "wb").write(data)
    open(tmp + "/vault/sub/other.md", "wb").write(b"[[n]] #t")
open(tmp + "/junk", "wb").write(os.urandom(5000))
open(tmp + "/trunc.parquet", "wb").write(b"PAR1" + os.urandom(100) + b"PAR1")

def canonical(value):
    """Rows with node ids blanked and lists sorted, so that two stores'
    answers compare whatever their ids and their rows' order."""
    if isinstance(value, dict):
        return "{" + ",".join(k + ":" + canonical(v) for k, v in sorted(value.items()) if k not in ("id", "lsn", "_id")) + "}"
    if isinstance(value, list):
        return "[" + ",".join(sorted(canonical(v) for v in value)) + "]"
    if isinstance(value, float) and value != value:
        return "NaN"
    if isinstance(value, str) and len(value) == 36 and value.count("-") == 4:
        return "<id>"
    return type(value).__name__ + ":" + repr(value)

def outcome(call):
    try:
        value = call()
        return ["ok", value]
    except ALLOWED as e:
        return [type(e).__name__, str(e)[:300]]
    except BaseException as e:
        if isinstance(e, KeyboardInterrupt):
            return ["KeyboardInterrupt", ""]
        return ["BAD " + type(e).__module__ + "." + type(e).__name__, str(e)[:300] + " | " +
                "".join(traceback.format_exception(e))[-600:]]

def graph_digest(client):
    rows = client.cypher("MATCH (n) OPTIONAL MATCH (n)-[r]->(m) RETURN n, type(r) AS t, r, m").rows()
    return hashlib.sha1(canonical(rows).encode()).hexdigest(), len(rows)

mem = velkor.Client("memory://fuzz")
file_uri = "file://" + tmp + "?ns=fuzz"
fil = velkor.Client(file_uri)
for statement in setup["graph"]:
    for client in (mem, fil):
        try: client.cypher(statement)
        except ALLOWED: pass
fil.flush()
# API cases write through a client of their own, so the two stores above
# keep the same graph.
c, fc = velkor.Client("memory://api"), fil
print(json.dumps({"ready": True}), flush=True)

def handle(line):
    global fil, fc
    case = json.loads(line)
    answer = {}
    if case["kind"] == "cypher":
        def run(client):
            params = eval(case["params"]) if case["params"] else None
            return canonical(client.cypher(case["query"], params).rows())
        if case.get("api_only"):
            answer["api"] = outcome(lambda: run(c))
            answer["api"][1] = None
            print(json.dumps(answer, default=repr), flush=True)
            return
        answer["mem"] = outcome(lambda: run(mem))
        # A statement stopped by the parent's SIGINT is not run again.
        interrupted = answer["mem"][0] == "KeyboardInterrupt"
        answer["file"] = answer["mem"] if interrupted else outcome(lambda: run(fil))
    elif case["kind"] == "api":
        def run_api():
            scope = dict(globals())
            exec(case["code"], scope)
            return None
        answer["api"] = outcome(run_api)
        answer["api"][1] = None if answer["api"][0] == "ok" else answer["api"][1]
    elif case["kind"] == "flush":
        # What the statements wrote goes through the tables too; both
        # clients must still read the same graph afterwards.
        def flush_and_read(client):
            client.flush()
            return graph_digest(client)
        answer["flush"] = outcome(lambda: flush_and_read(fil))
        answer["flushed-read"] = outcome(lambda: graph_digest(mem))
        answer["api-flush"] = outcome(lambda: (c.flush(), graph_digest(c))[1])
    elif case["kind"] == "reopen":
        # Everything the live client committed must come back from the files.
        def check():
            fil.commit()
            return graph_digest(fil)
        before = outcome(check)
        del fil, fc
        fil = velkor.Client(file_uri)
        fc = fil
        after = outcome(lambda: graph_digest(fil))
        answer["reopen"] = [before, after]
    print(json.dumps(answer, default=repr), flush=True)


# With --thread-stack every case runs on a fresh thread of that stack size,
# as a caller's small-stack thread would run it.
stack_kib = setup.get("thread_stack")
if stack_kib:
    threading.stack_size(stack_kib * 1024)
for line in sys.stdin:
    if stack_kib:
        thread = threading.Thread(target=handle, args=(line,))
        thread.start()
        # Signals reach only this thread, so the parent's SIGINT cannot stop
        # the case: it runs to its end and answers late (counted slow).
        while thread.is_alive():
            try:
                thread.join()
            except KeyboardInterrupt:
                pass
    else:
        handle(line)
'''


class Worker:
    def __init__(self, python, setup, env, script=_WORKER):
        self.tmp = tempfile.mkdtemp(prefix="velkor-fuzz-")
        setup = dict(setup, tmp=self.tmp)
        # stderr goes to a file: a pipe nobody reads would block the worker
        # once warnings fill it.
        self.stderr_path = os.path.join(self.tmp, "stderr")
        with open(self.stderr_path, "w") as stderr:
            # Run in the scratch folder: file:// URIs with relative paths make
            # their folders there.
            self.process = subprocess.Popen([python, "-c", script, json.dumps(setup)], stdin=subprocess.PIPE,
                                            stdout=subprocess.PIPE, stderr=stderr, env=env, text=True, bufsize=1,
                                            preexec_fn=self._limits, cwd=self.tmp)
        line = self._read(120)
        if line is None or not line.startswith("{"):
            raise RuntimeError("worker failed to start: " + self.stderr_tail())

    @staticmethod
    def _limits():
        import resource
        limit = int(os.environ.get("FUZZ_ADDRESS_SPACE", 0))
        if limit:
            resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

    def _read(self, timeout):
        ready, _, _ = select.select([self.process.stdout], [], [], timeout)
        if not ready:
            return None
        return self.process.stdout.readline()

    def stderr_tail(self):
        with open(self.stderr_path, errors="replace") as stderr:
            return stderr.read()[-3000:]

    def stacks(self):
        """The native stacks of a worker that does not answer."""
        done = subprocess.run(["gdb", "-batch", "-p", str(self.process.pid), "-ex", "thread 1", "-ex", "bt 40", "-ex",
                               "thread apply all bt 8"], capture_output=True, text=True, timeout=120)
        frames = [line[:240] for line in done.stdout.splitlines() if line.startswith(("#", "Thread"))]
        return "\n".join(frames)[:20000]

    def ask(self, case, timeout):
        """The worker's answer, or ("died", detail) / ("hang", detail)."""
        try:
            self.process.stdin.write(json.dumps(case) + "\n")
            self.process.stdin.flush()
        except BrokenPipeError:
            return "died", self.finish()
        line = self._read(timeout)
        if line is None:
            # Past the limit: a statement must stop on SIGINT like any cypher().
            self.process.send_signal(signal.SIGINT)
            line = self._read(30)
            if line is None:
                stacks = self.stacks()
                self.process.kill()
                return "hang", "no answer after SIGINT\n" + stacks
            return "slow", line
        if not line:
            return "died", self.finish()
        return "answer", json.loads(line)

    def finish(self):
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        return f"exit {self.process.returncode}: {self.stderr_tail()}"

    def close(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            try:
                self.process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        subprocess.run(["rm", "-rf", self.tmp])


# Answers that may differ between two stores holding the same graph: clocks,
# ids, rows picked by LIMIT or SKIP, the order of collected lists and float
# sums, plans' estimates, and writes (the two stores' ids differ).
_NONDETERMINISTIC = re.compile(r"rand|timestamp|date\s*\(\s*\)|datetime\s*\(\s*\)|localtime|time\s*\(\s*\)|LIMIT|SKIP|"
                               r"\bid\s*\(|elementId|\$p|collect|head|last|\[\s*-?\d|tail|percentile|stDev|avg|sum|"
                               r"min|max|keys|labels|properties|nodes\s*\(|relationships\s*\(|reduce|range|toString|"
                               r"\bfloat|\d\s*\.\s*\d|CREATE|MERGE|SET|DELETE|REMOVE|FOREACH|ORDER|EXPLAIN|startNode|"
                               r"endNode|randomUUID", re.I)


# Labels, types and keys the TCK's queries use most, so that mutated queries
# meet data whatever set-up statements the worker drew.
_BASE_GRAPH = ("CREATE (a:A {name: 'a', num: 1, id: 0}), (b:B {name: 'b', num: 2, id: 1}), "
               "(c:C:X {name: 'c', num: 3.5, list: [1, 2]}), (p:Person {name: 'Alice', age: 30}), "
               "(a)-[:T {num: 1}]->(b), (b)-[:T]->(c), (c)-[:KNOWS {since: 2000}]->(a), (a)-[:REL]->(a), "
               "(p)-[:KNOWS]->(a)")


# The class each failure of cypher() is raised as, by its message's prefix.
_PREFIXES = [("Cypher parse error", "ValueError"), ("Cypher lower error", "ValueError"),
             ("unsupported Python value for Cypher parameter", "ValueError"), ("Cypher parameter", "ValueError"),
             ("Cypher execution error", "RuntimeError"), ("velkor storage error", "RuntimeError"),
             ("dictionary changed size", "RuntimeError"), ("dictionary keys changed", "RuntimeError"),
             ("date out of Python's range", "ValueError"), ("datetime out of Python's range", "ValueError"),
             ("value nested too deeply to convert", "ValueError")]
_WRITES = re.compile(r"CREATE|MERGE|SET|FOREACH|load|CALL", re.I)
_CLOCK = re.compile(r"rand|timestamp|date|time|\$p", re.I)


def signature(symptom, detail):
    text = re.sub(r"\d+", "N", str(detail))
    text = re.sub(r"'[^']{0,80}'", "'S'", text)
    return symptom + " | " + text[:160]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--minutes", type=float, default=10)
    parser.add_argument("--seed", type=int, default=int(time.time()))
    parser.add_argument("--out", default="build/fuzz")
    parser.add_argument("--timeout", type=float, help="seconds one case may take (20, damaged stores 120)")
    parser.add_argument("--recycle", type=int, default=300, help="cases per worker")
    parser.add_argument("--api-share", type=float, default=0.35)
    parser.add_argument("--python", default=sys.executable)
    parser.add_argument("--replay", help="a failure's case (JSON) to run again")
    parser.add_argument("--thread-stack", type=int, default=0,
                        help="run every case on a thread with a stack of this many KiB (32 and up)")
    parser.add_argument("--damaged", action="store_true", help="damaged stores instead of hostile statements")
    parser.add_argument("--sanitized", action="store_true", help="preload ASan and UBSan into the workers")
    args = parser.parse_args()
    if args.timeout is None:
        args.timeout = 120 if args.damaged else 20
    if args.sanitized:
        os.environ.update(sanitizer_env())
    if args.replay:
        return replay(args.replay, args.python, args.timeout, args.thread_stack)
    if args.damaged:
        return damaged_main(args)

    rng = random.Random(args.seed)
    queries, setups = read_corpus()
    out = pathlib.Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    failures = collections.OrderedDict()
    counts = collections.Counter()
    # A small memory guard keeps statements that build huge results from
    # crowding the machine; they fail with the guard's error instead.
    env = dict(os.environ)
    env.setdefault("VELKOR_MEMORY_GUARD", str(256 << 20))
    deadline = time.time() + args.minutes * 60
    worker = None
    served = 0
    log = open(out / "fuzz.log", "a")

    def record(symptom, detail, case):
        key = signature(symptom, detail)
        counts["failures"] += 1
        if key not in failures:
            failures[key] = {"symptom": symptom, "detail": str(detail)[:3000], "case": case, "hits": 0}
            print("NEW", key, json.dumps(case)[:2000], file=log, flush=True)
            print("NEW", key[:200], flush=True)
            (out / f"failures-{args.seed}.json").write_text(json.dumps(list(failures.values()), indent=1,
                                                                        default=repr))
        failures[key]["hits"] += 1

    while time.time() < deadline:
        if worker is None or served >= args.recycle:
            if worker is not None:
                kind, answer = worker.ask({"kind": "reopen"}, 120)
                if kind == "answer":
                    before, after = answer["reopen"]
                    if before[0] == "ok" and before != after:
                        record("reopen-differs", f"{before} vs {after}", {"kind": "reopen", "after": history[-20:]})
                worker.close()
            graph = [_BASE_GRAPH] + rng.sample(setups, 6)
            worker = start_worker(args.python, {"graph": graph, "thread_stack": args.thread_stack}, env)
            served, history = 0, []
        if served % 40 == 39:
            case = {"kind": "flush"}
        elif rng.random() < args.api_share:
            case = {"kind": "api", "code": api_cases(rng)}
        else:
            base = rng.choice(queries)
            query = mutate(rng, base, queries) if rng.random() < 0.9 else base
            if len(query) > 8_000_000:
                continue
            params = rng.choice(_PARAMS) if "$" in query or rng.random() < 0.1 else ""
            case = {"kind": "cypher", "query": query, "params": params}
            if _WRITES.search(query) and _CLOCK.search(query):
                case["api_only"] = True  # the two stores would keep different values
        history.append(case)
        served += 1
        counts["cases"] += 1
        if counts["cases"] % 1000 == 0:  # a run stopped early still tells how far it went
            print(json.dumps({"progress": args.seed, "cases": counts["cases"], "distinct": len(failures)}), file=log,
                  flush=True)
        kind, answer = worker.ask(case, args.timeout)
        case_with_graph = dict(case, graph=graph, history=history[-30:-1])
        if kind in ("died", "hang"):
            record(kind, failure_key(kind, answer), dict(case_with_graph, detail=answer))
            worker.close()
            worker = None
            continue
        if kind == "slow":
            counts["slow"] += 1
            print("SLOW", json.dumps(case)[:300], file=log, flush=True)
            try:
                answer = json.loads(answer)
            except ValueError:
                continue
        for name, (cls, detail) in answer.items():
            counts[name + ":" + cls.split(" ")[0]] += 1
            if case["kind"] == "cypher" and cls in ("ValueError", "RuntimeError") and detail:
                wanted = next((kind for prefix, kind in _PREFIXES if detail.startswith(prefix)), None)
                if wanted != cls:
                    record("wrong-kind", f"{cls} {detail[:60]}", case_with_graph)
            if cls.startswith("BAD"):
                record(cls, detail.split(" | ")[0], case_with_graph)
        if case["kind"] == "flush" and answer["flush"][0] == "ok" and answer["flushed-read"][0] == "ok":
            if answer["flush"][1] != answer["flushed-read"][1]:
                record("flushed-differs", f"{answer['flush'][1]} vs {answer['flushed-read'][1]}", case_with_graph)
        if case["kind"] == "cypher" and "mem" in answer:
            m, f = answer["mem"], answer["file"]
            if m[0] != f[0] and "KeyboardInterrupt" not in (m[0], f[0]):
                record("stores-differ-in-kind", f"{m[0]} vs {f[0]}: {m[1]} / {f[1]}"[:300], case_with_graph)
            elif m[0] == "ok" and m != f and not _NONDETERMINISTIC.search(case["query"]):
                record("stores-differ", f"{m[1]} vs {f[1]}"[:300], case_with_graph)
        if time.time() > deadline:
            break
    if worker is not None:
        worker.close()
    summary = {"seed": args.seed, "minutes": args.minutes, **counts, "distinct": len(failures)}
    (out / f"failures-{args.seed}.json").write_text(json.dumps(list(failures.values()), indent=1, default=repr))
    print(json.dumps(summary))
    print(json.dumps(summary), file=log)


def sanitizer_env():
    """The environment that loads the ASan and UBSan runtimes into a Python
    that is not built with them, ahead of a sanitized extension."""
    runtimes = [subprocess.run(["gcc", f"-print-file-name={name}"], capture_output=True, text=True,
                               check=True).stdout.strip() for name in ("libasan.so", "libubsan.so")]
    # The interpreter's own allocations are never freed at exit: leaks are
    # not looked for. A report ends the worker, which the parent records.
    return {"LD_PRELOAD": " ".join(runtimes), "ASAN_OPTIONS": "detect_leaks=0:abort_on_error=0:exitcode=86",
            "UBSAN_OPTIONS": "print_stacktrace=1:halt_on_error=1"}


def damaged_main(args):
    """Damaged-store cases until the time is up, one fresh store a case."""
    rng = random.Random(args.seed)
    out = pathlib.Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    failures = collections.OrderedDict()
    counts = collections.Counter()
    env = dict(os.environ)
    deadline = time.time() + args.minutes * 60
    script = fuzz_damaged.worker_script()
    worker, served = None, 0
    log = open(out / "fuzz.log", "a")
    failures_path = out / f"damaged-failures-{args.seed}.json"

    def record(symptom, detail, case):
        key = signature(symptom, detail)
        counts["failures"] += 1
        if key not in failures:
            failures[key] = {"symptom": symptom, "detail": str(detail)[:3000], "case": case, "hits": 0}
            print("NEW", key, json.dumps(case)[:2000], file=log, flush=True)
            print("NEW", key[:200], flush=True)
            failures_path.write_text(json.dumps(list(failures.values()), indent=1, default=repr))
        failures[key]["hits"] += 1

    while time.time() < deadline:
        if worker is None or served >= args.recycle:
            if worker is not None:
                worker.close()
            worker = start_worker(args.python, {}, env, script)
            served = 0
        case = {"kind": "damaged", "seed": rng.getrandbits(40)}
        served += 1
        counts["cases"] += 1
        kind, answer = worker.ask(case, args.timeout)
        if kind in ("died", "hang"):
            record(kind, failure_key(kind, answer), dict(case, detail=answer))
            worker.close()
            worker = None
            continue
        if kind == "slow":
            record("slow", "no answer within the time limit", case)
            worker.close()
            worker = None
            continue
        counts[fuzz_damaged.outcome_key(answer)] += 1
        status, result = answer["damaged"]
        if status == "ok" and result["got"] != "ok":  # the errors damage gave, to read over
            print("ERROR", case["seed"], result["what"], "|", result.get("error", "")[:200], file=log, flush=True)
        verdict = fuzz_damaged.judge(answer)
        if verdict:
            status, result = answer["damaged"]
            damage = result.get("damage") if status == "ok" else None
            record(*verdict, dict(case, damage=damage, what=result.get("what") if damage else None))
        if counts["cases"] % 200 == 0:
            print(json.dumps({"progress": args.seed, "cases": counts["cases"], "distinct": len(failures)}), file=log,
                  flush=True)
    if worker is not None:
        worker.close()
    summary = {"seed": args.seed, "minutes": args.minutes, **dict(sorted(counts.items())), "distinct": len(failures)}
    failures_path.write_text(json.dumps(list(failures.values()), indent=1, default=repr))
    print(json.dumps(summary))
    print(json.dumps(summary), file=log)


def failure_key(kind, answer):
    """What tells a dead or hung worker's failure from another: a hang's
    first line, or the start of a crash's first line and its last."""
    lines = [line for line in answer.splitlines() if line.strip()] or [""]
    return lines[0] if kind == "hang" else lines[0][:12] + " " + (lines[-1] if len(lines) > 1 else "")


def start_worker(python, setup, env, script=_WORKER, attempts=5):
    """A new worker; a module being rebuilt meanwhile fails the start, so a
    failed start is tried again a little later."""
    for attempt in range(attempts):
        try:
            return Worker(python, setup, env, script)
        except RuntimeError:
            if attempt == attempts - 1:
                raise
            time.sleep(30)


def replay(path, python, timeout, thread_stack=0):
    """Runs a recorded failure's case again in a fresh worker, after the cases
    its worker served before it."""
    case = json.loads(pathlib.Path(path).read_text())
    if case.get("kind") == "damaged":
        worker = Worker(python, {}, dict(os.environ), fuzz_damaged.worker_script())
        kind, answer = worker.ask({k: v for k, v in case.items() if k in ("kind", "seed", "damage")}, timeout)
        print("case:", kind, json.dumps(answer, indent=1) if kind == "answer" else answer)
        if kind == "answer":
            print("verdict:", fuzz_damaged.judge(answer) or "passed")
        worker.close()
        return
    env = dict(os.environ)
    env.setdefault("VELKOR_MEMORY_GUARD", str(256 << 20))
    worker = Worker(python, {"graph": case.get("graph", [_BASE_GRAPH]), "thread_stack": thread_stack}, env)
    for earlier in case.get("history", []):
        print("earlier:", *worker.ask(earlier, timeout))
    print("case:", *worker.ask({k: v for k, v in case.items() if k not in ("graph", "history")}, timeout))
    worker.close()


if __name__ == "__main__":
    main()
