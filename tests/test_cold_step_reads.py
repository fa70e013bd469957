"""The first statement of a freshly opened client over a whole relationship
type reads what the statement asks for and answers what the plain model
of the graph (graph_model.Graph) says, in every storage state:

- a count of one step from a labelled scan sums the rows' stored degrees
  (no adjacency block of the step is built);
- a relationship scan whose ends the stored degrees of both directions and
  the label counts show live reads neither ends' ids nor the edge table
  whole, only the asked property's stream;
- an OPTIONAL MATCH counting its partners reads them as the columns the
  plan tests, not as whole nodes.

On a graph whose one node table holds only nodes of one label, flushed
once, those routes run (their events say so); with their switch off
(VELKOR_SKIP_PATHS) the answers are the same and the store reads at
least half an edge table more. On the
hub-heavy graph of the pattern oracle (several labels, relationships to
nodes never stored) and in layered states, the routes decline where the
stored degrees do not decide, and the answers still agree."""

import random
import uuid

import pyarrow as pa
import pytest

import velkor

from bulk_graph import load_person_graph
from pattern_oracle_eval import Adjacency, has_label
from pattern_oracle_graph import MISSING, STATES, graph_of, load, make_graph, node_uuid, open_state
from route_events import RouteEvents

NODES = 2_000
RELS = 8_000
# The flushed graph: edge tables past the size a first read takes by ranges.
LARGE_NODES = 6_000
LARGE_RELS = 60_000
CITIES = 5


def _people(nodes=NODES, rels=RELS):
    """Nodes of label Person only, hubs on both ends, an int `w` on most
    relationships."""
    rng = random.Random(31)
    people = {k: (("Person",), {"k": k, "city": f"c{rng.randrange(CITIES)}"}) for k in range(1, nodes + 1)}
    knows = {}
    while len(knows) < rels:
        s = rng.randrange(1, 30) if rng.random() < 0.15 else rng.randrange(1, nodes + 1)
        d = rng.randrange(1, 30) if rng.random() < 0.15 else rng.randrange(1, nodes + 1)
        knows[("KNOWS", s, d)] = {"w": rng.randrange(100)} if rng.random() < 0.9 else {}
    return graph_of(people, knows)


# What each graph's statements name: its label, type, and the partner
# property an optional step tests with its value.
PEOPLE = {"T": "KNOWS", "F": "city", "f": "c1", "over": 50}
HUBS = {"T": "R", "F": "x", "f": 1, "over": 1}


def _count_in(graph, n):
    adjacency = Adjacency(graph)
    return [[sum(1 for a in adjacency.nodes_with(n["L"]) for _ in adjacency.steps(a, {n["T"]}, "<"))]]


def _count_heavy(graph, n):
    adjacency = Adjacency(graph)
    target = has_label(graph, n["L"])
    rows = 0
    for a in adjacency.nodes_with(n["L"]):
        for rel, b in adjacency.steps(a, {n["T"]}, ">"):
            w = graph.rels[rel].get("w")
            rows += target(b) and isinstance(w, int) and not isinstance(w, bool) and w > n["over"]
    return [[rows]]


def _optional_counts(graph, n):
    adjacency = Adjacency(graph)
    target = has_label(graph, n["L"])
    ws = [graph.rels[rel].get("w") for rel, b in adjacency.steps(n["k"], {n["T"]}, ">")
          if target(b) and graph.nodes[b][1].get(n["F"]) == n["f"]]
    present = [w for w in ws if w is not None]
    return [[n["k"], len(ws), max(present) if present else None]]


CASES = [
    # (name, statement, model, the route's events, the switch that turns it off)
    ("count of an incoming step",
     "MATCH (a:{L})<-[r:{T}]-(b) RETURN count(*) AS n",
     _count_in, ["walker::expand_count.row_degrees"], "step_degrees"),
    ("relationship scan of a property",
     "MATCH (a:{L})-[r:{T}]->(b:{L}) WHERE r.w > {over} RETURN count(*) AS n",
     _count_heavy, ["batch::relationship_scan.ends_live_as_stored", "storage::scan_edge_type_columns.streams_alone"],
     "live_ends_stored"),
    ("optional step counted",
     "MATCH (a:{L} {{k: $k}}) OPTIONAL MATCH (a)-[r:{T}]->(b:{L}) WHERE b.{F} = $f "
     "RETURN a.k AS a, count(b) AS n, max(r.w) AS m",
     _optional_counts, ["walker::partner_values.read"], None),
]


def _first(uri, text, params):
    """Rows, events and store bytes read of the first statement of a
    freshly opened client."""
    client = velkor.Client(uri)
    before = client._store_reads()[1]
    with RouteEvents() as events:
        rows = [list(r.values()) for r in client.cypher(text, params).rows()]
    return rows, events, client._store_reads()[1] - before


def _names(graph, names, label):
    """`names` with `label` and the start `k`: the node of `label` with the
    most outgoing relationships of the type."""
    adjacency = Adjacency(graph)
    start = max(adjacency.nodes_with(label),
                key=lambda a: (sum(1 for _ in adjacency.steps(a, {names["T"]}, ">")), a))
    return dict(names, L=label, k=start)


def _answers(uri, graph, names):
    for _, text, model, _, _ in CASES:
        rows, _, _ = _first(uri, text.format(**names), {"k": names["k"], "f": names["f"]})
        assert rows == model(graph, names), (names, text)


@pytest.fixture(scope="module")
def people(tmp_path_factory):
    """A Person graph bulk-loaded and flushed once into a local directory
    (one node table, one edge table each way of a few megabytes, which a
    first read takes by ranges, and their side-cars), its model and the
    edge tables' sizes."""
    directory = tmp_path_factory.mktemp("cold-steps")
    graph = _people(LARGE_NODES, LARGE_RELS)
    keys = sorted(graph.nodes)
    rels = sorted(graph.rels)
    uri, client = load_person_graph(
        directory, "g", [uuid.UUID(node_uuid(k)) for k in keys], [0] * len(keys),
        [(uuid.UUID(node_uuid(s)), uuid.UUID(node_uuid(d))) for _, s, d in rels],
        node_columns={"k": pa.array(keys, pa.int64()),
                      "city": pa.array([graph.nodes[k][1]["city"] for k in keys])},
        edge_columns={"w": pa.array([graph.rels[r].get("w") for r in rels], pa.int64())})
    del client
    sizes = {p.name: p.stat().st_size for p in (directory / "db").rglob("*.csr")}
    assert min(sizes.values()) > 1 << 20, sizes
    return uri, graph, sizes


@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_routes_on_a_flushed_graph(people, case, monkeypatch):
    _, text, model, route, switch = case
    uri, graph, sizes = people
    names = _names(graph, PEOPLE, "Person")
    text, params = text.format(**names), {"k": names["k"], "f": names["f"]}
    expected = model(graph, names)
    rows, events, read = _first(uri, text, params)
    assert rows == expected
    for name in route:
        assert events[name] > 0, (name, dict(events))
    assert events["adjacency.block_built"] == 0, dict(events)
    if switch is not None:
        monkeypatch.setenv("VELKOR_SKIP_PATHS", switch)
        rows, events, read_off = _first(uri, text, params)
        assert rows == expected
        assert all(events[name] == 0 for name in route), dict(events)
        # Off, the step's edge table is read whole.
        assert read + min(sizes.values()) // 2 < read_off, (read, read_off, sizes)


@pytest.mark.parametrize("state", ["memtable", "layered", "deletions", "reopened"])
def test_people_in_other_states(tmp_path, state):
    graph = _people()
    client, graph = open_state(f"file://{tmp_path}/db?ns=g", graph, state)
    uri = f"file://{tmp_path}/db?ns=g"
    del client
    _answers(uri, graph, _names(graph, PEOPLE, "Person"))


@pytest.mark.parametrize("state", [s for s in STATES if s != "wide layered"] + ["deletions"])
def test_hub_heavy_graph(tmp_path, state):
    """Several labels, relationships to a node never stored, self-loops."""
    graph = make_graph(3)
    uri = f"file://{tmp_path}/db?ns=g"
    client = velkor.Client(uri)
    graph = load(client, graph, state, 3)
    del client
    assert any(MISSING in rel[1:] for rel in graph.rels) or state == "deletions"
    for label in ("A", "B"):
        _answers(uri, graph, _names(graph, HUBS, label))
