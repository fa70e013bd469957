"""Two-step path counts grouped or filtered by the source, in each state the
graph's relationships and labels may be in: only committed, flushed, flushed
with more in the memtable, deleted (a relationship, a node with its
relationships) before and after a flush, and labels changed after the flush.

The oracle is a plain Python enumeration of the paths over a model of the
graph: a hub, self-loops, relationships both ways between two nodes, two
types, a relationship whose end was never stored, and a second label on
some nodes that the patterns test on the middle node or the end. No
relationship is taken twice within one MATCH."""

import collections
import random
import uuid

import pytest

import velkor

from route_events import RouteEvents

NODES = 30
MISSING = 99  # an end of a relationship, never stored as a node


def _id(n):
    return str(uuid.UUID(int=0x0190A0B0000070008000000000000000 + n))


class Model:
    def __init__(self):
        rng = random.Random(23)
        self.labels = {n: {"V"} | ({"H"} if n % 4 == 0 else set()) for n in range(NODES)}
        self.rels = set()
        for n in range(1, NODES):
            self.rels.add(("E", 0, n) if n % 3 else ("E", n, 0))  # node 0 is a hub
        self.rels |= {("E", 0, 0), ("E", 4, 4), ("E", 7, 7), ("F", 4, 4), ("E", 5, 6), ("E", 6, 5)}
        self.rels |= {("E", 3, MISSING), ("E", MISSING, 8)}
        for _ in range(60):
            kind = "E" if rng.random() < 0.8 else "F"
            self.rels.add((kind, int(rng.random() ** 2 * NODES), int(rng.random() ** 2 * NODES)))

    def x(self, n):
        return n % 3

    def y(self, n):
        """Held by two nodes in three; the others group under null."""
        return n % 5 if n % 3 else None

    def hops(self, node, kind, direction):
        for rel in self.rels:
            if rel[0] != kind:
                continue
            if direction == ">" and rel[1] == node:
                yield rel, rel[2]
            elif direction == "<" and rel[2] == node:
                yield rel, rel[1]

    def paths(self, source_label, steps):
        """Per source, its paths of `steps` ((type, direction, label) each)."""
        out = collections.Counter()
        for a, held in self.labels.items():
            if source_label and source_label not in held:
                continue
            (k1, d1, l1), (k2, d2, l2) = steps
            for r1, b in self.hops(a, k1, d1):
                if b not in self.labels or (l1 and l1 not in self.labels[b]):
                    continue
                for r2, c in self.hops(b, k2, d2):
                    if r2 == r1 or c not in self.labels or (l2 and l2 not in self.labels[c]):
                        continue
                    out[a] += 1
        return out


def _arrow(kind, direction):
    return f"-[:{kind}]->" if direction == ">" else f"<-[:{kind}]-"


# (source label, ((type, direction, label of b), (type, direction, label of c)))
PATTERNS = [
    ("V", (("E", ">", "V"), ("E", ">", "V"))),
    (None, (("E", ">", None), ("E", ">", None))),
    ("V", (("E", ">", "H"), ("E", ">", None))),
    (None, (("E", ">", None), ("E", ">", "H"))),
    ("V", (("E", ">", None), ("E", "<", None))),
    (None, (("E", "<", None), ("E", ">", "V"))),
    ("H", (("E", "<", None), ("E", "<", None))),
    (None, (("E", ">", None), ("F", ">", None))),
    (None, (("F", "<", "V"), ("E", "<", "H"))),
]

FORMS = {
    "by x": "RETURN a.x AS k, count(*) AS n ORDER BY k",
    "by node": "RETURN a.i AS k, count(c) AS n ORDER BY k",
    "by y": "RETURN a.y AS k, count(*) AS n ORDER BY k",
    "filtered": "WITH a, b, c WHERE a.x <> 1 RETURN count(*) AS n",
    "where": "WHERE a.x = 2 RETURN count(*) AS n",
}


def _query(source_label, steps, form):
    (k1, d1, l1), (k2, d2, l2) = steps
    text = (f"MATCH (a{':' + source_label if source_label else ''}){_arrow(k1, d1)}"
            f"(b{':' + l1 if l1 else ''}){_arrow(k2, d2)}(c{':' + l2 if l2 else ''}) ")
    return text + FORMS[form]


def _expected(model, source_label, steps, form):
    per = model.paths(source_label, steps)
    if form.startswith("by "):
        key = {"by x": model.x, "by y": model.y, "by node": lambda a: a}[form]
        tally = collections.Counter()
        for a, n in per.items():
            tally[key(a)] += n
        # ascending, null last
        ordered = sorted(tally.items(), key=lambda item: (item[0] is None, item[0] or 0))
        return [{"k": k, "n": n} for k, n in ordered if n]
    wanted = (lambda a: model.x(a) != 1) if form == "filtered" else (lambda a: model.x(a) == 2)
    return [{"n": sum(n for a, n in per.items() if wanted(a))}]


def _load(tmp_path, model):
    client = velkor.Client(f"file://{tmp_path / 'store'}?ns=g")
    for n in range(NODES):
        properties = {"i": n, "x": model.x(n)}
        if model.y(n) is not None:
            properties["y"] = model.y(n)
        client.upsert_node("V", _id(n), properties)
    client.commit()
    client.cypher("MATCH (n:V) WHERE n.i % 4 = 0 SET n:H")
    for kind, src, dst in sorted(model.rels):
        client.upsert_edge(kind, _id(src), _id(dst), {})
    client.commit()
    return client


def _check(client, model, state):
    for source_label, steps in PATTERNS:
        for form in FORMS:
            query = _query(source_label, steps, form)
            assert client.cypher(query).rows() == _expected(model, source_label, steps, form), (state, query)


def test_grouped_two_paths_match_the_plain_enumeration_in_every_state(tmp_path):
    model = Model()
    client = _load(tmp_path, model)
    _check(client, model, "committed")
    client.flush()
    _check(client, model, "flushed")

    # Labels changed in the memtable over flushed relationships.
    client.cypher("MATCH (n:V) WHERE n.i IN [4, 6] REMOVE n:H")
    client.cypher("MATCH (n:V) WHERE n.i IN [5, 9] SET n:H")
    client.commit()
    model.labels[4].discard("H")
    model.labels[5].add("H")
    model.labels[9].add("H")
    _check(client, model, "labels changed")

    # More relationships in the memtable, then a second table of them.
    more = {("E", 1, 2), ("E", 2, 1), ("E", 9, 9), ("F", 0, 3), ("E", 11, 0)}
    for kind, src, dst in sorted(more):
        client.upsert_edge(kind, _id(src), _id(dst), {})
    client.commit()
    model.rels |= more
    _check(client, model, "flushed and memtable")
    client.flush()
    _check(client, model, "two tables")

    # A relationship and a node (with its relationships) deleted.
    client.cypher("MATCH (a:V {i: 0})-[r:E]->(b:V) WHERE b.i < 8 DELETE r")
    client.cypher("MATCH (n:V {i: 5}) DETACH DELETE n")
    client.commit()
    model.rels = {r for r in model.rels if not (r[0] == "E" and r[1] == 0 and r[2] < 8)}
    model.rels = {r for r in model.rels if 5 not in (r[1], r[2])}
    del model.labels[5]
    _check(client, model, "deleted in the memtable")
    client.flush()
    _check(client, model, "deleted in a table")


@pytest.mark.parametrize("skip", ["", "path_count", "all"])
def test_grouped_two_paths_agree_with_the_switch(tmp_path, monkeypatch, skip):
    model = Model()
    client = _load(tmp_path, model)
    client.flush()
    monkeypatch.setenv("VELKOR_SKIP_PATHS", skip)
    with RouteEvents() as events:
        _check(client, model, f"flushed, skipping {skip!r}")
    # The counting route answered unless it was switched off.
    assert (events["walker::path_count.ran"] > 0) == (skip == ""), dict(events)
