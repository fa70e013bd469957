"""Expansions whose targets are placed by the scan's places of the step's
partners, kept per commit, against the plain model.

Where the view merges several node tables, memtable nodes or deletions,
an Expand over many sources finds each relationship's target in the
target label's scan by the places kept for the step's partners
(VELKOR_SCAN_PLACES), and a count counts a source's placed relationships
where it lists them; with the switch off it looks each target up by id.
The statements are test_batch_expand's (chains of one to three hops,
counted, bound and folded), on the hub-heavy graph after writes: over
a table (committed and left in memory), over two tables, with a table of
deletions, over tables of disjoint key ranges, and reopened. Both ways
must give the model's answer, and with the switch on the route must have
run. Across commits, the kept places must follow the writes: nodes
deleted, written again with other labels and new, relationships added
and removed, each round against the model, and a statement repeated
over the same commit takes the places kept."""

import random

import pytest

import velkor

from pattern_oracle_graph import drop_node, drop_rel, load, make_graph, open_state, put_node, put_rel
from route_events import RouteEvents
from test_batch_expand import CASES, _exact, _normal

ROUTE = "batch::expand.scan_places"
KEPT = "storage::partner_scan_places.kept"
COUNTED = "batch::expand.counted_in_place"


def answers(client, graph, cases=CASES):
    """Each case's failure against the model (none when all agree) and the
    events of the statements."""
    failures = []
    with RouteEvents() as events:
        for query, model, ordered, _ in cases:
            got = [_normal(tuple(row.values())) for row in client.cypher(query).rows()]
            expected = [_normal(row) for row in model(graph)]
            if not ordered:
                got, expected = sorted(got, key=repr), sorted(expected, key=repr)
            if _exact(got) != _exact(expected):
                failures.append(f"{query}\n  velkor: {got[:8]}\n  model:  {expected[:8]}")
    return failures, events


@pytest.mark.parametrize("state", ["layered", "twice layered", "deletions", "several tables", "reopened"])
@pytest.mark.parametrize("switch", ["1", "0"])
def test_targets_placed_by_scan_places_answer_as_the_model(tmp_path, state, switch, monkeypatch):
    monkeypatch.setenv("VELKOR_SKIP_PATHS", "all")
    monkeypatch.setenv("VELKOR_SCAN_PLACES", switch)
    client, graph = open_state(f"file://{tmp_path / 'store'}?ns=g", make_graph(21), state, seed=21)
    failures, events = answers(client, graph)
    assert not failures, "\n".join(failures)
    assert events["batch::pipeline.ran"] == len(CASES)
    if switch == "0":
        assert events[ROUTE] == 0 and events[COUNTED] == 0
    else:
        assert events[ROUTE] > 0 and events[COUNTED] > 0, dict(events)


def _write_round(client, graph, rng):
    """Nodes deleted, relabelled and new, relationships added and removed,
    committed. Returns the graph as it then is."""
    graph = graph.copy()
    keys = sorted(graph.nodes)
    for key in rng.sample(keys[2:], 3):
        drop_node(client, graph, key)
    for key in rng.sample(sorted(graph.nodes), 3):
        labels = rng.choice([("A",), ("B",), ("A", "C"), ("C",)])
        put_node(client, graph, key, labels, {"k": key, "x": rng.randrange(4), "y": rng.randrange(9)})
    new = max(keys) + 1 + rng.randrange(5)
    put_node(client, graph, new, ("A",), {"k": new, "x": 1})
    nodes = sorted(graph.nodes)
    for _ in range(8):
        rel = (rng.choice("RST"), rng.choice(nodes), rng.choice(nodes + [new]))
        put_rel(client, graph, rel, {"w": rng.randrange(3)})
    for rel in rng.sample(sorted(graph.rels), 6):
        drop_rel(client, graph, rel)
    client.commit()
    return graph


@pytest.mark.parametrize("state", ["layered", "twice layered"])
def test_kept_places_follow_the_commits(tmp_path, state, monkeypatch):
    monkeypatch.setenv("VELKOR_SKIP_PATHS", "all")
    monkeypatch.setenv("VELKOR_SCAN_PLACES", "1")
    client = velkor.Client(f"file://{tmp_path / 'store'}?ns=g")
    graph = load(client, make_graph(23), state, 23)
    rng = random.Random(23)
    for round_ in range(4):
        failures, first = answers(client, graph)
        assert not failures, f"round {round_}\n" + "\n".join(failures)
        assert first[ROUTE] > 0, dict(first)
        failures, again = answers(client, graph)
        assert not failures, f"round {round_}, again\n" + "\n".join(failures)
        assert again[KEPT] > 0, dict(again)
        if round_ == 2:
            client.flush()  # the places of the new tables are made again
        graph = _write_round(client, graph, rng)
