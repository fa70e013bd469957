"""Generated read queries over special reads (counts of paths and cycles,
degrees and partner values of expansions, seeks by value, by list and per
earlier row, shortest paths, OPTIONAL MATCH around them) against a plain
Python enumeration of the same small graph, with the graph in the
memtable, flushed, flushed under memtable writes, flushed twice, and
flushed twice under memtable writes.

Rows compare as sorted multisets with exact kinds: 1, 1.0 and true differ.
`PATTERN_ORACLE_SEEDS=N` runs graphs 0..N-1 (`A:B` graphs A..B-1) instead of
the quick set and
`PATTERN_ORACLE_QUERIES=M` makes M queries per graph and state."""

import os
import warnings

import pytest

import velkor

from pattern_oracle_graph import STATES, load, make_graph
from pattern_oracle_queries import PastRowCap, QueryMaker, key
from route_events import RouteEvents

_START, _, _STOP = os.environ.get("PATTERN_ORACLE_SEEDS", "2").rpartition(":")
SEEDS = range(int(_START or 0), int(_STOP))
QUERIES = int(os.environ.get("PATTERN_ORACLE_QUERIES", "60"))


def _sorted(rows):
    return sorted(rows, key=key)


@pytest.mark.parametrize("state", STATES)
@pytest.mark.parametrize("seed", SEEDS)
def test_generated_queries_match_the_enumeration(tmp_path, seed, state):
    _check(tmp_path, seed, state)


def test_a_seed_whose_subplan_scanned_a_large_table_per_row(tmp_path):
    """An OPTIONAL MATCH per node whose subplan scans a small label in a
    table of 66,000 other nodes: the scan ran once per outer row (minutes)
    until a run kept its rows."""
    with RouteEvents() as events:
        _check(tmp_path, 1100, "wide layered")
    assert events["walker::subplan_scan.kept"] > 60_000


def _check(tmp_path, seed, state):
    client = velkor.Client(f"file://{tmp_path / 'store'}?ns=g")
    graph = load(client, make_graph(seed), state, seed)
    maker = QueryMaker(graph, seed * 1000 + STATES.index(state))
    failures = []
    for _ in range(QUERIES):
        query, params, expected = maker.make()
        if isinstance(expected, PastRowCap):
            warnings.warn(f"seed {seed} {state}: left out {query}: {expected.reason}")
            continue
        try:
            got = [tuple(row.values()) for row in client.cypher(query, params).rows()]
        except Exception as error:  # noqa: BLE001 - a failure is a disagreement to report
            failures.append(f"{query} {params}\n  error: {error}")
            continue
        if [key(r) for r in _sorted(got)] != [key(r) for r in _sorted(expected)]:
            failures.append(f"{query} {params}\n  velkor: {_sorted(got)[:12]}\n  oracle: {_sorted(expected)[:12]}")
    assert not failures, f"{len(failures)} of {QUERIES} disagree:\n" + "\n".join(failures[:8])
