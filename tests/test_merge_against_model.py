"""MERGE answers against a plain Python model of the graph: random UNWIND
and FOREACH statements of node and relationship MERGEs over a small domain
of values (integers and their float twins, fractions, -0.0, NaN, strings,
booleans, nulls), so that rows of one statement meet what earlier rows of
it staged, and statements meet what earlier ones committed, in the
memtable or flushed to tables, with and without an index on the merged
property.

Each MERGE returns, per input row, the marks (`seq`) of the nodes or
relationships it matched or created; the model gives the same per row.
After every statement the whole graph is compared.

The model's equality is MERGE's: an integer equals a float of the same
number, NaN equals nothing, a boolean only a boolean, and a stored null
equals a wanted null. A NaN is stored as null. A relationship of a type is
one per (source, destination): creating another replaces it, as the store
keys them.
"""

import math
import random

import pytest

import velkor

import graph_model

K_VALUES = [0, 1, 2, 3, 1.0, 2.0, 1.5, -0.0, 0.0, "1", "a", True, False, None, float("nan")]
G_VALUES = [0, 1, 1.0, "x", None]
W_VALUES = [1, 1.0, 2, 2.5, "w"]
STATEMENTS = 45


def same(stored, wanted):
    if stored is None or wanted is None:
        return stored is None and wanted is None
    if isinstance(stored, bool) or isinstance(wanted, bool):
        return type(stored) is type(wanted) and stored == wanted
    if isinstance(stored, (int, float)) and isinstance(wanted, (int, float)):
        return stored == wanted  # exact for the domain's small numbers; NaN equals nothing
    return type(stored) is type(wanted) and stored == wanted


def stored(value):
    return None if isinstance(value, float) and math.isnan(value) else value


def canon(value):
    if isinstance(value, float):
        return ("float", "nan" if math.isnan(value) else repr(value))
    return (type(value).__name__, repr(value))


def canon_map(props):
    return tuple(sorted((k, canon(v)) for k, v in props.items()))


class Model(graph_model.Graph):
    """The graph (graph_model's Graph) keyed by each node's seq; labels as
    sets, edges (type, src seq, dst seq) -> props."""

    def __init__(self):
        super().__init__()
        self.seq = 0

    def next_seq(self):
        self.seq += 1
        return self.seq

    def matching_nodes(self, labels, wanted):
        """The seqs of the nodes MERGE would match, in the order written."""
        return [seq for seq, (held, props) in self.nodes.items()
                if set(labels) <= held and all(k in props and same(props[k], v) for k, v in wanted.items())]

    def merge_node(self, labels, wanted, seq):
        found = self.matching_nodes(labels, wanted)
        if not found:
            props = {k: stored(v) for k, v in wanted.items()}
            props["seq"] = seq
            self.nodes[seq] = (set(labels), props)
            return [seq]
        for n in found:
            props = self.nodes[n][1]
            props["hits"] = props.get("hits", 0) + 1
        return sorted(found)

    def merge_edge(self, src, dst, w, eseq):
        props = self.edges.get(("R", src, dst))
        if props is not None and same(props.get("w"), w):
            props["hits"] = props.get("hits", 0) + 1
            return [props["eseq"]]
        self.edges[("R", src, dst)] = {"w": w, "eseq": eseq}
        return [eseq]

    def merge_tail(self, src, k, seq):
        found = sorted(n for n in self.matching_nodes(["V"], {"k": k}) if ("S", src, n) in self.edges)
        if found:
            return found
        self.nodes[seq] = ({"V"}, {"k": stored(k), "seq": seq})
        self.edges[("S", src, seq)] = {}
        return [seq]


def graph_state(c):
    nodes = sorted((tuple(sorted(r["l"])), canon_map(r["p"]))
                   for r in c.cypher("MATCH (n) RETURN labels(n) AS l, properties(n) AS p").rows())
    edges = sorted((r["t"], r["a"], r["b"], canon_map(r["p"])) for r in c.cypher(
        "MATCH (a)-[e]->(b) RETURN type(e) AS t, a.seq AS a, b.seq AS b, properties(e) AS p").rows())
    return nodes, edges


def model_state(m):
    nodes = sorted((tuple(sorted(labels)), canon_map(props)) for labels, props in m.nodes.values())
    edges = sorted((t, a, b, canon_map(p)) for (t, a, b), p in m.edges.items())
    return nodes, edges


def per_row(rows, key):
    out = {}
    for r in rows:
        out.setdefault(r["i"], []).append(r[key])
    return {i: sorted(v) for i, v in out.items()}


NODE_SHAPES = {
    "one": (["T"], ["k"], "MERGE (n:T {k: r.k})"),
    "two": (["T"], ["k", "g"], "MERGE (n:T {k: r.k, g: r.g})"),
    "labels": (["T", "U"], ["k"], "MERGE (n:T:U {k: r.k})"),
}


def run_statement(c, m, rng):
    kind = rng.choice(["node", "node", "node", "foreach", "create", "set", "delete", "edge", "tail"])
    rows = []
    for i in range(rng.randint(1, 30)):
        rows.append({"i": i, "k": rng.choice(K_VALUES), "g": rng.choice(G_VALUES), "seq": m.next_seq()})
    if kind in ("node", "foreach"):
        labels, keys, merge = NODE_SHAPES[rng.choice(list(NODE_SHAPES))]
        sets = "ON CREATE SET n.seq = r.seq ON MATCH SET n.hits = coalesce(n.hits, 0) + 1"
        want = {r["i"]: m.merge_node(labels, {k: r[k] for k in keys}, r["seq"]) for r in rows}
        if kind == "foreach":
            c.cypher(f"FOREACH (r IN $rows | {merge} {sets})", {"rows": rows})
            return
        got = c.cypher(f"UNWIND $rows AS r {merge} {sets} RETURN r.i AS i, n.seq AS seq", {"rows": rows}).rows()
        assert per_row(got, "seq") == want, (merge, rows)
    elif kind == "create":
        # Nodes of U alone, which a MERGE of T:U must not take.
        c.cypher("UNWIND $rows AS r CREATE (:U {k: r.k, seq: r.seq})", {"rows": rows})
        for r in rows:
            m.nodes[r["seq"]] = ({"U"}, {"k": stored(r["k"]), "seq": r["seq"]})
    elif kind in ("set", "delete"):
        # Nodes whose value changes, or which go, after they were indexed.
        marked = [seq for seq, (labels, _) in m.nodes.items() if "T" in labels]
        if not marked:
            return
        picked = rng.sample(marked, min(len(marked), 1 if kind == "delete" else 4))
        if kind == "delete":
            c.cypher("MATCH (n:T {seq: $s}) DETACH DELETE n", {"s": picked[0]})
            m.detach_delete(picked[0])
            return
        changes = [{"s": s, "k": rng.choice(K_VALUES)} for s in picked]
        c.cypher("UNWIND $rows AS r MATCH (n:T {seq: r.s}) SET n.k = r.k", {"rows": changes})
        for change in changes:
            m.nodes[change["s"]][1]["k"] = stored(change["k"])  # a null is kept as a value
    else:
        marked = [seq for seq, (labels, _) in m.nodes.items() if "T" in labels]
        if not marked:
            return
        hubs = marked[:3]  # a few sources take most of the relationships
        for r in rows:
            r["a"] = rng.choice(hubs) if rng.random() < 0.7 else rng.choice(marked)
            r["b"] = rng.choice(marked)
            r["w"] = rng.choice(W_VALUES)
        if kind == "edge":
            want = {r["i"]: m.merge_edge(r["a"], r["b"], r["w"], r["seq"]) for r in rows}
            got = c.cypher("UNWIND $rows AS r MATCH (a:T {seq: r.a}), (b:T {seq: r.b}) "
                           "MERGE (a)-[e:R {w: r.w}]->(b) ON CREATE SET e.eseq = r.seq "
                           "ON MATCH SET e.hits = coalesce(e.hits, 0) + 1 RETURN r.i AS i, e.eseq AS seq",
                           {"rows": rows}).rows()
        else:
            want = {r["i"]: m.merge_tail(r["a"], r["k"], r["seq"]) for r in rows}
            got = c.cypher("UNWIND $rows AS r MATCH (a:T {seq: r.a}) MERGE (a)-[:S]->(b:V {k: r.k}) "
                           "ON CREATE SET b.seq = r.seq RETURN r.i AS i, b.seq AS seq", {"rows": rows}).rows()
        assert per_row(got, "seq") == want, (kind, rows)


@pytest.mark.parametrize("indexed", [False, True], ids=["plain", "indexed"])
@pytest.mark.parametrize("seed", [3, 14, 15])
def test_merge_answers_match_the_model(file_ns, seed, indexed):
    uri, _, _ = file_ns
    c = velkor.Client(uri)
    if indexed:
        c.cypher("CREATE INDEX FOR (n:T) ON (n.k)")
        c.cypher("CREATE INDEX FOR (n:V) ON (n.k)")
    rng = random.Random(seed)
    m = Model()
    for _ in range(STATEMENTS):
        run_statement(c, m, rng)
        if rng.random() < 0.2:
            c.flush()
        assert graph_state(c) == model_state(m)



# One statement staging more writes than the commit applies in key order:
# every node it made must be found again, by MERGE and by a unique check,
# the last ones staged included.
@pytest.mark.parametrize("flushed", [False, True])
def test_nodes_of_a_large_statement_are_found_after_its_commit(file_ns, flushed):
    c = velkor.Client(file_ns[0])
    c.cypher("CREATE CONSTRAINT FOR (n:W) REQUIRE n.u IS UNIQUE")
    c.cypher("CREATE (:T {seq: 1})")
    if flushed:
        c.flush()
    values = list(range(40))
    c.cypher("UNWIND $vs AS v MATCH (a:T {seq: 1}) MERGE (a)-[:S]->(b:V {k: v}) ON CREATE SET b.seq = v",
             {"vs": values})
    c.cypher("UNWIND $vs AS v CREATE (:W {u: v})", {"vs": values})
    for v in values:
        got = c.cypher("MATCH (a:T {seq: 1}) MERGE (a)-[:S]->(b:V {k: $v}) ON CREATE SET b.seq = -1 "
                       "RETURN b.seq AS s", {"v": v}).rows()
        assert got == [{"s": v}], v
        with pytest.raises((ValueError, RuntimeError)):
            c.cypher("CREATE (:W {u: $v})", {"v": v})
    assert c.cypher("MATCH (n:V) RETURN count(*) AS n").rows() == [{"n": 40}]
    assert c.cypher("MATCH (n:W) RETURN count(*) AS n").rows() == [{"n": 40}]
