"""Graphs as plain dicts (`Graph`, `graph_of`), the storage states the
tests name (`STATES`), and the writing of a graph into a velkor store in
them: `load` for the small hub-heavy graph of the generated pattern
queries (test_cypher_pattern_oracle.py), `store` for any test's graph.

The hub-heavy graph has nodes of one label, of another, of both and of a
third; properties whose values mix integers, floats of equal value,
strings and absence; relationships of three types (a pair of nodes may carry several,
one per type), self-loops, both directions, two hubs, and relationships
whose end is no node. A Graph keeps what a Cypher pattern can see: live
nodes, and stored relationships (one per type, source and target) that
match only between two live nodes."""

import random
import uuid

MISSING = 999  # an end of relationships that is never stored as a node
LABEL_SETS = (("A",), ("A",), ("A",), ("B",), ("A", "B"), ("C",))
Y_VALUES = (1, 1.0, 2, 2.0, 2.5, -1, "1", None)


def node_uuid(n):
    return str(uuid.UUID(int=0x0190A0B0000070008000000000000000 + n))


class Graph:
    def __init__(self):
        self.nodes = {}  # key -> (labels tuple, props dict)
        self.rels = {}  # (type, src, dst) -> props dict
        self.gone = set()  # keys of deleted nodes

    def copy(self):
        other = Graph()
        other.nodes = {k: (labels, dict(props)) for k, (labels, props) in self.nodes.items()}
        other.rels = {key: dict(props) for key, props in self.rels.items()}
        other.gone = set(self.gone)
        return other

    def live_rels(self):
        return {key: p for key, p in self.rels.items() if key[1] in self.nodes and key[2] in self.nodes}


def graph_of(nodes, rels):
    """A Graph of `nodes` ({key: (labels, props)}) and `rels`: a dict
    {(type, src, dst): props} or (type, src, dst) keys without properties."""
    graph = Graph()
    graph.nodes = {key: (tuple(labels), dict(props)) for key, (labels, props) in nodes.items()}
    graph.rels = dict(rels) if isinstance(rels, dict) else {rel: {} for rel in rels}
    return graph


def _props(rng, key, labels):
    props = {"k": key}
    if rng.random() < 0.85:
        props["x"] = rng.randrange(4)
    y = rng.choice(Y_VALUES)
    if y is not None:
        props["y"] = y
    if "B" in labels:
        # Unique under the constraint, which tells kinds apart: nodes 2n
        # and 2n + 1 may hold n as a float and as an integer.
        props["u"] = key // 2 if key % 2 else float(key // 2)
    return props


def make_graph(seed, nodes=40):
    rng = random.Random(seed)
    graph = Graph()
    for key in range(nodes):
        labels = rng.choice(LABEL_SETS) if key > 1 else ("A",)
        graph.nodes[key] = (labels, _props(rng, key, labels))

    def end():
        return rng.choice((0, 0, 1)) if rng.random() < 0.4 else rng.randrange(nodes)

    for _ in range(nodes * 3):
        kind = rng.choice("RRRST")
        a, b = end(), end()
        graph.rels[(kind, a, b)] = {"w": rng.randrange(3)}
        if rng.random() < 0.25:
            graph.rels[(rng.choice("RS"), b, a)] = {"w": rng.randrange(3)}
    for key in rng.sample(range(nodes), 4):
        graph.rels[("R", key, key)] = {"w": 1}
    graph.rels[("R", 2, MISSING)] = {"w": 0}
    graph.rels[("S", MISSING, 3)] = {"w": 0}
    return graph


STATES = ("memtable", "flushed", "layered", "twice", "twice layered", "wide layered")
# Nodes of a label no pattern asks for, without relationships, enough that
# reads which take whole scans in a small store look nodes up instead.
FILLERS = 66_000
FILLER_BASE = 100_000


def _write_node(client, key, labels, props):
    client.upsert_node_with_labels(list(labels), node_uuid(key), props)


def _write_rel(client, rel, props):
    kind, src, dst = rel
    client.upsert_edge(kind, node_uuid(src), node_uuid(dst), props)


def _mutate(client, graph, rng, nodes):
    """Writes over what is stored: relationships added and deleted, nodes
    relabelled, given new values, deleted and written again. Returns the
    graph as it then is."""
    graph = graph.copy()
    keys = sorted(k for k in graph.nodes if k < nodes)
    for _ in range(12):
        rel = (rng.choice("RST"), rng.choice((0, 1, rng.randrange(nodes))), rng.randrange(nodes))
        props = {"w": rng.randrange(3)}
        graph.rels[rel] = props
        _write_rel(client, rel, props)
    for rel in rng.sample(sorted(graph.rels), 10):
        del graph.rels[rel]
        client.tombstone_edge(rel[0], node_uuid(rel[1]), node_uuid(rel[2]))
    for key in rng.sample(keys, 6):
        labels = rng.choice(LABEL_SETS)
        props = _props(rng, key, labels)
        graph.nodes[key] = (labels, props)
        _write_node(client, key, labels, props)
    for key in sorted(graph.gone)[:1]:  # written again: its stored relationships match again
        labels = rng.choice(LABEL_SETS)
        props = _props(rng, key, labels)
        graph.nodes[key] = (labels, props)
        graph.gone.discard(key)
        _write_node(client, key, labels, props)
    for key in rng.sample(keys[2:], 3):
        if key in graph.nodes:
            labels = graph.nodes.pop(key)[0]
            graph.gone.add(key)
            client.tombstone_node(labels[0], node_uuid(key))
    client.commit()
    return graph


def write(client, graph):
    """Writes every node of `graph`, then every relationship, and commits."""
    for key, (labels, props) in sorted(graph.nodes.items()):
        _write_node(client, key, labels, props)
    for rel, props in graph.rels.items():
        _write_rel(client, rel, props)
    client.commit()


def detach_delete(client, graph, keys, label="P"):
    """Deletes the nodes `keys` with their relationships through Cypher,
    in the store and in `graph`."""
    for key in keys:
        client.cypher(f"MATCH (n:{label} {{_id: $id}}) DETACH DELETE n", {"id": node_uuid(key)})
        del graph.nodes[key]
        graph.rels = {rel: p for rel, p in graph.rels.items() if key not in rel[1:]}


def add_linked_nodes(client, graph, rng, keys, props_of, links, label="P", kind="KNOWS"):
    """Writes new nodes `keys` (properties from `props_of(rng, key)`), each
    tied by up to `links` relationships of `kind` to or from nodes already
    there, in the store and in `graph`."""
    for key in keys:
        props = props_of(rng, key)
        client.upsert_node(label, node_uuid(key), props)
        graph.nodes[key] = ((label,), props)
        for _ in range(links):
            s, d = rng.choice(sorted(graph.nodes)), key
            if rng.random() < 0.5:
                s, d = d, s
            if s != d and (kind, s, d) not in graph.rels:
                client.upsert_edge(kind, node_uuid(s), node_uuid(d), {})
                graph.rels[(kind, s, d)] = {}


def store(client, graph, state, later=None, first=None):
    """Writes `graph` (of any keys and properties) into `client` and brings
    it to `state`, one of STATES[:4]: "memtable" (committed only), "flushed"
    (one table), "layered" (one table of the nodes and every second
    relationship, the other relationships committed over it, then the
    writes of `later`) or "twice" (those flushed too: two tables).
    `later(client, graph)` writes over what is stored, commits and returns
    the graph as it then is; `first(client, graph)` likewise, with the
    first writes. Returns the graph the store holds."""
    layered = state in ("layered", "twice")
    rels = list(graph.rels.items())
    first_half = graph.copy()
    if layered:
        first_half.rels = dict(rels[::2])
    write(client, first_half)
    if first is not None:
        graph = first(client, graph)
    if state == "memtable":
        return graph
    client.flush()
    if state == "flushed":
        return graph
    for rel, props in rels[1::2]:
        _write_rel(client, rel, props)
    client.commit()
    if later is not None:
        graph = later(client, graph)
    if state == "twice":
        client.flush()
    return graph


def load(client, graph, state, seed):
    """Writes `graph` into `client` to reach `state`; returns the graph the
    store then holds."""
    rng = random.Random(seed * 7 + 1)
    nodes = len(graph.nodes)
    if state.startswith("wide "):
        state = state[len("wide "):]
        graph = graph.copy()
        for key in range(FILLER_BASE, FILLER_BASE + FILLERS):
            graph.nodes[key] = (("Z",), {"k": key})
            client.upsert_node("Z", node_uuid(key), {"k": key})
    client.cypher("CREATE INDEX FOR (n:A) ON (n.y)")
    client.cypher("CREATE INDEX FOR (n:A) ON (n.x)")
    client.cypher("CREATE CONSTRAINT FOR (n:B) REQUIRE n.u IS UNIQUE")
    for key, (labels, props) in sorted(graph.nodes.items()):
        _write_node(client, key, labels, props)
    rels = sorted(graph.rels.items())
    first = rels if state in ("memtable", "flushed") else rels[::2]
    for rel, props in first:
        _write_rel(client, rel, props)
    client.commit()
    if state == "memtable":
        return graph
    client.flush()
    if state == "flushed":
        return graph
    for rel, props in rels[1::2]:
        _write_rel(client, rel, props)
    client.commit()
    graph = _mutate(client, graph, rng, nodes)
    if state == "layered":
        return graph
    client.flush()
    if state == "twice":
        return graph
    return _mutate(client, graph, rng, nodes)
