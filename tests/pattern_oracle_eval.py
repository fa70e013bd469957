"""Plain Python answers to the generated pattern queries, by enumeration
over a graph (graph_model.Graph). Shares nothing with the
engine.

Cypher's rules the enumeration holds:
- within one MATCH (all its comma-separated paths) no relationship is bound
  twice; a variable-length step follows each relationship at most once;
- an undirected step over a self-loop binds it once;
- `=` compares numbers by value across integer and float, other kinds only
  with their own kind (else false); `<` and the like give null across kinds;
  null in gives null out, and WHERE keeps only true;
- a property map on a node tests `=` for each entry.

Expressions are tuples:
  ("prop", var, name) ("const", v) ("param", name) ("cmp", op, e1, e2)
  ("in", e, list-expr) ("and", e1, e2) ("or", e1, e2) ("not", e)
  ("isnull", e) ("same", v1, v2)  -- the last: two variables bound to one thing
"""

import math

from ternary_logic import and3 as _and, or3 as _or


def is_number(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool)


def equal(a, b):
    """Cypher's `=`: True, False or None (null). Lists are equal element by
    element (a null element makes an otherwise equal pair null)."""
    if a is None or b is None:
        return None
    kind = type(a)
    if kind is type(b) and kind in (int, str, bool):
        return a == b  # the common case, answered first: oracles call this per node
    if isinstance(a, list) and isinstance(b, list):
        if len(a) != len(b):
            return False
        result = True
        for x, y in zip(a, b):
            result = _and(result, equal(x, y))
        return result
    if is_number(a) and is_number(b):
        if (isinstance(a, float) and math.isnan(a)) or (isinstance(b, float) and math.isnan(b)):
            return False
        return a == b
    if type(a) is not type(b):
        return False
    return a == b


def order(op, a, b):
    if a is None or b is None:
        return None
    if is_number(a) and is_number(b):
        pass
    elif type(a) is not type(b) or not isinstance(a, (str, bool)):
        return None
    return {"<": a < b, "<=": a <= b, ">": a > b, ">=": a >= b}[op]


def compare(op, a, b):
    """Cypher's `a op b` for op one of = <> < <= > >=: True, False or None."""
    if op == "=":
        return equal(a, b)
    if op == "<>":
        same = equal(a, b)
        return None if same is None else not same
    return order(op, a, b)


def holding(graph, label, name, value):
    """The keys, in order, of the nodes of `label` whose property `name`
    is `value` by Cypher's `=`: what `MATCH (n:label {name: $value})`
    binds."""
    return sorted(key for key, (labels, props) in graph.nodes.items()
                  if label in labels and equal(props.get(name), value) is True)


def evaluate(expr, graph, binding, params):
    tag = expr[0]
    if tag == "const":
        return expr[1]
    if tag == "param":
        return params[expr[1]]
    if tag == "prop":
        bound = binding.get(expr[1])
        if bound is None:
            return None
        kind, key = bound
        props = graph.nodes[key][1] if kind == "node" else graph.rels[key]
        return props.get(expr[2])
    if tag == "cmp":
        return compare(expr[1], evaluate(expr[2], graph, binding, params), evaluate(expr[3], graph, binding, params))
    if tag == "in":
        value = evaluate(expr[1], graph, binding, params)
        items = evaluate(expr[2], graph, binding, params)
        if not items:
            return False
        if value is None:
            return None
        result = False
        for item in items:
            result = _or(result, equal(value, item))
        return result
    if tag == "and":
        return _and(evaluate(expr[1], graph, binding, params), evaluate(expr[2], graph, binding, params))
    if tag == "or":
        return _or(evaluate(expr[1], graph, binding, params), evaluate(expr[2], graph, binding, params))
    if tag == "not":
        value = evaluate(expr[1], graph, binding, params)
        return None if value is None else not value
    if tag == "isnull":
        return evaluate(expr[1], graph, binding, params) is None
    if tag == "same":
        return binding.get(expr[1]) == binding.get(expr[2])
    raise ValueError(tag)


class Adjacency:
    """Live relationships by node, each way. `types` of a step is a
    collection of relationship types, or None for any."""

    def __init__(self, graph, keep=None):
        self.graph = graph
        self.keys = sorted(graph.nodes)
        self.by_label = {}
        for key in self.keys:
            for label in graph.nodes[key][0]:
                self.by_label.setdefault(label, []).append(key)
        self.out, self.into = {}, {}
        for rel in graph.live_rels():
            if keep is not None and not keep(rel):
                continue
            self.out.setdefault(rel[1], []).append(rel)
            self.into.setdefault(rel[2], []).append(rel)

    def steps(self, at, types, direction):
        """(relationship, partner) for each relationship a step can take."""
        if direction in (">", "-"):
            for rel in self.out.get(at, ()):
                if types is None or rel[0] in types:
                    yield rel, rel[2]
        if direction in ("<", "-"):
            for rel in self.into.get(at, ()):
                if direction == "-" and rel[1] == rel[2]:
                    continue  # a self-loop, already taken the other way
                if types is None or rel[0] in types:
                    yield rel, rel[1]

    def linked(self, a, b, types, direction):
        """Whether one step from `a` reaches `b`."""
        return any(partner == b for _, partner in self.steps(a, types, direction))

    def nodes_with(self, label):
        """The live nodes carrying `label` (None: every node), in key order."""
        return self.keys if label is None else self.by_label.get(label, [])

    def linked_nodes(self, label=None):
        """The nodes of nodes_with(label) that have a relationship either way:
        the only starts of a walk of at least one step."""
        return [key for key in self.nodes_with(label) if key in self.out or key in self.into]


def node_fits(graph, key, spec, params):
    labels, props = graph.nodes[key]
    if any(label not in labels for label in spec.labels):
        return False
    return all(equal(props.get(name), evaluate(value, graph, {}, params)) is True
               for name, value in spec.props)


class _PastLimit(Exception):
    pass


def match(graph, adjacency, paths, binding, params, limit=None):
    """Every binding of `paths` (lists alternating NodeSpec and RelSpec)
    that extends `binding`, relationships unique across all paths; None
    when there are more than `limit` (the enumeration stops there)."""
    results = []

    def node_step(path_index, position, at, binding, used):
        spec = paths[path_index][position]
        bound = binding.get(spec.var) if spec.var else None
        if bound is not None and bound != ("node", at):
            return
        if not node_fits(graph, at, spec, params):
            return
        if spec.var and bound is None:
            binding = dict(binding)
            binding[spec.var] = ("node", at)
        if position + 1 == len(paths[path_index]):
            start_path(path_index + 1, binding, used)
            return
        rel_spec = paths[path_index][position + 1]
        for trail, partner in rel_walks(at, rel_spec, used):
            extended = binding
            if rel_spec.var:
                extended = dict(binding)
                if rel_spec.var in binding:
                    if binding[rel_spec.var] != ("rel", trail[0]):
                        continue
                extended[rel_spec.var] = ("rel", trail[0]) if rel_spec.hops is None else ("list", tuple(trail))
            node_step(path_index, position + 2, partner, extended, used | set(trail))

    def rel_fits(rel, spec):
        return all(equal(graph.rels[rel].get(name), evaluate(value, graph, {}, params)) is True
                   for name, value in spec.props)

    def rel_walks(at, spec, used):
        if spec.hops is None:
            for rel, partner in adjacency.steps(at, spec.types, spec.direction):
                if rel not in used and rel_fits(rel, spec):
                    yield [rel], partner
            return
        low, high = spec.hops

        def walk(node, trail):
            if len(trail) >= low:
                yield list(trail), node
            if len(trail) == high:
                return
            for rel, partner in adjacency.steps(node, spec.types, spec.direction):
                if rel in used or rel in trail or not rel_fits(rel, spec):
                    continue
                trail.append(rel)
                yield from walk(partner, trail)
                trail.pop()

        yield from walk(at, [])

    def start_path(path_index, binding, used):
        if path_index == len(paths):
            results.append(binding)
            if limit is not None and len(results) > limit:
                raise _PastLimit()
            return
        first = paths[path_index][0]
        if first.var and first.var in binding:
            node_step(path_index, 0, binding[first.var][1], binding, used)
            return
        candidates = adjacency.by_label.get(first.labels[0], []) if first.labels else adjacency.keys
        for key in candidates:
            node_step(path_index, 0, key, binding, used)

    try:
        start_path(0, binding, frozenset())
    except _PastLimit:
        return None
    return results


def shortest(adjacency, start, types, direction, high):
    """For each node that a trail from `start` reaches within `high` steps,
    (length of its shortest trails, how many there are). Breadth-first
    counting of walks: a shortest walk between two distinct nodes never
    repeats a relationship."""
    found = {}
    frontier = {start: 1}
    seen = {start}
    depth = 0
    while frontier and depth < high:
        depth += 1
        following = {}
        for node, ways in frontier.items():
            for _, partner in adjacency.steps(node, types, direction):
                if partner not in seen:
                    following[partner] = following.get(partner, 0) + ways
        for node, ways in following.items():
            found[node] = (depth, ways)
        seen |= set(following)
        frontier = following
    return found


def chains(adjacency, start, steps, used=frozenset()):
    """(nodes, relationships) of every chain from `start` that takes each
    step (types, direction, fits) in turn, no relationship twice (nor one
    of `used`); `fits(node)` tests the node a step reaches (None: any)."""

    def go(index, nodes, rels):
        if index == len(steps):
            yield list(nodes), list(rels)
            return
        types, direction, fits = steps[index]
        for rel, partner in adjacency.steps(nodes[-1], types, direction):
            if rel in used or rel in rels or (fits is not None and not fits(partner)):
                continue
            nodes.append(partner)
            rels.append(rel)
            yield from go(index + 1, nodes, rels)
            nodes.pop()
            rels.pop()

    yield from go(0, [start], [])


def closed_chains(adjacency, start, steps):
    """The chains from `start` whose last step returns to it."""
    last = steps[-1]
    back = (last[0], last[1], lambda node: node == start)
    yield from chains(adjacency, start, list(steps[:-1]) + [back])


def walks(adjacency, start, types, direction, low, high):
    """(end, relationships) of every walk of `low`..`high` steps from
    `start` that takes no relationship twice (a Cypher variable-length
    step)."""

    def go(node, rels):
        if len(rels) >= low:
            yield node, tuple(rels)
        if len(rels) == high:
            return
        for rel, partner in adjacency.steps(node, types, direction):
            if rel not in rels:
                rels.append(rel)
                yield from go(partner, rels)
                rels.pop()

    yield from go(start, [])


def has_label(graph, label):
    """A node test: the node carries `label` (None: any live node)."""
    return lambda node: node in graph.nodes and (label is None or label in graph.nodes[node][0])
