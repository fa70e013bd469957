"""The factorised executor against the row executor: every TCK read
scenario that the TCK runner runs, and generated queries over a seeded
random graph, give the same result with VELKOR_FACTORIZE=1 as without it:
the same columns, the same rows (in order where the query orders them, as
a multiset otherwise), or the same error. The switch is read afresh at each
statement, so one client runs both sides."""

import random
import re
import uuid

import pytest

import velkor
from route_events import RouteEvents
from tck_values import parse_value
from test_cypher_tck_results import build_graph, _python_value, load_scenarios, runnable

ORDERED = re.compile(r"\bORDER\s+BY\b", re.IGNORECASE)


def _outcome(client, monkeypatch, factorize, query, params):
    if factorize:
        monkeypatch.setenv("VELKOR_FACTORIZE", "1")
    else:
        monkeypatch.delenv("VELKOR_FACTORIZE", raising=False)
    try:
        result = client.cypher(query, params)
        return ("rows", list(result.columns), [repr(row) for row in result.rows()])
    except (ValueError, RuntimeError) as error:
        return ("error", type(error).__name__, str(error))
    finally:
        monkeypatch.delenv("VELKOR_FACTORIZE", raising=False)


def assert_same_result(client, monkeypatch, query, params=None):
    params = params or {}
    off = _outcome(client, monkeypatch, False, query, params)
    with RouteEvents() as events:
        on = _outcome(client, monkeypatch, True, query, params)
    # The factorised executor answered what it answers.
    assert on[0] == "error" or events["walker::execute_factor"] > 0, query
    if off[0] == "rows" and on[0] == "rows" and not ORDERED.search(query):
        off = (off[0], off[1], sorted(off[2]))
        on = (on[0], on[1], sorted(on[2]))
    assert on == off, query


TCK_SCENARIOS = [s for s in load_scenarios() if not runnable(s)]


@pytest.mark.parametrize("scenario", TCK_SCENARIOS, ids=lambda s: f"{s.feature}{s.number}")
def test_tck_scenario_gives_the_same_result_factorised(scenario, monkeypatch):
    client = velkor.Client(f"memory://factor-tck-{uuid.uuid4().hex}")
    build_graph(client, scenario)
    params = {name: _python_value(parse_value(text)) for name, text in scenario.params.items()}
    assert_same_result(client, monkeypatch, scenario.query, params)


def test_enough_tck_scenarios_run():
    assert len(TCK_SCENARIOS) >= 200


def _random_graph(client, rng):
    ids = [f"00000000-0000-4000-8000-{n:012d}" for n in range(40)]
    values = [None, 0, 1, 2, 2.5, -1, "a", "b", float("nan"), True]
    for node_id in ids:
        labels = rng.sample(["A", "B", "C"], rng.randint(1, 2))
        props = {"x": rng.choice(values), "k": rng.randint(0, 4)}
        client.upsert_node_with_labels(labels, node_id, {k: v for k, v in props.items() if v is not None})
    # Skewed: low node numbers get most edges, and a few self-loops.
    for _ in range(120):
        src = ids[min(int(rng.expovariate(0.15)), len(ids) - 1)]
        dst = rng.choice(ids)
        client.upsert_edge(rng.choice(["R", "S"]), src, dst, {"w": rng.randint(0, 3)})
    client.commit()


QUERIES = [
    "MATCH (a:{L})-[:{T}]->(b) RETURN a.k AS a, b.x AS b",
    "MATCH (a:{L})-[r]-(b)-[s]-(c) RETURN a.k AS a, c.k AS c, r.w AS w",
    "MATCH (a:{L})-[:{T}]->(b)-[:{T}]->(c)-[:{T}]->(d) RETURN count(*) AS n",
    "MATCH (a:{L})-[:{T}*1..3]->(b) RETURN a.k AS a, b.k AS b",
    "MATCH (a:{L})-[:{T}]->(b {k: a.k})-[:{T}]->(c) RETURN a.x AS a, c.k AS c",
    "MATCH (a:{L})-[*0..2]-(b:{M}) RETURN a.k AS a, b.k AS b",
    "MATCH p = (a:{L})-[:{T}*1..2]->(b) RETURN length(p) AS n, b.k AS b",
    "MATCH (a:{L}) OPTIONAL MATCH (a)-[:{T}]->(b:{M}) RETURN a.k AS a, b.k AS b",
    "MATCH (a:{L}), (b:{M}) WHERE a.k = b.k RETURN a.x AS a, b.x AS b",
    "MATCH (a:{L})-[:{T}]->(b), (c:{M}) WHERE c.k = {K} RETURN a.k AS a, b.k AS b, c.k AS c",
    "MATCH (a:{L})-[:{T}]->(b) WHERE b.k > {K} RETURN a.x AS x, count(b) AS n",
    "MATCH (a:{L})-[:{T}]->(b) RETURN b.x AS x ORDER BY x, b.k DESC LIMIT {K}",
    "MATCH (a:{L})-[:{T}]->(b) RETURN a.k AS a, b.x AS x ORDER BY x DESC SKIP 1 LIMIT {K}",
    "MATCH (a:{L}) WHERE (a)-[:{T}]->(:{M}) RETURN a.k AS k",
    "MATCH (a:{L}) WHERE NOT (a)-[:{T}]->() RETURN a.k AS k",
    "MATCH (a:{L})-[:{T}]->(b) RETURN DISTINCT b.k AS k",
    "MATCH (a:{L})-[:{T}]->(b)<-[:{T}]-(c) WHERE a <> c RETURN a.k AS a, c.k AS c",
    "MATCH (a:{L})-[:{T}]->(b)-[:{T}]->(a) RETURN a.k AS a, b.k AS b",
    "MATCH (a:{L}) RETURN a.k AS k, size([(a)-->(b) | b]) AS d ORDER BY d DESC, k LIMIT {K}",
    "MATCH (a:{L}) UNWIND [a.k, a.x] AS v RETURN v, count(*) AS n",
]


@pytest.mark.parametrize("seed", range(3))
def test_generated_queries_give_the_same_result_factorised(seed, monkeypatch):
    rng = random.Random(seed)
    client = velkor.Client(f"memory://factor-random-{uuid.uuid4().hex}")
    _random_graph(client, rng)
    for template in QUERIES:
        for _ in range(2):
            query = (template.replace("{L}", rng.choice("ABC")).replace("{M}", rng.choice("ABC"))
                     .replace("{T}", rng.choice("RS")).replace("{K}", str(rng.randint(0, 4))))
            assert_same_result(client, monkeypatch, query)
