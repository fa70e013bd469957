"""A grammar of read-query templates with random choices for the
differential test against kuzu (tests/test_differential_kuzu.py).

A query is a list of pieces; a piece is either text or a `Dialect` that reads
differently in each engine (kuzu needs TRAIL on variable-length steps to walk
each relationship once, and is told in words that relationships of one MATCH
are distinct). Everything else is the same text in both engines."""

import random
from dataclasses import dataclass, field

from kuzu_oracle_graph import LABELS, TYPES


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
    params: dict = field(default_factory=dict)  # given to both engines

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
                               lambda: f"{var}.s = {c('s')}",
                               # an IN list is spelled as equalities here (kuzu's
                               # fault case_when_in_list)
                               lambda: f"({var}.k = {c('k')} OR {var}.k = {c('k')})",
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
        pieces = [f"MATCH (n{self.label()})", *self.where(self.maybe(0.4, lambda: self.pred("n"))),
                  f" RETURN {group} AS g, {self.aggregates('n')}"]
        if self.rng.random() < 0.4:  # the groups' top: g is unique among them, nulls last ascending
            pieces.append(f" ORDER BY c DESC, g SKIP {self.rng.randint(0, 2)} LIMIT {self.rng.randint(1, 4)}")
            return Query("group_agg", pieces, ordered=True, collected=("co", "cd"))
        return Query("group_agg", pieces, collected=("co", "cd"))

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
            first, second = self.pred("n", bare=False), self.pred("n", bare=False)
            expr = f"CASE WHEN {first} THEN 'yes' WHEN {second} THEN 'maybe' ELSE 'no' END"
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
        match = self.rng.choice([f"MATCH (n:{label} {{{prop}: {value}}})",
                                 f"MATCH (n:{label}) WHERE n.{prop} = {value}"])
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
        limit = self.rng.randint(1, 5)
        return Query("top_then_expand", [f"MATCH (n{self.label()}) WITH n ORDER BY {order} LIMIT {limit}"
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
                                  " RETURN DISTINCT a.s AS s, b.b AS bb"])

    def order_ties(self):
        """ORDER BY over repeated values with SKIP and LIMIT and no tie-break:
        which of the tied rows come back is open, so only the sort keys (and
        values that follow from them) are returned, whose list is fixed."""
        key = self.rng.choice(["n.v", "n.w", "n.s", "n.b", "n.v % 3", "size(n.s)"])
        desc = self.rng.random() < 0.5
        # Nulls placed in words: see the DIFFERENCES entry on descending order.
        order = f"({key}) IS NULL DESC, {key} DESC" if desc else key
        page = f" SKIP {self.rng.randint(0, 4)}" if self.rng.random() < 0.5 else ""
        # Now and then a page longer than the first batches of rows taken
        # for a LIMIT.
        most = self.rng.choice([6, 6, 6, 200])
        page += f" LIMIT {self.rng.randint(0, most)}" if self.rng.random() < 0.8 else ""
        where = self.where(self.maybe(0.4, lambda: self.pred("n")))
        roll = self.rng.random()
        if roll < 0.4:
            tail = f" RETURN {key} AS p ORDER BY {order}{page}"
        elif roll < 0.6:
            tail = f" RETURN {key} AS p, ({key}) IS NULL AS z, n.k > 0 AS t ORDER BY {order}{page}"
        elif roll < 0.8:
            tail = f" RETURN DISTINCT {key} AS p ORDER BY {order.replace(key, 'p')}{page}"
        else:  # a page of group counts, ordered by the count alone
            tail = (f" WITH {key} AS g, count(*) AS c RETURN c ORDER BY c"
                    f"{' DESC' if desc else ''}{page}")
        return Query("order_ties", [f"MATCH (n{self.label()})", *where, tail], ordered=True)

    def param_seek(self):
        """Lookups by parameters: long lists of keys (past the batches a
        list seek takes at once), present and absent, and a single value;
        each text is asked twice with other values, as a reused plan is."""
        label = self.label()
        prop = self.rng.choice(["k", "u", "v"])
        present = [p[prop] for lab, _, p in self.graph.nodes if prop in p and (not label or lab == label[1:])]
        count = self.rng.choice([1, 3, 40, 300])

        def values():
            absent = [-5, 10**6] if prop != "u" else ["none", "key"]
            picked = [self.rng.choice(present) for _ in range(count)] if present else []
            # kuzu types an empty list parameter as a list of strings, which
            # its binder then refuses against a number: never send one empty.
            return picked + self.rng.sample(absent, self.rng.randint(0 if picked else 1, 2))

        shape = self.rng.random()
        if shape < 0.4:
            text = f"MATCH (n{label}) WHERE n.{prop} IN $vs RETURN n.k AS k, n.s AS s"
        elif shape < 0.7:
            text = f"UNWIND $vs AS x MATCH (n{label} {{{prop}: x}}) RETURN x, n.k AS k"
        else:
            text = f"UNWIND $vs AS x MATCH (n{label}) WHERE n.{prop} = x RETURN count(*) AS c, count(DISTINCT n) AS d"
        return [Query("param_seek", [text], params={"vs": values()}) for _ in range(2)]

    def correlated_exists(self):
        """EXISTS whose inner WHERE reads the outer row's values (a semi-join
        with a residual), negated, in OR and as a value. kuzu's correlated
        EXISTS repeats and drops rows (see ORACLE_FAULTS): kuzu is given the
        same question as an OPTIONAL MATCH whose matches are counted."""
        # Equalities reach kuzu as NOT (x <> y): its equality join fault, see
        # ORACLE_FAULTS.
        cond = self.rng.choice([("m.v > n.v",) * 2, ("m.k < n.k",) * 2, ("m.s = n.s", "NOT (m.s <> n.s)"),
                                ("m.w >= n.w",) * 2, ("q.x = n.v", "NOT (q.x <> n.v)"),
                                ("m.k <> n.k AND m.b = n.b", "m.k <> n.k AND NOT (m.b <> n.b)")])
        step = f"(n){self.arrow(self.rel('q'))}(m{self.label()})"
        label = self.label()
        roll = self.rng.random()
        pred = self.pred("n") if 0.6 <= roll < 0.8 else None
        found = f"EXISTS {{ MATCH {step} WHERE {cond[0]} }}"
        counted = f"MATCH (n{label}) OPTIONAL MATCH {step} WHERE {cond[1]} WITH n, count(q) AS c"
        if roll < 0.35:
            velkor, kuzu = f"WHERE {found} RETURN n.k AS k", " WHERE c > 0 RETURN n.k AS k"
        elif roll < 0.6:
            velkor, kuzu = f"WHERE NOT {found} RETURN n.k AS k", " WHERE c = 0 RETURN n.k AS k"
        elif roll < 0.8:
            velkor, kuzu = f"WHERE {pred} OR {found} RETURN n.k AS k", f" WHERE {pred} OR c > 0 RETURN n.k AS k"
        else:
            velkor, kuzu = f"RETURN n.k AS k, {found} AS e", " RETURN n.k AS k, c > 0 AS e"
        return Query("correlated_exists", [Dialect(f"MATCH (n{label}) {velkor}", counted + kuzu)])

    def order_two_keys(self):
        """Two sort keys of opposite directions over repeated values: the
        pairs of keys come back in a fixed order, whichever tied rows fill
        the page."""
        first, second = self.rng.sample(["n.v", "n.w", "n.s", "n.b"], 2)
        desc = self.rng.random() < 0.5
        keys = [f"({first}) IS NULL DESC, {first} DESC" if desc else first,
                second if desc else f"({second}) IS NULL DESC, {second} DESC"]
        page = f" SKIP {self.rng.randint(0, 3)}" if self.rng.random() < 0.4 else ""
        page += f" LIMIT {self.rng.randint(1, 7)}"
        return Query("order_two_keys", [f"MATCH (n{self.label()})",
                                        *self.where(self.maybe(0.3, lambda: self.pred("n"))),
                                        f" RETURN {first} AS p, {second} AS q ORDER BY {', '.join(keys)}{page}"],
                     ordered=True)

    def union(self):
        """UNION (rows made distinct) and UNION ALL of two reads."""
        prop = self.rng.choice(["s", "v", "b"])
        every = self.rng.random() < 0.5
        second = self.rng.choice([f"MATCH (m{self.label()}) WHERE {self.pred('m')} RETURN m.{prop} AS x",
                                  f"MATCH (a){self.arrow(self.rel('r'))}(m{self.label()}) RETURN m.{prop} AS x"])
        return Query("union", [f"MATCH (n{self.label()})", *self.where(self.maybe(0.5, lambda: self.pred("n"))),
                               f" RETURN n.{prop} AS x UNION{' ALL' if every else ''} {second}"])

    def distinct_aggs(self):
        """A DISTINCT aggregate or a collect() size over an expansion, where
        the same partner and value come back through several rows. (One
        aggregate a query: kuzu's fault with several, see ORACLE_FAULTS.)"""
        group = self.rng.choice(["a.k", "a.s", "b.b", "r.x"])
        # size() of an empty collect(): kuzu's collect over no values is
        # null (see DIFFERENCES), so kuzu is told to count that as 0.
        sized = Dialect("size(collect(DISTINCT b.v)) AS sv", "coalesce(size(collect(DISTINCT b.v)), 0) AS sv")
        aggs = self.rng.sample(["count(DISTINCT b) AS db", "count(DISTINCT b.s) AS ds", sized,
                                "sum(DISTINCT b.v) AS sd", "count(DISTINCT r.x) AS dx", "min(DISTINCT b.w) AS lw",
                                "collect(DISTINCT r.x) AS co", "count(DISTINCT a) AS da"], 1)
        listed = [piece for agg in aggs for piece in (", ", agg)][1:]
        return Query("distinct_aggs", [f"MATCH {self.node('a')}{self.arrow(self.rel('r'))}{self.node('b')}",
                                       *self.where(self.maybe(0.3, lambda: self.pred("a"))),
                                       f" RETURN {group} AS g, ", *listed], collected=("co",))

    def optional_where(self):
        """OPTIONAL MATCH whose WHERE tests the relationship and the optional
        node: a row that fails keeps its start with nulls."""
        conds = [self.rel_pred("r")] + self.maybe(0.6, lambda: self.pred("b"))
        if self.rng.random() < 0.3:
            conds.append(self.rng.choice(["b.v >= a.v", "a.k <> b.k", "r.x < b.v"]))
        ret = self.rng.choice([" RETURN a.k AS a, b.k AS b, r.x AS x",
                               " RETURN a.k AS a, count(r) AS n, sum(r.x) AS sx, collect(b.k) AS co",
                               " RETURN b IS NULL AS missing, count(*) AS n"])
        return Query("optional_where", [f"MATCH (a{self.label()})",
                                        *self.where(self.maybe(0.4, lambda: self.pred("a"))),
                                        f" OPTIONAL MATCH (a){self.arrow(self.rel('r'))}(b{self.label()})",
                                        *self.where(conds), ret], collected=("co",))

    def match_match(self):
        """Two MATCH clauses sharing variables: relationships of different
        clauses may be the same one."""
        first = f"MATCH (a{self.label()}){self.arrow(self.rel('r1'))}(b)"
        roll = self.rng.random()
        if roll < 0.4:
            second = f" MATCH (b){self.arrow(self.rel('r2'))}(c{self.label()})"
            ret = self.rng.choice([" RETURN a.k AS a, b.k AS b, c.k AS c", " RETURN count(*) AS n",
                                   " RETURN c.s AS s, count(*) AS n, count(DISTINCT a) AS da"])
        elif roll < 0.7:
            second = f" MATCH (a){self.arrow(self.rel('r2'))}(b)"
            ret = self.rng.choice([" RETURN a.k AS a, b.k AS b, r1.x AS x1, r2.x AS x2", " RETURN count(*) AS n"])
        else:
            # kuzu's equality join fault: see ORACLE_FAULTS.
            second = [f" MATCH (c{self.label()}) WHERE ", Dialect("c.v = b.v", "NOT (c.v <> b.v)")]
            ret = self.rng.choice([" RETURN a.k AS a, c.k AS c", " RETURN count(*) AS n"])
        conds = self.maybe(0.4, lambda: self.pred("b"))
        second = second if isinstance(second, list) else [second]
        return Query("match_match", [first, *self.where(conds), *second, ret])

    def having(self):
        """WITH ... WHERE on aggregates, then more work on the kept groups."""
        group = self.rng.choice(["a.s", "a.v", "b.b", "a"])
        cond = self.rng.choice([f"c > {self.rng.randint(0, 3)}", "sx IS NOT NULL AND c >= 2", "hi > lo",
                                f"c > {self.rng.randint(0, 2)} OR sx = {self.rng.randint(0, 5)}"])
        out = "g.k" if group == "a" else "g"
        ret = self.rng.choice([f" RETURN {out} AS g, c, sx, lo, hi", " RETURN count(*) AS groups, sum(c) AS rows"])
        return Query("having", [f"MATCH (a{self.label()}){self.arrow(self.rel('r'))}(b{self.label()})",
                                f" WITH {group} AS g, count(*) AS c, sum(r.x) AS sx, min(b.k) AS lo,"
                                f" max(b.k) AS hi WHERE {cond}", ret])

    def varlen_filtered(self):
        """Variable-length steps whose relationships must all match a
        property map, lower bounds 0 and 2 included. kuzu writes the map as
        a filter of the step, and the path of length 0 (which TRAIL leaves
        out, see DIFFERENCES) as a second query whose rows are added."""
        low, high = self.rng.choice([(0, 2), (0, 3), (2, 2), (1, 3), (0, 1), (2, 3)])
        kind = self.rng.choice(["", ":R", ":S", ":R|S"])
        value = self.rng.randint(0, 5)
        label, start = self.rng.choice(self.graph.nodes)[:2]
        left, right = self.rng.choice([("-", "->"), ("<-", "-")] + ([] if self.graph.loops else [("-", "-")]))
        end = self.label()
        cond = self.maybe(0.3, lambda: self.pred("b"))
        where = f" WHERE {cond[0]}" if cond else ""
        velkor = (f"MATCH (a:{label} {{k: {start}}}){left}[{kind}*{low}..{high} {{x: {value}}}]{right}(b{end})"
                  f"{where} RETURN b.k AS b")
        kuzu = (f"MATCH (a:{label} {{k: {start}}}){left}[{kind}* TRAIL {max(low, 1)}..{high} "
                f"(r, n | WHERE r.x = {value})]{right}(b{end}){where} RETURN b.k AS b")
        if low == 0:
            # The start itself, when it passes the end's label and WHERE.
            if not end or end[1:] == label:
                kuzu += f" UNION ALL MATCH (b:{label} {{k: {start}}}){where} RETURN b.k AS b"
        return Query("varlen_filtered", [Dialect(velkor=velkor, kuzu=kuzu)])

    def undirected(self):
        """One undirected step, also over self-loops, which it matches once
        (kuzu matches them twice, see DIFFERENCES; it is given the two
        directions as two queries, the second without self-loops)."""
        kind = self.rng.choice(["", ":R", ":S"])
        a, b = self.node("a"), self.node("b")
        conds = self.maybe(0.4, lambda: self.pred("a")) + self.maybe(0.3, lambda: self.rel_pred("r"))
        where = f" WHERE {' AND '.join(conds)}" if conds else ""
        ret = " RETURN a.k AS a, b.k AS b, r.x AS x"
        velkor = f"MATCH {a}-[r{kind}]-{b}{where}{ret}"
        back = f" WHERE a.k <> b.k{' AND ' + ' AND '.join(conds) if conds else ''}"
        kuzu = f"MATCH {a}-[r{kind}]->{b}{where}{ret} UNION ALL MATCH {a}<-[r{kind}]-{b}{back}{ret}"
        return Query("undirected", [Dialect(velkor=velkor, kuzu=kuzu)])

    def unwind_nulls(self):
        """UNWIND of lists holding nulls, grouped, filtered and collected."""
        roll = self.rng.random()
        if roll < 0.35:
            items = [self.rng.choice(["null", "1", "2", "0", "-3"]) for _ in range(self.rng.randint(1, 6))]
            return Query("unwind_nulls", [f"UNWIND [{', '.join(items)}] AS x RETURN x, count(*) AS c, "
                                          f"count(x) AS cx"])
        if roll < 0.7:
            prop = self.rng.choice(["s", "v", "b"])
            extra = {"s": "'x'", "v": "5", "b": "false"}[prop]
            return Query("unwind_nulls", [f"MATCH (n{self.label()}) UNWIND [n.{prop}, null, {extra}] AS x",
                                          self.rng.choice([" WITH n, x WHERE x IS NOT NULL", ""]),
                                          " RETURN x, count(*) AS c, collect(n.k) AS co"], collected=("co",))
        # Groups without values are left out: kuzu's collect() of no values
        # is null (see DIFFERENCES), and null + [null] is null.
        return Query("unwind_nulls", [f"MATCH (n{self.label()}) WITH n.s AS s, collect(n.v) AS vs",
                                      " WHERE size(vs) > 0 UNWIND vs + [null] AS x RETURN s, count(x) AS cx, count(*) AS c, sum(x) AS sx"])

    def string_preds(self):
        """STARTS WITH, ENDS WITH and CONTAINS, also on nulls and non-ASCII
        text. (An empty right operand is left out: kuzu's fault, see
        ORACLE_FAULTS.)"""
        op = self.rng.choice(["STARTS WITH", "ENDS WITH", "CONTAINS"])
        needle = self.rng.choice(["'h'", "'b'", "'ub'", "'\u00e9'", "'t\u00e9'", "'a b'", "'H'", "'1'",
                                  "'hub'", "n.s", "'zz'"])
        test = f"n.s {op} {needle}"
        if self.rng.random() < 0.5:
            return Query("string_preds", [f"MATCH (n{self.label()}) RETURN n.k AS k, {test} AS t"])
        negate = self.rng.random() < 0.3
        return Query("string_preds", [f"MATCH (n{self.label()}) WHERE {'NOT ' if negate else ''}{test}",
                                      " RETURN n.k AS k, n.s AS s"])

    def in_lists(self):
        """IN over lists with repeats, of one kind, empty, and negated."""
        prop = self.rng.choice(["v", "s", "k", "b"])
        # The empty list only after `k`, which is never null: see the
        # DIFFERENCES entry on null IN [].
        items = [self.constant(prop) if prop != "b" else self.rng.choice(["true", "false"])
                 for _ in range(self.rng.randint(0 if prop == "k" else 1, 4))]
        test = f"n.{prop} IN [{', '.join(items)}]"
        if self.rng.random() < 0.4:
            return Query("in_lists", [f"MATCH (n{self.label()}) RETURN n.k AS k, {test} AS t, NOT {test} AS f"])
        return Query("in_lists", [f"MATCH (n{self.label()}) WHERE {'NOT ' if self.rng.random() < 0.3 else ''}{test}",
                                  " RETURN n.k AS k"])

    TEMPLATES = ("scan_filter", "order_limit", "group_agg", "global_agg", "hop1", "hop2", "optional",
                 "degree_top", "unwind", "case", "subquery", "varlen", "with_chain", "distinct", "shortest",
                 "lookup", "hop_group", "top_then_expand", "edge_count", "join_value", "with_then_match",
                 "optional_chain", "distinct_with", "label_test", "collect_unwind", "cycle", "order_ties",
                 "distinct_aggs", "optional_where", "match_match", "having", "varlen_filtered", "undirected",
                 "unwind_nulls", "string_preds", "in_lists", "order_two_keys", "union", "param_seek", "correlated_exists")

    # ---- write statements, run alike in both engines between reads
    def writes(self, count):
        """Cypher writes both engines apply the same way: properties set
        (to constants, to expressions of the node's own values, to null),
        relationships deleted, nodes deleted with their relationships and
        nodes created. Each node is matched once by a SET, so that no
        statement reads what it wrote; unique properties are never set.
        A statement is text both engines run, or a `Dialect` whose kuzu form
        may be several statements separated by "; "."""
        made = []
        next_key = 200000
        for _ in range(count):
            roll = self.rng.random()
            match = f"MATCH (n{self.label()}) WHERE {self.pred('n')}"
            if roll < 0.45:
                value = self.rng.choice(["n.v + 1", "7", "null", "n.k % 5", "coalesce(n.v, 0) * 2"])
                other = self.rng.choice([f"n.s = {self.constant('s')}", "n.w = n.w * 2", "n.b = NOT n.b",
                                         "n.s = null", "n.w = 0.25"])
                made.append(f"{match} SET n.v = {value}, {other}")
            elif roll < 0.65:
                made.append(f"MATCH (a{self.label()})-[r{self.rel('r')[2:-1]}]->(b{self.label()}) "
                            f"WHERE {self.rel_pred('r')} AND {self.pred('b')} DELETE r")
            elif roll < 0.75:
                made.append(f"MATCH (a{self.label()})-[r]->(b) WHERE {self.rel_pred('r')} SET r.x = 9")
            elif roll < 0.88:
                label, key, _ = self.rng.choice(self.graph.nodes)
                node = f"(n:{label} {{k: {key}}})"
                # kuzu's DETACH DELETE fault (see ORACLE_FAULTS): kuzu deletes
                # the relationships first, each direction on its own.
                made.append(Dialect(velkor=f"MATCH {node} DETACH DELETE n",
                                    kuzu=f"MATCH {node}-[r]->() DELETE r; MATCH {node}<-[r]-() DELETE r; "
                                         f"MATCH {node} DELETE n"))
            else:
                next_key += 1
                made.append(f"CREATE (n:{self.rng.choice(LABELS)} {{k: {next_key}, u: 'key{next_key}', "
                            f"v: {self.constant('v')}, s: {self.constant('s')}}})")
        return made

    # Products of two scans or of several steps from the hubs: too many rows
    # in a big graph.
    QUADRATIC = ("join_value", "hop2", "cycle", "match_match", "optional_chain", "with_then_match")

    def queries(self, per_template):
        names = [n for n in self.TEMPLATES if not (self.graph.big and n in self.QUADRATIC)]
        made = [getattr(self, name)() for name in names for _ in range(per_template)]
        return [q for query in made for q in (query if isinstance(query, list) else [query])]
