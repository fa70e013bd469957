"""Every read that a client's caches can serve follows every write: Python
upserts and tombstones with commit, Cypher writes, and flushes, on the
unflushed and the flushed path. The caches outlive one statement (unique
value indexes for equality seeks, the node cache, adjacency blocks, scan
columns, label counts, partner lists, the graph copy of the algorithms), so
the test first warms them all with every probe, then writes and probes
again; a plain Python model of the nodes and edges gives every answer.

Writes that find their nodes by a seek (SET, DETACH DELETE after
`MATCH (p:Person {name: ...})`) must change what the model says they change.
"""

import uuid
from collections import Counter

import pytest

import velkor

from graph_model import Graph
from pattern_oracle_eval import holding
from pattern_oracle_graph import drop_node, drop_rel, put_node, put_rel, stored_id


def _id(n):
    return str(uuid.UUID(int=n))


class Writer:
    """The client and the model (live Person nodes and the KNOWS edges
    between them), written alike; every name ever written is probed, for
    absence too."""

    def __init__(self, uri, schema):
        self.uri = uri
        self.client = velkor.Client(uri)
        self.model = Graph()
        self.names = set()
        self.next = 1
        if schema:
            self.client.cypher(schema)

    def rows(self, query, params=None):
        return self.client.cypher(query, params or {}).rows()

    # Python writes.
    def py_put(self, name, x=None):
        nid = _id(self.next)
        self.next += 1
        props = {"name": name} if x is None else {"name": name, "x": x}
        put_node(self.client, self.model, nid, ["Person"], props)
        self.names.add(name)
        return nid

    def py_edge(self, src, dst):
        put_rel(self.client, self.model, ("KNOWS", src, dst))

    def py_drop(self, nid):
        for rel in sorted(self.model.rels):
            if nid in rel[1:]:
                drop_rel(self.client, self.model, rel)
        drop_node(self.client, self.model, nid)

    def by_name(self, name):
        return holding(self.model, "Person", "name", name)

    # Cypher writes.
    def cy_create(self, name):
        nid = self.rows("CREATE (p:Person {name: $n}) RETURN id(p) AS i", {"n": name})[0]["i"]
        self.model.nodes[nid] = (("Person",), {"name": name})
        self.names.add(name)
        return nid

    def cy_link(self, a, b):
        self.rows("MATCH (a:Person {name: $a}), (b:Person {name: $b}) CREATE (a)-[:KNOWS]->(b)", {"a": a, "b": b})
        self.model.rels[("KNOWS", self.by_name(a)[0], self.by_name(b)[0])] = {}

    def cy_set_x(self, name, x):
        self.rows("MATCH (p:Person {name: $n}) SET p.x = $x", {"n": name, "x": x})
        for nid in self.by_name(name):
            self.model.nodes[nid][1]["x"] = x

    def cy_rename(self, old, new):
        self.rows("MATCH (p:Person) WHERE p.name = $o SET p.name = $n", {"o": old, "n": new})
        for nid in self.by_name(old):
            self.model.nodes[nid][1]["name"] = new
        self.names.add(new)

    def cy_detach_delete(self, name):
        self.rows("MATCH (p:Person {name: $n}) DETACH DELETE p", {"n": name})
        for nid in self.by_name(name):
            self.model.cypher_delete(nid, detach=True)

    def reopen(self):
        self.client = velkor.Client(self.uri)

    # Probes: each answer against the model.
    def check(self, stage):
        m, c = self.model, self.client
        pairs = [(src, dst) for _, src, dst in m.rels]
        name = lambda i: m.nodes[i][1]["name"]  # noqa: E731
        names = lambda ids: sorted(name(i) for i in ids)  # noqa: E731
        for sought in sorted(self.names):
            ids = self.by_name(sought)
            want_x = sorted((m.nodes[i][1].get("x") for i in ids), key=repr)
            got = self.rows("MATCH (p:Person {name: $n}) RETURN count(p) AS c", {"n": sought})
            assert got == [{"c": len(ids)}], (stage, "map seek", sought)
            got = self.rows("MATCH (p:Person) WHERE p.name = $n RETURN p.x AS x", {"n": sought})
            assert sorted((r["x"] for r in got), key=repr) == want_x, (stage, "where seek", sought)
            got = self.rows("MATCH (p:Person {name: $n})-[:KNOWS]->(b) RETURN b.name AS b", {"n": sought})
            want = names(d for s, d in pairs if s in ids)
            assert sorted(r["b"] for r in got) == want, (stage, "seek then expand", sought)
        assert self.rows("MATCH (p:Person) RETURN count(*) AS c") == [{"c": len(m.nodes)}], stage
        assert self.rows("MATCH (n) RETURN count(n) AS c") == [{"c": len(m.nodes)}], stage
        got = self.rows("MATCH (p:Person) RETURN p.name AS n ORDER BY n LIMIT 3")
        assert [r["n"] for r in got] == sorted(p["name"] for _, p in m.nodes.values())[:3], stage
        got = self.rows("MATCH (p:Person) RETURN p.x AS x, count(*) AS c")
        assert Counter({r["x"]: r["c"] for r in got}) == Counter(p.get("x") for _, p in m.nodes.values()), stage
        assert self.rows("MATCH ()-[r:KNOWS]->() RETURN count(r) AS c") == [{"c": len(pairs)}], stage
        got = self.rows("MATCH ()-[r]->() RETURN type(r) AS t, count(r) AS c")
        assert got == ([{"t": "KNOWS", "c": len(pairs)}] if m.edges else []), stage
        got = self.rows("MATCH (a:Person)-[:KNOWS]->(b:Person) RETURN a.name AS a, b.name AS b")
        assert sorted((r["a"], r["b"]) for r in got) == sorted((name(s), name(d)) for s, d in pairs), stage
        got = self.rows("MATCH (a:Person)-[:KNOWS]->(b) RETURN a.name AS a, count(b) AS c")
        assert {r["a"]: r["c"] for r in got} == dict(Counter(name(s) for s, _ in pairs)), stage
        got = self.rows("MATCH (a:Person)<-[:KNOWS]-(b) RETURN a.name AS a, count(*) AS c")
        assert {r["a"]: r["c"] for r in got} == dict(Counter(name(d) for _, d in pairs)), stage
        got = self.rows("CALL algo.degree() YIELD node_id, out_degree, in_degree")
        want = {i: (sum(s == i for s, _ in pairs), sum(d == i for _, d in pairs)) for i in m.nodes}
        assert {r["node_id"]["id"]: (r["out_degree"], r["in_degree"]) for r in got} == want, stage
        for n in range(1, self.next):
            nid = _id(n)
            got = c.lookup_node("Person", nid)
            want = m.nodes[nid][1] if nid in m.nodes else None
            assert (got and got["properties"]) == want, (stage, "lookup_node", nid)
            got = self.rows("MATCH (p) WHERE id(p) = $i RETURN p.name AS n", {"i": nid})
            assert got == ([{"n": name(nid)}] if nid in m.nodes else []), (stage, "id seek", nid)
        for nid in m.nodes:
            assert sorted(e["dst"] for e in c.out_edges("KNOWS", nid)) == sorted(d for s, d in pairs if s == nid)
            assert sorted(e["src"] for e in c.in_edges("KNOWS", nid)) == sorted(s for s, d in pairs if d == nid)
        assert sorted(r["id"] for r in c.scan_label("Person")) == sorted(m.nodes), stage
        assert sorted((e["src"], e["dst"]) for e in c.scan_edge_type("KNOWS")) == sorted(pairs), stage


SCHEMAS = {
    "unique": "CREATE CONSTRAINT FOR (p:Person) REQUIRE p.name IS UNIQUE",
    "index": "CREATE INDEX FOR (p:Person) ON (p.name)",
    "none": None,
}


@pytest.mark.parametrize("schema", sorted(SCHEMAS))
def test_cached_reads_follow_commits_cypher_writes_and_flushes(tmp_path, schema):
    g = Writer(f"file://{tmp_path / 'store'}?ns=g", SCHEMAS[schema])
    a, b, c = g.py_put("A"), g.py_put("B"), g.py_put("C", x=1)
    g.py_edge(a, b)
    g.py_edge(b, c)
    g.client.commit()
    g.check("first commit")  # warms every cache
    g.cy_create("D")
    g.check("cypher create")
    g.cy_link("A", "D")
    g.check("cypher link by seeks")
    g.cy_set_x("D", 2)
    g.check("cypher set by seek")
    g.client.flush()
    g.check("flush")
    e = g.py_put("E")
    g.py_edge(e, a)
    g.client.commit()
    g.check("commit over tables")
    g.cy_detach_delete("B")
    g.check("detach delete by seek")
    g.py_drop(c)
    g.client.commit()
    g.check("python tombstones")
    g.cy_rename("E", "F")
    g.check("rename by seek")
    g.client.flush()
    g.check("second flush")
    g.cy_create("B")  # a name that once left comes back
    g.cy_link("B", "F")
    g.check("cypher writes over two flushes")
    g.cy_detach_delete("A")
    g.client.flush()
    g.check("delete then flush")
    g.reopen()
    g.check("reopen")


def test_unique_seek_sees_a_commit_after_it_was_warmed(tmp_path):
    client = velkor.Client(f"file://{tmp_path / 'store'}?ns=g")
    client.cypher("CREATE CONSTRAINT FOR (p:Person) REQUIRE p.name IS UNIQUE")
    client.cypher("CREATE (:Person {name: 'A'})")
    count = "MATCH (p:Person {name: $n}) RETURN count(p) AS c"
    assert client.cypher(count, {"n": "A"}).rows() == [{"c": 1}]
    client.cypher("CREATE (:Person {name: 'B'})")
    assert client.cypher(count, {"n": "B"}).rows() == [{"c": 1}]
    client.cypher("MATCH (p:Person {name: 'B'}) SET p.x = 1")
    assert client.cypher("MATCH (p:Person) WHERE p.name = 'B' RETURN p.x AS x").rows() == [{"x": 1}]
    client.upsert_node("Person", _id(9), {"name": "C"})
    client.commit()
    assert client.cypher(count, {"n": "C"}).rows() == [{"c": 1}]
    client.cypher("MATCH (p:Person {name: 'C'}) DETACH DELETE p")
    assert client.cypher(count, {"n": "C"}).rows() == [{"c": 0}]
    assert client.lookup_node("Person", _id(9)) is None


class TypedGraph:
    """Two edge types, and node tombstones that leave their edges stored
    (a pattern then matches none of them): adjacency blocks are built per
    type and direction from the tables, so each write below touches one
    type, both, or only nodes, in memory and in tables. A plain model of
    the nodes and stored edges answers."""

    TYPES = ("KNOWS", "LIKES")

    def __init__(self, uri):
        self.uri = uri
        self.client = velkor.Client(uri)
        self.model = Graph()  # keyed by number

    def put(self, n):
        put_node(self.client, self.model, n, ["Person"], {"name": f"p{n:02d}"})

    def drop_node(self, n):  # its edges stay stored
        drop_node(self.client, self.model, n)

    def link(self, t, a, b):
        put_rel(self.client, self.model, (t, a, b))

    def unlink(self, t, a, b):
        drop_rel(self.client, self.model, (t, a, b))

    def rows(self, query):
        return self.client.cypher(query).rows()

    def stored(self, t):
        """(src, dst) of every stored edge of type `t`."""
        return [(a, b) for kind, a, b in self.model.edges if kind == t]

    def check(self, stage):
        c = self.client
        name = lambda n: f"p{n:02d}"  # noqa: E731
        for t in self.TYPES:
            matched = [(a, b) for kind, a, b in self.model.matchable_edges() if kind == t]
            got = self.rows(f"MATCH (a:Person)-[:{t}]->(b:Person) RETURN a.name AS a, b.name AS b")
            assert sorted((r["a"], r["b"]) for r in got) == sorted((name(a), name(b)) for a, b in matched), (stage, t)
            got = self.rows(f"MATCH (a)-[:{t}]->(b) RETURN a.name AS a, count(b) AS c")
            assert {r["a"]: r["c"] for r in got} == dict(Counter(name(a) for a, _ in matched)), (stage, t, "out")
            got = self.rows(f"MATCH (a)<-[:{t}]-(b) RETURN a.name AS a, count(*) AS c")
            assert {r["a"]: r["c"] for r in got} == dict(Counter(name(b) for _, b in matched)), (stage, t, "in")
            got = self.rows(f"MATCH ()-[r:{t}]->() RETURN count(r) AS c")
            assert got == [{"c": len(matched)}], (stage, t, "count")
            # Relationship uniqueness: a path never uses one edge twice.
            two_hop = sum(1 for e in matched for f in matched if e[1] == f[0] and e != f)
            got = self.rows(f"MATCH (a:Person)-[:{t}]->()-[:{t}]->(c) RETURN count(*) AS c")
            assert got == [{"c": two_hop}], (stage, t, "two hops")
            for n in sorted(self.model.nodes):
                assert sorted(e["dst"] for e in c.out_edges(t, stored_id(n))) == sorted(
                    stored_id(b) for a, b in self.stored(t) if a == n), (stage, t, "out_edges")
            assert sorted((e["src"], e["dst"]) for e in c.scan_edge_type(t)) == sorted(
                (stored_id(a), stored_id(b)) for a, b in self.stored(t)), (stage, t, "scan")
        got = self.rows("MATCH (a)-[r]->(b) RETURN type(r) AS t, count(*) AS c")
        want = {t: sum(kind == t for kind, _, _ in self.model.matchable_edges()) for t in self.TYPES}
        assert {r["t"]: r["c"] for r in got} == {t: k for t, k in want.items() if k}, stage


def test_adjacency_blocks_follow_writes_of_each_edge_type(tmp_path):
    """More sources than the block threshold, so whole levels are read from
    the blocks; each stage probes right after its write."""
    import random

    rng = random.Random(5)
    g = TypedGraph(f"file://{tmp_path / 'store'}?ns=g")
    for n in range(1, 41):
        g.put(n)
    for t in g.TYPES:
        for _ in range(90):
            a, b = rng.randrange(1, 41), rng.randrange(1, 41)
            g.link(t, a, b)
    g.client.commit()
    g.client.flush()
    g.check("flushed")  # builds every block
    g.put(41)
    g.client.commit()
    g.check("commit of a node only")
    g.link("LIKES", 41, 1)
    g.link("LIKES", 2, 41)
    g.client.commit()
    g.check("commit of the other type")
    g.link("KNOWS", 41, 3)
    g.unlink("KNOWS", *sorted(g.stored("KNOWS"))[0])
    g.client.commit()
    g.check("commit of the same type")
    g.client.flush()
    g.check("flush of both types")
    g.drop_node(3)  # an endpoint of stored KNOWS and LIKES edges
    g.client.commit()
    g.check("endpoint tombstoned in memory")
    g.put(3)  # back again: its stored edges match again
    g.client.commit()
    g.check("endpoint back")
    g.drop_node(5)
    g.unlink("LIKES", *sorted(g.stored("LIKES"))[-1])
    g.client.commit()
    g.client.flush()
    g.check("endpoint tombstoned in tables")
    g.link("LIKES", 5, 6)  # an edge to an absent node, stored only
    g.client.commit()
    g.check("edge to an absent endpoint")
    g.client = velkor.Client(g.uri)
    g.check("reopen")
