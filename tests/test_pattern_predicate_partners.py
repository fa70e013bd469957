"""A pattern predicate on a scanned node, `WHERE (a)-[:R]->()` or its NOT,
becomes a semi join whose build side is one hop from a label scan; the
join tests each probe node for a partner instead of listing that hop.
A Python model of the graph answers: partners that are no stored node,
deleted partners, self-loops, a labelled target, either direction, every
type, and nodes of another label on the probe side."""

import pytest

import velkor
from pattern_oracle_graph import node_uuid as _id
from route_events import RouteEvents, plan_operators

P_NODES = range(1, 9)
Q_NODES = range(20, 23)
EDGES = [("R", 1, 2), ("R", 1, 3), ("R", 3, 3), ("R", 4, 9), ("R", 5, 21), ("S", 6, 2),
         ("R", 20, 1), ("R", 7, 8)]
DELETED = [8]  # after its edges: 7's only partner goes


def _live(n):
    return (n in P_NODES or n in Q_NODES) and n not in DELETED


def _label(n):
    return "P" if n in P_NODES else "Q"


def _has(a, types, direction, target_label=None):
    for t, x, y in EDGES:
        if types and t not in types:
            continue
        ends = []
        if direction in ("out", "both") and x == a:
            ends.append(y)
        if direction in ("in", "both") and y == a:
            ends.append(x)
        if any(_live(e) and (target_label is None or _label(e) == target_label) for e in ends):
            return True
    return False


CASES = [
    # (predicate, types, direction, target label)
    ("(a)-[:R]->()", ["R"], "out", None),
    ("(a)<-[:R]-()", ["R"], "in", None),
    ("(a)-[:R]-()", ["R"], "both", None),
    ("(a)-[]->()", None, "out", None),
    ("(a)-[:R]->(:Q)", ["R"], "out", "Q"),
    ("(a)-[:R|S]->()", ["R", "S"], "out", None),
]


@pytest.fixture(scope="module", params=["memory", "tables"])
def client(request, tmp_path_factory):
    c = velkor.Client(f"file://{tmp_path_factory.mktemp('semi')}/store?ns=g")
    for n in list(P_NODES) + list(Q_NODES):
        c.upsert_node(_label(n), _id(n), {"n": n})
    for t, a, b in EDGES:
        c.upsert_edge(t, _id(a), _id(b), {})
    c.commit()
    if request.param == "tables":
        c.flush()
    for n in DELETED:
        c.tombstone_node(_label(n), _id(n))
    c.commit()
    return c


@pytest.mark.parametrize("negated", [False, True], ids=["exists", "not"])
@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_a_pattern_predicate_on_a_scanned_node_matches_the_model(client, case, negated):
    predicate, types, direction, target = case
    query = f"MATCH (a:P) WHERE {'NOT ' if negated else ''}{predicate} RETURN a.n AS n ORDER BY n"
    want = [{"n": a} for a in P_NODES if _live(a) and _has(a, types, direction, target) != negated]
    with RouteEvents() as events:
        assert client.cypher(query).rows() == want, query
    assert events["walker::hash_semi_join.partners_tested"] == 1
    details = [row.get("detail") for row in client.cypher("EXPLAIN " + query).rows()
               if row["operator"] in ("HashSemiJoin", "AntiHashSemiJoin")]
    assert details == ["partners tested"]


def test_the_scan_of_another_label_keeps_its_own_nodes(client):
    rows = client.cypher("MATCH (a:Q) WHERE (a)-[:R]->() RETURN a.n AS n ORDER BY n").rows()
    assert rows == [{"n": a} for a in Q_NODES if _live(a) and _has(a, ["R"], "out")]
