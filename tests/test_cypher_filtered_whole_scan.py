"""A labelled scan filtered on a property whose statement reads whole nodes:
the nodes that pass (few or many) come back with every property of their
newest version, flushed or staged, as a plain model of the writes says."""

import pytest

import velkor
from graph_model import Graph
from pattern_oracle_graph import put_node, stored_id

NODES = 200


@pytest.fixture(scope="module")
def client_and_model(tmp_path_factory):
    client = velkor.Client(f"file://{tmp_path_factory.mktemp('scan') / 'store'}?ns=g")
    model = Graph()
    for n in range(NODES):
        put_node(client, model, n, ["V"], {"k": n, "group": n % 3, "name": f"n{n}"})
    put_node(client, model, NODES, ["W"], {"k": 5, "group": 0, "name": "other label"})
    client.commit()
    client.flush()
    # Newer versions in the memtable: one leaves the filter, one joins it,
    # one is deleted.
    for n, props in ((5, {"k": 500, "group": 2, "name": "moved"}), (7, {"k": 6, "group": 1, "name": "joined"})):
        put_node(client, model, n, ["V"], props)
    client.cypher("MATCH (v:V {k: 9}) DELETE v")
    model.cypher_delete(9, detach=False)
    client.commit()
    return client, model


CASES = [
    ("k = 5", lambda p: p["k"] == 5),
    ("k = 6", lambda p: p["k"] == 6),
    ("k = 9", lambda p: p["k"] == 9),
    ("k = 500", lambda p: p["k"] == 500),
    ("k >= 190", lambda p: p["k"] >= 190),
    ("group = 1", lambda p: p["group"] == 1),
]


@pytest.mark.parametrize("where, test", CASES, ids=[c[0] for c in CASES])
def test_whole_nodes_of_a_filtered_scan_match_the_model(client_and_model, where, test):
    client, model = client_and_model
    text = "MATCH (v:V) WHERE v." + where + " RETURN v ORDER BY v.k"
    got = [(row["v"]["id"], row["v"]["properties"]) for row in client.cypher(text).rows()]
    expected = [(stored_id(n), props) for n, (labels, props) in sorted(model.nodes.items(), key=lambda item: item[1][1]["k"])
                if "V" in labels and test(props)]
    assert got == expected
