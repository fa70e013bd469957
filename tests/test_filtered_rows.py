"""A label scan filtered on a number column that returns other properties
of the nodes that pass, against a plain Python model of the graph
(graph_model.Graph, written by pattern_oracle_graph's add_nodes and
churn). A table of cases, each a history of writes with checks
between them:

- warm: one client reads a selective filter (a few hundred of many
  thousand nodes, whose texts are read at their rows) and a broad one over
  one flushed table, commits over it (renames, removed properties,
  deletions, nodes moved into and out of the selection, new nodes), two
  tables, commits over two tables, and a reopened client;
- cold: a fresh client per statement (nothing cached) reads every
  comparison operator, bounds equal to stored values, a NaN bound, integer
  and float bounds, over a column of integers and floats mixed, over one
  flushed table, two of disjoint id ranges, one of both labels and updates
  and deletions in memory.

Some nodes lack the returned properties or the filtered one, some hold a
stored null; nodes of another label carry the same properties. (Stored
values hold no NaN: the client does not keep one as a float.)"""

import itertools
import random

import pytest

from graph_model import Graph
from pattern_oracle_eval import compare
from pattern_oracle_graph import add_nodes, churn

velkor = pytest.importorskip("velkor")

CITIES = ["Oslo", "Lima", "Pune", "Kyiv", "Baku", "Rome", "Nuuk", "Riga"]
OPS = ["<", "<=", "=", "<>", ">=", ">"]
# 0.25 and 7 are stored values; 7 is an integer; NaN orders against nothing
# and equals nothing.
BOUNDS = [0.98, 0.02, 0.5, 7, 0.25, float("nan")]
PERSONS_AND_OTHERS = ["Person"] * 9 + ["Other"]

# A case: seed, the filters (label, operator, bound) each check reads,
# whether each statement runs on a fresh client, and its steps: ("add",
# id band, count, labels to draw from), ("churn", count), ("commit",),
# ("flush",), ("reopen",): the writing client closed and another opened,
# ("check", what).
CASES = {
    "warm": (11, [("Person", ">", 0.99), ("Person", ">", 0.5)], False, [
        ("add", 1, 12000, PERSONS_AND_OTHERS), ("commit",), ("flush",), ("check", "one flushed table"),
        ("churn", 400), ("add", 1, 50, PERSONS_AND_OTHERS), ("commit",), ("check", "commits over a flushed table"),
        ("flush",), ("check", "two tables"),
        ("churn", 200), ("commit",), ("check", "commits over two tables"),
        ("reopen",), ("check", "reopened, caches empty"),
    ]),
    # Each step written (and flushed, but the last) from its own band of
    # ids: tables of one label, of the other (a column of integers and
    # floats), of the first again, and of both labels mixed.
    "cold": (5, list(itertools.product(["Person", "Mixed"], OPS, BOUNDS)), True, [
        ("add", 1, 3000, ["Person"]), ("commit",), ("flush",), ("reopen",), ("check", "a table of one label"),
        ("add", 2, 1500, ["Mixed"]), ("commit",), ("flush",), ("reopen",), ("check", "a table of another label"),
        ("add", 3, 1500, ["Person"]), ("commit",), ("flush",), ("reopen",), ("check", "two tables of the label"),
        ("add", 4, 1000, ["Person", "Mixed"]), ("commit",), ("flush",), ("reopen",),
        ("check", "a table of both labels"),
        ("churn", 300), ("add", 5, 40, ["Person", "Mixed"]), ("commit",), ("reopen",),
        ("check", "updates and deletions in memory"),
    ]),
}


def score(rng, label):
    roll = rng.random()
    if roll < 0.06:
        return None  # a stored null
    if roll < 0.09:
        return 0.25
    if roll < 0.12:
        return "missing"
    if label == "Mixed" and roll < 0.5:
        return rng.choice([0, 1, 7, 100, -3])
    if label == "Mixed" and roll < 0.55:
        return 7.0
    return rng.random()


def random_props(rng, labels):
    props = {}
    # Each returned property is missing on some nodes.
    if rng.random() < 0.9:
        props["name"] = f"n{rng.getrandbits(48):012x}"
    if rng.random() < 0.9:
        props["age"] = rng.randrange(100)
    if rng.random() < 0.8:
        props["city"] = rng.choice(CITIES)
    value = score(rng, labels[0])
    if value != "missing":
        props["score"] = value
    return props


def changed(rng, props):
    """New values of a node: renamed, properties removed, moved into or out
    of every selection, a stored null, another city."""
    props = dict(props)
    roll = rng.random()
    if roll < 0.125:
        props["name"] = f"renamed-{rng.getrandbits(32):x}"
    elif roll < 0.25:
        props.pop("name", None)
        props.pop("age", None)
    elif roll < 0.4375:
        props["score"] = 0.999 + rng.random() / 1000  # into any selection
    elif roll < 0.5:
        props["score"] = 0.999
    elif roll < 0.625:
        props["score"] = -1.0  # out of every selection
    elif roll < 0.75:
        props.pop("score", None)
    elif roll < 0.875:
        props["score"] = None
    else:
        props["city"] = "Apia"
    return props


def expected(graph, label, op, bound):
    return sorted(repr((p.get("name"), p.get("age"), p.get("city"), p.get("score")))
                  for labels, p in graph.nodes.values() if label in labels and compare(op, p.get("score"), bound) is True)


def check(uri, client, model, filters, cold, what):
    for label, op, bound in filters:
        # A fresh client per statement: its first read is cold.
        reader = velkor.Client(uri) if cold else client
        rows = reader.cypher(f"MATCH (p:{label}) WHERE p.score {op} $x "
                             "RETURN p.name AS name, p.age AS age, p.city AS city, p.score AS score",
                             {"x": bound}).rows()
        got = sorted(repr((r["name"], r["age"], r["city"], r["score"])) for r in rows)
        assert got == expected(model, label, op, bound), (what, label, op, bound)
        del reader


@pytest.mark.parametrize("case", CASES)
def test_filtered_rows_follow_the_model(tmp_path, case):
    seed, filters, cold, steps = CASES[case]
    uri = f"file://{tmp_path}?ns=f"
    rng = random.Random(seed)
    model = Graph()
    client = velkor.Client(uri)
    for step, *args in steps:
        if step == "add":
            band, count, labels = args
            add_nodes(client, model, rng, count, [(label,) for label in labels],
                      lambda labels: random_props(rng, labels), band)
        elif step == "churn":
            churn(client, model, rng, args[0], lambda labels, props: changed(rng, props), deleted=0.2)
        elif step == "commit":
            client.commit()
        elif step == "flush":
            client.flush()
        elif step == "reopen":
            del client
            client = velkor.Client(uri)
        else:
            check(uri, client, model, filters, cold, *args)
            if cold:
                # The fresh clients fenced the writing one: write on another.
                del client
                client = velkor.Client(uri)
