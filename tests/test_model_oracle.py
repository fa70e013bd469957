"""A stateful model test: random writes applied both to a real client on a
file:// store and to the plain Python model of graph_model.py, with probe
queries answered by the model after every operation.

The operations mix the Python write methods, Cypher write statements (single
and UNWIND batches), schema commands, writes that must fail under a unique
constraint or at run time, commits, flushes, reopening, and dropping a client
that holds staged writes. The data is skewed on purpose: a few hub nodes take
most edges, some properties have three values and others nearly one per node,
nodes carry several labels, and nodes are deleted while their edges stay.

Fixed seeds run in the normal suite. For a longer local run:
    GRAPH_MODEL_SEEDS=50 GRAPH_MODEL_OPS=400 pytest tests/test_model_oracle.py
and to replay one seed: GRAPH_MODEL_SEED=17. GRAPH_MODEL_UNGATE (below) turns
known faults back on. (The suite clears VELKOR_* variables, hence the
prefix.)
"""

import gc
import os
import random
import uuid

import pytest

import velkor
from graph_model import (ConstraintViolation, GraphModel, canon, canon_props, co_neighbours, degree_counts,
                         edge_rows, group_counts, in_degree_counts, int_aggregates, labelled_hops, lookup, neighbours,
                         node_rows, optional_degree, ordered_by_text, raw_edges, reachable, top_n, type_counts,
                         with_out_edge)

# Faults the engine has today that other changes are mending. Each entry turns
# off the operations or probes that meet it, so this test passes meanwhile;
# remove an entry once its fix is in, and the test checks that behaviour too.
KNOWN_FAULTS = set()

# GRAPH_MODEL_UNGATE=name,name (or "all") checks known faults anyway, to see
# whether they are still there.
_UNGATED = os.environ.get("GRAPH_MODEL_UNGATE", "")
KNOWN_FAULTS = set() if _UNGATED == "all" else KNOWN_FAULTS - set(_UNGATED.split(","))

LABELS = ["Person", "Movie", "Tag"]
EXTRA_LABEL = "Admin"
ALL_LABELS = LABELS + [EXTRA_LABEL]
TYPES = ["KNOWS", "LIKES", "RATED"]
UNIQUE_CANDIDATES = [("Person", "u"), ("Tag", "name"), ("Movie", "score")]
INDEX_CANDIDATES = [("Person", "g"), ("Movie", "score"), ("Person", "u"), ("Tag", "name")]
LOOKUP_PROPERTIES = ["u", "name", "g", "score"]

DEFAULT_SEEDS = [11, 23, 37, 41, 59]
DEFAULT_OPS = 200


def _seeds():
    if os.environ.get("GRAPH_MODEL_SEED"):
        return [int(os.environ["GRAPH_MODEL_SEED"])]
    if os.environ.get("GRAPH_MODEL_SEEDS"):
        # "N" runs seeds 1..N, "A:B" seeds A..B-1.
        start, colon, stop = os.environ["GRAPH_MODEL_SEEDS"].rpartition(":")
        return list(range(int(start), int(stop))) if colon else list(range(1, int(stop) + 1))
    return DEFAULT_SEEDS


def _ops():
    return int(os.environ.get("GRAPH_MODEL_OPS", DEFAULT_OPS))


class Disagreement(AssertionError):
    pass


class Run:
    """One seeded run: the client, the model, the operation log."""

    def __init__(self, seed, uri):
        self.seed = seed
        self.uri = uri
        self.rng = random.Random(seed)
        self.model = GraphModel()
        self.client = velkor.Client(uri)
        self.log = []
        self.ids = [self._new_id() for _ in range(24)]
        self.hubs = self.ids[:3]

    # --- helpers -----------------------------------------------------------
    def _new_id(self):
        return str(uuid.UUID(int=self.rng.getrandbits(128), version=4))

    def pick_id(self, hub_bias=0.35):
        if self.rng.random() < hub_bias:
            return self.rng.choice(self.hubs)
        return self.rng.choice(self.ids)

    def pick_live(self, graph, label=None):
        # In the order the ids were first used, not sorted: the ids MERGE
        # creates come from the engine's clock, and the run must not depend
        # on where they sort.
        candidates = [i for i in self.ids if graph.live(i) and (label is None or graph.has_label(i, label))]
        return self.rng.choice(candidates) if candidates else None

    def fresh_id(self):
        dead = [i for i in self.ids if not self.model.staged.live(i)]
        if dead and self.rng.random() < 0.8:
            return self.rng.choice(dead)
        new = self._new_id()
        self.ids.append(new)
        return new

    def node_props(self, labels):
        r = self.rng
        props = {}
        if r.random() < 0.85:
            props["name"] = f"n{r.randrange(40)}"
        if r.random() < 0.75:
            props["g"] = r.choice("abc")
        if r.random() < 0.7:
            props["score"] = r.randrange(6)
        if "Person" in labels and r.random() < 0.7:
            props["u"] = f"u{r.randrange(16)}"
        if r.random() < 0.1:
            props["flag"] = r.random() < 0.5
        return props

    def labels(self):
        r = self.rng.random()
        if r < 0.15:
            return ["Person", EXTRA_LABEL]
        if r < 0.22:
            return ["Person", "Movie"]
        return [self.rng.choice(LABELS)]

    def edge_props(self):
        props = {}
        if self.rng.random() < 0.8:
            props["w"] = self.rng.randrange(4)
        return props

    def known(self, fault):
        return fault in KNOWN_FAULTS

    def unique_seek(self, label, name):
        """Whether a Cypher lookup of label.name would go through the stale
        unique index of a known fault."""
        return self.known("stale_unique_seek") and (label, name) in self.model.uniques

    def note(self, text):
        self.log.append(text)

    def fail(self, what, query=None, params=None, engine=None, model=None):
        tail = self.log[-40:]
        lines = [f"seed {self.seed}: {what}",
                 f"replay: GRAPH_MODEL_SEED={self.seed} GRAPH_MODEL_OPS={len(self.log)} "
                 f"pytest tests/test_model_oracle.py",
                 f"operations (last {len(tail)} of {len(self.log)}):"]
        lines += [f"  {len(self.log) - len(tail) + n}: {entry}" for n, entry in enumerate(tail)]
        if query is not None:
            lines.append(f"query: {query}")
            lines.append(f"params: {params}")
        lines.append(f"engine: {engine}")
        lines.append(f"model:  {model}")
        if isinstance(engine, list) and isinstance(model, list):
            lines.append(f"only the engine has: {[x for x in engine if x not in model]}")
            lines.append(f"only the model has:  {[x for x in model if x not in engine]}")
        raise Disagreement("\n".join(lines))

    def cypher(self, query, params=None):
        return self.client.cypher(query, params or {}).rows()

    def expect_outcome(self, describe, engine_call, model_call):
        """Runs one write on both sides; the model decides whether the
        engine must refuse it. Returns the engine's value."""
        self.note(describe)
        try:
            expected = model_call()
            refused = None
        except ConstraintViolation as violation:
            expected, refused = None, violation
        try:
            got = engine_call()
        except (ValueError, RuntimeError) as error:
            if refused is None:
                self.fail("the engine refused a write the model accepts", engine=f"{type(error).__name__}: {error}",
                          model=expected)
            self.log[-1] += f"  -> refused: {str(error)[:120]}"
            return None
        if refused is not None:
            self.fail("the engine accepted a write the model refuses", engine=got, model=f"refused: {refused}")
        return got

    # --- Python write methods ------------------------------------------------
    def op_upsert_node(self):
        node_id, label = self.pick_id(0.2), self.rng.choice(LABELS)
        props = self.node_props([label])
        self.expect_outcome(f"upsert_node({label!r}, {node_id[:8]}, {props})",
                            lambda: self.client.upsert_node(label, node_id, props),
                            lambda: self.model.staged.write_node(self.model.uniques, node_id, [label], props))

    def op_upsert_labels(self):
        node_id, labels = self.pick_id(0.2), self.labels()
        props = self.node_props(labels)
        self.expect_outcome(f"upsert_node_with_labels({labels}, {node_id[:8]}, {props})",
                            lambda: self.client.upsert_node_with_labels(labels, node_id, props),
                            lambda: self.model.staged.write_node(self.model.uniques, node_id, labels, props))

    def op_upsert_edge(self):
        edge_type, src, dst, props = self.rng.choice(TYPES), self.pick_id(), self.pick_id(), self.edge_props()
        self.note(f"upsert_edge({edge_type!r}, {src[:8]}, {dst[:8]}, {props})")
        self.client.upsert_edge(edge_type, src, dst, props)
        self.model.staged.edges[(edge_type, src, dst)] = props

    def op_tombstone_node(self):
        node_id = self.pick_live(self.model.staged) if self.rng.random() < 0.8 else self.pick_id()
        if node_id is None:
            return
        self.note(f"tombstone_node({node_id[:8]})")
        self.client.tombstone_node(self.rng.choice(LABELS), node_id)
        self.model.staged.delete_node(node_id)

    def op_tombstone_edge(self):
        keys = list(self.model.staged.edges)
        if keys and self.rng.random() < 0.85:
            edge_type, src, dst = self.rng.choice(keys)
        else:
            edge_type, src, dst = self.rng.choice(TYPES), self.pick_id(), self.pick_id()
        self.note(f"tombstone_edge({edge_type!r}, {src[:8]}, {dst[:8]})")
        self.client.tombstone_edge(edge_type, src, dst)
        self.model.staged.edges.pop((edge_type, src, dst), None)

    def op_merge_nodes(self):
        label = self.rng.choice(LABELS)
        rows = [{"id": self.pick_id(0.1), **self.node_props([label])} for _ in range(self.rng.randrange(1, 5))]

        def model_call():
            # Rows are staged one by one; a refused row ends the call and
            # leaves the rows before it staged. Within one call a unique
            # value written by two ids is refused, even when a later row of
            # the first id no longer holds it.
            batch = {}
            for row in rows:
                props = {k: v for k, v in row.items() if k != "id"}
                conflict = self.model.staged.unique_conflict(self.model.uniques, [label], props, row["id"])
                if conflict:
                    raise ConstraintViolation(conflict)
                for unique_label, name in sorted(self.model.uniques):
                    if unique_label != label or name not in props:
                        continue
                    key = (name, type(props[name]).__name__, repr(props[name]))
                    if batch.setdefault(key, row["id"]) != row["id"]:
                        raise ConstraintViolation((label, name, props[name]))
                self.model.staged.write_node(self.model.uniques, row["id"], [label], props)
            return len(rows)

        self.expect_outcome(f"merge_nodes({label!r}, {[{**r, 'id': r['id'][:8]} for r in rows]})",
                            lambda: self.client.merge_nodes(label, rows), model_call)

    def op_merge_edges(self):
        edge_type = self.rng.choice(TYPES)
        rows = [{"src": self.pick_id(), "dst": self.pick_id(), **self.edge_props()}
                for _ in range(self.rng.randrange(1, 5))]
        self.note(f"merge_edges({edge_type!r}, {[{**r, 'src': r['src'][:8], 'dst': r['dst'][:8]} for r in rows]})")
        self.client.merge_edges(edge_type, rows)
        for row in rows:
            self.model.staged.edges[(edge_type, row["src"], row["dst"])] = {
                k: v for k, v in row.items() if k not in ("src", "dst")}

    # --- batch and lifetime ----------------------------------------------------
    def op_commit(self):
        self.note("commit()")
        self.client.commit()
        self.model.commit()

    def op_flush(self):
        self.note("flush()")
        self.client.flush()
        self.model.flush()

    def op_drop(self):
        self.note("drop the client with its staged writes, reopen")
        self.client = None
        gc.collect()
        self.client = velkor.Client(self.uri)
        self.model.discard()

    def op_reopen(self):
        self.note("commit(), reopen")
        self.client.commit()
        self.model.commit()
        self.client = None
        gc.collect()
        self.client = velkor.Client(self.uri)

    # --- Cypher writes -------------------------------------------------------------
    def statement(self, query, params, body):
        """A Cypher write statement on both sides; returns the engine rows."""
        return self.expect_outcome(f"cypher {query!r} {_short(params)}", lambda: self.cypher(query, params),
                                   lambda: self.model.statement(body))

    def op_create_node(self):
        node_id, labels = self.fresh_id(), self.labels()
        props = self.node_props(labels)
        label_text = "".join(f":{label}" for label in labels)
        if self.rng.random() < 0.5:
            query, params = f"CREATE (n{label_text} $p)", {"p": {"_id": node_id, **props}}
        else:
            body = ", ".join(["_id: $id"] + [f"{k}: $p.{k}" for k in sorted(props)])
            query, params = f"CREATE (n{label_text} {{{body}}}) RETURN n._id AS i", {"id": node_id, "p": props}
        uniques = self.model.uniques
        self.statement(query, params, lambda g: g.write_node(uniques, node_id, labels, props, exclude_self=False))

    def op_create_edge(self):
        edge_type, src, dst, props = self.rng.choice(TYPES), self.pick_id(), self.pick_id(), self.edge_props()
        form = self.rng.choice(["a._id = $s AND b._id = $d", "id(a) = $s AND id(b) = $d"])
        query = f"MATCH (a), (b) WHERE {form} CREATE (a)-[r:{edge_type} $p]->(b)"

        def body(g):
            if g.live(src) and g.live(dst):
                g.edges[(edge_type, src, dst)] = dict(props)

        self.statement(query, {"s": src, "d": dst, "p": props}, body)

    def op_unwind_nodes(self):
        label = self.rng.choice(LABELS)
        rows = []
        for _ in range(self.rng.choice([1, 2, 3, 5, 30])):
            props = {"name": f"n{self.rng.randrange(40)}", "g": self.rng.choice("abc"), "score": self.rng.randrange(6)}
            if label == "Person":
                props["u"] = f"u{self.rng.randrange(16)}"
            rows.append({"id": self.fresh_id(), **props})
        keys = sorted(k for k in rows[0] if k != "id")
        body_text = ", ".join(["_id: r.id"] + [f"{k}: r.{k}" for k in keys])
        query = f"UNWIND $rows AS r CREATE (n:{label} {{{body_text}}})"
        uniques = self.model.uniques

        def body(g):
            for row in rows:
                g.write_node(uniques, row["id"], [label], {k: row[k] for k in keys}, exclude_self=False)

        self.statement(query, {"rows": rows}, body)

    def op_unwind_edges(self):
        edge_type = self.rng.choice(TYPES)
        rows = [{"s": self.pick_id(), "d": self.pick_id(), "w": self.rng.randrange(4)}
                for _ in range(self.rng.choice([1, 2, 3, 5, 40]))]
        query = (f"UNWIND $rows AS r MATCH (a), (b) WHERE a._id = r.s AND b._id = r.d "
                 f"CREATE (a)-[:{edge_type} {{w: r.w}}]->(b)")

        def body(g):
            for row in rows:
                if g.live(row["s"]) and g.live(row["d"]):
                    g.edges[(edge_type, row["s"], row["d"])] = {"w": row["w"]}

        self.statement(query, {"rows": rows}, body)

    def op_merge_node(self):
        label, name = self.rng.choice([("Tag", "name"), ("Movie", "g"), ("Person", "u")])
        if self.unique_seek(label, name):
            return
        value = f"n{self.rng.randrange(40)}" if name == "name" else (
            self.rng.choice("abc") if name == "g" else f"u{self.rng.randrange(16)}")
        query = (f"MERGE (n:{label} {{{name}: $v}}) ON CREATE SET n.c = 1 "
                 f"ON MATCH SET n.c = coalesce(n.c, 0) + 1 RETURN n._id AS i")
        uniques = self.model.uniques
        created = []

        def body(g):
            matches = lookup(g, label, name, value)
            for node_id in matches:
                labels, props = g.nodes[node_id]
                c = props.get("c")
                g.write_node(uniques, node_id, labels, {**props, "c": (c if isinstance(c, int) else 0) + 1})
            if not matches:
                created.append(True)
            return matches

        expected = None
        self.note(f"cypher {query!r} v={value!r}")
        try:
            expected = self.model.statement(body)
        except ConstraintViolation:
            pass
        try:
            rows = self.cypher(query, {"v": value})
        except (ValueError, RuntimeError) as error:
            self.fail("MERGE failed", query, {"v": value}, f"{type(error).__name__}: {error}", expected)
        got = sorted(r["i"] for r in rows)
        if created:
            if len(got) != 1:
                self.fail("MERGE should have created one node", query, {"v": value}, got, "one new node")
            node_id = got[0]
            self.ids.append(node_id)
            # The model learns the new node's id from the engine.
            self.model.staged.write_node(self.model.uniques, node_id, [label], {name: value, "c": 1})
            self.model.commit()
        elif got != expected:
            self.fail("MERGE matched other nodes", query, {"v": value}, got, expected)

    def op_merge_edge(self):
        edge_type, src, dst = self.rng.choice(TYPES), self.pick_id(), self.pick_id()
        query = (f"MATCH (a), (b) WHERE a._id = $s AND b._id = $d MERGE (a)-[r:{edge_type}]->(b) "
                 f"ON CREATE SET r.w = 1 ON MATCH SET r.w = coalesce(r.w, 0) + 1")

        def body(g):
            if not (g.live(src) and g.live(dst)):
                return
            key = (edge_type, src, dst)
            if key in g.edges:
                w = g.edges[key].get("w")
                g.edges[key] = {**g.edges[key], "w": (w if isinstance(w, int) else 0) + 1}
            else:
                g.edges[key] = {"w": 1}

        self.statement(query, {"s": src, "d": dst}, body)

    def op_set_property(self):
        uniques = self.model.uniques
        if self.rng.random() < 0.5:
            label, g_value, score = self.rng.choice(LABELS), self.rng.choice("abc"), self.rng.randrange(6)
            query = f"MATCH (n:{label}) WHERE n.g = $g SET n.score = $s"
            params = {"g": g_value, "s": score}
            select = lambda g: lookup(g, label, "g", g_value)  # noqa: E731
            change = {"score": score}
        else:
            node_id = self.pick_live(self.model.staged, "Person") or self.pick_id()
            value = f"u{self.rng.randrange(16)}"
            query, params = "MATCH (n) WHERE n._id = $id SET n.u = $u", {"id": node_id, "u": value}
            select = lambda g: [node_id] if g.live(node_id) else []  # noqa: E731
            change = {"u": value}

        def body(g):
            for node_id in select(g):
                labels, props = g.nodes[node_id]
                g.write_node(uniques, node_id, labels, {**props, **change})

        self.statement(query, params, body)

    def op_set_map(self):
        node_id = self.pick_live(self.model.staged) or self.pick_id()
        replace = self.rng.random() < 0.4
        labels = self.model.staged.nodes[node_id][0] if self.model.staged.live(node_id) else ["Person"]
        new = self.node_props(labels)
        new.pop("flag", None)
        query = f"MATCH (n) WHERE id(n) = $id SET n {'=' if replace else '+='} $m"
        uniques = self.model.uniques

        def body(g):
            if g.live(node_id):
                labels, props = g.nodes[node_id]
                g.write_node(uniques, node_id, labels, dict(new) if replace else {**props, **new})

        self.statement(query, {"id": node_id, "m": new}, body)

    def op_set_label(self):
        label, target, score = self.rng.choice(LABELS), self.rng.choice([EXTRA_LABEL, "Tag", "Person"]), \
            self.rng.randrange(6)
        query = f"MATCH (n:{label}) WHERE n.score = $s SET n:{target}"
        uniques = self.model.uniques

        def body(g):
            for node_id in lookup(g, label, "score", score):
                labels, props = g.nodes[node_id]
                g.write_node(uniques, node_id, set(labels) | {target}, props)

        self.statement(query, {"s": score}, body)

    def op_remove(self):
        uniques = self.model.uniques
        if self.rng.random() < 0.5:
            label, g_value, key = self.rng.choice(LABELS), self.rng.choice("abc"), self.rng.choice(["score", "u", "g"])
            query = f"MATCH (n:{label}) WHERE n.g = $g REMOVE n.{key}"
            params = {"g": g_value}

            def body(g):
                for node_id in lookup(g, label, "g", g_value):
                    labels, props = g.nodes[node_id]
                    g.write_node(uniques, node_id, labels, {k: v for k, v in props.items() if k != key})
        else:
            label, score = self.rng.choice([EXTRA_LABEL, "Movie"]), self.rng.randrange(6)
            query, params = f"MATCH (n:{label}) WHERE n.score = $s REMOVE n:{label}", {"s": score}

            def body(g):
                for node_id in lookup(g, label, "score", score):
                    labels, props = g.nodes[node_id]
                    g.write_node(uniques, node_id, set(labels) - {label}, props)

        self.statement(query, params, body)

    def op_delete_edge(self):
        edge_type, src = self.rng.choice(TYPES), self.pick_id(0.5)
        query = f"MATCH (a)-[r:{edge_type}]->(b) WHERE a._id = $s DELETE r"

        def body(g):
            for key in [k for k in g.matchable_edges() if k[0] == edge_type and k[1] == src]:
                del g.edges[key]

        self.statement(query, {"s": src}, body)

    def op_set_edge(self):
        edge_type, src = self.rng.choice(TYPES), self.pick_id(0.5)
        value = self.rng.randrange(4)
        remove = self.rng.random() < 0.3
        action = "REMOVE r.w" if remove else "SET r.w = $w, r.seen = true"
        query = f"MATCH (a)-[r:{edge_type}]->(b) WHERE a._id = $s {action}"

        def body(g):
            for key in [k for k in g.matchable_edges() if k[0] == edge_type and k[1] == src]:
                props = dict(g.edges[key])
                if remove:
                    props.pop("w", None)
                else:
                    props.update(w=value, seen=True)
                g.edges[key] = props

        self.statement(query, {"s": src, "w": value}, body)

    def op_delete_node(self):
        """DELETE without DETACH: refused while the node has an edge."""
        node_id = self.pick_live(self.model.staged) or self.pick_id()

        def body(g):
            if g.live(node_id):
                g.cypher_delete(node_id, detach=False)

        self.statement("MATCH (n) WHERE n._id = $id DELETE n", {"id": node_id}, body)

    def op_detach_delete(self):
        if self.rng.random() < 0.5:
            label, g_value = self.rng.choice(LABELS), self.rng.choice("abc")
            query, params = f"MATCH (n:{label}) WHERE n.g = $g DETACH DELETE n", {"g": g_value}
            select = lambda g: lookup(g, label, "g", g_value)  # noqa: E731
        else:
            node_id = self.pick_id(0.5)
            query, params = "MATCH (n) WHERE id(n) = $id DETACH DELETE n", {"id": node_id}
            select = lambda g: [node_id] if g.live(node_id) else []  # noqa: E731

        def body(g):
            for node_id in select(g):
                g.detach_delete(node_id)

        self.statement(query, params, body)

    def op_write_by_unique(self):
        """Writes that find their node by a unique property's value."""
        label, name = self.rng.choice(UNIQUE_CANDIDATES)
        if (label, name) not in self.model.uniques or self.unique_seek(label, name):
            return
        node_id = self.pick_live(self.model.staged, label)
        value = self.model.staged.prop(node_id, name) if node_id else None
        if value is None:
            return
        uniques = self.model.uniques
        if self.rng.random() < 0.6:
            query = f"MATCH (n:{label} {{{name}: $v}}) SET n.hits = coalesce(n.hits, 0) + 1"

            def body(g):
                for found in lookup(g, label, name, value):
                    labels, props = g.nodes[found]
                    g.write_node(uniques, found, labels, {**props, "hits": props.get("hits", 0) + 1})
        else:
            query = f"MATCH (n:{label}) WHERE n.{name} = $v DETACH DELETE n"

            def body(g):
                for found in lookup(g, label, name, value):
                    g.detach_delete(found)

        self.statement(query, {"v": value}, body)

    def op_failing_write(self):
        """A statement that fails at its second row: nothing of it, nor of
        the batch staged before it, may remain."""
        query = "UNWIND [1, 0] AS x CREATE (:Tag {_id: $id, name: 'boom', v: 1 / x})"
        node_id = self.fresh_id()

        def body(g):
            g.write_node(set(), node_id, ["Tag"], {"name": "boom", "v": 1})
            raise ConstraintViolation("division by zero")

        self.statement(query, {"id": node_id}, body)

    def op_duplicate_write(self):
        """A write that breaks a declared unique constraint."""
        declared = sorted(self.model.uniques)
        if not declared:
            return
        label, name = self.rng.choice(declared)
        holder = self.pick_live(self.model.staged, label)
        value = self.model.staged.prop(holder, name) if holder else None
        if value is None:
            return
        node_id = self.fresh_id()
        uniques = self.model.uniques
        how = self.rng.randrange(3)
        if how == 0:
            self.expect_outcome(f"upsert_node({label!r}, {node_id[:8]}, {{{name!r}: {value!r}}})",
                                lambda: self.client.upsert_node(label, node_id, {name: value}),
                                lambda: self.model.staged.write_node(uniques, node_id, [label], {name: value}))
        elif how == 1:
            query = f"UNWIND [1, 2] AS x CREATE (:{label} {{{name}: $v, x: x}})"
            self.statement(query, {"v": value}, lambda g: g.write_node(uniques, node_id, [label], {name: value},
                                                                       exclude_self=False))
        else:
            other = self.pick_live(self.model.staged) or node_id
            query = f"MATCH (n) WHERE n._id = $id SET n:{label}, n.{name} = $v"

            def body(g):
                if g.live(other):
                    labels, props = g.nodes[other]
                    g.write_node(uniques, other, set(labels) | {label}, {**props, name: value})

            self.statement(query, {"id": other, "v": value}, body)

    def op_create_index(self):
        label, name = self.rng.choice(INDEX_CANDIDATES)
        self.expect_outcome(f"CREATE INDEX FOR (n:{label}) ON (n.{name})",
                            lambda: self.cypher(f"CREATE INDEX FOR (n:{label}) ON (n.{name})"),
                            lambda: self.model.create_index(label, name))

    def op_create_constraint(self):
        label, name = self.rng.choice(UNIQUE_CANDIDATES)
        if self.known("constraint_checked_against_staged"):
            self.op_commit()
        query = f"CREATE CONSTRAINT FOR (n:{label}) REQUIRE n.{name} IS UNIQUE"
        self.expect_outcome(query, lambda: self.cypher(query), lambda: self.model.create_unique(label, name))

    def op_constraint_over_staged_fix(self):
        """Committed duplicates that only a staged upsert removes: the
        constraint must still be refused, since dropping the client would
        leave the duplicates under it."""
        if self.known("constraint_checked_against_staged"):
            return
        candidates = [c for c in UNIQUE_CANDIDATES if c not in self.model.uniques]
        if not candidates:
            return
        label, name = self.rng.choice(candidates)
        g = self.model.committed
        holders = {}
        for node_id in g.nodes_with(label):
            if g.prop(node_id, name) is not None:
                holders.setdefault(canon(g.prop(node_id, name)), []).append(node_id)
        pairs = [ids for ids in holders.values() if len(ids) == 2]
        if not pairs:
            return
        node_id = self.rng.choice(pairs)[1]
        labels, props = self.model.staged.nodes.get(node_id, g.nodes[node_id])
        props = {k: v for k, v in props.items() if k != name}
        self.expect_outcome(f"upsert_node_with_labels({sorted(labels)}, {node_id[:8]}, {props})",
                            lambda: self.client.upsert_node_with_labels(sorted(labels), node_id, props),
                            lambda: self.model.staged.write_node(self.model.uniques, node_id, labels, props))
        query = f"CREATE CONSTRAINT FOR (n:{label}) REQUIRE n.{name} IS UNIQUE"
        self.expect_outcome(query, lambda: self.cypher(query), lambda: self.model.create_unique(label, name))

    OPERATIONS = [
        (op_upsert_node, 10), (op_upsert_labels, 5), (op_upsert_edge, 12), (op_tombstone_node, 3),
        (op_tombstone_edge, 3), (op_merge_nodes, 2), (op_merge_edges, 2), (op_commit, 10), (op_flush, 3),
        (op_drop, 2), (op_reopen, 1), (op_create_node, 5), (op_create_edge, 5), (op_unwind_nodes, 2),
        (op_unwind_edges, 2), (op_merge_node, 3), (op_merge_edge, 3), (op_set_property, 3), (op_set_map, 2),
        (op_set_label, 2), (op_remove, 2), (op_set_edge, 2), (op_delete_edge, 2), (op_delete_node, 1), (op_detach_delete, 2),
        (op_write_by_unique, 3), (op_failing_write, 1), (op_duplicate_write, 2), (op_create_index, 1),
        (op_create_constraint, 2), (op_constraint_over_staged_fix, 3),
    ]

    def step(self):
        ops, weights = zip(*self.OPERATIONS)
        self.rng.choices(ops, weights)[0](self)
        Probes(self).run()


class Probes:
    """Read queries answered by the model's committed state."""

    def __init__(self, run):
        self.run_ = run
        self.rng = run.rng
        self.graph = run.model.committed
        self.client = run.client

    def check(self, what, query, params, shape, expected):
        try:
            got = shape(self.client.cypher(query, params).rows())
        except (ValueError, RuntimeError) as error:
            got = f"{type(error).__name__}: {error}"
        if got != expected:
            self.run_.fail(f"probe disagrees: {what}", query, params, got, expected)

    def check_value(self, what, call, expected):
        try:
            got = call()
        except (ValueError, RuntimeError) as error:
            got = f"{type(error).__name__}: {error}"
        if got != expected:
            self.run_.fail(f"probe disagrees: {what}", None, None, got, expected)

    def some_ids(self, count):
        return [self.run_.pick_id(0.4) for _ in range(count)]

    def run(self):
        self.whole_graph()
        self.label_counts()
        self.equality_lookups()
        self.id_lookups()
        self.neighbour_probes()
        self.group_by()
        self.ordered_pages()
        self.walks_and_subqueries()
        self.fused_shapes()
        self.relationship_counts()
        self.point_reads()
        self.scans()

    def whole_graph(self):
        g = self.graph
        self.check("every node", "MATCH (n) RETURN n._id AS i, labels(n) AS l, properties(n) AS p", {},
                   lambda rows: sorted((r["i"], tuple(sorted(r["l"])), canon_props(r["p"])) for r in rows),
                   node_rows(g))
        self.check("every relationship",
                   "MATCH (a)-[r]->(b) RETURN a._id AS s, type(r) AS t, b._id AS d, properties(r) AS p", {},
                   lambda rows: sorted((r["s"], r["t"], r["d"], canon_props(r["p"])) for r in rows), edge_rows(g))

    def label_counts(self):
        g = self.graph
        for label in ALL_LABELS:
            self.check(f"count of {label}", f"MATCH (n:{label}) RETURN count(n) AS c", {},
                       lambda rows: rows[0]["c"], len(g.nodes_with(label)))
        self.check("count of nodes", "MATCH (n) RETURN count(*) AS c", {}, lambda rows: rows[0]["c"], len(g.nodes))

    def equality_lookups(self):
        g, run = self.graph, self.run_
        for _ in range(3):
            label, name = self.rng.choice(LABELS), self.rng.choice(LOOKUP_PROPERTIES)
            present = [g.prop(i, name) for i in g.nodes_with(label) if g.prop(i, name) is not None]
            if present and self.rng.random() < 0.8:
                value = self.rng.choice(present)
            else:
                value = self.rng.choice(["zz", 99, "a", "u3", "n7"])
            if run.unique_seek(label, name):
                continue
            expected = lookup(g, label, name, value)
            shape = lambda rows: sorted(r["i"] for r in rows)  # noqa: E731
            self.check(f"{label}.{name} = value as a map", f"MATCH (n:{label} {{{name}: $v}}) RETURN n._id AS i",
                       {"v": value}, shape, expected)
            self.check(f"{label}.{name} = value in WHERE", f"MATCH (n:{label}) WHERE n.{name} = $v RETURN n._id AS i",
                       {"v": value}, shape, expected)
            literal = f"'{value}'" if isinstance(value, str) else str(value)
            self.check(f"{label}.{name} = literal", f"MATCH (n:{label}) WHERE {literal} = n.{name} RETURN n._id AS i",
                       {}, shape, expected)

    def id_lookups(self):
        g = self.graph
        for node_id in self.some_ids(2):
            label = self.rng.choice(ALL_LABELS)
            with_label = [node_id] if g.has_label(node_id, label) else []
            anywhere = [node_id] if g.live(node_id) else []
            shape = lambda rows: sorted(r["i"] for r in rows)  # noqa: E731
            self.check("node by _id in a map", f"MATCH (n:{label} {{_id: $id}}) RETURN n._id AS i", {"id": node_id},
                       shape, with_label)
            self.check("node by id()", "MATCH (n) WHERE id(n) = $id RETURN n._id AS i", {"id": node_id}, shape,
                       anywhere)
            self.check("node by elementId() and label",
                       f"MATCH (n:{label}) WHERE elementId(n) = $id RETURN n._id AS i", {"id": node_id}, shape,
                       with_label)
        ids = self.some_ids(4)
        self.check("nodes by _id IN a list", "MATCH (n) WHERE n._id IN $ids RETURN n._id AS i", {"ids": ids},
                   lambda rows: sorted(r["i"] for r in rows), sorted({i for i in ids if g.live(i)}))

    def neighbour_probes(self):
        g, run = self.graph, self.run_
        shape = lambda rows: sorted(r["i"] for r in rows)  # noqa: E731
        for node_id in self.some_ids(2):
            edge_type = self.rng.choice(TYPES)
            params = {"id": node_id}
            self.check(f"out-neighbours by {edge_type}",
                       f"MATCH (a)-[:{edge_type}]->(b) WHERE a._id = $id RETURN b._id AS i", params, shape,
                       neighbours(g, node_id, edge_type, "out"))
            self.check(f"in-neighbours by {edge_type}",
                       f"MATCH (a)<-[:{edge_type}]-(b) WHERE a._id = $id RETURN b._id AS i", params, shape,
                       neighbours(g, node_id, edge_type, "in"))
            self.check("out-neighbours of any type", "MATCH (a)-->(b) WHERE id(a) = $id RETURN b._id AS i", params,
                       shape, neighbours(g, node_id, None, "out"))
            self_loop = any(k[1] == k[2] == node_id for k in g.edges)
            if not self_loop:
                self.check(f"neighbours by {edge_type} either way",
                           f"MATCH (a)-[:{edge_type}]-(b) WHERE a._id = $id RETURN b._id AS i", params, shape,
                           neighbours(g, node_id, edge_type, "both"))
            if not run.known("relationship_bound_twice"):
                self.check(f"co-neighbours by {edge_type}",
                           f"MATCH (a)-[:{edge_type}]->(m)<-[:{edge_type}]-(b) WHERE a._id = $id RETURN b._id AS i",
                           params, shape, co_neighbours(g, node_id, edge_type))

    def group_by(self):
        g = self.graph
        label, name = self.rng.choice(LABELS), self.rng.choice(["g", "score", "flag"])
        self.check(f"{label} grouped by {name}", f"MATCH (n:{label}) RETURN n.{name} AS k, count(*) AS c", {},
                   lambda rows: sorted((canon(r["k"]), r["c"]) for r in rows), group_counts(g, label, name))
        edge_type = self.rng.choice(TYPES)
        self.check(f"out-degree by {edge_type}",
                   f"MATCH (a)-[:{edge_type}]->(b) RETURN a._id AS i, count(b) AS c", {},
                   lambda rows: sorted((r["i"], r["c"]) for r in rows), degree_counts(g, edge_type))
        self.check(f"{label} with optional {edge_type}",
                   f"MATCH (a:{label}) OPTIONAL MATCH (a)-[:{edge_type}]->(b) RETURN a._id AS i, count(b) AS c", {},
                   lambda rows: sorted((r["i"], r["c"]) for r in rows), optional_degree(g, label, edge_type))

    def ordered_pages(self):
        g = self.graph
        label = self.rng.choice(LABELS)
        descending, skip, limit = self.rng.random() < 0.5, self.rng.choice([0, 0, 2]), self.rng.choice([1, 3, 7])
        query = (f"MATCH (n:{label}) RETURN n._id AS i, n.score AS s "
                 f"ORDER BY n.score{' DESC' if descending else ''}, n._id SKIP $skip LIMIT $limit")
        self.check(f"{label} ordered by score", query, {"skip": skip, "limit": limit},
                   lambda rows: [(r["i"], canon(r["s"])) for r in rows],
                   top_n(g, label, "score", descending, skip, limit))

    def walks_and_subqueries(self):
        g = self.graph
        shape = lambda rows: sorted(r["i"] for r in rows)  # noqa: E731
        node_id, edge_type, label = self.run_.pick_id(0.5), self.rng.choice(TYPES), self.rng.choice(LABELS)
        self.check(f"reachable by {edge_type} in 1 or 2 hops",
                   f"MATCH (a)-[:{edge_type}*1..2]->(b) WHERE a._id = $id RETURN DISTINCT b._id AS i", {"id": node_id},
                   shape, reachable(g, node_id, edge_type, 2))
        self.check(f"{label} with an outgoing {edge_type}",
                   f"MATCH (n:{label}) WHERE EXISTS((n)-[:{edge_type}]->()) RETURN n._id AS i", {}, shape,
                   with_out_edge(g, label, edge_type))
        without = sorted(set(g.nodes_with(label)) - set(with_out_edge(g, label, edge_type)))
        self.check(f"{label} without an outgoing {edge_type}",
                   f"MATCH (n:{label}) WHERE NOT EXISTS((n)-[:{edge_type}]->()) RETURN n._id AS i", {}, shape, without)
        groups = [(k, c) for k, c in group_counts(g, label, "g") if c > 1 and k != ("null",)]
        self.check(f"{label} groups by g of more than one node",
                   f"MATCH (n:{label}) WITH n.g AS k, count(*) AS c WHERE c > 1 AND k IS NOT NULL RETURN k, c", {},
                   lambda rows: sorted((canon(r["k"]), r["c"]) for r in rows), groups)
        self.check(f"distinct names of {label}", f"MATCH (n:{label}) RETURN count(DISTINCT n.name) AS c", {},
                   lambda rows: rows[0]["c"],
                   len({canon(g.prop(i, "name")) for i in g.nodes_with(label) if g.prop(i, "name") is not None}))
        skip, limit = self.rng.choice([0, 1]), self.rng.choice([2, 5])
        self.check(f"{label} ordered by name", f"MATCH (n:{label}) RETURN n._id AS i, n.name AS s "
                   "ORDER BY n.name, n._id SKIP $skip LIMIT $limit", {"skip": skip, "limit": limit},
                   lambda rows: [(r["i"], canon(r["s"])) for r in rows], ordered_by_text(g, label, "name", skip, limit))

    def fused_shapes(self):
        """Shapes the engine answers with fused operators: labelled hops,
        grouped expansion counts and scan aggregates."""
        g = self.graph
        src, dst, edge_type = self.rng.choice(LABELS), self.rng.choice(ALL_LABELS), self.rng.choice(TYPES)
        self.check(f"{src}-[:{edge_type}]->{dst}",
                   f"MATCH (a:{src})-[:{edge_type}]->(b:{dst}) RETURN a._id AS s, b._id AS d", {},
                   lambda rows: sorted((r["s"], r["d"]) for r in rows), labelled_hops(g, src, edge_type, dst))
        self.check(f"count of {src}-[:{edge_type}]->{dst}",
                   f"MATCH (a:{src})-[:{edge_type}]->(b:{dst}) RETURN count(*) AS c", {},
                   lambda rows: rows[0]["c"], len(labelled_hops(g, src, edge_type, dst)))
        self.check(f"in-degree by {edge_type} from {src}",
                   f"MATCH (b)<-[:{edge_type}]-(a:{src}) RETURN b._id AS i, count(*) AS c", {},
                   lambda rows: sorted((r["i"], r["c"]) for r in rows), in_degree_counts(g, edge_type, src))
        self.check(f"aggregates of {src}.score",
                   f"MATCH (n:{src}) RETURN count(n.score) AS c, min(n.score) AS lo, max(n.score) AS hi, "
                   "sum(n.score) AS s", {},
                   lambda rows: (rows[0]["c"], rows[0]["lo"], rows[0]["hi"], rows[0]["s"] if rows[0]["c"] else None),
                   int_aggregates(g, src, "score"))

    def relationship_counts(self):
        g, run = self.graph, self.run_
        dangling = len(g.matchable_edges()) != len(g.edges)
        if dangling and run.known("dangling_edge_counts"):
            return
        self.check("relationships per type", "MATCH ()-[r]->() RETURN type(r) AS t, count(r) AS c", {},
                   lambda rows: sorted((r["t"], r["c"]) for r in rows), type_counts(g))
        counts = dict(type_counts(g))
        for edge_type in TYPES:
            self.check(f"count of {edge_type}", f"MATCH ()-[r:{edge_type}]->() RETURN count(r) AS c", {},
                       lambda rows: rows[0]["c"], counts.get(edge_type, 0))

    def point_reads(self):
        g, model = self.graph, self.run_.model
        for node_id in self.some_ids(3):
            label = self.rng.choice(ALL_LABELS)
            expected = None
            if g.has_label(node_id, label):
                labels, props = g.nodes[node_id]
                expected = (tuple(sorted(labels)), canon_props(props))
            self.check_value(f"lookup_node({label!r}, {node_id})",
                             lambda: _node_answer(self.client.lookup_node(label, node_id)), expected)
            edge_type = self.rng.choice(TYPES)
            for direction, method in (("out", self.client.out_edges), ("in", self.client.in_edges)):
                keys = raw_edges(g, edge_type, node_id, direction)
                try:
                    got = method(edge_type, node_id)
                except (ValueError, RuntimeError) as error:
                    self.run_.fail(f"{direction}_edges({edge_type!r}, {node_id}) failed", engine=str(error),
                                   model=keys)
                got_keys = [(e["edge_type"], e["src"], e["dst"]) for e in got]
                if got_keys != keys:
                    self.run_.fail(f"{direction}_edges({edge_type!r}, {node_id})", engine=got_keys, model=keys)
                for edge in got:
                    key = (edge["edge_type"], edge["src"], edge["dst"])
                    if canon_props(edge["properties"]) != canon_props(g.edges[key]) and (
                            key in model.unflushed_edges or edge["properties"]):
                        self.run_.fail(f"{direction}_edges({edge_type!r}, {node_id}) properties",
                                       engine=edge["properties"], model=g.edges[key])

    def scans(self):
        g = self.graph
        label = self.rng.choice(ALL_LABELS)
        self.check_value(f"scan_label({label!r})",
                         lambda: sorted((n["id"], tuple(sorted(n["labels"])), canon_props(n["properties"]))
                                        for n in self.client.scan_label(label)),
                         node_rows(g, label))
        self.check_value(f"scan_label_arrow({label!r})", lambda: _arrow_rows(self.client.scan_label_arrow(label)),
                         node_rows(g, label))
        edge_type = self.rng.choice(TYPES)
        self.check_value(f"scan_edge_type({edge_type!r})",
                         lambda: sorted((e["src"], e["dst"]) for e in self.client.scan_edge_type(edge_type)),
                         sorted((s, d) for (t, s, d) in g.edges if t == edge_type))


def _node_answer(node):
    if node is None:
        return None
    return tuple(sorted(node["labels"])), canon_props(node["properties"])


def _arrow_rows(table):
    """Node rows of a scan_label_arrow table; a column a node lacks holds null."""
    fixed = {"id", "label", "labels", "lsn", "schema_version"}
    rows = []
    for row in table.to_pylist():
        props = {k: v for k, v in row.items() if k not in fixed and v is not None}
        rows.append((row["id"], tuple(sorted(row["labels"])), canon_props(props)))
    return sorted(rows)


def _short(params):
    text = repr({k: (v[:8] if isinstance(v, str) and len(v) == 36 else v) for k, v in params.items()})
    return text if len(text) < 300 else text[:300] + "..."


@pytest.mark.parametrize("seed", _seeds())
def test_engine_agrees_with_the_model(tmp_path, seed):
    run = Run(seed, f"file://{tmp_path / 'store'}?ns=g")
    for _ in range(_ops()):
        run.step()
