"""Label scans over a merged view, kept per commit, against the plain
model.

Where the view merges (memtable nodes, several node tables, deletions), a
label scan without tests is kept with the index of its ids, and a later
statement over the same tables and commit takes a copy of it
(VELKOR_KEPT_SCANS). The statements are test_batch_expand's expansions
(whose target scans are kept) and plain scans of a label, of every node
and of other properties, on the hub-heavy graph after writes. Both ways
must give the model's answer; with the switch on a repeated statement
must take the kept scan. Across commits and a flush, the kept scans must
follow the writes: nodes deleted, relabelled and new, each round against
the model."""

import random

import pytest

import velkor

from pattern_oracle_graph import load, make_graph, open_state
from test_batch_expand import CASES
from test_batch_scan_places import _write_round
from test_batch_scan_places import answers as places_answers

KEPT = "storage::scan_label_projected.kept"


def _scanned(graph, label, name):
    return [(props.get(name),) for labels, props in graph.nodes.values() if label is None or label in labels]


SCANS = [
    ("MATCH (a:A) RETURN a.k AS k", lambda g: _scanned(g, "A", "k"), False, False),
    ("MATCH (a:A) RETURN a.y AS y", lambda g: _scanned(g, "A", "y"), False, False),
    ("MATCH (n) RETURN n.x AS x", lambda g: _scanned(g, None, "x"), False, False),
    ("MATCH (c:C) RETURN c.k AS k", lambda g: _scanned(g, "C", "k"), False, False),
]


def answers(client, graph):
    """Each statement's failure against the model (none when all agree),
    run twice, and the events of the second runs."""
    for query, _, _, _ in CASES + SCANS:
        client.cypher(query).rows()
    return places_answers(client, graph, CASES + SCANS)


@pytest.mark.parametrize("state", ["layered", "deletions", "several tables", "reopened"])
@pytest.mark.parametrize("switch", ["1", "0"])
def test_kept_scans_answer_as_the_model(tmp_path, state, switch, monkeypatch):
    monkeypatch.setenv("VELKOR_SKIP_PATHS", "all")
    monkeypatch.setenv("VELKOR_KEPT_SCANS", switch)
    client, graph = open_state(f"file://{tmp_path / 'store'}?ns=g", make_graph(31), state, seed=31)
    failures, events = answers(client, graph)
    assert not failures, "\n".join(failures)
    if switch == "0":
        assert events[KEPT] == 0
    else:
        assert events[KEPT] >= len(SCANS), dict(events)


def test_kept_scans_follow_the_commits(tmp_path, monkeypatch):
    monkeypatch.setenv("VELKOR_SKIP_PATHS", "all")
    client = velkor.Client(f"file://{tmp_path / 'store'}?ns=g")
    graph = load(client, make_graph(37), "layered", 37)
    rng = random.Random(37)
    for round_ in range(4):
        failures, events = answers(client, graph)
        assert not failures, f"round {round_}\n" + "\n".join(failures)
        assert events[KEPT] >= len(SCANS), dict(events)
        if round_ == 2:
            client.flush()  # the scans of the new tables are kept again
        graph = _write_round(client, graph, rng)
