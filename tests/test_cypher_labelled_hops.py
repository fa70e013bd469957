"""Expansions to a labelled target through Cypher must answer as the
unlabelled expansion filtered on the label in Python, cold and warm. The
graph: one bulk-loaded node table of several pages, a later flushed table
that relabels and deletes some of its nodes, and committed changes over
both; a labelled target of a few ids reads the large table page by page,
one of many ids decodes it whole."""

import random
import uuid

import pytest

import velkor
from bulk_graph import load_person_graph

NODES = 30_000  # a node table's pages hold 8,192 rows
ONE_HOP = "MATCH (p:Person {_id: $id})-[:KNOWS]->(q:Person) RETURN q.age AS age"
ONE_HOP_ANY = "MATCH (p:Person {_id: $id})-[:KNOWS]->(q) RETURN q.age AS age, labels(q) AS labels"
TWO_HOP = "MATCH (p:Person {_id: $id})-[:KNOWS]->(:Person)-[:KNOWS]->(q:Person) RETURN q.age AS age"
TWO_HOP_ANY = ("MATCH (p:Person {_id: $id})-[:KNOWS]->(m)-[:KNOWS]->(q) "
               "RETURN labels(m) AS middle, q.age AS age, labels(q) AS labels")


@pytest.fixture(scope="module")
def graph(tmp_path_factory):
    directory = tmp_path_factory.mktemp("labelled_hops")
    rng = random.Random(5)
    ids = [uuid.UUID(int=rng.getrandbits(128)) for _ in range(NODES)]
    starts = rng.sample(range(NODES), 30)
    pairs = set()
    for s in starts:  # a few partners each, and theirs in turn
        for d in rng.sample(range(NODES), rng.randrange(1, 5)):
            pairs.add((s, d))
            for e in rng.sample(range(NODES), rng.randrange(0, 4)):
                pairs.add((d, e))
    pairs.discard((0, 0))
    uri, client = load_person_graph(directory, "labelled", ids, [rng.randrange(100) for _ in ids],
                                    [(ids[s], ids[d]) for s, d in sorted(pairs)])
    # Partners relabelled, given a second label or deleted: one part
    # flushed into a later table, the rest committed over both.
    partners = sorted({d for _, d in pairs} - set(starts))
    rng.shuffle(partners)
    for round_ in range(2):
        for n in partners[round_::5][:60]:
            change = rng.randrange(3)
            if change == 0:
                client.upsert_node_with_labels(["City"], str(ids[n]), {"age": 1000 + n})
            elif change == 1:
                client.upsert_node_with_labels(["Person", "City"], str(ids[n]), {"age": 2000 + n})
            else:
                client.tombstone_node("Person", str(ids[n]))
        client.commit()
        if round_ == 0:
            client.flush()
    del client
    return uri, [str(ids[s]) for s in starts]


def _key(value):
    return repr(value)


def _check(client, start):
    got = client.cypher(ONE_HOP, {"id": start}).rows()
    want = [r["age"] for r in client.cypher(ONE_HOP_ANY, {"id": start}).rows() if "Person" in r["labels"]]
    assert sorted((r["age"] for r in got), key=_key) == sorted(want, key=_key), start
    got = client.cypher(TWO_HOP, {"id": start}).rows()
    want = [r["age"] for r in client.cypher(TWO_HOP_ANY, {"id": start}).rows()
            if "Person" in r["middle"] and "Person" in r["labels"]]
    assert sorted((r["age"] for r in got), key=_key) == sorted(want, key=_key), start
    return len(want)


def test_labelled_hops_match_unlabelled_hops_filtered(graph):
    uri, starts = graph
    reached = 0
    for start in starts[:10]:  # each on a fresh client: nothing cached
        reached += _check(velkor.Client(uri), start)
    warm = velkor.Client(uri)
    for _ in range(2):
        for start in starts:
            reached += _check(warm, start)
    assert reached > 100  # the expansions are not empty
