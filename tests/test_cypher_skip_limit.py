"""SKIP and LIMIT against a plain Python evaluation: sorted and unsorted
returns, DISTINCT, aggregates, WITH, UNWIND, UNION and expansions, with
thresholds that let no row, a few or every row pass, and counts of 0, a few,
exactly the rows, beyond them and up to 2^63 - 1, as literals and as
parameters. Every storage state of the pattern oracle's graph (memtable,
flushed, flushed under memtable writes and deletions, two tables, ...) and
every route that sorts or pages: the default one, the general operators
without the special paths, the factorised executor, the plans without the
optimiser's passes, and the write executor's paging.

Cypher's rule: the rows from position SKIP on, at most LIMIT of them; a
SKIP at or beyond the rows gives none. Nulls sort last in either direction. Where the statement orders its rows
the page must be exactly the oracle's; where it does not, it must hold as
many rows as the page and only rows of the whole answer."""

import collections
import subprocess
import sys
import textwrap

import pytest

import velkor

from pattern_oracle_graph import STATES, load, make_graph
from pattern_oracle_queries import key
from route_events import RouteEvents

HUGE = 2**63 - 1
SEED = 3
THRESHOLDS = (1000, 30, -1)  # no node passes, a few do, all do
# (SKIP, LIMIT), None where the clause is absent; "n" is the number of rows
# of the whole answer, "n-1" one fewer.
PAGES = (
    (None, None), (0, None), (None, 0), (0, 0), (1, 1), (2, 3), (None, 5), (7, None), (50, 10),
    (HUGE, 1), (1, HUGE), (HUGE, HUGE), (HUGE, None), ("n", 1), ("n-1", HUGE), ("n", None),
)
ROUTES = {
    "default": {},
    "general": {"VELKOR_SKIP_PATHS": "all"},
    "factorised": {"VELKOR_FACTORIZE": "1"},
    "unoptimised": {"VELKOR_OPTIMIZE": "off", "VELKOR_SKIP_PATHS": "all"},
}


def _nodes(graph, label, t):
    if not hasattr(graph, "by_label"):  # the wide states hold many nodes of another label
        graph.by_label = collections.defaultdict(list)
        for k, (labels, p) in sorted(graph.nodes.items()):
            for one in labels:
                graph.by_label[one].append((k, p))
    return [(k, p) for k, p in graph.by_label[label] if p["k"] > t]


def _nulls_last(value):
    return (value is None, value)


def _desc_nulls_last(value):
    return (value is None, -value if value is not None else 0)


def _groups(values):
    return sorted(collections.Counter(values).items(), key=lambda kv: _nulls_last(kv[0]))


def _expanded(graph, t):
    return [(graph.nodes[s][1]["k"], graph.nodes[d][1]["k"]) for (kind, s, d) in graph.live_rels()
            if kind == "R" and "A" in graph.nodes[s][0] and graph.nodes[s][1]["k"] > t]


# (text with {t} and {page}, how the page is checked, oracle(graph, t) ->
# the whole answer as tuples in order). {page} comes after the clause that
# pages. Checks: "order", the rows of the page in order; "set", the rows of
# the page in any order (a WITH orders, the RETURN need not keep it); "any",
# as many rows as the page, each a row of the answer (nothing orders them);
# "count", one row counting the page's rows; "union", each side paged.
SHAPES = (
    ("MATCH (n:A) WHERE n.k > {t} RETURN n.k AS k ORDER BY n.k {page}", "order",
     lambda g, t: [(p["k"],) for _, p in _nodes(g, "A", t)]),
    ("MATCH (n:A) WHERE n.k > {t} RETURN n.x AS x, n.k AS k ORDER BY n.x DESC, n.k {page}", "order",
     lambda g, t: sorted([(p.get("x"), p["k"]) for _, p in _nodes(g, "A", t)],
                         key=lambda r: (_desc_nulls_last(r[0]), r[1]))),
    ("MATCH (n:A) WHERE n.k > {t} RETURN n.k AS k ORDER BY n.k % 7 DESC, n.k {page}", "order",
     lambda g, t: sorted([(p["k"],) for _, p in _nodes(g, "A", t)], key=lambda r: (-(r[0] % 7), r[0]))),
    ("MATCH (n:A) WHERE n.k > {t} RETURN n.k AS k {page}", "any",
     lambda g, t: [(p["k"],) for _, p in _nodes(g, "A", t)]),
    ("MATCH (n:A) WHERE n.k > {t} RETURN DISTINCT n.x AS x ORDER BY x {page}", "order",
     lambda g, t: [(x,) for x, _ in _groups(p.get("x") for _, p in _nodes(g, "A", t))]),
    ("MATCH (n:A) WHERE n.k > {t} RETURN n.x AS x, count(*) AS c ORDER BY x {page}", "order",
     lambda g, t: _groups(p.get("x") for _, p in _nodes(g, "A", t))),
    ("MATCH (n:A) WHERE n.k > {t} RETURN count(*) AS c {page}", "order",
     lambda g, t: [(len(_nodes(g, "A", t)),)]),
    ("MATCH (n:A) WHERE n.k > {t} WITH n ORDER BY n.k DESC {page} RETURN n.k AS k", "set",
     lambda g, t: [(p["k"],) for _, p in reversed(_nodes(g, "A", t))]),
    ("MATCH (n:A) WHERE n.k > {t} WITH n.k AS k {page} RETURN count(*) AS c", "count",
     lambda g, t: [(p["k"],) for _, p in _nodes(g, "A", t)]),
    ("MATCH (a:A)-[:R]->(b) WHERE a.k > {t} RETURN a.k AS a, b.k AS b ORDER BY a, b DESC {page}", "order",
     lambda g, t: sorted(_expanded(g, t), key=lambda r: (r[0], -r[1]))),
    ("MATCH (a:A)-[:R]->(b) WHERE a.k > {t} RETURN a.k AS a, b.k AS b {page}", "any",
     lambda g, t: _expanded(g, t)),
    ("UNWIND range(0, 39) AS i WITH i WHERE i > {t} RETURN i ORDER BY i DESC {page}", "order",
     lambda g, t: [(i,) for i in range(39, max(t, -1), -1)]),
    ("MATCH (n:A) WHERE n.k > {t} RETURN n.k AS k ORDER BY k {page} "
     "UNION ALL MATCH (n:C) RETURN n.k AS k ORDER BY k {page}", "union",
     lambda g, t: ([(p["k"],) for _, p in _nodes(g, "A", t)], [(p["k"],) for _, p in _nodes(g, "C", -1)])),
    ("MATCH (n:Absent) RETURN n.k AS k ORDER BY k {page}", "order", lambda g, t: []),
)


def _resolve(page, rows):
    return tuple(rows if c == "n" else max(rows - 1, 0) if c == "n-1" else c for c in page)


def _page_text(skip, limit, as_params):
    parts, params = [], {}
    for word, count in (("SKIP", skip), ("LIMIT", limit)):
        if count is None:
            continue
        if as_params:
            parts.append(f"{word} ${word.lower()}")
            params[word.lower()] = count
        else:
            parts.append(f"{word} {count}")
    return " ".join(parts), params


def _paged(rows, skip, limit):
    start = skip or 0
    return rows[start:] if limit is None else rows[start:start + limit]


def _kinds(rows):
    return [key(tuple(r)) for r in rows]


def _disagreement(shape, graph, t, page, got):
    """What is wrong with `got`, or None."""
    _, check, oracle = shape
    whole = oracle(graph, t)
    if check == "union":
        first, second = whole
        skip, limit = _resolve(page, len(first))
        expected = _paged(first, skip, limit) + _paged(second, skip, limit)
        whole = first + second
        check = "set"
    else:
        skip, limit = _resolve(page, len(whole))
        expected = _paged(whole, skip, limit)
    if check == "count":
        expected, check = [(len(expected),)], "order"
    if check == "order":
        return None if _kinds(got) == _kinds(expected) else f"expected {expected}"
    if check == "set":
        return None if sorted(_kinds(got)) == sorted(_kinds(expected)) else f"expected {expected} in any order"
    if len(got) != len(expected) or collections.Counter(_kinds(got)) - collections.Counter(_kinds(whole)):
        return f"expected {len(expected)} rows of {whole}"
    return None


def _cases(graph):
    for shape in SHAPES:
        for t in THRESHOLDS:
            for index, page in enumerate(PAGES):
                # Counts that depend on the answer go as parameters; the
                # others alternate, so both forms meet every shape.
                yield shape, t, page, any(isinstance(c, str) for c in page) or index % 2 == 1


def _statement(shape, graph, t, page, as_params):
    template, check, oracle = shape
    whole = oracle(graph, t)
    rows = len(whole[0] if check == "union" else whole)
    skip, limit = _resolve(page, rows)
    clause, params = _page_text(skip, limit, as_params)
    return template.format(t=t, page=clause), params


def _run_cases(client, graph, cases):
    failures = []
    for shape, t, page, as_params in cases:
        query, params = _statement(shape, graph, t, page, as_params)
        try:
            got = [tuple(row.values()) for row in client.cypher(query, params).rows()]
        except Exception as error:  # noqa: BLE001 - a failure is a disagreement to report
            failures.append(f"{query} {params}\n  error: {error}")
            continue
        wrong = _disagreement(shape, graph, t, page, got)
        if wrong:
            failures.append(f"{query} {params}\n  velkor: {got}\n  {wrong}")
    return failures


@pytest.fixture(scope="module", params=STATES)
def store(request, tmp_path_factory):
    client = velkor.Client(f"file://{tmp_path_factory.mktemp('store')}?ns=g")
    graph = load(client, make_graph(SEED), request.param, SEED)
    return client, graph


@pytest.mark.parametrize("route", ROUTES)
def test_pages_match_the_evaluation_on_every_route(store, route, monkeypatch):
    client, graph = store
    for name, value in ROUTES[route].items():
        monkeypatch.setenv(name, value)
    cases = list(_cases(graph))
    with RouteEvents() as events:
        failures = _run_cases(client, graph, cases)
    assert not failures, f"{len(failures)} of {len(cases)} disagree:\n" + "\n".join(failures[:10])
    if route == "factorised":  # the switch reached the factorised executor
        assert events["walker::execute_factor"] > 0, dict(events)


@pytest.mark.parametrize("state", STATES[:4])
def test_pages_of_a_writing_statement_match_the_evaluation(tmp_path, state):
    # The write executor pages rows whose input stages writes; the SET
    # changes nothing the statements read.
    client = velkor.Client(f"file://{tmp_path / 'store'}?ns=g")
    graph = load(client, make_graph(SEED), state, SEED)
    shapes = (
        ("MATCH (n:A) WHERE n.k > {t} SET n.seen = true RETURN n.k AS k ORDER BY n.k DESC {page}", "order",
         lambda g, t: [(p["k"],) for _, p in reversed(_nodes(g, "A", t))]),
        ("MATCH (n:A) WHERE n.k > {t} SET n.seen = true RETURN n.k AS k {page}", "any",
         lambda g, t: [(p["k"],) for _, p in _nodes(g, "A", t)]),
    )
    cases = [(shape, t, page, p) for shape in shapes for (first, t, page, p) in _cases(graph) if first is SHAPES[0]]
    failures = _run_cases(client, graph, cases)
    assert not failures, f"{len(failures)} of {len(cases)} disagree:\n" + "\n".join(failures[:10])


def test_a_skip_past_the_kept_rows_of_a_flushed_scan_gives_no_rows(tmp_path):
    # This once read past the end of the kept rows (a wrong storage error,
    # or the process killed), so it runs in a child process.
    script = textwrap.dedent(f"""
        import velkor
        c = velkor.Client("file://{tmp_path / 'a'}?ns=g")
        c.cypher("UNWIND range(1, 100) AS i CREATE (:A {{k: i}})"); c.commit(); c.flush()
        print(c.cypher("MATCH (n:A) WHERE n.k > 97 RETURN n.k AS k ORDER BY n.k SKIP 50 LIMIT 10").rows())
        print(c.cypher("MATCH (n:A) WHERE n.k > 97 RETURN n.k AS k ORDER BY n.k SKIP 2 LIMIT 10").rows())
        c = velkor.Client("file://{tmp_path / 'b'}?ns=g")
        c.cypher("UNWIND range(1, 3) AS i CREATE (:C {{s: i}})"); c.commit(); c.flush()
        print(c.cypher("MATCH (n:C) WHERE n.s > 5 RETURN n.s AS v ORDER BY v SKIP 1 LIMIT 1").rows())
        c = velkor.Client("memory://skip")
        print(c.cypher("MATCH (n:C) RETURN n.s AS v ORDER BY v SKIP 1 LIMIT 1").rows())
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.split("\n") == ["[]", "[{'k': 100}]", "[]", "[]", ""]
