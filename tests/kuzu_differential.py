"""Random graphs and random read queries for the differential test against
kuzu (tests/test_differential_kuzu.py): the graph, its loading into both
engines, a grammar of query templates and the comparison of answers.

A query is a list of pieces; a piece is either text or a `Dialect` that reads
differently in each engine (kuzu needs TRAIL on variable-length steps to walk
each relationship once, and is told in words that relationships of one MATCH
are distinct). Everything else is the same text in both engines."""

import decimal
import math
import random
from dataclasses import dataclass, field

LABELS = ("A", "B", "C")
TYPES = ("R", "S")
# One property set for every label (kuzu types a column per table, and a
# query over unlabelled nodes reads the same names from every table): `k` is
# unique and the kuzu primary key, `u` a unique string, `v` skewed integers, `w` floats that are
# binary fractions (sums are exact in any order), `s` skewed strings with a
# few unique ones, `b` booleans. Every property but `k` and `u` is sometimes
# null.
NODE_COLUMNS = (("k", "INT64"), ("u", "STRING"), ("v", "INT64"), ("w", "DOUBLE"), ("s", "STRING"),
                ("b", "BOOLEAN"))
EDGE_COLUMNS = (("x", "INT64"),)


def node_uuid(key):
    return f"00000000-0000-4000-8000-{key:012d}"


@dataclass
class Graph:
    nodes: list  # (label, key, properties without nulls)
    edges: list  # (type, src key, dst key, properties without nulls)
    decoy_nodes: list = field(default_factory=list)  # written then tombstoned
    decoy_edges: list = field(default_factory=list)
    rewritten: list = field(default_factory=list)  # node keys first written with other values
    loops: bool = False  # some relationships are self-loops

    def label_of(self, key):
        return self._labels[key]

    def __post_init__(self):
        self._labels = {key: label for label, key, _ in self.nodes}

    def values(self, name):
        return [p[name] for _, _, p in self.nodes if name in p]


def _hub_weights(rng, count):
    """Power-law weights over a shuffled order: a few hubs, a long tail."""
    ranks = list(range(count))
    rng.shuffle(ranks)
    return [1.0 / (rank + 1) ** 1.3 for rank in ranks]


def _node_properties(rng, key):
    props = {"k": key, "u": f"key{key}"}
    v = rng.choices([0, 1, 2, 3, 7, 40, None], weights=[30, 20, 10, 6, 4, 2, 14])[0]
    w = None if rng.random() < 0.2 else rng.randint(-20, 20) / 4
    s = rng.choices(["hub", "a", "b", "ab", f"u{key}", None], weights=[30, 15, 10, 5, 20, 20])[0]
    b = rng.choice([True, False, None])
    for name, value in (("v", v), ("w", w), ("s", s), ("b", b)):
        if value is not None:
            props[name] = value
    return props


def make_graph(seed):
    rng = random.Random(seed)
    # Every fifth graph is larger, so that hubs have hundreds of partners and
    # scans span more than one batch; the others stay small enough to read.
    count = rng.randint(150, 300) if seed % 5 == 4 else rng.randint(12, 36)
    keys = rng.sample(range(1, 10000), count + 6)
    node_keys, decoy_keys = keys[:count], keys[count:]
    nodes = [(rng.choices(LABELS, weights=[5, 3, 2])[0], key, _node_properties(rng, key)) for key in node_keys]
    out_w, in_w = _hub_weights(rng, count), _hub_weights(rng, count)
    # Half the graphs have self-loops; their queries step only one way (see
    # DIFFERENCES on undirected steps over self-loops).
    loops = rng.random() < 0.5
    edges, seen = [], set()
    for _ in range(rng.randint(count, 3 * count)):
        src = rng.choices(node_keys, weights=out_w)[0]
        dst = rng.choices(node_keys, weights=in_w)[0]
        kind = rng.choices(TYPES, weights=[7, 3])[0]
        if (kind, src, dst) in seen or (src == dst and (not loops or rng.random() < 0.6)):
            continue
        seen.add((kind, src, dst))
        props = {} if rng.random() < 0.25 else {"x": rng.randint(0, 5)}
        edges.append((kind, src, dst, props))
    decoy_nodes = [(rng.choice(LABELS), key, _node_properties(rng, key)) for key in decoy_keys]
    decoy_edges = []
    for _ in range(4):
        kind, src, dst = rng.choice(TYPES), rng.choice(node_keys), rng.choice(node_keys)
        if (kind, src, dst) not in seen:
            seen.add((kind, src, dst))
            decoy_edges.append((kind, src, dst, {"x": 99}))
    rewritten = rng.sample(node_keys, min(4, count))
    return Graph(nodes, edges, decoy_nodes, decoy_edges, rewritten, loops)


# ---------------------------------------------------------------- loading

def load_kuzu(connection, graph):
    columns = ", ".join(f"{name} {kind}" for name, kind in NODE_COLUMNS)
    for label in LABELS:
        connection.execute(f"CREATE NODE TABLE {label}({columns}, PRIMARY KEY (k))")
    pairs = ", ".join(f"FROM {a} TO {b}" for a in LABELS for b in LABELS)
    edge_columns = ", ".join(f"{name} {kind}" for name, kind in EDGE_COLUMNS)
    for kind in TYPES:
        connection.execute(f"CREATE REL TABLE {kind}({pairs}, {edge_columns})")
    for label, key, props in graph.nodes:
        fields = ", ".join(f"{name}: ${name}" for name in props)
        connection.execute(f"CREATE (n:{label} {{{fields}}})", dict(props))
    for kind, src, dst, props in graph.edges:
        connection.execute(
            f"MATCH (a:{graph.label_of(src)} {{k: $src}}), (b:{graph.label_of(dst)} {{k: $dst}}) "
            f"CREATE (a)-[r:{kind}" + (" {x: $x}" if "x" in props else "") + "]->(b)",
            {"src": src, "dst": dst, **props})


def declare_keys(client):
    """`k` and `u` unique on every label and an index on `v`, so that
    equality on them is answered by seeks."""
    for label in LABELS:
        client.cypher(f"CREATE CONSTRAINT FOR (n:{label}) REQUIRE n.k IS UNIQUE")
        client.cypher(f"CREATE CONSTRAINT FOR (n:{label}) REQUIRE n.u IS UNIQUE")
        client.cypher(f"CREATE INDEX FOR (n:{label}) ON (n.v)")


def warm_seeks(client, graph, faults):
    """Equality lookups between two commits: whatever serves them must see
    the later commits too. Left out while stale seeks are a known fault."""
    if "stale_unique_seek" in faults:
        return
    for label, key, props in graph.nodes[:3]:
        client.cypher(f"MATCH (n:{label} {{k: {key}}}) RETURN count(n) AS c").rows()
        client.cypher(f"MATCH (n:{label}) WHERE n.k = {key} RETURN n.v AS v").rows()
        client.cypher(f"MATCH (n:{label} {{u: 'key{key}'}}) RETURN n.v AS v").rows()
        client.cypher(f"MATCH (n:{label}) WHERE n.u = 'key{key}' RETURN n.v AS v").rows()
        client.cypher(f"MATCH (n:{label}) WHERE n.v = {props.get('v', 0)} RETURN count(*) AS c").rows()


def load_velkor_memtable(client, graph, faults):
    """Keys declared first; half the nodes upserted from Python and
    committed; seeks; the other half and the relationships that touch it
    written by Cypher (found by their keys), the rest from Python; nothing
    flushed."""
    declare_keys(client)
    cut = len(graph.nodes) // 2
    python_keys = set()
    for label, key, props in graph.nodes[:cut]:
        python_keys.add(key)
        client.upsert_node(label, node_uuid(key), props)
    client.commit()
    warm_seeks(client, graph, faults)
    sets = ", ".join(f"n.{name} = r.{name}" for name, _ in NODE_COLUMNS[1:])
    for label in LABELS:
        rows = [{name: props.get(name) for name, _ in NODE_COLUMNS} for lab, _, props in graph.nodes[cut:]
                if lab == label]
        if rows:
            client.cypher(f"UNWIND $rows AS r CREATE (n:{label} {{k: r.k}}) SET {sets}", {"rows": rows})
    by_statement = {}
    for kind, src, dst, props in graph.edges:
        if src in python_keys and dst in python_keys:
            client.upsert_edge(kind, node_uuid(src), node_uuid(dst), props)
            continue
        shape = (kind, graph.label_of(src), graph.label_of(dst), "x" in props)
        by_statement.setdefault(shape, []).append({"s": src, "d": dst, "x": props.get("x")})
    client.commit()
    for (kind, src_label, dst_label, has_x), rows in sorted(by_statement.items()):
        client.cypher(f"UNWIND $rows AS r MATCH (a:{src_label} {{k: r.s}}), (b:{dst_label} {{k: r.d}}) "
                      f"CREATE (a)-[:{kind}" + (" {x: r.x}" if has_x else "") + "]->(b)", {"rows": rows})
    client.commit()


def load_velkor_layered(client, graph, seed, faults):
    """Half of the graph, decoys and stale values of some nodes committed and
    flushed into tables; keys declared and seeks made; then the rest, the
    final values and the tombstones of the decoys committed on top,
    unflushed. The answers must be those of the final graph alone."""
    rng = random.Random(seed * 7919 + 1)
    nodes, edges = list(graph.nodes), list(graph.edges)
    rng.shuffle(nodes)
    rng.shuffle(edges)
    node_cut, edge_cut = len(nodes) // 2, len(edges) // 2
    first_keys = set()
    for label, key, props in nodes[:node_cut]:
        first_keys.add(key)
        client.upsert_node(label, node_uuid(key), props)
    stale = [key for key in graph.rewritten if key in first_keys]
    by_key = {key: (label, props) for label, key, props in graph.nodes}
    for key in stale:
        label, props = by_key[key]
        client.upsert_node(label, node_uuid(key), {"k": key, "u": f"key{key}", "v": 12345, "s": "stale", "w": 0.5,
                                                         "b": True})
    for label, key, props in graph.decoy_nodes:
        client.upsert_node(label, node_uuid(key), props)
    for kind, src, dst, props in edges[:edge_cut] + graph.decoy_edges:
        client.upsert_edge(kind, node_uuid(src), node_uuid(dst), props)
    # Every fifth of these relationships is written again, with its final
    # properties, after the flush; in the tables it keeps a stale value.
    for kind, src, dst, props in edges[:edge_cut][::5]:
        client.upsert_edge(kind, node_uuid(src), node_uuid(dst), {"x": 77})
    client.commit()
    client.flush()
    declare_keys(client)
    warm_seeks(client, graph, faults)
    for label, key, props in nodes[node_cut:]:
        client.upsert_node(label, node_uuid(key), props)
    by_python, by_cypher = stale[::2], stale[1::2]
    for key in by_python:
        label, props = by_key[key]
        client.upsert_node(label, node_uuid(key), props)
    for kind, src, dst, props in edges[edge_cut:] + edges[:edge_cut][::5]:
        client.upsert_edge(kind, node_uuid(src), node_uuid(dst), props)
    for kind, src, dst, _ in graph.decoy_edges:
        client.tombstone_edge(kind, node_uuid(src), node_uuid(dst))
    for label, key, _ in graph.decoy_nodes:
        client.tombstone_node(label, node_uuid(key))
    client.commit()
    # The other stale nodes get their final values from Cypher SET, which
    # finds them by key in the tables; setting null removes a property.
    for key in by_cypher:
        label, props = by_key[key]
        sets = ", ".join(f"n.{name} = $p.{name}" for name, _ in NODE_COLUMNS[2:])
        client.cypher(f"MATCH (n:{label} {{k: $k}}) SET {sets}",
                      {"k": key, "p": {name: props.get(name) for name, _ in NODE_COLUMNS}})
    client.commit()


# ---------------------------------------------------------------- queries

@dataclass(frozen=True)
class Dialect:
    velkor: str
    kuzu: str


@dataclass
class Query:
    template: str
    pieces: list
    ordered: bool = False  # ORDER BY fixes the order of every row
    collected: tuple = ()  # columns holding collect(): compared as multisets

    def text(self, engine):
        return "".join(p if isinstance(p, str) else getattr(p, engine) for p in self.pieces)


class QueryMaker:
    """One seed's queries. `faults` names the known faults of velkor whose
    query shapes are written so that they do not show (see KNOWN_FAULTS)."""

    def __init__(self, graph, seed, faults):
        self.graph, self.rng, self.faults = graph, random.Random(seed * 104729 + 3), faults

    # ---- small choices
    def label(self, optional=True):
        if optional and self.rng.random() < 0.35:
            return ""
        return ":" + self.rng.choice(LABELS)

    def node(self, var, optional=True):
        """`(var:Label {prop: constant})`, label and map each sometimes."""
        text = var + self.label(optional)
        if self.rng.random() < 0.25:
            prop = self.rng.choice(["v", "s", "b", "k", "u"])
            value = self.rng.choice(["true", "false"]) if prop == "b" else self.constant(prop)
            text += f" {{{prop}: {value}}}"
        return f"({text})"

    def rel(self, name, optional=True):
        roll = self.rng.random()
        kind = "" if optional and roll < 0.3 else ":R|S" if roll < 0.4 else ":" + self.rng.choice(TYPES)
        return f"[{name}{kind}]"

    def arrow(self, rel):
        ways = [f"-{rel}->", f"<-{rel}-"] + ([] if self.graph.loops else [f"-{rel}-"])
        return self.rng.choice(ways)

    def constant(self, name):
        values = self.graph.values(name)
        if name == "w":
            return repr(self.rng.choice(values)) if values and self.rng.random() < 0.7 else "0.0"
        if name in ("s", "u"):
            return "'" + (self.rng.choice(values) if values and self.rng.random() < 0.8 else "zz") + "'"
        return str(self.rng.choice(values)) if values else "0"

    def atom(self, var, bare=True):
        rng, c = self.rng, self.constant
        if not bare:
            return rng.choice([lambda: f"{var}.b = true", lambda: f"{var}.v > {c('v')}",
                               lambda: f"{var}.s = {c('s')}", lambda: f"{var}.k IN [{c('k')}, {c('k')}]",
                               lambda: f"{var}.w IS NULL"])()
        return rng.choice([
            lambda: f"{var}.v > {c('v')}", lambda: f"{var}.v = {c('v')}", lambda: f"{var}.v <= {c('v')}",
            lambda: f"{var}.w < {c('w')}", lambda: f"{var}.w >= {c('w')}", lambda: f"{var}.s = {c('s')}",
            lambda: f"{var}.s STARTS WITH 'h'", lambda: f"{var}.s IN [{c('s')}, {c('s')}]",
            lambda: f"{var}.v IS NULL", lambda: f"{var}.s IS NOT NULL", lambda: f"{var}.b = true",
            lambda: f"{var}.b", lambda: f"{var}.k = {c('k')}", lambda: f"{var}.k IN [{c('k')}, {c('k')}, {c('k')}]",
            lambda: f"{var}.s < {c('s')}", lambda: f"{var}.v + 1 > {var}.w", lambda: f"{var}.u = {c('u')}",
            lambda: f"{var}.u IN [{c('u')}, {c('u')}]",
        ])()

    def pred(self, var, depth=0, bare=True):
        """A predicate on `var`'s properties; `bare=False` leaves out a bare
        boolean property as the condition (kuzu's fault with CASE WHEN n.b,
        see ORACLE_FAULTS)."""
        roll = self.rng.random()
        if depth < 1 and roll < 0.2:
            return f"({self.pred(var, depth + 1, bare)} AND {self.pred(var, depth + 1, bare)})"
        if depth < 1 and roll < 0.4:
            return f"({self.pred(var, depth + 1, bare)} OR {self.pred(var, depth + 1, bare)})"
        if depth < 1 and roll < 0.5:
            return f"NOT ({self.pred(var, depth + 1, bare)})"
        return self.atom(var, bare)

    def rel_pred(self, var):
        return self.rng.choice([f"{var}.x > {self.rng.randint(0, 4)}", f"{var}.x IS NULL",
                                f"{var}.x = {self.rng.randint(0, 5)}", f"{var}.x IS NOT NULL"])

    def proj(self, var):
        return self.rng.choice([f"{var}.v", f"{var}.w", f"{var}.s", f"{var}.b", f"{var}.v + 1", f"{var}.w * 2",
                                f"{var}.v + {var}.w", f"coalesce({var}.v, -1)", f"size({var}.s)",
                                f"{var}.v % 3", f"{var}.v * {var}.k", f"toUpper({var}.s)", f"abs({var}.w)"])

    def where(self, conds, rels=()):
        """A WHERE of the conjuncts `conds`. With two or more relationship
        variables kuzu is also told in words that they are distinct, so that
        both engines answer by the same rule; velkor too while that rule is
        a known fault of velkor."""
        velkor, kuzu = list(conds), list(conds)
        if len(rels) > 1:
            distinct = " AND ".join(f"{a} <> {b}" for i, a in enumerate(rels) for b in rels[i + 1:])
            kuzu.insert(0, distinct)
            if "relationship_bound_twice" in self.faults:
                velkor.insert(0, distinct)
        return [Dialect(velkor=" WHERE " + " AND ".join(velkor) if velkor else "",
                        kuzu=" WHERE " + " AND ".join(kuzu) if kuzu else "")]

    def maybe(self, prob, make):
        return [make()] if self.rng.random() < prob else []

    # ---- templates: each returns a Query
    def scan_filter(self):
        return Query("scan_filter", [f"MATCH (n{self.label()})", *self.where([self.pred("n")]),
                                     f" RETURN n.k AS k, {self.proj('n')} AS p"])

    def order_limit(self):
        key = self.rng.choice(["v", "w", "s", "b"])
        desc = self.rng.random() < 0.5
        # Nulls placed in words: see the DIFFERENCES entry on descending order.
        order = f"n.{key} IS NULL DESC, n.{key} DESC" if desc else f"n.{key}"
        skip = f" SKIP {self.rng.randint(0, 3)}" if self.rng.random() < 0.3 else ""
        return Query("order_limit", [f"MATCH (n{self.label()})", *self.where(self.maybe(0.5, lambda: self.pred("n"))),
                                     f" RETURN n.k AS k, n.{key} AS p ORDER BY {order}, n.k{skip}"
                                     f" LIMIT {self.rng.randint(1, 8)}"], ordered=True)

    def aggregates(self, var):
        prop = self.rng.choice(["v", "w"])
        return (f"count(*) AS c, count({var}.{prop}) AS cv, sum({var}.{prop}) AS su, min({var}.{prop}) AS lo, "
                f"max({var}.{prop}) AS hi, avg({var}.{prop}) AS av, collect({var}.{prop}) AS co, "
                f"min({var}.s) AS ls, count(DISTINCT {var}.s) AS ds, sum(DISTINCT {var}.{prop}) AS sd, "
                f"avg(DISTINCT {var}.{prop}) AS ad, collect(DISTINCT {var}.s) AS cd")

    def group_agg(self):
        group = self.rng.choice(["n.s", "n.b", "n.v", "n.v > 1"])
        return Query("group_agg", [f"MATCH (n{self.label()})", *self.where(self.maybe(0.4, lambda: self.pred("n"))),
                                   f" RETURN {group} AS g, {self.aggregates('n')}"], collected=("co", "cd"))

    def global_agg(self):
        return Query("global_agg", [f"MATCH (n{self.label()})", *self.where(self.maybe(0.6, lambda: self.pred("n"))),
                                    f" RETURN {self.aggregates('n')}"], collected=("co", "cd"))

    def hop1(self):
        conds = self.maybe(0.5, lambda: self.pred("a")) + self.maybe(0.4, lambda: self.pred("b")) + \
            self.maybe(0.3, lambda: self.rel_pred("r"))
        return Query("hop1", [f"MATCH {self.node('a')}{self.arrow(self.rel('r'))}{self.node('b')}",
                              *self.where(conds), " RETURN a.k AS a, b.k AS b, r.x AS x"])

    def two_rels(self):
        """Two relationships in one MATCH: a chain or two comma-separated
        patterns sharing a node."""
        r1, r2 = self.rel("r1"), self.rel("r2")
        if self.rng.random() < 0.6:
            pattern = f"{self.node('a')}{self.arrow(r1)}{self.node('b')}{self.arrow(r2)}{self.node('c')}"
        else:
            pattern = f"{self.node('a')}{self.arrow(r1)}{self.node('b')}, {self.node('c')}{self.arrow(r2)}(b)"
        return pattern

    def hop2(self):
        conds = self.maybe(0.4, lambda: self.pred("a")) + self.maybe(0.3, lambda: self.pred("c"))
        ret = self.rng.choice([" RETURN a.k AS a, b.k AS b, c.k AS c", " RETURN count(*) AS n",
                               " RETURN b.k AS b, count(*) AS n, collect(c.k) AS co"])
        return Query("hop2", [f"MATCH {self.two_rels()}", *self.where(conds, ("r1", "r2")), ret], collected=("co",))

    def optional(self):
        head = [f"MATCH (a{self.label()})", *self.where(self.maybe(0.5, lambda: self.pred("a")))]
        if self.rng.random() < 0.7:
            rels, pattern = ("r",), f"(a){self.arrow(self.rel('r'))}{self.node('b')}"
        else:
            rels = ("r1", "r2")
            pattern = f"(a){self.arrow(self.rel('r1'))}(m){self.arrow(self.rel('r2'))}(b{self.label()})"
        body = [f" OPTIONAL MATCH {pattern}", *self.where(self.maybe(0.5, lambda: self.pred("b")), rels)]
        ret = self.rng.choice([" RETURN a.k AS a, b.k AS b", " RETURN a.k AS a, count(b) AS n, collect(b.v) AS co",
                               " RETURN a.k AS a, b.s AS s, b IS NULL AS missing"])
        return Query("optional", head + body + [ret], collected=("co",))

    def degree_top(self):
        counted = self.rng.choice(["count(r)", "count(*)", "count(DISTINCT b)"])
        having = self.maybe(0.4, lambda: f" WHERE d > {self.rng.randint(0, 3)}")
        limit = self.rng.randint(1, 6)
        return Query("degree_top", [f"MATCH (a{self.label()}){self.arrow(self.rel('r'))}(b{self.label()})",
                                    f" WITH a, {counted} AS d", *having,
                                    f" RETURN a.k AS k, d ORDER BY d DESC, k LIMIT {limit}"], ordered=True)

    def unwind(self):
        roll = self.rng.random()
        if roll < 0.4:
            prop = self.rng.choice(["k", "u"])
            keys = ", ".join(self.constant(prop) for _ in range(self.rng.randint(1, 4)))
            missing = "-1" if prop == "k" else "'none'"
            if self.rng.random() < 0.5:
                where = f"MATCH (n{self.label()}) WHERE n.{prop} = key"
            else:
                where = f"MATCH (n{self.label()} {{{prop}: key}})"
            return Query("unwind", [f"UNWIND [{keys}, {missing}] AS key {where} RETURN key, n.v AS v"])
        if roll < 0.7:
            return Query("unwind", [f"MATCH (n{self.label()})", *self.where(self.maybe(0.4, lambda: self.pred("n"))),
                                    " UNWIND [n.v, n.k, null] AS x RETURN n.k AS k, x"])
        return Query("unwind", [f"MATCH (n{self.label()}) WITH collect(n.v) AS vs UNWIND vs AS x"
                                f" RETURN x, count(*) AS c"])

    def case(self):
        if self.rng.random() < 0.5:
            expr = f"CASE WHEN {self.pred('n', bare=False)} THEN 'yes' WHEN {self.pred('n', bare=False)} THEN 'maybe' " \
                "ELSE 'no' END"
        else:
            expr = f"CASE n.s WHEN {self.constant('s')} THEN 1 WHEN 'hub' THEN 2 ELSE 0 END"
        if self.rng.random() < 0.4:
            counted = f"CASE WHEN {self.pred('n', bare=False)} THEN 1 ELSE 0 END"
            return Query("case", [f"MATCH (n{self.label()}) RETURN sum({counted}) AS t, count(*) AS c"])
        return Query("case", [f"MATCH (n{self.label()}) RETURN n.k AS k, {expr} AS e"])

    def subquery(self):
        target = f"m{self.label()}"
        conds = [self.pred("m")] if self.rng.random() < 0.4 else []
        if self.rng.random() < 0.4:
            prop = self.rng.choice(["v", "s", "k", "u"])
            value = self.constant(prop)
            if "exists_property_map" in self.faults:
                conds.append(f"m.{prop} = {value}")
            else:
                target += f" {{{prop}: {value}}}"
        inner = f"EXISTS {{ MATCH (n){self.arrow(self.rel('q'))}({target})"
        inner += (f" WHERE {' AND '.join(conds)} }}" if conds else " }")
        roll = self.rng.random()
        if roll < 0.3:
            return Query("exists", [f"MATCH (n{self.label()}) WHERE {inner} RETURN n.k AS k"])
        if roll < 0.5:
            return Query("exists", [f"MATCH (n{self.label()}) WHERE NOT {inner} RETURN n.k AS k"])
        if roll < 0.7:
            return Query("exists", [f"MATCH (n{self.label()}) WHERE {self.pred('n')} OR {inner} RETURN n.k AS k"])
        if roll < 0.85:
            return Query("exists", [f"MATCH (n{self.label()}) RETURN n.k AS k, "
                                    f"CASE WHEN {inner} THEN 'yes' ELSE 'no' END AS e"])
        return Query("exists", [f"MATCH (n{self.label()}) RETURN n.k AS k, {inner} AS e"])

    def shortest(self):
        """shortestPath / allShortestPaths between two distinct nodes given by
        their keys, written in kuzu as SHORTEST / ALL SHORTEST."""
        (la, ka, _), (lb, kb, _) = self.rng.sample(self.graph.nodes, 2)
        kind = self.rng.choice(["", ":R", ":S"])
        high = self.rng.randint(2, 5)
        every = self.rng.random() < 0.5
        left, right = self.rng.choice([("-", "->"), ("<-", "-")] + ([] if self.graph.loops else [("-", "-")]))
        a, b = f"a:{la} {{k: {ka}}}", f"b:{lb} {{k: {kb}}}"
        function = "allShortestPaths" if every else "shortestPath"
        if "shortest_path_property_maps" in self.faults:
            velkor = f"MATCH ({a}), ({b}) MATCH p = {function}((a){left}[{kind}*..{high}]{right}(b))"
        else:
            velkor = f"MATCH p = {function}(({a}){left}[{kind}*..{high}]{right}({b}))"
        kuzu = f"MATCH p = ({a}){left}[{kind}* {'ALL SHORTEST' if every else 'SHORTEST'} 1..{high}]{right}({b})"
        ret = " RETURN length(p) AS l, count(*) AS n" if every else " RETURN length(p) AS l"
        return Query("shortest", [Dialect(velkor=velkor, kuzu=kuzu), ret])

    def lookup(self):
        """Equality on a unique or indexed property of one label: the shape
        that seeks answer."""
        label, key, props = self.rng.choice(self.graph.nodes)
        prop = self.rng.choice(["k", "u", "v"])
        value = {"k": str(key), "u": f"'key{key}'", "v": str(props.get("v", 0))}[prop]
        match = self.rng.choice([f"MATCH (n:{label} {{{prop}: {value}}})", f"MATCH (n:{label}) WHERE n.{prop} = {value}"])
        if self.rng.random() < 0.4:
            return Query("lookup", [match, f" MATCH (n){self.arrow(self.rel('r'))}(m) RETURN n.k AS k, m.k AS m"])
        return Query("lookup", [match, " RETURN n.k AS k, n.v AS v, n.s AS s"])

    def join_value(self):
        """Two node patterns joined on a value: a cartesian product filtered."""
        left, op, right = self.rng.choice([("a.v", "=", "b.v"), ("a.s", "=", "b.s"), ("a.w", "<", "b.w"),
                                           ("a.v", "=", "b.w")])
        # kuzu's equality join drops rows (see ORACLE_FAULTS): it is told the
        # same thing as NOT (x <> y), which is equal under null logic too.
        cond = Dialect(velkor=f"{left} {op} {right}",
                       kuzu=f"NOT ({left} <> {right})" if op == "=" else f"{left} {op} {right}")
        ret = self.rng.choice([" RETURN count(*) AS n", " RETURN a.k AS a, b.k AS b",
                               " RETURN a.s AS s, count(DISTINCT b) AS n"])
        second = self.rng.choice([", ", " MATCH "])
        return Query("join_value", [f"MATCH (a{self.label(False)}){second}(b{self.label()}) WHERE ", cond,
                                    f" AND a.k < b.k{ret}"])

    def with_then_match(self):
        return Query("with_then_match", [
            f"MATCH (a){self.arrow(self.rel('r'))}(b{self.label()}) WITH b, count(*) AS d",
            f" WHERE d > {self.rng.randint(0, 2)} MATCH (b){self.arrow(self.rel('q'))}(c{self.label()})",
            " RETURN b.k AS b, d, count(c) AS n, collect(c.s) AS co"], collected=("co",))

    def optional_chain(self):
        if self.rng.random() < 0.5:
            return Query("optional_chain", [
                f"MATCH (a{self.label()}) OPTIONAL MATCH (a){self.arrow(self.rel('r'))}(b)",
                f" OPTIONAL MATCH (b){self.arrow(self.rel('q'))}(c{self.label()})",
                " RETURN a.k AS a, b.k AS b, c.k AS c"])
        cond = self.rng.choice(["b.v > a.v", Dialect("b.s = a.s", "NOT (b.s <> a.s)"), "r.x >= a.v", "b.k < a.k"])
        return Query("optional_chain", [
            f"MATCH (a{self.label()}) OPTIONAL MATCH (a){self.arrow(self.rel('r'))}(b{self.label()}) WHERE ", cond,
            " RETURN a.k AS a, count(b) AS n, max(b.k) AS hi"])

    def distinct_with(self):
        return Query("distinct_with", [f"MATCH (a{self.label()}){self.arrow(self.rel('r'))}(b)",
                                       " WITH DISTINCT a, b.s AS s RETURN s, count(*) AS n, sum(a.v) AS sv"])

    def label_test(self):
        """A label test in WHERE (kuzu writes it with label())."""
        label = self.rng.choice(LABELS)
        test = Dialect(velkor=f"n:{label}", kuzu=f"label(n) = '{label}'")
        joiner = self.rng.choice([" OR ", " AND NOT "])
        return Query("label_test", ["MATCH (n) WHERE ", test, f"{joiner}({self.pred('n')})",
                                    " RETURN n.k AS k, n.v AS v"])

    def collect_unwind(self):
        return Query("collect_unwind", [
            f"MATCH (n{self.label()})", *self.where(self.maybe(0.5, lambda: self.pred("n"))),
            f" WITH collect(n.k) AS ks UNWIND ks AS key MATCH (m {{k: key}}){self.arrow(self.rel('r'))}(x)",
            " RETURN key, count(x) AS n, min(x.k) AS lo"])

    def cycle(self):
        """Triangles and three-step chains: cyclic patterns, the shape of
        worst-case optimal joins."""
        r1, r2, r3 = self.rel("r1"), self.rel("r2"), self.rel("r3")
        roll = self.rng.random()
        if roll < 0.4:
            pattern = f"(a{self.label()}){self.arrow(r1)}(b){self.arrow(r2)}(c){self.arrow(r3)}(a)"
        elif roll < 0.7:
            pattern = f"(a{self.label()}){self.arrow(r1)}(b), (b){self.arrow(r2)}(c), (a){self.arrow(r3)}(c)"
        else:
            pattern = f"(a{self.label()}){self.arrow(r1)}(b){self.arrow(r2)}(c){self.arrow(r3)}(d{self.label()})"
        ret = self.rng.choice([" RETURN count(*) AS n", " RETURN a.k AS a, count(*) AS n",
                               " RETURN a.k AS a, b.k AS b, c.k AS c"])
        conds = self.maybe(0.3, lambda: self.pred("b"))
        return Query("cycle", [f"MATCH {pattern}", *self.where(conds, ("r1", "r2", "r3")), ret])

    def hop_group(self):
        """Grouping over one hop, the shape of fused expansion aggregates."""
        ret = self.rng.choice([" RETURN a.k AS k, count(*) AS n, sum(r.x) AS sx, collect(b.k) AS co",
                               " RETURN b.s AS s, count(r) AS n, avg(r.x) AS ax, min(a.k) AS lo",
                               " RETURN count(*) AS n, count(DISTINCT a) AS da, count(DISTINCT b.s) AS ds"])
        return Query("hop_group", [f"MATCH {self.node('a')}{self.arrow(self.rel('r'))}{self.node('b')}",
                                   *self.where(self.maybe(0.3, lambda: self.pred("b"))), ret], collected=("co",))

    def top_then_expand(self):
        key = self.rng.choice(["v", "w", "k"])
        order = f"n.{key} IS NULL DESC, n.{key} DESC, n.k" if self.rng.random() < 0.5 else f"n.{key}, n.k"
        return Query("top_then_expand", [f"MATCH (n{self.label()}) WITH n ORDER BY {order} LIMIT {self.rng.randint(1, 5)}"
                                         f" MATCH (n){self.arrow(self.rel('r'))}(m) RETURN n.k AS k, m.k AS m"])

    def edge_count(self):
        kind = self.rng.choice(["", ":R", ":S"])
        ret = self.rng.choice([" RETURN count(r) AS n", " RETURN count(*) AS n, sum(r.x) AS sx, max(r.x) AS hi"])
        return Query("edge_count", [f"MATCH (){self.arrow(f'[r{kind}]')}(){ret}"])

    def varlen(self):
        low, high = self.rng.choice([(1, 2), (1, 3), (2, 3), (2, 2)])
        kind = self.rng.choice(["", ":R", ":S"])
        step = Dialect(velkor=f"[{kind}*{low}..{high}]", kuzu=f"[{kind}* TRAIL {low}..{high}]")
        start = self.constant("k")
        direction = self.rng.random()
        left, right = ("-", "->") if direction < 0.5 or self.graph.loops else ("<-", "-") if direction < 0.7 \
            else ("-", "-")
        return Query("varlen", [f"MATCH (a{self.label()} {{k: {start}}}){left}", step,
                                f"{right}(b) RETURN b.k AS b, count(*) AS n"])

    def with_chain(self):
        return Query("with_chain", [f"MATCH (n{self.label()})", *self.where(self.maybe(0.3, lambda: self.pred("n"))),
                                    " WITH n.s AS g, avg(n.v) AS m, count(*) AS c, max(n.w) AS hi",
                                    f" WHERE c > {self.rng.randint(0, 2)} RETURN g, m, c, hi"])

    def distinct(self):
        return Query("distinct", [f"MATCH (a{self.label()}){self.arrow(self.rel('r'))}(b{self.label()})",
                                  f" RETURN DISTINCT a.s AS s, b.b AS bb"])

    TEMPLATES = ("scan_filter", "order_limit", "group_agg", "global_agg", "hop1", "hop2", "optional",
                 "degree_top", "unwind", "case", "subquery", "varlen", "with_chain", "distinct", "shortest",
                 "lookup", "hop_group", "top_then_expand", "edge_count", "join_value", "with_then_match",
                 "optional_chain", "distinct_with", "label_test", "collect_unwind", "cycle")

    def queries(self, per_template):
        return [getattr(self, name)() for name in self.TEMPLATES for _ in range(per_template)]


# ---------------------------------------------------------------- comparison

def normalize(value, collected):
    """The value as both engines should give it. kuzu's integer sums come as
    Decimal (INT128) and its collect() over no rows as null: see
    DIFFERENCES."""
    if isinstance(value, decimal.Decimal) and value == value.to_integral_value():
        return int(value)
    if collected:
        return sorted((normalize(v, False) for v in (value or [])), key=_sort_key)
    if isinstance(value, list):
        return [normalize(v, False) for v in value]
    return value


def _sort_key(value):
    if value is None:
        return (0, "")
    if isinstance(value, bool):
        return (1, value)
    if isinstance(value, (int, float)):
        return (2, round(float(value), 6))
    return (3, repr(value))


def row_key(row):
    return tuple(_sort_key(v) if not isinstance(v, list) else (4, repr([_sort_key(x) for x in v])) for v in row)


def same_value(a, b):
    if type(a) is not type(b):
        return False
    if isinstance(a, float):
        return (math.isnan(a) and math.isnan(b)) or math.isclose(a, b, rel_tol=1e-9, abs_tol=1e-12)
    if isinstance(a, list):
        return len(a) == len(b) and all(same_value(x, y) for x, y in zip(a, b))
    return a == b


def canonical(columns, rows, query):
    """Rows as tuples in column order, values normalized; sorted unless the
    query's ORDER BY fixes the order."""
    out = [tuple(normalize(row[i], columns[i] in query.collected) for i in range(len(columns))) for row in rows]
    return out if query.ordered else sorted(out, key=row_key)


def same_rows(a, b):
    return len(a) == len(b) and all(len(x) == len(y) and all(same_value(u, v) for u, v in zip(x, y))
                                    for x, y in zip(a, b))


def describe(got, want, query):
    """Both answers, or what only one of them has when they are long."""
    if isinstance(got, str) or len(repr(got)) + len(repr(want)) < 1600:
        return f"  velkor answered {got}\n  kuzu answered   {want}"
    if query.ordered:
        at = next((i for i, (x, y) in enumerate(zip(got, want)) if not same_rows([x], [y])), min(len(got), len(want)))
        return (f"  {len(got)} rows and {len(want)} rows, first difference at row {at}: "
                f"velkor {got[at:at + 3]}, kuzu {want[at:at + 3]}")
    only_velkor, only_kuzu = list(got), []
    for row in want:
        match = next((i for i, x in enumerate(only_velkor) if same_rows([x], [row])), None)
        if match is None:
            only_kuzu.append(row)
        else:
            only_velkor.pop(match)
    return (f"  velkor {len(got)} rows, kuzu {len(want)} rows\n  only velkor's: {only_velkor[:20]}\n"
            f"  only kuzu's:   {only_kuzu[:20]}")
