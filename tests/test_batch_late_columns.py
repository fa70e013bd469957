"""Expansions whose estimates miss a hub, against a plain Python model.

A seed with thousands of relationships (the estimates take an average
node's few) leads, through a selective test, to a few sources per batch
at the third step, which therefore begins by reading each source's
relationships as records. Once the sources read so reach what one read of
the type's columns costs, the step reads the columns and lists the later
sources from them (EXPLAIN's "columns when many", event
"batch::expand.late_columns", VELKOR_LATE_COLUMNS). Where the tables tell
that every relationship joins two live rows carrying the target's label,
a step that reads nothing of its targets looks none up (EXPLAIN's "ends
by tables", event "batch::expand.ends_live", VELKOR_LIVE_ENDS).

The third step binds, folds with a guard that reads the rows (as a
three-hop pattern's `NOT (c = a AND d = b)` does), and folds from the
columns' slices; every answer is the model's with each switch on and off,
and each route runs only with its switch on."""

from collections import Counter

import pytest

import velkor

from pattern_oracle_graph import graph_of, node_uuid, store
from route_events import RouteEvents

HUB = 0
FANOUT = 6000  # the hub's partners: three batches of them
EVERY = 500  # one in EVERY of them passes the second step's test
ENDS = 7  # third-step relationships of each source


def make_graph():
    nodes = {HUB: (("P",), {"k": HUB})}
    rels = {}
    for b in range(1, FANOUT + 1):
        nodes[b] = (("P",), {"k": b})
        rels[("KNOWS", HUB, b)] = {"w": 1}
        c = FANOUT + b
        nodes[c] = (("P",), {"k": c})
        rels[("KNOWS", b, c)] = {"w": 1 if b % EVERY == 0 else 2}
        if b % EVERY == 0:
            for j in range(ENDS):
                rels[("KNOWS", c, 1 + (c * 31 + j * 17) % FANOUT)] = {"w": j}
    # A passing partner that leads back to the hub: its third step starts
    # at the hub and the guard leaves out the way back to it.
    rels[("KNOWS", EVERY, HUB)] = {"w": 1}
    del rels[("KNOWS", EVERY, FANOUT + EVERY)]
    return graph_of(nodes, rels)


def paths(graph):
    """(b, c, d, w3) of each hub -> b -> c -> d walk whose second step has
    w = 1, no relationship twice, every end labelled P."""
    rels = graph.live_rels()
    out = {}
    for (kind, src, dst), props in rels.items():
        out.setdefault(src, []).append((dst, props))
    walks = []
    for b, _ in out.get(HUB, []):
        for c, p2 in out.get(b, []):
            if p2.get("w") != 1:
                continue
            for d, p3 in out.get(c, []):
                if "P" not in graph.nodes[d][0]:
                    continue
                if c == HUB and d == b:
                    continue  # the first relationship again
                walks.append((b, c, d, p3.get("w")))
    return walks


SEEDED = "MATCH (a:P)-[r1:KNOWS]->(b:P)-[r2:KNOWS]->(c)-[r3:KNOWS]->(d:P) WHERE id(a) = $id AND r2.w = 1"
# (statement, the model's answer from the walks, its answer from velkor's rows)
CASES = [
    (SEEDED + " AND r3.w < 5 AND NOT (c = a AND d = b) WITH c, count(*) AS n RETURN c.k AS c, n",
     lambda walks: Counter(c for _, c, _, w in walks if w < 5),
     lambda rows: Counter({row["c"]: row["n"] for row in rows})),
    (SEEDED + " AND r3.w > 1 RETURN count(*) AS n, sum(r3.w) AS s",
     lambda walks: (sum(1 for *_, w in walks if w > 1), sum(w for *_, w in walks if w > 1)),
     lambda rows: (rows[0]["n"], rows[0]["s"])),
    (SEEDED + " RETURN c.k AS c, r3.w AS w, d.k AS d ORDER BY c, w, d LIMIT 1000",
     lambda walks: sorted((c, w, d) for _, c, d, w in walks)[:1000],
     lambda rows: [(row["c"], row["w"], row["d"]) for row in rows]),
]


@pytest.mark.parametrize("state", ["memtable", "flushed", "deletions"])
def test_steps_under_a_missed_hub_answer_as_the_model(tmp_path, state, monkeypatch):
    monkeypatch.setenv("VELKOR_SKIP_PATHS", "all")
    monkeypatch.setenv("VELKOR_ESTIMATED_START", "0")
    client = velkor.Client(f"file://{tmp_path / 'store'}?ns=g")
    graph = store(client, make_graph(), state)
    walks = paths(graph)
    assert len(walks) > 40
    params = {"id": node_uuid(HUB)}
    for query, model, answer in CASES:
        want = model(walks)
        for late in ("1", "0"):
            for live in ("1", "0"):
                monkeypatch.setenv("VELKOR_LATE_COLUMNS", late)
                monkeypatch.setenv("VELKOR_LIVE_ENDS", live)
                details = [row["detail"] or "" for row in client.cypher("EXPLAIN " + query, params).rows()
                           if row["operator"].startswith("Batch")]
                third = [d for d in details if d.startswith("(c)-[r3:KNOWS]->(d:P)")]
                assert len(third) == 1, details
                assert (", columns when many" in third[0]) == (late == "1"), third
                with RouteEvents() as events:
                    rows = client.cypher(query, params).rows()
                assert answer(rows) == want, (query, state, late, live)
                if state != "deletions":
                    # The sources of every batch but the first are read from
                    # the columns.
                    assert (events["batch::expand.late_columns"] > 0) == (late == "1"), (query, dict(events))
                if live == "0" or state == "memtable":
                    assert events["batch::expand.ends_live"] == 0, (query, state, dict(events))
                elif state == "flushed" and "d.k" not in query:
                    assert events["batch::expand.ends_live"] > 0, (query, dict(events))
