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
