"""Random read queries from a small grammar of pattern shapes (chains,
closed cycles, four-cliques, variable-length steps, OPTIONAL MATCH, seeks
by value, list and earlier row, shortest paths), each with its answer from
pattern_oracle_eval.py. A query is (text, params, rows) with rows as a list
of tuples in the order of the RETURN columns."""

import collections
import random
from dataclasses import dataclass, field

from pattern_oracle_eval import Adjacency, equal, evaluate, match, shortest

SOUGHT = (1, 1.0, 2, 2.0, 2.5, -1, -1.0, "1", True, 1.5, 0, 3, 3.0, 2**53)


@dataclass
class NodeSpec:
    var: str = ""
    labels: tuple = ()
    props: list = field(default_factory=list)  # (name, expr)


@dataclass
class RelSpec:
    var: str = ""
    types: tuple = None
    direction: str = ">"
    hops: tuple = None  # (low, high) for a variable-length step
    props: list = field(default_factory=list)


def literal(value):
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, str):
        return "'" + value + "'"
    if isinstance(value, float):
        return repr(value)
    if isinstance(value, (list, tuple)):
        return "[" + ", ".join(literal(v) for v in value) + "]"
    return str(value)


def text(expr):
    tag = expr[0]
    if tag == "const":
        return literal(expr[1])
    if tag == "param":
        return "$" + expr[1]
    if tag == "prop":
        return f"{expr[1]}.{expr[2]}"
    if tag == "cmp":
        return f"{text(expr[2])} {expr[1]} {text(expr[3])}"
    if tag == "in":
        return f"{text(expr[1])} IN {text(expr[2])}"
    if tag in ("and", "or"):
        return f"({text(expr[1])} {tag.upper()} {text(expr[2])})"
    if tag == "not":
        return f"NOT ({text(expr[1])})"
    if tag == "isnull":
        return f"{text(expr[1])} IS NULL"
    if tag == "same":
        return f"{expr[1]} = {expr[2]}"
    raise ValueError(tag)


def node_text(spec):
    inner = spec.var + "".join(":" + label for label in spec.labels)
    if spec.props:
        inner += " {" + ", ".join(f"{name}: {text(value)}" for name, value in spec.props) + "}"
    return f"({inner})"


def rel_text(spec):
    inner = spec.var
    if spec.types:
        inner += ":" + "|".join(spec.types)
    if spec.hops:
        inner += f"*{spec.hops[0]}..{spec.hops[1]}"
    if spec.props:
        inner += " {" + ", ".join(f"{name}: {text(value)}" for name, value in spec.props) + "}"
    body = f"[{inner}]" if inner else ""
    return {">": f"-{body}->", "<": f"<-{body}-", "-": f"-{body}-"}[spec.direction]


def path_text(path):
    return "".join(node_text(p) if isinstance(p, NodeSpec) else rel_text(p) for p in path)


def paths_text(paths):
    return ", ".join(path_text(p) for p in paths)


# The most rows an OPTIONAL MATCH statement's enumeration makes: past it the
# statement is left out (a walk from every node over a hub's pair of
# relationships makes millions, which the model takes minutes over).
ROW_CAP = 2_000_000


class PastRowCap:
    """The answer of a statement the model left out, and why."""

    def __init__(self, reason):
        self.reason = reason


class QueryMaker:
    def __init__(self, graph, seed):
        self.graph = graph
        self.rng = random.Random(seed)
        self.adjacency = Adjacency(graph)
        self.params = {}

    # --- pieces ------------------------------------------------------------
    def labels(self):
        return self.rng.choice(((), ("A",), ("A",), ("B",), ("A", "B"), ("C",)))

    def types(self):
        return self.rng.choice((None, ("R",), ("R",), ("R", "S"), ("S", "T"), ("T",)))

    def direction(self, undirected=True):
        return self.rng.choice(">><-" if undirected else "><")

    def node_props(self):
        if self.rng.random() < 0.8:
            return []
        name = self.rng.choice(("x", "y", "x"))
        return [(name, ("const", self.rng.choice(SOUGHT[:8] if name == "y" else (0, 1, 1.0, 2))))]

    def node(self, var, may_label=True):
        return NodeSpec(var, self.labels() if may_label else (), self.node_props())

    def rel(self, var, hops_allowed=True):
        spec = RelSpec(var if self.rng.random() < 0.5 else "", self.types(), self.direction())
        if hops_allowed and self.rng.random() < 0.2:
            spec.hops = self.rng.choice(((1, 2), (2, 3), (1, 3), (2, 2), (0, 2), (0, 3), (1, 5)))
            spec.var = ""
        elif self.rng.random() < 0.1:
            spec.props = [("w", ("const", self.rng.choice((0, 1, 1.0))))]
        return spec

    def value(self, choices):
        """A literal, or now and then a parameter holding it."""
        value = self.rng.choice(choices)
        if self.rng.random() < 0.3:
            name = f"p{len(self.params)}"
            self.params[name] = value
            return ("param", name)
        return ("const", value)

    def atom(self, nodes, rels):
        rng = self.rng
        if rels and rng.random() < 0.2:
            return ("cmp", rng.choice(("=", "<", "<>")), ("prop", rng.choice(rels), "w"), self.value((0, 1, 1.0)))
        var = rng.choice(nodes)
        shape = rng.random()
        if shape < 0.35:
            return ("cmp", rng.choice(("=", "<", ">=", "<>")), ("prop", var, rng.choice("xy")),
                    self.value((0, 1, 1.0, 2, 2.5, "1")))
        if shape < 0.5:
            return ("in", ("prop", var, rng.choice("xy")), self.value([rng.sample(SOUGHT[:10], 3)]))
        if shape < 0.6:
            return ("isnull", ("prop", var, "x"))
        if shape < 0.75 and len(nodes) > 1:
            a, b = rng.sample(nodes, 2)
            return ("cmp", rng.choice(("=", "<")), ("prop", a, rng.choice("xy")), ("prop", b, rng.choice("xy")))
        if shape < 0.85 and len(nodes) > 1:
            a, b = rng.sample(nodes, 2)
            return ("not", ("same", a, b))
        return ("cmp", "<", ("prop", var, "k"), ("const", rng.randrange(5, 40)))

    def where(self, nodes, rels, chance=0.5):
        if self.rng.random() >= chance:
            return None
        expr = self.atom(nodes, rels)
        if self.rng.random() < 0.3:
            expr = (self.rng.choice(("and", "or")), expr, self.atom(nodes, rels))
        return expr

    # --- shapes ------------------------------------------------------------
    def chain(self, length):
        names = "abcde"
        path = [self.node("a")]
        for i in range(length):
            path += [self.rel(f"r{i + 1}"), self.node(names[i + 1])]
        # Walks between other steps multiply: the enumeration would take
        # minutes on a hub. Past five hops in all (three beside other steps),
        # a step's upper bound comes down towards its lower one.
        budget = 5 if length == 1 else 3
        most = 0
        for spec in path[1::2]:
            if spec.hops:
                low, high = spec.hops
                spec.hops = (low, max(low, min(high, budget - most)))
                most += spec.hops[1]
        return [path]

    def cycle(self, length):
        paths = self.chain(length)
        same = self.rng.random() < 0.6
        if same:  # one label on every node, as counts of whole labels take
            label = self.rng.choice(((), ("A",), ("B",)))
            for spec in paths[0][::2]:
                spec.labels, spec.props = label, []
            types = self.rng.choice((None, ("R",), ("R", "S")))
            turn = self.rng.random() < 0.3
            for spec in paths[0][1::2]:
                spec.types, spec.props = types, []
                spec.direction = self.direction() if turn else paths[0][1].direction
        for spec in paths[0][1::2]:
            spec.hops = None
        paths[0][-1] = NodeSpec("a")
        return paths

    def clique(self):
        d = self.direction
        t = self.rng.choice((None, ("R",), ("R", "S")))
        label = self.rng.choice(((), ("A",)))
        n = {v: NodeSpec(v, label) for v in "abcd"}
        rel = lambda: RelSpec("", t, d())  # noqa: E731
        return [[n["a"], rel(), n["b"], rel(), n["c"], rel(), NodeSpec("a")],
                [NodeSpec("a"), rel(), n["d"], rel(), NodeSpec("b")],
                [NodeSpec("d"), rel(), NodeSpec("c")]]

    def two_paths(self):
        """Two comma-separated paths through a shared node, so that
        uniqueness of relationships spans both."""
        first = [self.node("a"), self.rel("r1", False), self.node("b")]
        second = [NodeSpec("b"), self.rel("r2", False), self.node("c")]
        if self.rng.random() < 0.5:
            second = [NodeSpec("a"), self.rel("r2", False), self.node("c")]
        return [first, second]

    def returns(self, nodes, rels):
        """(RETURN text, function of the bindings to rows)."""
        rng = self.rng
        g = self.graph
        shape = rng.random()
        prop = lambda b, v, n: evaluate(("prop", v, n), g, b, {})  # noqa: E731
        if shape < 0.3:
            return "count(*) AS c", lambda bs: [(len(bs),)]
        if shape < 0.45:
            v = rng.choice(nodes)
            return f"count(DISTINCT {v}) AS c", lambda bs: [(len({b[v] for b in bs}),)]
        if shape < 0.65:
            v = rng.choice(nodes)
            name = rng.choice(("x", "k", "x"))

            def grouped(bs):
                counts = collections.Counter(prop(b, v, name) for b in bs)
                return [(key, n) for key, n in counts.items()]
            return f"{v}.{name} AS g, count(*) AS c", grouped
        if shape < 0.55 and len(nodes) > 1:
            keyed, other = rng.sample(nodes, 2)
            name = rng.choice(("x", "k"))  # not y: whether 1 and 1.0 group apart is left to other tests
            aggs = rng.sample(["count(*)", f"count({other})", f"sum({other}.x)", f"min({other}.k)",
                               f"max({other}.k)", f"count(DISTINCT {other})"], rng.randint(1, 3))

            def aggregate(agg, group):
                if agg == "count(*)" or agg == f"count({other})":
                    return len(group)
                if agg.startswith("sum"):
                    return total(prop(b, other, "x") for b in group)
                if agg.startswith("min"):
                    return min(prop(b, other, "k") for b in group)
                if agg.startswith("max"):
                    return max(prop(b, other, "k") for b in group)
                return len({b[other] for b in group})

            def multi(bs):
                groups = {}
                for b in bs:
                    value = prop(b, keyed, name)
                    groups.setdefault(key((value,)), (value, []))[1].append(b)
                return [(value,) + tuple(aggregate(a, group) for a in aggs) for value, group in groups.values()]
            head = f"{keyed}.{name} AS g, " + ", ".join(f"{a} AS a{i}" for i, a in enumerate(aggs))
            return head, multi
        if shape < 0.72:
            v = rng.choice(nodes)
            return f"sum({v}.x) AS s", lambda bs: [(total(prop(b, v, "x") for b in bs),)]
        columns = [(v, rng.choice("kxy")) for v in rng.sample(nodes, min(len(nodes), rng.randint(1, 3)))]
        if rels and rng.random() < 0.3:
            columns.append((rng.choice(rels), "w"))
        distinct = rng.random() < 0.3
        if distinct:  # 1 and 1.0 in one DISTINCT column: left to the value tests
            columns = [(v, "x" if n == "y" else n) for v, n in columns]
        head = ", ".join(f"{v}.{n} AS c{i}" for i, (v, n) in enumerate(columns))

        def rows(bs):
            out = [tuple(prop(b, v, n) for v, n in columns) for b in bs]
            if distinct:
                out = list({key(r): r for r in out}.values())
            return out
        return ("DISTINCT " if distinct else "") + head, rows

    def pattern_query(self):
        rng = self.rng
        kind = rng.random()
        if kind < 0.1:
            paths = self.chain(1)
            paths[0][1].hops = None
        elif kind < 0.2:  # one walk from a given node, its distinct ends counted
            paths = self.chain(1)
            paths[0][0].props = [("k", ("const", rng.randrange(6)))]
            paths[0][1].hops = rng.choice(((1, 3), (0, 2), (1, 6), (2, 4)))
            paths[0][1].var = ""
            nodes = ["a", "b"]
            where = self.where(["b"], [], 0.3)
            query = (f"MATCH {paths_text(paths)}" + (f" WHERE {text(where)}" if where else "")
                     + " RETURN count(DISTINCT b) AS c, count(*) AS n")
            bindings = [b for b in match(self.graph, self.adjacency, paths, {}, {})
                        if where is None or evaluate(where, self.graph, b, self.params) is True]
            return query, self.params, [(len({b["b"] for b in bindings}), len(bindings))]
        elif kind < 0.35:
            paths = self.chain(rng.randint(1, 3))
        elif kind < 0.65:
            paths = self.cycle(rng.choice((3, 3, 4)))
        elif kind < 0.75:
            paths = self.clique()
        else:
            paths = self.two_paths()
        nodes = sorted({p.var for path in paths for p in path if isinstance(p, NodeSpec) and p.var})
        rels = sorted({p.var for path in paths for p in path if isinstance(p, RelSpec) and p.var})
        where = self.where(nodes, rels, 0.4)
        ret, rows = self.returns(nodes, rels)
        query = f"MATCH {paths_text(paths)}" + (f" WHERE {text(where)}" if where else "") + f" RETURN {ret}"
        bindings = [b for b in match(self.graph, self.adjacency, paths, {}, {})
                    if where is None or evaluate(where, self.graph, b, self.params) is True]
        return query, self.params, rows(bindings)

    def optional_query(self):
        rng = self.rng
        first = self.node("a")
        first_where = self.where(["a"], [], 0.3)
        kind = rng.random()
        if kind < 0.5:
            paths = [[NodeSpec("a"), self.rel("r1"), self.node("b")]]
        elif kind < 0.75:
            paths = [[NodeSpec("a"), self.rel("r1", False), self.node("b"), self.rel("r2", False), self.node("c")]]
        else:
            paths = self.cycle(3)
            paths[0][0] = NodeSpec("a")
        inner = sorted({p.var for path in paths for p in path if isinstance(p, NodeSpec) and p.var} - {"a"})
        rels = sorted({p.var for path in paths for p in path if isinstance(p, RelSpec) and p.var})
        where = self.where(["a"] + inner, rels, 0.4)
        query = f"MATCH {node_text(first)}" + (f" WHERE {text(first_where)}" if first_where else "")
        query += f" OPTIONAL MATCH {paths_text(paths)}" + (f" WHERE {text(where)}" if where else "")
        rows_in = []
        for outer in match(self.graph, self.adjacency, [[first]], {}, {}):
            if first_where is not None and evaluate(first_where, self.graph, outer, self.params) is not True:
                continue
            found = match(self.graph, self.adjacency, paths, outer, {}, ROW_CAP - len(rows_in))
            if found is None:
                rows_in = None
                break
            found = [b for b in found if where is None or evaluate(where, self.graph, b, self.params) is True]
            rows_in += found or [outer]
        v = rng.choice(inner)
        prop = lambda b, var, n: evaluate(("prop", var, n), self.graph, b, {})  # noqa: E731
        if rows_in is None:
            # The same draws as a statement the model answers, so the
            # statements after it are the same.
            if rng.random() >= 0.5:
                rng.choice("kxy")
            return query + " RETURN ...", self.params, PastRowCap(f"more than {ROW_CAP} rows before the RETURN")
        if rng.random() < 0.5:
            counts = collections.Counter()
            for b in rows_in:
                counts[b["a"]] += 0
                if v in b:
                    counts[b["a"]] += 1
            return (query + f" RETURN a.k AS a, count({v}) AS c", self.params,
                    [(self.graph.nodes[key][1]["k"], n) for (_, key), n in counts.items()])
        name = rng.choice("kxy")
        return (query + f" RETURN a.k AS a, {v}.{name} AS c", self.params,
                [(prop(b, "a", "k"), prop(b, v, name)) for b in rows_in])

    def seek_query(self):
        rng = self.rng
        g = self.graph
        kind = rng.randrange(7)
        label, name = rng.choice((("A", "y"), ("A", "x"), ("B", "u"), ("A", "y")))
        value = rng.choice(SOUGHT)
        holders = lambda v: [key for key in self.adjacency.by_label.get(label, [])  # noqa: E731
                             if evaluate(("cmp", "=", ("const", g.nodes[key][1].get(name)), ("const", v)),
                                         g, {}, {}) is True]
        if kind == 0:
            return (f"MATCH (n:{label} {{{name}: $v}}) RETURN n.k AS k", {"v": value},
                    [(k,) for k in holders(value)])
        if kind == 1:
            return (f"MATCH (n:{label}) WHERE n.{name} = {literal(value)} RETURN n.k AS k, n.{name} AS v", {},
                    [(k, g.nodes[k][1][name]) for k in holders(value)])
        if kind == 2:
            values = rng.sample(SOUGHT, rng.randint(0, 4))
            found = set()
            for v in values:
                found |= set(holders(v))
            return (f"MATCH (n:{label}) WHERE n.{name} IN $vs RETURN n.k AS k", {"vs": values},
                    [(k,) for k in found])
        if kind == 3:
            values = rng.sample(SOUGHT, rng.randint(1, 4)) + [rng.choice(SOUGHT)]
            optional = rng.random() < 0.4
            rows = []
            for v in values:
                ks = holders(v)
                rows += [(v, k) for k in ks] or ([(v, None)] if optional else [])
            return (f"UNWIND $vs AS v {'OPTIONAL ' if optional else ''}MATCH (n:{label} {{{name}: v}}) "
                    f"RETURN v, n.k AS k", {"vs": values}, rows)
        # A value from an earlier row's node: sought per row.
        types = self.types()
        rel = rel_text(RelSpec("", types, self.direction()))
        other = rng.choice("xy")
        optional = kind == 6
        query = (f"MATCH (a:A){rel}(b) {'OPTIONAL ' if optional else ''}MATCH (c:{label}) "
                 f"WHERE c.{name} = b.{other} RETURN a.k AS a, b.k AS b, c.k AS c")
        spec = [[NodeSpec("a", ("A",)), RelSpec("", types, rel_direction(rel)), NodeSpec("b")]]
        rows = []
        for bnd in match(g, self.adjacency, spec, {}, {}):
            sought = evaluate(("prop", "b", other), g, bnd, {})
            ks = holders(sought)
            a, b = g.nodes[bnd["a"][1]][1]["k"], g.nodes[bnd["b"][1]][1]["k"]
            rows += [(a, b, k) for k in ks] or ([(a, b, None)] if optional else [])
        if kind == 5 and rng.random() < 0.5:
            return query.replace("RETURN a.k AS a, b.k AS b, c.k AS c", "RETURN count(*) AS n"), {}, [(len(rows),)]
        return query, {}, rows

    def shortest_query(self):
        rng = self.rng
        g = self.graph
        every = rng.random() < 0.5
        types = self.types()
        direction = self.direction()
        high = rng.choice((3, 6, 15))  # an unbounded shortest path is refused
        hops = "*" + (f"..{high}" if high else "")
        weight = rng.choice((None, None, 1, 1.0, 0))  # a map on the relationships narrows the search
        inner = ("" if types is None else ":" + "|".join(types)) + hops
        if weight is not None:
            inner += f" {{w: {literal(weight)}}}"
        step = {">": f"-[{inner}]->", "<": f"<-[{inner}]-", "-": f"-[{inner}]-"}[direction]
        function = "allShortestPaths" if every else "shortestPath"
        start = rng.choice(sorted(g.nodes))
        end_label = rng.choice(((), ("A",), ("B",)))
        end_test = self.where(["b"], [], 0.5)
        optional = rng.random() < 0.3
        end_text = node_text(NodeSpec("b", end_label))
        adjacency = self.adjacency if weight is None else Adjacency(g, lambda rel: equal(g.rels[rel].get("w"), weight))
        reached = shortest(adjacency, start, types, direction, high)
        if rng.random() < 0.3 and end_test is None:
            # Both ends given inside the shortest path's own pattern.
            query = (f"MATCH p = {function}((a {{k: $s}}){step}{end_text}) "
                     "WHERE a <> b RETURN b.k AS b, " + ("count(p) AS n" if every else "length(p) AS n"))
            rows = [(g.nodes[b][1]["k"], found[1] if every else found[0]) for b, found in reached.items()
                    if b != start and all(label in g.nodes[b][0] for label in end_label)]
            return query, dict(self.params, s=g.nodes[start][1]["k"]), rows
        query = (f"MATCH (a {{k: $s}}), {end_text} WHERE a <> b"
                 + (f" AND {text(end_test)}" if end_test else "")
                 + f" {'OPTIONAL ' if optional else ''}MATCH p = {function}((a){step}(b)) "
                 + "RETURN b.k AS b, " + ("count(p) AS n" if every else "length(p) AS n"))
        rows = []
        for b in self.adjacency.keys:
            if b == start or any(label not in g.nodes[b][0] for label in end_label):
                continue
            if end_test is not None and evaluate(end_test, g, {"b": ("node", b)}, self.params) is not True:
                continue
            found = reached.get(b)
            if found:
                rows.append((g.nodes[b][1]["k"], found[1] if every else found[0]))
            elif optional:
                rows.append((g.nodes[b][1]["k"], 0 if every else None))
        return query, dict(self.params, s=g.nodes[start][1]["k"]), rows

    def make(self):
        self.params = {}
        kind = self.rng.random()
        if kind < 0.45:
            return self.pattern_query()
        if kind < 0.65:
            return self.optional_query()
        if kind < 0.85:
            return self.seek_query()
        return self.shortest_query()


def total(values):
    """sum(): this engine gives null, not 0, when no value is summed."""
    present = [v for v in values if v is not None]
    return sum(present) if present else None


def rel_direction(rel):
    return ">" if rel.endswith(">") else "<" if rel.startswith("<") else "-"


def key(value):
    """Kind-exact sort key: 1, 1.0 and true differ."""
    if isinstance(value, tuple):
        return tuple(key(v) for v in value)
    if value is None:
        return (0,)
    return (1, type(value).__name__, repr(value))
