"""Memory a statement holds is charged as it grows: joins, cross products,
Apply and Union stop with the memory guard's error before the process grows
far past the guard, the client stays usable, and a failed allocation in a
statement, a procedure or a load is a Python MemoryError or RuntimeError.

Every case runs in a child process of its own (a small guard through
VELKOR_MEMORY_GUARD, or a lowered address-space limit), which reports its
own peak resident memory."""

import json
import random
import subprocess
import sys
import textwrap

import pytest

import velkor

GUARD = 200 << 20
SLACK = 256 << 20

_GUARDED = textwrap.dedent("""
    import json, resource, sys, velkor
    c = velkor.Client("memory://g")
    c.cypher("UNWIND range(1, 2000) AS i CREATE (:K {i: i, g: i % 7})")
    try:
        c.cypher(sys.stdin.read()).rows()
        outcome = "answered"
    except Exception as e:  # a PanicException (a BaseException) would escape
        outcome = type(e).__name__ + " " + str(e)
    after = c.cypher("MATCH (n:K) RETURN count(n) AS n").rows()
    # The high-water mark of this process's own memory: ru_maxrss would keep
    # the forking parent's size across exec.
    peak = int(open("/proc/self/status").read().split("VmHWM:")[1].split()[0]) * 1024
    print(json.dumps({"outcome": outcome, "after": after, "peak": peak}))
""")


def _child(script, query, env=None):
    import os
    environment = dict(os.environ)
    environment.update(env or {})
    done = subprocess.run([sys.executable, "-c", script], input=query, capture_output=True, text=True,
                          timeout=300, env=environment)
    assert done.returncode == 0, done.stderr[-2000:]
    return json.loads(done.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("operator, query", [
    # 571,000 joined rows, each probe row meeting about 285 build rows.
    ("HashJoin", "MATCH (a:K), (b:K) WHERE a.g = b.g RETURN max(a.i + b.i) AS m"),
    ("CrossProduct", "MATCH (a:K), (b:K) RETURN max(a.i + b.i) AS m"),
    # Each input row's subquery rows are merged into the rows Apply makes.
    ("Apply", "MATCH (a:K) CALL { WITH a UNWIND range(1, 1000) AS x RETURN x } RETURN max(x) AS m"),
    # One wide row (a list of 2,000 lists) made into a row per element.
    ("Unwind", "UNWIND range(1, 2000) AS x WITH collect([toString(x), x]) AS things UNWIND things AS t "
               "WITH t[1] AS i MATCH (n:K) WHERE n.i = i RETURN count(*) AS n"),
    # Each side alone is under the guard, both together are not.
    (None, "CALL { UNWIND range(1, 400000) AS x RETURN x UNION ALL UNWIND range(1, 400000) AS x RETURN x } "
           "RETURN count(*) AS n"),
    (None, "CALL { UNWIND range(1, 400000) AS x RETURN x UNION UNWIND range(1, 400000) AS y RETURN y AS x } "
           "RETURN count(*) AS n"),
])
@pytest.mark.parametrize("factorised", [False, True])
def test_held_rows_stop_at_the_guard(operator, query, factorised):
    env = {"VELKOR_MEMORY_GUARD": str(GUARD), "VELKOR_FACTORIZE": "1" if factorised else "0"}
    got = _child(_GUARDED, query, env)
    assert got["outcome"].startswith(f"RuntimeError Cypher execution error: runtime: query exceeded its memory "
                                     f"guard of {GUARD} bytes"), got
    if operator and not factorised:
        assert f"(`{operator}` would hold" in got["outcome"], got
    assert got["after"] == [{"n": 2000}]
    assert got["peak"] < GUARD + SLACK, got


def test_the_same_statements_answer_under_the_default_guard():
    got = _child(_GUARDED, "MATCH (a:K), (b:K) WHERE a.g = b.g RETURN max(a.i + b.i) AS m")
    assert got["outcome"] == "answered", got


def _clique_graph(client, nodes, edges, seed):
    rng = random.Random(seed)
    # Skewed endpoints, so some nodes are hubs.
    weights = [1.0 / (i + 1) ** 0.8 for i in range(nodes)]
    pairs = set()
    while len(pairs) < edges:
        a, b = rng.choices(range(nodes), weights, k=2)
        if a != b:
            pairs.add((a, b))
    client.cypher("UNWIND range(0, $n - 1) AS i CREATE (:V {k: i})", {"n": nodes})
    client.cypher("UNWIND $pairs AS p MATCH (a:V {k: p[0]}), (b:V {k: p[1]}) CREATE (a)-[:E]->(b)",
                  {"pairs": [list(p) for p in sorted(pairs)]})
    return pairs


def _plain_clique_count(pairs):
    """Ordered (a, b, c, d) with a->b, a->c, a->d, b->c, b->d, c->d."""
    out = {}
    for a, b in pairs:
        out.setdefault(a, set()).add(b)
    count = 0
    for a, b in pairs:
        common = out.get(a, set()) & out.get(b, set())
        for c in common:
            count += len(out.get(c, set()) & common)
    return count


@pytest.mark.parametrize("text", [
    "MATCH (a)-->(b), (a)-->(c), (a)-->(d), (b)-->(c), (b)-->(d), (c)-->(d) RETURN count(*) AS n",
    "MATCH (a:V)-[:E]->(b:V), (a)-[:E]->(c:V), (a)-[:E]->(d:V), (b)-[:E]->(c), (b)-[:E]->(d), (c)-[:E]->(d) "
    "RETURN count(*) AS n",
])
@pytest.mark.parametrize("factorised", ["0", "1"])
def test_the_four_clique_in_comma_separated_parts_is_counted(tmp_path, monkeypatch, text, factorised):
    monkeypatch.setenv("VELKOR_FACTORIZE", factorised)
    client = velkor.Client(f"file://{tmp_path / 'db'}?ns=t")
    pairs = _clique_graph(client, 300, 4000, seed=5)
    client.commit()
    client.flush()
    expected = _plain_clique_count(pairs)
    assert expected > 1000
    assert client.cypher(text).rows() == [{"n": expected}]


_CLIQUE_PEAK = textwrap.dedent("""
    import json, resource, sys, velkor
    c = velkor.Client(sys.argv[1])
    rows = c.cypher(sys.stdin.read()).rows()
    peak = int(open("/proc/self/status").read().split("VmHWM:")[1].split()[0]) * 1024
    print(json.dumps({"rows": rows, "peak": peak}))
""")


def test_the_four_clique_holds_little_on_a_hub_heavy_graph(tmp_path):
    """As expansions the pattern walks a hub's out-neighbours three deep
    (every (b, c, d) of a's) before the closing steps filter them."""
    uri = f"file://{tmp_path / 'db'}?ns=t"
    client = velkor.Client(uri)
    pairs = _clique_graph(client, 2000, 30000, seed=9)
    client.commit()
    client.flush()
    del client
    done = subprocess.run([sys.executable, "-c", _CLIQUE_PEAK, uri], capture_output=True, text=True, timeout=300,
                          input="MATCH (a)-->(b), (a)-->(c), (a)-->(d), (b)-->(c), (b)-->(d), (c)-->(d) "
                                "RETURN count(*) AS n")
    assert done.returncode == 0, done.stderr[-2000:]
    got = json.loads(done.stdout.strip().splitlines()[-1])
    assert got["rows"] == [{"n": _plain_clique_count(pairs)}]
    assert got["peak"] < 400 << 20, got


_OUT_OF_MEMORY = textwrap.dedent("""
    import json, resource, sys, velkor
    kind, room = sys.argv[1], int(sys.argv[2])
    c = velkor.Client("memory://m")
    c.cypher("UNWIND range(0, 19999) AS i CREATE (:P {k: i})")
    c.cypher("MATCH (a:P), (b:P) WHERE b.k = (a.k * 7 + 1) % 20000 CREATE (a)-[:T]->(b)")
    c.cypher("CALL algo.degree() YIELD node_id RETURN count(*)")
    # The guard was fixed by the first statement, with no limit: the
    # allocations below fail before it trips.
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    with open("/proc/self/status") as status:
        size = next(int(line.split()[1]) for line in status if line.startswith("VmSize:")) * 1024
    resource.setrlimit(resource.RLIMIT_AS, (size + (room << 20), hard))
    try:
        if kind == "statement":
            c.cypher("UNWIND range(1, 3000) AS a UNWIND range(1, 3000) AS b RETURN a, b ORDER BY a DESC")
        else:
            c.cypher("CALL algo.pagerank() YIELD node_id, score RETURN node_id, score")
        outcome = "answered"
    except (MemoryError, RuntimeError) as e:
        outcome = type(e).__name__
    except BaseException as e:  # a PanicException is a BaseException
        outcome = "other " + type(e).__name__ + " " + str(e)
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    after = c.cypher("MATCH (n:P) RETURN count(n) AS n").rows()
    print(json.dumps({"outcome": outcome, "after": after}))
""")

# glibc gives a thread its block of the extension's thread-local data on
# the thread's first use of it, and ends the process when it cannot: no
# exception is thrown there for the binding to turn into an error.
_THREAD_LOCAL_ABORT = "cannot allocate memory for thread-local data"


@pytest.mark.parametrize("kind", ["statement", "procedure"])
def test_exhausted_memory_is_an_error_and_the_client_stays_usable(kind):
    outcomes = []
    for room in (0, 2, 4):
        done = subprocess.run([sys.executable, "-c", _OUT_OF_MEMORY, kind, str(room)], capture_output=True,
                              text=True, timeout=300)
        if done.returncode != 0 and _THREAD_LOCAL_ABORT in done.stderr:
            continue
        assert done.returncode == 0, done.stderr[-2000:]
        got = json.loads(done.stdout.strip().splitlines()[-1])
        assert got["outcome"] in ("answered", "MemoryError", "RuntimeError"), got
        assert got["after"] == [{"n": 20000}]
        outcomes.append(got["outcome"])
    assert set(outcomes) - {"answered"}, outcomes
