"""Differential test against kuzu, an independent embedded graph engine used
here only as an oracle (never linked by the product): random graphs with hubs,
skewed and unique values and nulls, loaded into both engines; random read
queries (MATCH, OPTIONAL MATCH, WHERE, WITH, aggregation, ORDER BY ... LIMIT,
UNWIND, CASE, EXISTS, ties under ORDER BY with SKIP and LIMIT, DISTINCT
aggregates, filtered variable-length and undirected steps, string and list
predicates) must give the same answers, with velkor's data in the
memtable (of a memory store, or of files and then replayed from the log by
a new client), in tables under a memtable of later writes and tombstones,
flushed and reopened, and after the same Cypher writes (SET, DELETE,
DETACH DELETE, CREATE) in both engines, before and after the next flush.

Answers compare as multisets of rows, or as lists where ORDER BY fixes the
order of every row; collect() as a sorted multiset; floats with a tolerance;
integer and float kinds exactly. The graphs, the query grammar and the
comparison live in tests/kuzu_oracle_graph.py, kuzu_oracle_queries.py and
kuzu_oracle_compare.py.

Seeds are fixed. `KUZU_DIFF_SEEDS=60` runs seeds 0..59 instead of the quick
set, `KUZU_DIFF_SEEDS=400:600` seeds 400..599 (a name outside the VELKOR_
prefix, which conftest clears)."""

import os

import pytest

import velkor

from kuzu_oracle_compare import canonical, describe, same_rows
from kuzu_oracle_graph import load_kuzu, load_velkor_layered, load_velkor_memtable, make_graph
from kuzu_oracle_queries import QueryMaker

try:
    import kuzu
except ImportError as missing:  # a missing oracle is an error, never a skip
    kuzu, _KUZU_MISSING = None, missing

# Where kuzu and velkor differ by design, the rule of openCypher that decides
# it, and how the queries or the comparison take the difference into account.
DIFFERENCES = (
    {"what": "relationships of one MATCH",
     "kuzu": "a fixed-length pattern may bind one relationship to two of its steps",
     "rule": "within one MATCH (all its comma-separated patterns) no relationship is bound twice",
     "handled": "kuzu's queries say `r1 <> r2` in words for every pair of relationship variables of one MATCH"},
    {"what": "variable-length steps",
     "kuzu": "walks by default: one relationship may be followed several times",
     "rule": "a variable-length step follows each relationship at most once (relationship isomorphism)",
     "handled": "kuzu's queries write `* TRAIL min..max`"},
    {"what": "nulls under ORDER BY ... DESC",
     "kuzu": "nulls first, as openCypher says",
     "rule": "null sorts after every other value ascending, so first descending; velkor puts them last both "
             "ways (a deviation of velkor, listed among its TCK divergences)",
     "handled": "a descending key is preceded by `key IS NULL DESC`, which places the nulls in words"},
    {"what": "kind of sum() over integers",
     "kuzu": "INT128, which reaches Python as decimal.Decimal",
     "rule": "the sum of integers is an integer",
     "handled": "an integral Decimal compares as int"},
    {"what": "collect() over no rows",
     "kuzu": "null",
     "rule": "collect() of no values is the empty list",
     "handled": "a null in a collect() column compares as []"},
    {"what": "CASE whose branches mix integer and float",
     "kuzu": "casts every branch to one type, so an integer branch comes back as a float",
     "rule": "CASE returns the value of the branch taken, with its own kind",
     "handled": "the generated CASE branches are all of one kind"},
    {"what": "pattern predicates `EXISTS((a)-->())` and `type(r)`",
     "kuzu": "not parsed; kuzu has EXISTS { MATCH ... } and label(r)",
     "rule": "both are openCypher",
     "handled": "queries use EXISTS { MATCH ... } and return no relationship types"},
    {"what": "undirected step over a self-loop",
     "kuzu": "matches a self-loop twice, once each way",
     "rule": "an undirected pattern matches a self-loop once (the binding is the same both ways)",
     "handled": "graphs with self-loops get only directed steps, but for one template that gives kuzu the two "
                "directions as two queries (UNION ALL), the second without self-loops"},
    {"what": "null + string",
     "kuzu": "concatenates null as the empty string",
     "rule": "an operator with a null operand gives null",
     "handled": "no string concatenation is generated"},
    {"what": "a variable-length step with lower bound 0",
     "kuzu": "with TRAIL, leaves out the path of length 0",
     "rule": "`*0..n` matches the start node itself too",
     "handled": "lower bounds are 1 or more, but for one template that gives kuzu the path of length 0 as a "
                "second query (UNION ALL)"},
    {"what": "`%` with a negative operand",
     "kuzu": "the remainder takes the dividend's sign (-5 % 3 is -2), as openCypher says",
     "rule": "the remainder of truncating division; velkor's integer % is the Euclidean remainder by design, "
             "never negative (-5 % 3 is 1)",
     "handled": "`%` is applied to values that are never negative"},
    {"what": "`x IN list` where the list holds null and no element equals x",
     "kuzu": "false",
     "rule": "null (the comparison with the null element is unknown)",
     "handled": "generated IN lists hold no null"},
    {"what": "`null IN []`",
     "kuzu": "null",
     "rule": "false: nothing is in the empty list, not even an unknown value",
     "handled": "an empty IN list is tested only against `k`, which is never null"},
    {"what": "substring(s, start, length)",
     "kuzu": "counts start from 1",
     "rule": "counts start from 0",
     "handled": "substring is not generated"},
    {"what": "a label test in WHERE (`n:A`)",
     "kuzu": "not parsed; kuzu writes label(n) = 'A' (one label per node)",
     "rule": "openCypher",
     "handled": "the label test is written in each engine's form"},
    {"what": "parallel relationships of one type between two nodes",
     "kuzu": "kept apart",
     "rule": "allowed",
     "handled": "velkor keys an edge by (type, source, target); generated graphs have at most one such edge"},
)

# Faults of the oracle itself, written around by the generator.
ORACLE_FAULTS = {
    "case_when_bare_boolean": "kuzu 0.11.3 gives wrong rows for `CASE WHEN n.b THEN ...` where n.b is a boolean "
                              "property (other columns of the row change; sums miscount): CASE conditions are "
                              "written `n.b = true`",
    "equality_join_drops_rows": "kuzu 0.11.3 loses rows when WHERE compares properties of two nodes for "
                                "equality (`MATCH (a:B), (b:A) WHERE a.s = b.s` misses a pair that "
                                "`WHERE NOT (a.s <> b.s)` finds; so does OPTIONAL MATCH ... WHERE "
                                "b.s = a.s): kuzu is given the second form",
    "distinct_aggregates_together": "kuzu 0.11.3 miscounts when one RETURN over an expansion has a DISTINCT "
                                    "aggregate beside others (`MATCH (a)-[r]-(b:C) RETURN a.k, "
                                    "count(DISTINCT b.w), count(b.s)` counts b.s as 0 everywhere), and crashes "
                                    "on some pairs of DISTINCT aggregates: the template of DISTINCT aggregates "
                                    "over expansions has one aggregate a query",
    "correlated_exists": "kuzu 0.11.3 answers `MATCH (n) WHERE NOT EXISTS { MATCH (n)<-[q]-(m:C) WHERE m.v > "
                         "n.v } RETURN n.k` with some nodes repeated and others missing: an EXISTS that reads the "
                         "outer row is given to kuzu as an OPTIONAL MATCH whose matches are counted",
    "shortest_after_delete": "kuzu 0.11.3 crashes on ALL SHORTEST towards a node deleted by DETACH DELETE: "
                             "shortest paths are left out of the reads after the writes",
    "detach_delete_counts": "kuzu 0.11.3, after `MATCH (n:C {k: 9687}) DETACH DELETE n` (seed 612), counts a "
                            "removed relationship in `MATCH ()<-[r]-() RETURN count(*)` and in grouped counts "
                            "over undirected steps, though its rows no longer list it: kuzu deletes the "
                            "relationships of each direction first, then the node",
    "case_when_in_list": "kuzu 0.11.3 takes `CASE WHEN n.k IN [5740, 6183] THEN ...` as false for n.k = 6183 "
                         "(seed 992), though `n.k IN [5740, 6183]` alone is true: CASE conditions spell an "
                         "IN list as equalities",
    "empty_contains": "kuzu 0.11.3 answers false for `s CONTAINS ''`: no empty needle is generated",
    "sorted_with_then_return": "kuzu 0.11.3 crashes now and then on `WITH n ORDER BY key SKIP s LIMIT l "
                               "RETURN key`: pages over tied keys are taken in RETURN",
}

# Faults of velkor that the queries are written around until they are fixed,
# so that the test passes meanwhile; remove an entry once its fix lands.
KNOWN_FAULTS = {
}

QUICK_SEEDS = range(6)
PER_TEMPLATE = 5
WRITES = 8


def _seeds():
    spec = os.environ.get("KUZU_DIFF_SEEDS")
    if not spec:
        return QUICK_SEEDS
    start, _, stop = spec.rpartition(":")
    return range(int(start or 0), int(stop))


def _kuzu_rows(connection, text, params):
    result = connection.execute(text, params)
    columns = result.get_column_names()
    return columns, result.get_all()


def _velkor_rows(client, text, params):
    result = client.cypher(text, params).rows()
    columns = list(result[0]) if result else None
    return columns, [list(row.values()) for row in result]


def _answer(run, target, text, query):
    try:
        columns, rows = run(target, text, query.params)
    except Exception as error:  # an engine's refusal is an answer to show
        return f"error: {type(error).__name__}: {error}"
    return canonical(columns or [], rows, query)


@pytest.fixture(scope="module")
def oracle():
    if kuzu is None:
        pytest.fail(f"kuzu, the differential test's oracle pinned in requirements-dev.txt, does not import "
                    f"({_KUZU_MISSING}); install it with `.venv/bin/pip install -r requirements-dev.txt`")
    return kuzu


@pytest.mark.parametrize("seed", _seeds())
def test_velkor_answers_as_kuzu_does(oracle, tmp_path, seed):
    graph = make_graph(seed)
    database = oracle.Database(str(tmp_path / "kuzu"))
    connection = oracle.Connection(database)
    load_kuzu(connection, graph)

    # Odd seeds keep the memtable in a memory store; even ones in files,
    # where it is read again once replayed from the log by a new client.
    memtable_uri = f"memory://g{seed}" if seed % 2 else f"file://{tmp_path / 'memtable'}?ns=g"
    memtable = velkor.Client(memtable_uri)
    load_velkor_memtable(memtable, graph, KNOWN_FAULTS)
    layered_uri = f"file://{tmp_path / 'layered'}?ns=g"
    layered = velkor.Client(layered_uri)
    load_velkor_layered(layered, graph, seed, KNOWN_FAULTS)

    queries = QueryMaker(graph, seed, KNOWN_FAULTS).queries(PER_TEMPLATE)
    expected = [_answer(_kuzu_rows, connection, q.text("kuzu"), q) for q in queries]
    broken = [(q, e) for q, e in zip(queries, expected) if isinstance(e, str)]
    assert not broken, f"seed {seed}: kuzu refused generated queries:\n" + \
        "\n".join(f"{q.text('kuzu')}\n  {e}" for q, e in broken)

    mismatches = []

    def check(phase, client):
        for query, want in zip(queries, expected):
            got = _answer(_velkor_rows, client, query.text("velkor"), query)
            if isinstance(got, str) or not same_rows(got, want):
                mismatches.append(f"seed {seed}, {phase}, {query.template}:\n  velkor: {query.text('velkor')}\n"
                                  f"  kuzu:   {query.text('kuzu')}\n{describe(got, want, query)}")

    check("memtable", memtable)
    if not seed % 2:
        del memtable
        check("memtable replayed from the log", velkor.Client(memtable_uri))
    check("tables under a memtable", layered)
    layered.flush()
    del layered
    reopened = velkor.Client(layered_uri)
    check("flushed and reopened", reopened)

    # The same Cypher writes in both engines, over velkor's tables; then the
    # reads again, before and after the next flush.
    for statement in QueryMaker(graph, seed, KNOWN_FAULTS).writes(WRITES):
        ours, theirs = (statement, statement) if isinstance(statement, str) else (statement.velkor, statement.kuzu)
        for part in theirs.split("; "):
            connection.execute(part)
        try:
            reopened.cypher(ours)
        except Exception as error:  # a refusal is a disagreement to report
            mismatches.append(f"seed {seed}, write refused: {ours}\n  {type(error).__name__}: {error}")
    # kuzu's fault with shortest paths to deleted nodes: see ORACLE_FAULTS.
    queries = [q for q in queries if q.template != "shortest"]
    expected = [_answer(_kuzu_rows, connection, q.text("kuzu"), q) for q in queries]
    check("Cypher writes over tables", reopened)
    reopened.flush()
    del reopened
    check("Cypher writes flushed", velkor.Client(layered_uri))
    assert not mismatches, f"{len(mismatches)} disagreements (rerun with KUZU_DIFF_SEEDS={seed + 1} -k " \
        f"'[{seed}]'); the first ones:\n" + "\n".join(mismatches[:6])
