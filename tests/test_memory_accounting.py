"""Memory a statement holds is charged as it grows: joins, cross products,
Apply, Union and variable-length walks stop with the memory guard's error
before the process grows far past the guard, the client stays usable, and a failed allocation in a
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

from pattern_oracle_eval import Adjacency, walks
from pattern_oracle_graph import graph_of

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
    # One wide row (a list of 2,000 lists) made into a row per element; the
    # list is read after the UNWIND, so every row keeps it.
    ("Unwind", "UNWIND range(1, 2000) AS x WITH collect([toString(x), x]) AS things UNWIND things AS t "
               "WITH t[1] AS i, size(things) AS k MATCH (n:K) WHERE n.i = i RETURN count(*) AS n"),
    # A pattern comprehension's projected values, a list of 20,000 per row.
    (None, "MATCH (a:K) WITH [(a:K) | range(1, 20000)] AS x RETURN max(size(x)) AS m"),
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


_COMMIT_OUT_OF_MEMORY = textwrap.dedent("""
    import json, resource, sys, velkor
    room = int(sys.argv[1])
    c = velkor.Client("memory://m")
    c.cypher("CREATE (:P {k: 1})")
    text = "x" * (32 << 20)
    # A long label makes the manifest body slow to write on the pool while
    # this thread encodes the batch's WAL segment and runs out of memory.
    c.upsert_node(text, "00000000-0000-0000-0000-000000000001", {})
    for i in range(3):
        c.upsert_node("P", f"00000000-0000-0000-0000-00000000010{i}", {"v": text})
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    with open("/proc/self/status") as status:
        size = next(int(line.split()[1]) for line in status if line.startswith("VmSize:")) * 1024
    resource.setrlimit(resource.RLIMIT_AS, (size + (room << 20), hard))
    try:
        c.commit()
        outcome = "committed"
    except (MemoryError, RuntimeError) as e:
        outcome = type(e).__name__
    except BaseException as e:  # a PanicException is a BaseException
        outcome = "other " + type(e).__name__ + " " + str(e)
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    print(json.dumps({"outcome": outcome, "after": c.cypher("MATCH (n:P) RETURN count(n) AS n").rows()}))
""")


def test_a_commit_that_runs_out_of_memory_waits_for_its_pool_writes():
    # The pool's manifest write reads the commit's locals: a commit that
    # failed on this thread once went on reading them after they were freed.
    outcomes = []
    for room in (96, 192, 1024):
        done = subprocess.run([sys.executable, "-c", _COMMIT_OUT_OF_MEMORY, str(room)], capture_output=True,
                              text=True, timeout=300)
        if done.returncode != 0 and _THREAD_LOCAL_ABORT in done.stderr:
            continue
        assert done.returncode == 0, done.stderr[-2000:]
        got = json.loads(done.stdout.strip().splitlines()[-1])
        assert got["outcome"] in ("committed", "MemoryError", "RuntimeError"), got
        # All of the batch or none of it.
        assert got["after"] == [{"n": 4 if got["outcome"] == "committed" else 1}], got
        outcomes.append(got["outcome"])
    assert set(outcomes) - {"committed"}, outcomes


# --- Variable-length walks ---------------------------------------------------

# A clique of 9 nodes, related both ways: the walks that take no relationship
# twice number in the billions, so each of these walks past the guard.
_CLIQUE = ["UNWIND range(0, 8) AS i CREATE (:V {k: i})",
           "MATCH (a:V), (b:V) WHERE a.k <> b.k CREATE (a)-[:E]->(b)",
           "MATCH (n:V) SET n:C WITH n WHERE n.k = 0 SET n:Single"]
# Layers of 4 nodes, each related to every node of the next; one node at
# either end: 4^12 shortest paths from the first to the last.
_LAYERS = ["CREATE (:L {layer: 0, j: 0})", "CREATE (:L {layer: 14, j: 0})",
           "UNWIND range(1, 13) AS l UNWIND range(0, 3) AS j CREATE (:L {layer: l, j: j})",
           "MATCH (a:L), (b:L) WHERE b.layer = a.layer + 1 CREATE (a)-[:E]->(b)"]

_WALKS = textwrap.dedent("""
    import json, resource, sys, velkor
    setup, limit = json.loads(sys.argv[1]), int(sys.argv[2])
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    c = velkor.Client("memory://w")
    for statement in setup:
        c.cypher(statement)
    try:
        c.cypher(sys.stdin.read()).rows()
        outcome = "answered"
    except Exception as e:  # a PanicException (a BaseException) would escape
        outcome = type(e).__name__ + " " + str(e)
    after = c.cypher("MATCH (n) RETURN count(n) AS n").rows()
    peak = int(open("/proc/self/status").read().split("VmHWM:")[1].split()[0]) * 1024
    print(json.dumps({"outcome": outcome, "after": after, "peak": peak}))
""")


def _with_guard(guard):
    import os
    environment = dict(os.environ)
    environment["VELKOR_MEMORY_GUARD"] = str(guard)
    return environment


@pytest.mark.parametrize("setup, nodes, query", [
    # Bounded, with a path: each walk holds its path's values.
    (_CLIQUE, 9, "MATCH p = (a:V {k: 0})-[*1..14]->(b) RETURN p"),
    # Unbounded, directed; the rows of its ends.
    (_CLIQUE, 9, "MATCH (a:V {k: 0})-[*]->(b) RETURN b.k AS k"),
    # Rows of the last level alone past the guard, made whole for a Union.
    (_CLIQUE, 9, "MATCH p = (a:V {k: 0})-[*6..6]->(b) RETURN p "
                 "UNION ALL MATCH p = (a:V {k: 1})-[*0..0]->(b) RETURN p"),
    # Undirected, every source, counted over paths (not by the path count).
    (_CLIQUE, 9, "MATCH p = (a)-[*]-(b) RETURN count(p) AS n"),
    # OPTIONAL with both ends bound: most walks end nowhere.
    (_CLIQUE, 9, "MATCH (a:Single), (x:C) OPTIONAL MATCH (a)-[*]-(x) RETURN x"),
    # Every shortest path: by the two searches, and (from two hops on) by
    # the expansion's walks.
    (_LAYERS, 54, "MATCH (a:L {layer: 0}), (b:L {layer: 14}) MATCH p = allShortestPaths((a)-[*..20]->(b)) RETURN p"),
    (_LAYERS, 54, "MATCH (a:L {layer: 0}), (b:L {layer: 14}) MATCH p = allShortestPaths((a)-[*2..20]->(b)) "
                  "RETURN p"),
])
def test_walks_stop_at_the_guard(setup, nodes, query):
    # A guard large enough that walks whose bytes are underestimated by a
    # third pass it by more than the slack.
    guard = 768 << 20
    done = subprocess.run([sys.executable, "-c", _WALKS, json.dumps(setup), str(4 << 30)], input=query,
                          capture_output=True, text=True, timeout=300, env=_with_guard(guard))
    assert done.returncode == 0, done.stderr[-2000:]
    got = json.loads(done.stdout.strip().splitlines()[-1])
    assert got["outcome"].startswith(f"RuntimeError Cypher execution error: runtime: query exceeded its memory "
                                     f"guard of {guard} bytes"), got
    assert got["after"] == [{"n": nodes}]
    assert got["peak"] < guard + SLACK, got


_WALK_OUT_OF_MEMORY = textwrap.dedent("""
    import json, resource, sys, velkor
    setup, room = json.loads(sys.argv[1]), int(sys.argv[2])
    c = velkor.Client("memory://w")
    for statement in setup:
        c.cypher(statement)
    query = sys.stdin.read()
    # The same walk, short, first: threads that serve it take their blocks
    # of thread-local data while memory is still there to give.
    for _ in range(8):
        c.cypher(query.replace("*1..14", "*1..2").replace("[*]", "[*1..2]")).rows()
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    with open("/proc/self/status") as status:
        size = next(int(line.split()[1]) for line in status if line.startswith("VmSize:")) * 1024
    resource.setrlimit(resource.RLIMIT_AS, (size + (room << 20), hard))
    try:
        c.cypher(query).rows()
        outcome = "answered"
    except (MemoryError, RuntimeError) as e:
        outcome = type(e).__name__ + " " + str(e)
    except BaseException as e:  # a PanicException is a BaseException
        outcome = "other " + type(e).__name__ + " " + str(e)
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    after = c.cypher("MATCH (n) RETURN count(n) AS n").rows()
    print(json.dumps({"outcome": outcome, "after": after}))
""")


@pytest.mark.parametrize("query", [
    "MATCH p = (a:V {k: 0})-[*1..14]->(b) RETURN p",
    "MATCH (a:Single), (x:C) OPTIONAL MATCH (a)-[*]-(x) RETURN x",
])
def test_a_walk_the_machine_cannot_hold_is_an_error(query):
    """The guard far above what the address space allows: the walk's
    allocations fail first, and that is an error, not a crash."""
    outcomes = []
    for room in (64, 256):
        done = subprocess.run([sys.executable, "-c", _WALK_OUT_OF_MEMORY, json.dumps(_CLIQUE), str(room)],
                              input=query, capture_output=True, text=True, timeout=300, env=_with_guard(1 << 50))
        if done.returncode != 0 and _THREAD_LOCAL_ABORT in done.stderr:
            continue
        assert done.returncode == 0, done.stderr[-2000:]
        got = json.loads(done.stdout.strip().splitlines()[-1])
        assert got["outcome"].startswith("MemoryError") or "ran out of memory" in got["outcome"], got
        assert got["after"] == [{"n": 9}]
        outcomes.append(got["outcome"])
    assert outcomes


# --- Walks answered: a plain enumeration of the walks that take no
# relationship twice ----------------------------------------------------------

def _small_graph(client):
    """A 4-clique of :E both ways, a self loop, an :F beside an :E, a tail
    of :F and a node of another label."""
    rels = [(a, b, "E") for a in range(4) for b in range(4) if a != b]
    rels += [(2, 2, "E"), (0, 1, "F"), (3, 4, "F"), (4, 5, "F"), (5, 6, "E")]
    client.cypher("UNWIND range(0, 5) AS i CREATE (:V {k: i})")
    client.cypher("CREATE (:W {k: 6})")
    for kind in ("E", "F"):
        client.cypher(f"UNWIND $pairs AS r MATCH (a {{k: r[0]}}), (b {{k: r[1]}}) CREATE (a)-[:{kind}]->(b)",
                      {"pairs": [[a, b] for a, b, t in rels if t == kind]})
    return rels


def _walks(rels, source, low, high, direction, types):
    """Per end and length, the walks from `source` of `low` to `high`
    relationships, none taken twice (pattern_oracle_eval over the small
    graph's nodes 0..6)."""
    graph = graph_of({n: (("V",) if n < 6 else ("W",), {"k": n}) for n in range(7)}, {(t, a, b) for a, b, t in rels})
    found = {}
    way = {"out": ">", "in": "<", "both": "-"}[direction]
    for end, walked in walks(Adjacency(graph), source, types or None, way, low, high):
        found[(end, len(walked))] = found.get((end, len(walked)), 0) + 1
    return found


_ARROWS = {"out": ("-", "->"), "in": ("<-", "-"), "both": ("-", "-")}


@pytest.mark.parametrize("direction", ["out", "in", "both"])
@pytest.mark.parametrize("low, high, types", [(1, 3, ""), (0, 4, ""), (2, 6, ":E"), (1, 4, ":E|F"), (1, None, ":F")])
def test_walks_match_a_plain_enumeration(direction, low, high, types):
    client = velkor.Client("memory://answers")
    rels = _small_graph(client)
    left, right = _ARROWS[direction]
    hops = f"*{low}..{high if high is not None else ''}"
    wanted_types = set(types[1:].split("|")) if types else set()
    for source in (0, 2, 4):
        expected = _walks(rels, source, low, high if high is not None else len(rels), direction, wanted_types)
        by_length = {}
        for (_, length), n in expected.items():
            by_length[length] = by_length.get(length, 0) + n
        got = client.cypher(f"MATCH p = (a {{k: $s}}){left}[{types}{hops}]{right}(b) "
                            "RETURN length(p) AS l, count(*) AS n", {"s": source}).rows()
        assert {row["l"]: row["n"] for row in got} == by_length, (source, got)
        got = client.cypher(f"MATCH (a {{k: $s}}){left}[{types}{hops}]{right}(b) RETURN b.k AS b, count(*) AS n",
                            {"s": source}).rows()
        by_end = {}
        for (end, _), n in expected.items():
            by_end[end] = by_end.get(end, 0) + n
        assert {row["b"]: row["n"] for row in got} == by_end, (source, got)
        total = client.cypher(f"MATCH (a {{k: $s}}){left}[{types}{hops}]{right}(b) RETURN count(*) AS n",
                              {"s": source}).rows()
        assert total == [{"n": sum(by_length.values())}]


def test_optional_walks_match_a_plain_enumeration():
    client = velkor.Client("memory://optional")
    rels = _small_graph(client)
    got = client.cypher("MATCH (a:V), (x {k: 5}) OPTIONAL MATCH (a)-[*1..5]-(x) "
                        "RETURN a.k AS a, count(x) AS n").rows()
    expected = {}
    for a in range(6):
        walks = _walks(rels, a, 1, 5, "both", set())
        # x was bound before: a row that meets no walk keeps it.
        expected[a] = max(1, sum(n for (end, _), n in walks.items() if end == 5))
    assert {row["a"]: row["n"] for row in got} == expected


def test_the_shortest_paths_through_layers_are_all_found():
    """Layers of w nodes, each related to every node of the next: w^(m-1)
    shortest paths of m relationships from one end node to the other."""
    client = velkor.Client("memory://layers")
    width, last = 3, 6
    client.cypher("CREATE (:L {layer: 0, j: 0}), (:L {layer: $last, j: 0})", {"last": last})
    client.cypher("UNWIND range(1, $m) AS l UNWIND range(0, $w - 1) AS j CREATE (:L {layer: l, j: j})",
                  {"m": last - 1, "w": width})
    client.cypher("MATCH (a:L), (b:L) WHERE b.layer = a.layer + 1 CREATE (a)-[:E]->(b)")
    for hops in ("*..10", "*1..6", "*2..8"):
        got = client.cypher(f"MATCH (a:L {{layer: 0}}), (b:L {{layer: $last}}) "
                            f"MATCH p = allShortestPaths((a)-[{hops}]-(b)) "
                            "RETURN length(p) AS l, count(*) AS n", {"last": last}).rows()
        assert got == [{"l": last, "n": width ** (last - 1)}], hops


# --- Writes: staged entries and the rows of write operators ------------------

WRITE_GUARD = 300 << 20

_WRITES = textwrap.dedent("""
    import json, resource, sys, velkor
    resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))
    c = velkor.Client("memory://w")
    c.cypher("CREATE (:Kept {k: 1})")
    c.commit()
    c.cypher("CREATE (:Staged {k: 2})")
    try:
        c.cypher(sys.stdin.read()).rows()
        outcome = "answered"
    except Exception as e:  # a PanicException (a BaseException) would escape
        outcome = type(e).__name__ + " " + str(e)
    peak = int(open("/proc/self/status").read().split("VmHWM:")[1].split()[0]) * 1024
    left = c.cypher("MATCH (n) RETURN labels(n)[0] AS l, count(n) AS n ORDER BY l").rows()
    c.cypher("CREATE (:After {k: 3})")
    c.commit()
    after = c.cypher("MATCH (n:After) RETURN count(n) AS n").rows()
    print(json.dumps({"outcome": outcome, "left": left, "after": after, "peak": peak}))
""")


@pytest.mark.parametrize("query, bounded", [
    # Each MERGE meets every :X made so far: its rows grow past the guard.
    ("UNWIND range(1, 10000) AS uw CREATE (:X) CREATE (:X) MERGE (:X)", True),
    # Few rows, millions of staged nodes and relationships.
    ("UNWIND range(1, 100) AS a FOREACH (b IN range(1, 100000) | CREATE (:X {i: a, j: b}))", True),
    ("MATCH (k:Kept) FOREACH (b IN range(1, 3000000) | CREATE (k)-[:R {w: b}]->(k))", True),
    ("UNWIND range(1, 1000000) AS x CREATE (:X {i: x})", True),
    # The list of ten million integers alone passes the guard's slack.
    ("UNWIND range(1, 10000000) AS x CREATE (:X {i: x})", False),
])
def test_writes_stop_at_the_guard_and_leave_nothing(query, bounded):
    got = _child(_WRITES, query, {"VELKOR_MEMORY_GUARD": str(WRITE_GUARD)})
    assert got["outcome"].startswith(f"RuntimeError Cypher execution error: runtime: query exceeded its memory "
                                     f"guard of {WRITE_GUARD} bytes"), got
    assert got["left"] == [{"l": "Kept", "n": 1}, {"l": "Staged", "n": 1}], got
    assert got["after"] == [{"n": 1}]
    if bounded:
        assert got["peak"] < WRITE_GUARD + SLACK, got


def test_a_large_write_passes_under_the_default_guard():
    got = _child(_WRITES, "UNWIND range(1, 200000) AS x CREATE (:X {i: x, s: toString(x)})")
    assert got["outcome"] == "answered", got
    assert {row["l"]: row["n"] for row in got["left"]} == {"Kept": 1, "Staged": 1, "X": 200000}


_PAGERANK_GUARDED = textwrap.dedent("""
    import json, sys, velkor
    c = velkor.Client(sys.argv[1])
    def outcome(query):
        try:
            return c.cypher(query).rows()
        except Exception as e:  # a PanicException (a BaseException) would escape
            return type(e).__name__ + " " + str(e)
    calls = [outcome(f"CALL algo.{name}() YIELD node_id RETURN count(*) AS n")
             for name in ("wcc", "pagerank", "wcc")]
    print(json.dumps({"calls": calls, "after": outcome("MATCH (n:P) RETURN count(n) AS n")}))
""")


def test_pagerank_in_edge_lists_are_held_under_the_memory_guard(file_ns):
    # 2,000 nodes and about 147,000 relationships: the graph copy and the
    # components' answer fit under 4 MiB, the copy with PageRank's in-edge
    # lists (about 12 bytes an edge, more while they are built) does not.
    import os
    uri, _, _ = file_ns
    rng = random.Random(5)
    pairs = sorted({(rng.randrange(2000), rng.randrange(2000)) for _ in range(150000)})
    c = velkor.Client(uri)
    c.cypher("UNWIND range(0, 1999) AS i CREATE (:P {k: i})")
    c.cypher("UNWIND $pairs AS p MATCH (a:P {k: p[0]}), (b:P {k: p[1]}) CREATE (a)-[:T]->(b)",
             {"pairs": [list(p) for p in pairs]})
    c.flush()
    unguarded = c.cypher("CALL algo.pagerank() YIELD node_id RETURN count(*) AS n").rows()
    assert unguarded == [{"n": 2000}]
    del c
    environment = dict(os.environ, VELKOR_MEMORY_GUARD=str(4 << 20))
    done = subprocess.run([sys.executable, "-c", _PAGERANK_GUARDED, uri], capture_output=True, text=True,
                          timeout=300, env=environment)
    assert done.returncode == 0, done.stderr[-2000:]
    got = json.loads(done.stdout.strip().splitlines()[-1])
    wcc, pagerank, wcc_again = got["calls"]
    assert wcc == [{"n": 2000}] and wcc_again == wcc, got
    assert pagerank.startswith("RuntimeError") and "memory guard" in pagerank and "`pagerank`" in pagerank, got
    assert got["after"] == [{"n": 2000}]
