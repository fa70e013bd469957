"""A plain Python model of a velkor graph, used as an oracle by
test_model_oracle.py and test_concurrent_model_oracle.py. It shares no code with the engine: dicts of nodes and
edges, and the rules a user can read in the README and the docs.

Rules the model holds:
- A node is keyed by its id alone and carries a set of labels and a property
  map; an upsert replaces both. An edge is keyed by (type, src, dst) and
  carries a property map.
- Writes are staged; reads see only what is committed. A Cypher write
  statement sees the staged writes and commits the whole batch when it
  succeeds; when it fails, its own writes are dropped and what was staged
  before it stays staged.
  Schema commands neither commit nor discard the batch.
- Tombstoning a node through the Python API does not touch its edges: they
  stay stored, and the key-value reads (`out_edges`, `in_edges`,
  `scan_edge_type`) still return them. A Cypher pattern matches a
  relationship only between two live nodes, so such an edge is invisible to
  Cypher until its endpoint is written again. Cypher's DETACH DELETE removes
  every stored edge of the node; a plain DELETE of a node that still has a
  stored edge when the statement ends fails the statement.
- A unique constraint (label, property) forbids two live nodes carrying the
  label from holding equal values (same kind and value) of the property. A
  write that would break it fails and stages nothing; in Cypher the whole
  statement fails.
"""

import copy


def canon(value):
    """A hashable, kind-exact form of a property value: True, 1 and 1.0
    are three different values, as they are to the store."""
    if value is None:
        return ("null",)
    if isinstance(value, bool):
        return ("bool", value)
    if isinstance(value, int):
        return ("int", value)
    if isinstance(value, float):
        return ("float", value)
    if isinstance(value, str):
        return ("str", value)
    if isinstance(value, bytes):
        return ("bytes", value)
    if isinstance(value, (list, tuple)):
        return ("list", tuple(canon(v) for v in value))
    if isinstance(value, dict):
        return ("map", tuple(sorted((k, canon(v)) for k, v in value.items())))
    raise TypeError(f"no canonical form for {value!r}")


def canon_props(props):
    return canon(dict(props))


class ConstraintViolation(Exception):
    """A write the engine must refuse."""


class Graph:
    """One state of the graph: live nodes and stored relationships. Every
    oracle of the suite keeps its graph in this class (pattern_oracle_graph
    writes it into a store in each storage state).

    `nodes`: id -> (labels, dict of properties); the labels are a
    collection (a tuple where the first names the node, a frozenset, or a
    set a test changes in place). `rels` (also `edges`): (type, src, dst)
    -> dict of properties, one per type and ends; a relationship may end
    at an id that is no live node. `gone`: ids of deleted nodes."""

    def __init__(self):
        self.nodes = {}
        self.rels = {}
        self.gone = set()

    @property
    def edges(self):
        return self.rels

    @edges.setter
    def edges(self, value):
        self.rels = value

    def clone(self):
        """A deep copy: property values included."""
        other = Graph()
        other.nodes = copy.deepcopy(self.nodes)
        other.rels = copy.deepcopy(self.rels)
        other.gone = set(self.gone)
        return other

    def copy(self):
        """A copy whose property maps (not their values) are new."""
        other = Graph()
        other.nodes = {k: (labels, dict(props)) for k, (labels, props) in self.nodes.items()}
        other.rels = {key: dict(props) for key, props in self.rels.items()}
        other.gone = set(self.gone)
        return other

    def live_rels(self):
        """Relationships a Cypher pattern can bind: both ends live."""
        return {k: p for k, p in self.rels.items() if k[1] in self.nodes and k[2] in self.nodes}

    matchable_edges = live_rels

    # --- reads as Cypher sees them -------------------------------------
    def live(self, node_id):
        return node_id in self.nodes

    def has_label(self, node_id, label):
        return node_id in self.nodes and label in self.nodes[node_id][0]

    def nodes_with(self, label):
        return [i for i, (labels, _) in self.nodes.items() if label is None or label in labels]

    def prop(self, node_id, name):
        return self.nodes[node_id][1].get(name)

    # --- unique constraints --------------------------------------------
    def unique_conflict(self, uniques, labels, props, exclude):
        """The first (label, property, value) of `props` that another live
        node carrying the label already holds, or None."""
        for label, name in sorted(uniques):
            if label not in labels or name not in props:
                continue
            wanted = canon(props[name])
            for other, (other_labels, other_props) in self.nodes.items():
                if other == exclude or label not in other_labels or name not in other_props:
                    continue
                if canon(other_props[name]) == wanted:
                    return label, name, props[name]
        return None

    def duplicates(self, label, name):
        seen = set()
        for node_id in self.nodes_with(label):
            props = self.nodes[node_id][1]
            if name not in props or props[name] is None:
                continue
            key = canon(props[name])
            if key in seen:
                return True
            seen.add(key)
        return False

    # --- writes ----------------------------------------------------------
    def write_node(self, uniques, node_id, labels, props, exclude_self=True):
        """Replaces the node whole, after the unique check."""
        conflict = self.unique_conflict(uniques, labels, props, node_id if exclude_self else None)
        if conflict:
            raise ConstraintViolation(conflict)
        self.nodes[node_id] = (frozenset(labels), dict(props))
        self.gone.discard(node_id)

    def delete_node(self, node_id):
        """Its stored relationships stay (a pattern no longer binds them)."""
        if self.nodes.pop(node_id, None) is not None:
            self.gone.add(node_id)

    def has_edges(self, node_id):
        return any(node_id in (k[1], k[2]) for k in self.edges)

    def cypher_delete(self, node_id, detach):
        """Cypher's DELETE of a node (DETACH DELETE with `detach`): refused
        while the node keeps a stored relationship."""
        if detach:
            self.detach_delete(node_id)
        elif self.has_edges(node_id):
            raise ConstraintViolation("node still has relationships")
        else:
            self.delete_node(node_id)

    def detach_delete(self, node_id):
        for key in [k for k in self.edges if node_id in (k[1], k[2])]:
            del self.edges[key]
        self.delete_node(node_id)


class GraphModel:
    """Committed and staged states plus the declared schema."""

    def __init__(self):
        self.committed = Graph()
        self.staged = Graph()
        self.indexes = set()  # (label, property)
        self.uniques = set()  # (label, property)
        # Edge keys committed since the last flush: only these are sure to
        # come back from `out_edges` with their properties (edges read from
        # the adjacency cache of the tables carry none).
        self.unflushed_edges = set()

    # --- batch -----------------------------------------------------------
    def commit(self):
        for key, props in self.staged.edges.items():
            if self.committed.edges.get(key) != props:
                self.unflushed_edges.add(key)
        for key in self.committed.edges:
            if key not in self.staged.edges:
                self.unflushed_edges.add(key)
        self.committed = self.staged.clone()

    def discard(self):
        self.staged = self.committed.clone()

    def flush(self):
        self.commit()
        self.unflushed_edges = set()

    # --- Cypher statements -----------------------------------------------
    def statement(self, body):
        """Runs a write statement's effect on a copy of the staged state.
        Success commits everything staged; a failure leaves the batch as it
        was before the statement. Returns what `body` returned, or raises
        ConstraintViolation."""
        work = self.staged.clone()
        result = body(work)  # a violation leaves the staged state untouched
        self.staged = work
        self.commit()
        return result

    def create_index(self, label, name):
        if (label, name) in self.indexes:
            raise ConstraintViolation(("index exists", label, name))
        self.indexes.add((label, name))

    def create_unique(self, label, name):
        if (label, name) in self.uniques:
            raise ConstraintViolation(("constraint exists", label, name))
        # Refused when the committed data, or the data once the staged batch
        # lands, holds a duplicate: either could become what is stored.
        if self.committed.duplicates(label, name) or self.staged.duplicates(label, name):
            raise ConstraintViolation(("duplicates", label, name))
        self.uniques.add((label, name))


class VersionedModel(GraphModel):
    """The model, keeping every committed state in order, for reads that
    may see any of them. A committed Graph is never changed after it is
    made (commit stores a fresh clone)."""

    def __init__(self):
        super().__init__()
        self.versions = [self.committed]

    def commit(self):
        super().commit()
        self.versions.append(self.committed)


# --- answers to the probe queries, over one Graph --------------------------

def node_rows(graph, label=None):
    return sorted((i, tuple(sorted(graph.nodes[i][0])), canon_props(graph.nodes[i][1]))
                  for i in graph.nodes_with(label))


def edge_rows(graph):
    return sorted((s, t, d, canon_props(p)) for (t, s, d), p in graph.matchable_edges().items())


def lookup(graph, label, name, value):
    wanted = canon(value)
    return sorted(i for i in graph.nodes_with(label)
                  if name in graph.nodes[i][1] and cypher_equal(canon(graph.nodes[i][1][name]), wanted))


def cypher_equal(a, b):
    """Cypher `=` over the kinds the test writes: numbers compare by value
    across int and float, everything else by kind and value."""
    numeric = ("int", "float")
    if a[0] in numeric and b[0] in numeric:
        return a[1] == b[1]
    return a == b


def neighbours(graph, node_id, edge_type, direction):
    """Partner ids, one per matched relationship, sorted."""
    out = []
    for (t, s, d) in graph.matchable_edges():
        if edge_type is not None and t != edge_type:
            continue
        if direction in ("out", "both") and s == node_id:
            out.append(d)
        if direction in ("in", "both") and d == node_id:
            out.append(s)
    return sorted(out)


def co_neighbours(graph, node_id, edge_type):
    """(a)-[:T]->(m)<-[:T]-(b): two different relationships, so b != a."""
    edges = graph.matchable_edges()
    out = []
    for (t, s, m) in edges:
        if t != edge_type or s != node_id:
            continue
        out.extend(b for (t2, b, m2) in edges if t2 == edge_type and m2 == m and b != node_id)
    return sorted(out)


def group_counts(graph, label, name):
    counts = {}
    for i in graph.nodes_with(label):
        key = canon(graph.nodes[i][1].get(name))
        counts[key] = counts.get(key, 0) + 1
    return sorted(counts.items())


def degree_counts(graph, edge_type):
    counts = {}
    for (t, s, _d) in graph.matchable_edges():
        if t == edge_type:
            counts[s] = counts.get(s, 0) + 1
    return sorted(counts.items())


def optional_degree(graph, label, edge_type):
    """MATCH (a:L) OPTIONAL MATCH (a)-[:T]->(b) RETURN a, count(b)."""
    degrees = dict.fromkeys(graph.nodes_with(label), 0)
    for (t, s, _d) in graph.matchable_edges():
        if t == edge_type and s in degrees:
            degrees[s] += 1
    return sorted(degrees.items())


def type_counts(graph):
    counts = {}
    for (t, _s, _d) in graph.matchable_edges():
        counts[t] = counts.get(t, 0) + 1
    return sorted(counts.items())


def top_n(graph, label, name, descending, skip, limit):
    """ORDER BY n.<name> [DESC], n._id SKIP skip LIMIT limit over int values
    and missing ones. This engine sorts null after every value in both
    directions (openCypher puts it first when descending)."""
    rows = [(i, graph.nodes[i][1].get(name)) for i in graph.nodes_with(label)]

    def key(row):
        node_id, value = row
        missing = value is None
        if descending:
            return (missing, -(value or 0), node_id)
        return (missing, value or 0, node_id)

    # Ties on the value are broken by the id ascending in both directions.
    rows.sort(key=key)
    return [(i, canon(v)) for i, v in rows[skip:skip + limit]]


def raw_edges(graph, edge_type, node_id, direction):
    """`out_edges` / `in_edges`: every stored edge of the type, live
    endpoints or not, ordered by the partner id."""
    if direction == "out":
        found = [(d, (t, s, d)) for (t, s, d) in graph.edges if t == edge_type and s == node_id]
    else:
        found = [(s, (t, s, d)) for (t, s, d) in graph.edges if t == edge_type and d == node_id]
    return [key for _partner, key in sorted(found)]


def reachable(graph, node_id, edge_type, max_hops):
    """DISTINCT partners of (a)-[:T*1..max_hops]->(b): walks that use each
    relationship at most once."""
    edges = [k for k in graph.matchable_edges() if k[0] == edge_type]
    found = set()
    frontier = [(node_id, frozenset())]
    for _ in range(max_hops):
        following = []
        for here, used in frontier:
            for key in edges:
                if key[1] == here and key not in used:
                    found.add(key[2])
                    following.append((key[2], used | {key}))
        frontier = following
    return sorted(found)


def with_out_edge(graph, label, edge_type):
    """Nodes of the label with at least one matchable outgoing edge of the type."""
    sources = {s for (t, s, _d) in graph.matchable_edges() if t == edge_type}
    return sorted(i for i in graph.nodes_with(label) if i in sources)


def ordered_by_text(graph, label, name, skip, limit):
    """ORDER BY n.<name>, n._id over strings and missing values (last)."""
    rows = [(i, graph.nodes[i][1].get(name)) for i in graph.nodes_with(label)]
    rows.sort(key=lambda row: (row[1] is None, row[1] or "", row[0]))
    return [(i, canon(v)) for i, v in rows[skip:skip + limit]]


def labelled_hops(graph, src_label, edge_type, dst_label):
    return sorted((s, d) for (t, s, d) in graph.matchable_edges()
                  if t == edge_type and graph.has_label(s, src_label) and graph.has_label(d, dst_label))


def in_degree_counts(graph, edge_type, src_label):
    """MATCH (b)<-[:T]-(a:L) RETURN b, count(*)."""
    counts = {}
    for (t, s, d) in graph.matchable_edges():
        if t == edge_type and graph.has_label(s, src_label):
            counts[d] = counts.get(d, 0) + 1
    return sorted(counts.items())


def int_aggregates(graph, label, name):
    """count, min, max and sum of the integer values of label.name."""
    values = [graph.nodes[i][1][name] for i in graph.nodes_with(label)
              if isinstance(graph.nodes[i][1].get(name), int) and not isinstance(graph.nodes[i][1].get(name), bool)]
    if not values:
        return (0, None, None, None)
    return (len(values), min(values), max(values), sum(values))


def algorithm_degrees(graph):
    """The algorithms' graph: every node of some label and every endpoint of
    a stored edge; every stored edge counts, live endpoints or not."""
    degrees = {i: [0, 0] for i, (labels, _) in graph.nodes.items() if labels}
    for (_t, s, d) in graph.edges:
        degrees.setdefault(s, [0, 0])[1] += 1
        degrees.setdefault(d, [0, 0])[0] += 1
    return sorted((i, ins, outs) for i, (ins, outs) in degrees.items())
