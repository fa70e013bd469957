"""Graphs (graph_model.Graph, built by `graph_of`), the storage states the
tests name (`STATES`, `MORE_STATES`), and the writing of a graph into a
velkor store in them: `load` for the small hub-heavy graph of the
generated pattern queries (test_cypher_pattern_oracle.py), `store` for any
test's graph, `open_state` for a new store in any state (a reopened one
too). `put_node`, `drop_node`, `put_rel`, `drop_rel`, `add_nodes` and
`churn` write to a store and its Graph alike.

The hub-heavy graph has nodes of one label, of another, of both and of a
third; properties whose values mix integers, floats of equal value,
strings and absence; relationships of three types (a pair of nodes may carry several,
one per type), self-loops, both directions, two hubs, and relationships
whose end is no node. A Graph keeps what a Cypher pattern can see: live
nodes, and stored relationships (one per type, source and target) that
match only between two live nodes."""

import random
import uuid

from graph_model import Graph

MISSING = 999  # an end of relationships that is never stored as a node
LABEL_SETS = (("A",), ("A",), ("A",), ("B",), ("A", "B"), ("C",))
Y_VALUES = (1, 1.0, 2, 2.0, 2.5, -1, "1", None)


def node_uuid(n):
    return str(uuid.UUID(int=0x0190A0B0000070008000000000000000 + n))


def stored_id(key):
    """The id a node of `key` is stored under: a text key is the id itself,
    a number is numbered by node_uuid."""
    return key if isinstance(key, str) else node_uuid(key)


def random_id(rng, band=0):
    """A random id whose first byte is `band`: tables flushed from
    different bands hold disjoint id ranges."""
    return str(uuid.UUID(int=(band << 120) | rng.getrandbits(112)))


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
# States fewer tests take (see `store`): tables of disjoint key ranges, a
# table of deletions over one of the graph, and the flushed layers read by
# a client opened afterwards.
MORE_STATES = ("several tables", "deletions", "reopened")
# Nodes of a label no pattern asks for, without relationships, enough that
# reads which take whole scans in a small store look nodes up instead.
FILLERS = 66_000
FILLER_BASE = 100_000


def _write_node(client, key, labels, props):
    client.upsert_node_with_labels(list(labels), stored_id(key), props)


def _write_rel(client, rel, props):
    kind, src, dst = rel
    client.upsert_edge(kind, stored_id(src), stored_id(dst), props)


def put_node(client, graph, key, labels, props):
    """Writes the node whole (labels and properties), in the store and in
    `graph`."""
    graph.nodes[key] = (tuple(labels), dict(props))
    graph.gone.discard(key)
    _write_node(client, key, labels, props)


def drop_node(client, graph, key):
    """Deletes the node, in the store and in `graph`; its stored
    relationships stay (a pattern binds them again once it is written
    again)."""
    labels = graph.nodes.pop(key, ((),))[0]
    graph.gone.add(key)
    client.tombstone_node(next(iter(labels), "A"), stored_id(key))


def put_rel(client, graph, rel, props=None):
    graph.rels[rel] = dict(props or {})
    _write_rel(client, rel, props or {})


def drop_rel(client, graph, rel):
    graph.rels.pop(rel, None)
    client.tombstone_edge(rel[0], stored_id(rel[1]), stored_id(rel[2]))


def add_nodes(client, graph, rng, count, label_sets, props_of, band=0):
    """Writes `count` new nodes of random ids (random_id), each of labels
    drawn from `label_sets` and properties `props_of(labels)`. Returns
    their keys."""
    keys = []
    for _ in range(count):
        labels = rng.choice(label_sets)
        key = random_id(rng, band)
        put_node(client, graph, key, labels, props_of(labels))
        keys.append(key)
    return keys


def churn(client, graph, rng, count, props_of, deleted=0.3):
    """Over `count` nodes drawn from `graph`: deletes a share `deleted` of
    them and writes the others again with `props_of(labels, props)`."""
    for key in rng.sample(sorted(graph.nodes), count):
        labels, props = graph.nodes[key]
        if rng.random() < deleted:
            drop_node(client, graph, key)
        else:
            put_node(client, graph, key, labels, props_of(labels, props))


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
        client.cypher(f"MATCH (n:{label} {{_id: $id}}) DETACH DELETE n", {"id": stored_id(key)})
        del graph.nodes[key]
        graph.rels = {rel: p for rel, p in graph.rels.items() if key not in rel[1:]}


def add_linked_nodes(client, graph, rng, keys, props_of, links, label="P", kind="KNOWS"):
    """Writes new nodes `keys` (properties from `props_of(rng, key)`), each
    tied by up to `links` relationships of `kind` to or from nodes already
    there, in the store and in `graph`."""
    for key in keys:
        props = props_of(rng, key)
        client.upsert_node(label, stored_id(key), props)
        graph.nodes[key] = ((label,), props)
        for _ in range(links):
            s, d = rng.choice(sorted(graph.nodes)), key
            if rng.random() < 0.5:
                s, d = d, s
            if s != d and (kind, s, d) not in graph.rels:
                client.upsert_edge(kind, stored_id(s), stored_id(d), {})
                graph.rels[(kind, s, d)] = {}


def _several_tables(client, graph, first=None, tables=3):
    """The nodes and the relationships in `tables` slices of their keys in
    order (so tables of disjoint key ranges), each committed and flushed;
    the writes of `first` go into the last."""
    nodes, rels = sorted(graph.nodes.items()), sorted(graph.rels.items())
    for part in range(tables):
        for key, (labels, props) in nodes[part * len(nodes) // tables:(part + 1) * len(nodes) // tables]:
            _write_node(client, key, labels, props)
        for rel, props in rels[part * len(rels) // tables:(part + 1) * len(rels) // tables]:
            _write_rel(client, rel, props)
        client.commit()
        if part == tables - 1 and first is not None:
            graph = first(client, graph)
        client.flush()
    return graph


def _delete_some(client, graph):
    """Deletes every fifth node but the first two (their relationships stay
    stored) and every fourth relationship, commits and flushes."""
    graph = graph.copy()
    for key in sorted(graph.nodes)[2::5]:
        drop_node(client, graph, key)
    for rel in sorted(graph.rels)[1::4]:
        drop_rel(client, graph, rel)
    client.commit()
    client.flush()
    return graph


def store(client, graph, state, later=None, first=None):
    """Writes `graph` (of any keys and properties) into `client` and brings
    it to `state`: "memtable" (committed only), "flushed" (one table),
    "layered" (one table of the nodes and every second relationship, the
    other relationships committed over it, then the writes of `later`),
    "twice" (those flushed too: two tables), "twice layered" (the writes
    of `later` once more over those), "several tables" (three tables of
    disjoint key ranges) or "deletions" (one table, then nodes and
    relationships deleted and flushed: a second table of deletions).
    `later(client, graph)` writes over what is stored, commits and returns
    the graph as it then is; `first(client, graph)` likewise, with the
    first writes. Returns the graph the store holds."""
    if state == "reopened" or state.startswith("wide "):
        raise ValueError(f"store builds no {state!r} store (open_state opens a reopened one)")
    if state == "several tables":
        return _several_tables(client, graph, first)
    layered = state in ("layered", "twice", "twice layered")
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
    if state == "deletions":
        return _delete_some(client, graph)
    for rel, props in rels[1::2]:
        _write_rel(client, rel, props)
    client.commit()
    if later is not None:
        graph = later(client, graph)
    if state == "layered":
        return graph
    client.flush()
    if state == "twice layered" and later is not None:
        graph = later(client, graph)
    return graph


def load(client, graph, state, seed):
    """Writes `graph` into `client` to reach `state` (of STATES or
    MORE_STATES but "reopened", which open_state opens); returns the graph
    the store then holds."""
    if state == "reopened":
        raise ValueError("load builds no reopened store (open_state opens one)")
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
    if state == "several tables":
        return _several_tables(client, graph)
    for key, (labels, props) in sorted(graph.nodes.items()):
        _write_node(client, key, labels, props)
    rels = sorted(graph.rels.items())
    first = rels if state in ("memtable", "flushed", "deletions") else rels[::2]
    for rel, props in first:
        _write_rel(client, rel, props)
    client.commit()
    if state == "memtable":
        return graph
    client.flush()
    if state == "flushed":
        return graph
    if state == "deletions":
        return _delete_some(client, graph)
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


def open_state(uri, graph, state, seed=None, **writes):
    """A client of a new store at `uri` holding `graph` in `state`, and the
    graph it holds: built by `load` when `seed` is given, else by `store`
    (with its `later` and `first` in `writes`). "reopened" is what
    "twice layered" holds, flushed (three tables, the newer overriding and
    deleting), read by a client opened afterwards: nothing cached."""
    import velkor

    client = velkor.Client(uri)
    built = "twice layered" if state == "reopened" else state
    if seed is not None:
        graph = load(client, graph, built, seed)
    else:
        graph = store(client, graph, built, **writes)
    if state == "reopened":
        client.flush()
        del client
        client = velkor.Client(uri)
    return client, graph
