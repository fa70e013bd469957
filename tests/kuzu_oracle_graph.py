"""Random graphs for the differential test against kuzu
(tests/test_differential_kuzu.py), and their loading into both engines: into
kuzu whole, and into velkor along the paths a store takes (memtable; tables
under a memtable of later writes and tombstones)."""

import itertools
import random
from dataclasses import dataclass, field

LABELS = ("A", "B", "C")
TYPES = ("R", "S")
# One property set for every label (kuzu types a column per table, and a
# query over unlabelled nodes reads the same names from every table): `k` is
# unique and the kuzu primary key, `u` a unique string, `v` skewed integers,
# `w` floats that are binary fractions (sums are exact in any order), `s`
# skewed strings with a few unique ones, `b` booleans. Every property but `k`
# and `u` is sometimes null.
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

    @property
    def big(self):
        """Thousands of nodes: queries whose answers grow with the square of
        the graph are left out."""
        return len(self.nodes) > 1000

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
    s = rng.choices(["hub", "a", "b", "ab", "Hub", "\u00e9t\u00e9", "a b", f"u{key}", None],
                    weights=[30, 15, 10, 5, 3, 3, 3, 20, 20])[0]
    b = rng.choice([True, False, None])
    for name, value in (("v", v), ("w", w), ("s", s), ("b", b)):
        if value is not None:
            props[name] = value
    return props


def make_graph(seed):
    rng = random.Random(seed)
    # Every fifth graph is larger, so that hubs have hundreds of partners and
    # scans span more than one batch; the others stay small enough to read.
    # One in fifty (past the quick seeds) has thousands of nodes, so that
    # hubs have thousands of partners and reads cross their larger batches.
    if seed % 50 == 49:
        count = rng.randint(3000, 4000)
    else:
        count = rng.randint(150, 300) if seed % 5 == 4 else rng.randint(12, 36)
    keys = rng.sample(range(1, 10000 if count < 1000 else 100000), count + 6)
    node_keys, decoy_keys = keys[:count], keys[count:]
    nodes = [(rng.choices(LABELS, weights=[5, 3, 2])[0], key, _node_properties(rng, key)) for key in node_keys]
    # Cumulative weights, summed once (the draws are those of plain weights).
    out_w, in_w = (list(itertools.accumulate(_hub_weights(rng, count))) for _ in range(2))
    # Half the graphs have self-loops; their queries step only one way (see
    # DIFFERENCES on undirected steps over self-loops).
    loops = rng.random() < 0.5
    edges, seen = [], set()
    for _ in range(rng.randint(count, 3 * count) if count < 1000 else 4 * count):
        src = rng.choices(node_keys, cum_weights=out_w)[0]
        dst = rng.choices(node_keys, cum_weights=in_w)[0]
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
