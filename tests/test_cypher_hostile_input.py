"""Statements built to exhaust the front end or the evaluator: each one gets
an answer or a clear error, never a crashed process. Every case runs in a
child process, so a crash fails the test instead of ending the run."""

import subprocess
import sys
import textwrap

import pytest

_RUN = textwrap.dedent("""
    import sys, velkor
    c = velkor.Client("memory://h")
    c.cypher("CREATE (:A1)-[:T]->(:A7), (:B)")
    query = sys.stdin.read()
    try:
        print(repr(c.cypher(query).rows()))
    except (ValueError, RuntimeError) as e:
        print(type(e).__name__)
""")


def _run(query):
    done = subprocess.run([sys.executable, "-c", _RUN], input=query, capture_output=True, text=True, timeout=240)
    assert done.returncode == 0, f"the process died ({done.returncode}): {done.stderr[-2000:]}"
    return done.stdout.strip()


def _labels(names):
    return "|".join(names)


@pytest.mark.parametrize("query, answer", [
    # Thousands of label alternatives, distinct or repeated, with any executor.
    ("MATCH (n:" + _labels(f"A{i}" for i in range(20_000)) + ") RETURN count(n) AS c", "[{'c': 2}]"),
    ("MATCH (n:" + _labels(["B"] * 20_000) + ") RETURN count(n) AS c", "[{'c': 1}]"),
    ("MATCH (n:" + _labels(f"A{i}" for i in range(5_000)) + ")-->(m:" + _labels(f"A{i}" for i in range(5_000))
     + ") RETURN count(*) AS c", "[{'c': 1}]"),
])
def test_long_label_alternatives_are_answered(query, answer):
    assert _run(query) == answer


_OUT_OF_MEMORY = textwrap.dedent("""
    import resource, sys, velkor
    # The memory guard follows the address-space limit the process has
    # when its first statement runs.
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (4 << 30, hard))
    c = velkor.Client("memory://h")
    c.cypher("CREATE (:K {i: 1})")
    try:
        c.cypher(sys.stdin.read())
        print("answered")
    except Exception as e:  # a PanicException (a BaseException) would escape
        print(type(e).__name__, e)
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    print(c.cypher("MATCH (n) RETURN count(n) AS n").rows())
""")


@pytest.mark.parametrize("query", [
    # Every row held for the sort (a LIMIT would keep only its rows).
    "UNWIND range(1, 10000) AS a UNWIND range(1, 10000) AS b RETURN a, b ORDER BY a DESC",
    "UNWIND range(1, 10000) AS a UNWIND range(1, 10000) AS b CREATE (:N {a: a, b: b})",
])
def test_a_statement_past_the_address_space_limit_fails_cleanly(query):
    done = subprocess.run([sys.executable, "-c", _OUT_OF_MEMORY], input=query, capture_output=True, text=True,
                          timeout=240)
    assert done.returncode == 0, done.stderr[-2000:]
    lines = done.stdout.strip().splitlines()
    assert lines[0].startswith("RuntimeError Cypher execution error: "), lines
    assert "ran out of memory" in lines[0] or "memory guard" in lines[0], lines
    # Nothing of the failed statement is left staged or committed.
    assert lines[1] == "[{'n': 1}]", lines
