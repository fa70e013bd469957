"""Randomized: the same few read texts, run again and again with values of
every kind (integers, floats equal to integers, texts, null, lists) while
the graph, its indexes and its unique constraint change under them, give
what a plain Python model of the graph gives. Between reads: Cypher
writes (CREATE, SET, REMOVE, DELETE, MERGE, and writes read back in the
same statement), schema commands, commit, flush and reopening the client.
The reused plan of a text meets every kind of value and every state."""

import random

import pytest

from pattern_oracle_eval import equal
from pattern_oracle_graph import Graph

velkor = pytest.importorskip("velkor")

# Lists hold one kind each: the model's list equality is Cypher's
# element-wise `=` only where the kinds agree.
POOL = [0, 1, 2, 3, 1.0, 2.0, 2.5, -1.0, "1", "a", "b", True, None, [1, 2], [1], ["a"]]
UNIQUE_POOL = [0, 1, 2, 3, 1.0, 2.0, 2.5, "1", "a", "b", True]


def _equal(a, b):
    """Cypher's `=` reduced to whether a row is kept."""
    return equal(a, b) is True


def _same_kind(a, b):
    """Whether a unique constraint holds `a` and `b` for one value."""
    return type(a) is type(b) and a == b


READS = {
    "k eq": "MATCH (p:A {k: $x}) RETURN p.n AS n",
    "k where": "MATCH (p:B) WHERE p.k = $x RETURN p.n AS n",
    "u eq": "MATCH (p:A) WHERE p.u = $x RETURN p.n AS n",
    "u map": "MATCH (p:A {u: $x}) RETURN p.n AS n",
    "k in": "MATCH (p:A) WHERE p.k IN $xs RETURN p.n AS n",
    "k per row": "UNWIND $xs AS x MATCH (p:A {k: x}) RETURN p.n AS n",
    "u per row": "UNWIND $xs AS x MATCH (p:A {u: x}) RETURN p.n AS n",
    "u optional": "UNWIND $xs AS x OPTIONAL MATCH (p:A {u: x}) RETURN p.n AS n",
    "id eq": "MATCH (p:A) WHERE p._id = $id RETURN p.n AS n",
    "id in": "MATCH (p) WHERE p._id IN $ids RETURN p.n AS n",
}


def _of(graph, label):
    return [n for n, (labels, _) in graph.nodes.items() if label in labels]


def _u_taken(graph, value, but=None):
    return any(_same_kind(graph.nodes[n][1].get("u"), value) for n in _of(graph, "A") if n != but)


def _expected(graph, ids, name, p):
    """The keys of the nodes the read `name` finds with parameters `p`."""
    def where(label, prop, value):
        return [n for n in _of(graph, label) if _equal(graph.nodes[n][1].get(prop), value)]

    if name == "k eq":
        got = where("A", "k", p["x"])
    elif name == "k where":
        got = where("B", "k", p["x"])
    elif name in ("u eq", "u map"):
        got = where("A", "u", p["x"])
    elif name == "k in":
        got = [n for n in _of(graph, "A") if any(_equal(graph.nodes[n][1].get("k"), x) for x in p["xs"])]
    elif name == "k per row":
        got = [n for x in p["xs"] for n in where("A", "k", x)]
    elif name == "u per row":
        got = [n for x in p["xs"] for n in where("A", "u", x)]
    elif name == "u optional":
        got = [n for x in p["xs"] for n in (where("A", "u", x) or [None])]
    elif name == "id eq":
        got = [n for n in _of(graph, "A") if _equal(ids[n], p["id"])]
    else:
        got = [n for n in graph.nodes if any(_equal(ids[n], i) for i in p["ids"])]
    return sorted(got, key=repr)


def _params(rng, graph, ids):
    ids = [ids[n] for n in graph.nodes]
    # Ids of live nodes, of none, and values of other kinds.
    others = ["00000000-0000-7000-8000-000000000000", 1, None, ids[:1]]
    return {
        "x": rng.choice(POOL),
        "xs": [rng.choice(POOL) for _ in range(rng.randint(0, 3))],
        "id": rng.choice(ids) if ids and rng.random() < 0.7 else rng.choice(others),
        "ids": rng.sample(ids, min(len(ids), rng.randint(0, 3))) + rng.sample(others, rng.randint(0, 1)),
    }


def _rows(client, text, params):
    return sorted((r["n"] for r in client.cypher(text, params).rows()), key=repr)


class Driver:
    def __init__(self, uri, rng, env):
        self.env = env
        self.uri = uri
        self.client = velkor.Client(uri)
        self.graph = Graph()  # keyed by each node's n
        self.ids = {}  # n -> the id the store gave the node
        self.next_n = 0
        self.rng = rng

    def fresh_u(self, but=None):
        free = [v for v in UNIQUE_POOL if not _u_taken(self.graph, v, but)]
        return self.rng.choice(free) if free and self.rng.random() < 0.8 else None

    def pick(self, label=None):
        names = sorted(_of(self.graph, label) if label else self.graph.nodes)
        return self.rng.choice(names) if names else None

    def create(self, read_back):
        g, rng, n = self.graph, self.rng, self.next_n
        labels = rng.choice([("A",), ("B",), ("A", "B")])
        props = {"n": n, "k": rng.choice(POOL)}
        if "A" in labels:
            props["u"] = self.fresh_u()
        props = {key: v for key, v in props.items() if v is not None}
        text = f"CREATE (p:{':'.join(labels)} $props) RETURN p._id AS id"
        if read_back:
            # The staged node is read by the statement that made it.
            text = f"CREATE (p:{':'.join(labels)} $props) WITH p MATCH (q:A {{k: p.k}}) RETURN p._id AS id, q.n AS n"
        rows = self.client.cypher(text, {"props": props}).rows()
        g.nodes[n] = (labels, props)
        self.ids[n] = rows[0]["id"] if rows else None
        if read_back:
            expected = sorted(m for m in _of(g, "A") if _equal(g.nodes[m][1].get("k"), props.get("k")))
            assert sorted(r["n"] for r in rows) == expected, ("read back", props)
            if not rows:  # its id is still wanted for the lookups
                self.ids[n] = self.client.cypher(
                    "MATCH (p) WHERE p.n = $n RETURN p._id AS id", {"n": n}).rows()[0]["id"]
        self.next_n += 1

    def set_property(self):
        n = self.pick()
        if n is None:
            return
        labels, props = self.graph.nodes[n]
        prop = "u" if "A" in labels and self.rng.random() < 0.5 else "k"
        value = self.fresh_u(but=n) if prop == "u" else self.rng.choice(POOL)
        # Set, then read through the same texts' shapes within the statement.
        rows = self.client.cypher(
            f"MATCH (p) WHERE p.n = $n SET p.{prop} = $v WITH p MATCH (q:A) WHERE q.{prop} = $v RETURN q.n AS n",
            {"n": n, "v": value}).rows()
        if value is None:
            props.pop(prop, None)
        else:
            props[prop] = value
        expected = sorted(m for m in _of(self.graph, "A") if _equal(self.graph.nodes[m][1].get(prop), value))
        assert sorted(r["n"] for r in rows) == expected, ("set", n, prop, value)

    def remove_property(self):
        n = self.pick()
        if n is not None:
            prop = self.rng.choice(["k", "u"])
            self.client.cypher(f"MATCH (p) WHERE p.n = $n REMOVE p.{prop}", {"n": n})
            self.graph.nodes[n][1].pop(prop, None)

    def relabel(self):
        n = self.pick()
        if n is None:
            return
        labels, props = self.graph.nodes[n]
        label = self.rng.choice(["A", "B"])
        if label in labels:
            self.client.cypher(f"MATCH (p) WHERE p.n = $n REMOVE p:{label}", {"n": n})
            self.graph.nodes[n] = (tuple(l for l in labels if l != label), props)
        elif label == "B" or not _u_taken(self.graph, props.get("u"), but=n):
            self.client.cypher(f"MATCH (p) WHERE p.n = $n SET p:{label}", {"n": n})
            self.graph.nodes[n] = (labels + (label,), props)

    def delete(self):
        n = self.pick()
        if n is not None:
            self.client.cypher("MATCH (p) WHERE p.n = $n DETACH DELETE p", {"n": n})
            del self.graph.nodes[n]

    def merge(self):
        g, n = self.graph, self.next_n
        k = self.rng.choice([v for v in POOL if v is not None])
        rows = self.client.cypher("MERGE (p:B {k: $k}) ON CREATE SET p.n = $n RETURN p.n AS n",
                                  {"k": k, "n": n}).rows()
        found = sorted(m for m in _of(g, "B") if _equal(g.nodes[m][1].get("k"), k))
        if not found:
            ident = self.client.cypher("MATCH (p:B) WHERE p.n = $n RETURN p._id AS id", {"n": n}).rows()
            g.nodes[n] = (("B",), {"k": k, "n": n})
            self.ids[n] = ident[0]["id"]
            found = [n]
            self.next_n += 1
        assert sorted(r["n"] for r in rows) == found, ("merge", k)

    def schema(self):
        command = self.rng.choice([
            "CREATE INDEX IF NOT EXISTS FOR (p:A) ON (p.k)",
            "CREATE INDEX IF NOT EXISTS FOR (p:B) ON (p.k)",
            "CREATE CONSTRAINT IF NOT EXISTS FOR (p:A) REQUIRE p.u IS UNIQUE",
        ])
        self.client.cypher(command)

    def switch(self):
        # The optimiser's and the executor's switches, read per statement.
        name, on = self.rng.choice([("VELKOR_OPTIMIZE", "off"), ("VELKOR_FACTORIZE", "1"), ("VELKOR_WCOJ", "1")])
        if self.rng.random() < 0.5:
            self.env.setenv(name, on)
        else:
            self.env.delenv(name, raising=False)

    def reopen(self):
        self.client.commit()
        self.client = velkor.Client(self.uri)

    def step(self):
        kind = self.rng.choices(
            ["create", "read back", "set", "remove", "relabel", "delete", "merge", "schema", "switch", "commit",
             "flush", "reopen"],
            weights=[6, 2, 5, 2, 2, 2, 3, 1, 1, 2, 1, 1])[0]
        if kind == "create":
            self.create(False)
        elif kind == "read back":
            self.create(True)
        elif kind == "set":
            self.set_property()
        elif kind == "remove":
            self.remove_property()
        elif kind == "relabel":
            self.relabel()
        elif kind == "delete":
            self.delete()
        elif kind == "merge":
            self.merge()
        elif kind == "schema":
            self.schema()
        elif kind == "switch":
            self.switch()
        elif kind == "commit":
            self.client.commit()
        elif kind == "flush":
            self.client.commit()
            self.client.flush()
        else:
            self.reopen()
        return kind

    def check(self):
        for name, text in READS.items():
            params = _params(self.rng, self.graph, self.ids)
            assert _rows(self.client, text, params) == _expected(self.graph, self.ids, name, params), (name, params)


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_reused_plans_follow_the_model(tmp_path, monkeypatch, seed):
    rng = random.Random(seed)
    driver = Driver(f"file://{tmp_path / 'store'}?ns=g", rng, monkeypatch)
    history = []
    for _ in range(300):
        history.append(driver.step())
        try:
            driver.check()
        except AssertionError as failed:
            raise AssertionError(f"after {history[-12:]}: {failed}") from None


# A later MATCH joined on a value the statement just wrote: the optimiser
# joins the two by hashing, and the join's reading side must read after
# the write. `q` starts as {n: 0, k: 1} and {n: 1, k: 2}.
JOINED_AFTER_WRITE = [
    ("CREATE (p:A {k: 1, n: 2}) WITH p MATCH (q:A {k: p.k}) RETURN q.n AS n", [0, 2]),
    ("CREATE (p:A {k: 3, n: 2}) WITH p MATCH (q:A) WHERE q.k = p.k RETURN q.n AS n", [2]),
    ("MATCH (p:A {n: 0}) SET p.k = 2 WITH p MATCH (q:A) WHERE q.k = p.k RETURN q.n AS n", [0, 1]),
    ("MERGE (p:A {k: 7}) ON CREATE SET p.n = 2 WITH p MATCH (q:A) WHERE q.k = p.k RETURN q.n AS n", [2]),
    ("MATCH (q:A) WITH q CREATE (p:B {k: q.k}) WITH p MATCH (r:B) WHERE r.k = p.k RETURN count(*) AS n", [2]),
    ("CREATE (p:A {k: 1, n: 2}) WITH p WHERE EXISTS { MATCH (q:A) WHERE q.k = p.k AND q.n <> p.n } RETURN p.n AS n",
     [2]),
    ("CREATE (p:A {k: 5, n: 2}) WITH p WHERE NOT EXISTS { MATCH (q:A) WHERE q.k = p.k AND q.n <> p.n } "
     "RETURN p.n AS n", [2]),
    ("CREATE (p:A {k: 2, n: 2}) WITH [(q:A) WHERE q.k = p.k | q.n] AS ns UNWIND ns AS n RETURN n", [1, 2]),
]


@pytest.mark.parametrize("flushed", [False, True])
@pytest.mark.parametrize("text, expected", JOINED_AFTER_WRITE)
def test_a_match_joined_on_written_values_reads_them(tmp_path, flushed, text, expected):
    client = velkor.Client(f"file://{tmp_path / 'store'}?ns=g")
    client.cypher("CREATE INDEX FOR (p:A) ON (p.k)")
    client.cypher("CREATE (:A {n: 0, k: 1}), (:A {n: 1, k: 2})")
    if flushed:
        client.commit()
        client.flush()
    assert sorted(r["n"] for r in client.cypher(text).rows()) == expected
