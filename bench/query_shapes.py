"""Generated read statements of the shapes users write, on the power-law
graph: velkor side by side with kuzu, in one run, per statement warm and
cold time and peak resident memory, then the geometric means, the worst
ratios and every statement without an answer.

    .venv/bin/python bench/query_shapes.py [--seed S] [--count N] [--nodes N] [--edges M]
        [--timeout S] [--runs R] [--cold-runs C] [--keep DIR] [--after-writes] [--json FILE] [--smoke]
    .venv/bin/python bench/query_shapes.py --compare CLEAN.json AFTER.json

The graph is bench/skewed_vs_kuzu.py's (fixed seed; unique `name` and
`score`, `age` 0..99, one of 50 cities; hubs on both ends) with an int `w`
(0..99) on every edge, loaded once into both systems (or reused from --keep).

The statements (--count per --seed) are composed from a small grammar:
1 to 3 hops in either direction, each end and edge filtered or not; a start
given by id() (kuzu: by its primary key, the same node), by name, by an IN
list, by an UNWIND list or by a score range, or no start at all; counts,
sums, averages, minima, maxima, collects and DISTINCT over 0 to 2 grouping
keys or expressions (CASE bands, arithmetic); rows ordered by an expression
with SKIP and LIMIT; WITH ... WHERE; OPTIONAL MATCH; pattern predicates
(kuzu: EXISTS); string predicates (STARTS WITH, ENDS WITH, CONTAINS, =~);
variable-length steps and closed cycles. Every ORDER BY ends with all the
returned columns, so a LIMIT takes the same rows on both systems.

Each statement runs in a child process per system (skewed_vs_kuzu's
measurement: cold = the first run on a freshly opened database, warm = the
median of up to R more runs, peak RSS = the child's VmHWM); a child past
--timeout seconds is killed, so a hang costs that long and no more.
Answers are compared (rows sorted unless the statement orders them, lists
of a collect sorted, floats to 9 digits). kuzu 0.11.3 answers a grouped
collect(DISTINCT ...) beside a sum with a null sum; such a "MISMATCH" is
kuzu's (the ungrouped sum agrees with velkor's).

--after-writes measures the same statements on copies of both databases
after writes: 1% of the nodes deleted with their edges, then (velkor) a
flush, so each label and type has a second table; then 5% of the nodes
given new `age` and `score` (each takes another changed node's score, so
scores stay unique and spread as before, and a statement's score range
keeps about as many nodes) and 5% as many edges as there are created or
given a new `w`, committed and left unflushed. velkor takes the writes
through its client calls (upsert and tombstone), kuzu through Cypher.

One --keep folder serves one run at a time: each run opens its databases
as their writer (a second run at once fences the first, and kuzu refuses a
second open), so parallel runs take copies of the folder.

--json FILE writes each statement's figures to FILE; --compare CLEAN AFTER
reads two such files (the same --seed and --count, one run plain and one
with --after-writes) and prints per statement velkor's warm time after the
writes over its time on the clean store, worst first, with their geometric
mean (kuzu's ratio beside it).

--smoke builds a tiny graph, runs a few statements on velkor only and fails
on an error: a check that the grammar's statements run, not a measurement.
"""

import argparse
import json
import math
import os
import pathlib
import random
import shutil
import sys
import tempfile
import time
import uuid

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import skewed_vs_kuzu as skewed  # noqa: E402

CITIES = [f"city{c}" for c in range(50)]
DELETED_SHARE = 0.01
CHANGED_SHARE = 0.05
# Named in the copies' markers: copies made by another plan are made again.
WRITE_PLAN = "scores-rotated"


# --- the grammar -------------------------------------------------------------

class Statement:
    """One statement in both dialects: velkor's text and params, kuzu's."""

    def __init__(self):
        self.shape = []  # the features, as the report names them
        self.matches_v, self.matches_k = [], []
        self.where_v, self.where_k = [], []
        self.params_v, self.params_k = {}, {}
        self.tail = ""  # velkor's RETURN (or WITH ... RETURN) part
        self.tail_k = None  # kuzu's, where it differs
        self.ordered = False

    def both(self, where):
        self.where_v.append(where)
        self.where_k.append(where)

    def text(self, matches, where, tail):
        clause = " ".join(matches)
        if where:
            clause += " WHERE " + " AND ".join(where)
        return clause + " " + tail

    def entry(self):
        kuzu = self.text(self.matches_k, self.where_k, self.tail if self.tail_k is None else self.tail_k)
        return {"shape": " ".join(self.shape), "ordered": self.ordered,
                "statement": [self.text(self.matches_v, self.where_v, self.tail), kuzu, self.params_v,
                              self.params_k]}


def node_predicate(rng, var, p):
    """A test of one node's properties, and its name in the shape."""
    kind = rng.choice(["age", "age", "city", "cities", "score", "starts", "contains", "ends", "regex"])
    if kind == "age":
        op, k = rng.choice([("<", 20), (">", 70), ("=", 42), ("<=", 5)])
        return f"{var}.age {op} {k}", "age"
    if kind == "city":
        return f"{var}.city = '{rng.choice(CITIES)}'", "city"
    if kind == "cities":
        return f"{var}.city IN {sorted(rng.sample(CITIES, 3))}", "city-in"
    if kind == "score":
        return f"{var}.score > {p['score_90']:.6f}", "score"
    if kind == "starts":
        return f"{var}.name STARTS WITH 'p00{rng.randrange(10)}'", "starts-with"
    if kind == "contains":
        return f"{var}.name CONTAINS '{rng.randrange(16):x}{rng.randrange(16):x}'", "contains"
    if kind == "ends":
        return f"{var}.name ENDS WITH '{rng.randrange(16):x}'", "ends-with"
    return f"{var}.city =~ 'city1[0-9]'", "regex"


def start(rng, st, pools, hops):
    """The start `a`: its MATCH prefix (velkor, kuzu) and what seeds it."""
    kinds = ["id", "name", "in", "unwind", "unwind-id", "score"] + (["none", "none"] if hops <= 2 else [])
    kind = rng.choice(kinds)
    name = rng.choice(pools["hubs"] if rng.random() < 0.1 else pools["names"])
    names = rng.sample(pools["names"], rng.choice([5, 20, 100]))
    st.shape.append(f"seed={kind}")
    if kind == "id":
        st.params_v["id"] = pools["ids"][name]
        st.params_k["name"] = name
        st.where_v.append("id(a) = $id")
        st.where_k.append("a.name = $name")
        return "(a:Person)", "(a:Person)", ""
    if kind == "name":
        st.params_v["name"] = st.params_k["name"] = name
        return "(a:Person {name: $name})", "(a:Person {name: $name})", ""
    if kind == "in":
        if rng.random() < 0.5:
            st.params_v["ids"] = [pools["ids"][n] for n in names]
            st.where_v.append("id(a) IN $ids")
        else:
            st.params_v["names"] = names
            st.where_v.append("a.name IN $names")
        st.params_k["names"] = names
        st.where_k.append("a.name IN $names")
        return "(a:Person)", "(a:Person)", ""
    if kind in ("unwind", "unwind-id"):
        st.params_k["names"] = names
        if kind == "unwind":
            st.params_v["names"] = names
            return "(a:Person {name: nm})", "(a:Person {name: nm})", "UNWIND $names AS nm "
        st.params_v["ids"] = [pools["ids"][n] for n in names]
        st.where_v.append("id(a) = i")
        st.where_k.append("a.name = nm")
        return "(a:Person)", "(a:Person)", "UNWIND $ids AS i |UNWIND $names AS nm "
    if kind == "score":
        st.both(f"a.score > {pools['score_99']:.6f}")
        return "(a:Person)", "(a:Person)", ""
    return "(a:Person)", "(a:Person)", ""


def pattern(rng, st, pools):
    """The MATCH of a statement; returns the bound node and edge variables."""
    hops = rng.choice([1, 1, 2, 2, 3])
    a_v, a_k, prefix = start(rng, st, pools, hops)
    seeded = "seed=none" not in st.shape
    nodes, edges = ["a"], []
    varlen = seeded and hops >= 2 and rng.random() < 0.15
    cycle = not varlen and seeded and hops >= 2 and rng.random() < 0.2
    chain_v, chain_k = a_v, a_k
    if varlen:
        st.shape.append(f"*1..{hops}")
        step = f"-[:KNOWS*1..{hops}]->(b:Person)"
        chain_v += step
        chain_k += step
        nodes.append("b")
        hops = 0
    # Mixed directions in one chain may use one relationship twice (a->b<-a),
    # which kuzu's patterns allow and Cypher's refuse: one direction per chain.
    arrow = rng.choice([("-", "->"), ("-", "->"), ("<-", "-")])
    for h in range(hops):
        var = "bcd"[h]
        rel = f"r{h + 1}"
        closing = cycle and h == hops - 1
        target = "a" if closing else var + (":Person" if rng.random() < 0.5 else "")
        step = f"{arrow[0]}[{rel}:KNOWS]{arrow[1]}({target})"
        chain_v += step
        chain_k += step
        edges.append(rel)
        if not closing:
            nodes.append(var)
    if cycle:
        st.shape.append(f"cycle{hops}")
    else:
        st.shape.append(f"{hops}hop" if hops else "")
    if arrow[0] == "<-":
        st.shape.append("in")
    st.matches_v.append(prefix.split("|")[0] + "MATCH " + chain_v)
    st.matches_k.append(prefix.split("|")[-1] + "MATCH " + chain_k)
    if hops == 3 and not cycle:
        # a->b->a->b takes one relationship twice: kuzu counts it, Cypher not.
        st.both("NOT (c = a AND d = b)")
    # Filters: each end and edge, now and then.
    for var in nodes[1:] + (["a"] if not seeded else []):
        if rng.random() < 0.3:
            where, label = node_predicate(rng, var, pools)
            st.both(where)
            st.shape.append(f"{var}:{label}")
    for rel in edges:
        if rng.random() < 0.25:
            st.both(f"{rel}.w {rng.choice(['<', '>'])} {rng.choice([10, 50, 90])}")
            st.shape.append(f"{rel}.w")
    if len(nodes) >= 2 and rng.random() < 0.1:
        st.both(f"a.age < {nodes[-1]}.age")
        st.shape.append("a<end")
    if len(nodes) >= 2 and len(edges) >= 1 and rng.random() < 0.12:
        x, y = nodes[-1], "a"
        negate = rng.random() < 0.5
        st.where_v.append(("NOT " if negate else "") + f"({x})-[:KNOWS]->({y})")
        st.where_k.append(("NOT " if negate else "") + f"EXISTS {{ MATCH ({x})-[:KNOWS]->({y}) }}")
        st.shape.append("not-pattern" if negate else "pattern")
    return nodes, edges


def group_key(rng, var):
    kind = rng.choice(["city", "age", "band", "decade", "mod"])
    if kind == "city":
        return f"{var}.city", "city"
    if kind == "age":
        return f"{var}.age", "age"
    if kind == "band":
        return f"CASE WHEN {var}.age < 30 THEN 'young' WHEN {var}.age < 60 THEN 'mid' ELSE 'old' END", "case"
    if kind == "decade":
        return f"{var}.age / 10", "age/10"
    return f"{var}.age % 5", "age%5"


def aggregate(rng, nodes, edges):
    """(velkor's text, kuzu's, name). kuzu sums integers into a 128-bit
    integer (which the harness cannot write), and its collect of no values
    is null where velkor's is []. A sum of no values is null on both."""
    expr, label = aggregate_text(rng, nodes, edges)
    if label == "sum":
        return expr, f"CAST({expr} AS INT64)", label
    if label == "collect":
        return expr, f"coalesce({expr}, [])", label
    return expr, expr, label


def aggregate_text(rng, nodes, edges):
    var = rng.choice(nodes)
    kinds = ["count", "count", "distinct", "avg", "min", "max", "collect"] + (["sum"] * 2 if edges else [])
    kind = rng.choice(kinds)
    if kind == "count":
        return "count(*)", "count"
    if kind == "distinct":
        return f"count(DISTINCT {var})", "count-distinct"
    if kind == "sum":
        return f"sum({rng.choice(edges)}.w)", "sum"
    if kind == "avg":
        return f"avg({var}.age)", "avg"
    if kind == "min":
        return f"min({var}.score)", "min"
    if kind == "max":
        return f"max({var}.age)", "max"
    return f"collect(DISTINCT {var}.city)", "collect"


def order_and_page(rng, st, first, columns, descending):
    tail = f" ORDER BY {first}{' DESC' if descending else ''}"
    tail += "".join(f", {c}" for c in columns if c != first)
    if rng.random() < 0.3:
        skip = rng.choice([1, 5, 20])
        tail += f" SKIP {skip}"
        st.shape.append("skip")
    tail += f" LIMIT {rng.choice([1, 3, 10, 25])}"
    st.ordered = True
    return tail


def returning(rng, st, nodes, edges):
    mode = rng.choice(["agg", "agg", "agg", "rows", "with"])
    if mode == "agg":
        keys = []
        for _ in range(rng.choice([0, 1, 1, 2])):
            expr, label = group_key(rng, rng.choice(nodes))
            if expr not in [k for k, _ in keys]:
                keys.append((expr, label))
        aggs = []
        for _ in range(rng.choice([1, 1, 2])):
            expr, kuzu, label = aggregate(rng, nodes, edges)
            if expr not in [a for a, _, _ in aggs]:
                aggs.append((expr, kuzu, label))
        keyed = [f"{e} AS k{i}" for i, (e, _) in enumerate(keys)]
        st.shape.append("by(" + ",".join(lbl for _, lbl in keys) + ")" if keys else "total")
        st.shape.extend(lbl for _, _, lbl in aggs)
        st.tail = "RETURN " + ", ".join(keyed + [f"{e} AS v{i}" for i, (e, _, _) in enumerate(aggs)])
        st.tail_k = "RETURN " + ", ".join(keyed + [f"{k} AS v{i}" for i, (_, k, _) in enumerate(aggs)])
        if keys and rng.random() < 0.4 and aggs[0][2] != "collect":
            columns = [f"k{i}" for i in range(len(keys))] + [f"v{i}" for i in range(len(aggs))
                                                              if aggs[i][2] != "collect"]
            page = order_and_page(rng, st, "v0", columns, True)
            st.tail += page
            st.tail_k += page
            st.shape.append("top")
        return
    if mode == "rows":
        var = rng.choice(nodes)
        exprs = [(f"{var}.name", "name")]
        if rng.random() < 0.5:
            exprs.append((f"{var}.score * {var}.age", "score*age"))
        if rng.random() < 0.3:
            exprs.append((f"CASE WHEN {var}.age < 50 THEN {var}.score ELSE -{var}.score END", "case"))
        if rng.random() < 0.4 and var != "a":
            exprs.append(("a.name", "name"))
        distinct = rng.random() < 0.2
        items = [f"{e} AS c{i}" for i, (e, _) in enumerate(exprs)]
        st.tail = "RETURN " + ("DISTINCT " if distinct else "") + ", ".join(items)
        first = rng.randrange(len(exprs))
        st.tail += order_and_page(rng, st, f"c{first}", [f"c{i}" for i in range(len(exprs))], rng.random() < 0.5)
        st.shape.append(("distinct-rows" if distinct else "rows") + f" order={exprs[first][1]}")
        return
    var = rng.choice(nodes[1:] or nodes)
    threshold = rng.choice([1, 2, 3])
    st.tail = f"WITH {var}, count(*) AS deg WHERE deg > {threshold} "
    if rng.random() < 0.5:
        st.tail += "RETURN count(*) AS n, max(deg) AS m"
        st.shape.append("with-where total")
    else:
        st.tail += f"RETURN {var}.name AS name, deg" + order_and_page(rng, st, "deg", ["name"], True)
        st.shape.append("with-where top")


def optional(rng, st, pools):
    """A seeded start with an OPTIONAL MATCH step, counted per start."""
    a_v, a_k, prefix = start(rng, st, pools, 1)
    if "seed=none" in st.shape or "seed=score" in st.shape:
        st.params_v, st.params_k = {}, {}
        st.where_v, st.where_k = [], []
        st.shape = ["seed=name"]
        st.params_v["name"] = st.params_k["name"] = rng.choice(pools["names"])
        a_v = a_k = "(a:Person {name: $name})"
        prefix = ""
    where, label = node_predicate(rng, "b", pools)
    st.matches_v.append(prefix.split("|")[0] + "MATCH " + a_v)
    st.matches_k.append(prefix.split("|")[-1] + "MATCH " + a_k)
    step = f" OPTIONAL MATCH (a)-[r:KNOWS]->(b:Person) WHERE {where} "
    # (no sum: Cypher's sum of no values is 0, kuzu's null)
    if rng.random() < 0.5:
        st.tail = step + "RETURN a.name AS a, count(b) AS n, max(r.w) AS m"
    else:
        st.tail = step + "RETURN a.name AS a, collect(b.name) AS friends"
        st.tail_k = step + "RETURN a.name AS a, coalesce(collect(b.name), []) AS friends"
    st.shape += ["optional", f"b:{label}"]


def make_statements(seed, count, pools):
    rng = random.Random(seed)
    out = []
    while len(out) < count:
        st = Statement()
        if rng.random() < 0.1:
            optional(rng, st, pools)
        else:
            nodes, edges = pattern(rng, st, pools)
            if any(s.startswith("*1..") for s in st.shape):
                # Walks may repeat ends: only distinct ends mean the same on both.
                end = nodes[-1]
                st.tail = rng.choice([f"RETURN count(DISTINCT {end}) AS n",
                                      f"RETURN {end}.city AS city, count(DISTINCT {end}) AS n"])
                st.shape.append("distinct-ends")
            else:
                returning(rng, st, nodes, edges)
        st.shape = [s for s in st.shape if s]
        out.append(st.entry())
    return out


# --- the databases -----------------------------------------------------------

def build(directory, args):
    """Both databases (reused when present); returns the graph's params."""
    params_file = directory / "params.json"
    if params_file.exists():
        params = json.loads(params_file.read_text())
    else:
        params = skewed.generate(directory, args.nodes, args.edges, edge_weights=True)
        params_file.write_text(json.dumps(params))
    if not (directory / "velkor").exists():
        _, seconds = skewed.load_velkor(directory)
        print(f"velkor load + flush {seconds:.1f} s", flush=True)
    if args.kuzu and not (directory / "kuzu").exists():
        _, seconds = skewed.load_kuzu(directory, edge_weights=True)
        print(f"kuzu load {seconds:.1f} s", flush=True)
    return params


def pools_of(uri, params):
    """The starts the statements use and their velkor ids."""
    import velkor
    names = sorted(set(params["one_hop"]) | set(params["two_hop"][skewed.HUBS_2HOP:]))
    hubs = params["two_hop"][:skewed.HUBS_2HOP]
    client = velkor.Client(uri)
    rows = client.cypher("MATCH (p:Person) WHERE p.name IN $names RETURN p.name AS name, id(p) AS id",
                         {"names": names + hubs}).rows()
    del client
    return {"names": names, "hubs": hubs, "ids": {r["name"]: r["id"] for r in rows},
            "score_90": params["score_90"], "score_99": params["score_99"]}


def write_plan(directory, params, seed):
    """What the writes change, the same for both systems: nodes to delete
    (never a start), nodes to change, edges to add and edges to reweigh."""
    import numpy as np
    import pyarrow.parquet as pq

    nodes = pq.read_table(directory / "v_nodes.parquet").to_pydict()
    edges = pq.read_table(directory / "v_edges.parquet", columns=["src", "dst"]).to_pydict()
    k_edges = pq.read_table(directory / "k_edges.parquet", columns=["from", "to"]).to_pydict()
    rng = np.random.default_rng(seed)
    count = len(nodes["name"])
    kept = set(params["one_hop"]) | set(params["two_hop"])
    candidates = [i for i in rng.permutation(count)[: 3 * int(count * DELETED_SHARE) + 10]
                  if nodes["name"][i] not in kept]
    deleted = set(int(i) for i in candidates[: int(count * DELETED_SHARE)])
    alive = [i for i in range(count) if i not in deleted]
    changed = [int(i) for i in rng.choice(alive, int(count * CHANGED_SHARE), replace=False)]
    index = {nodes["name"][i]: i for i in range(count)}
    existing = {(index[a], index[b]) for a, b in zip(k_edges["from"], k_edges["to"])}
    surviving = [e for e in existing if e[0] not in deleted and e[1] not in deleted]
    wanted = int(len(k_edges["from"]) * CHANGED_SHARE)
    reweighed = [surviving[int(i)] for i in rng.choice(len(surviving), wanted // 2, replace=False)]
    added = set()
    while len(added) < wanted - len(reweighed):
        a, b = (int(x) for x in rng.choice(alive, 2))
        if a != b and (a, b) not in existing:
            added.add((a, b))
    ids = [str(uuid.UUID(bytes=bytes(raw))) for raw in nodes["node_id"]]
    row_of = {bytes(raw): i for i, raw in enumerate(nodes["node_id"])}
    dead_edges = []
    for src, dst in zip(edges["src"], edges["dst"]):
        s, d = row_of[bytes(src)], row_of[bytes(dst)]
        if s in deleted or d in deleted:
            dead_edges.append((ids[s], ids[d]))
    scores = {changed[j]: nodes["score"][changed[(j + 1) % len(changed)]] for j in range(len(changed))}
    return {"nodes": nodes, "ids": ids, "deleted": sorted(deleted), "changed": changed, "scores": scores,
            "reweighed": reweighed, "added": sorted(added), "dead_edges": dead_edges,
            "weights": [int(w) for w in rng.integers(0, 100, wanted + 1)]}


def changed_props(plan, i):
    nodes = plan["nodes"]
    return {"name": nodes["name"][i], "score": plan["scores"][i], "age": (nodes["age"][i] + 37) % 100,
            "city": nodes["city"][i]}


def write_velkor(uri, plan):
    import velkor
    client = velkor.Client(uri)
    ids, weights = plan["ids"], iter(plan["weights"])
    for src, dst in plan["dead_edges"]:
        client.tombstone_edge("KNOWS", src, dst)
    for i in plan["deleted"]:
        client.tombstone_node("Person", ids[i])
    client.commit()
    client.flush()
    for i in plan["changed"]:
        client.upsert_node("Person", ids[i], changed_props(plan, i))
    for a, b in plan["reweighed"] + plan["added"]:
        client.upsert_edge("KNOWS", ids[a], ids[b], {"w": next(weights)})
    client.commit()
    del client


def write_kuzu(path, plan):
    import kuzu
    database = kuzu.Database(path)
    connection = kuzu.Connection(database)
    names, weights = plan["nodes"]["name"], iter(plan["weights"])

    def batches(rows, size=5000):
        for at in range(0, len(rows), size):
            yield rows[at:at + size]

    for chunk in batches([names[i] for i in plan["deleted"]]):
        connection.execute("UNWIND $names AS n MATCH (p:Person {name: n}) DETACH DELETE p", {"names": chunk})
    rows = [{"name": names[i], "score": changed_props(plan, i)["score"], "age": changed_props(plan, i)["age"]}
            for i in plan["changed"]]
    for chunk in batches(rows):
        connection.execute("UNWIND $rows AS r MATCH (p:Person {name: r.name}) SET p.age = r.age, p.score = r.score",
                           {"rows": chunk})
    reweighed = [{"a": names[a], "b": names[b], "w": next(weights)} for a, b in plan["reweighed"]]
    added = [{"a": names[a], "b": names[b], "w": next(weights)} for a, b in plan["added"]]
    for chunk in batches(reweighed):
        connection.execute("UNWIND $rows AS r MATCH (a:Person {name: r.a})-[e:KNOWS]->(b:Person {name: r.b}) "
                           "SET e.w = r.w", {"rows": chunk})
    for chunk in batches(added):
        connection.execute("UNWIND $rows AS r MATCH (a:Person {name: r.a}), (b:Person {name: r.b}) "
                           "CREATE (a)-[:KNOWS {w: r.w}]->(b)", {"rows": chunk})
    del connection, database


def after_writes(directory, params, args):
    """Copies of both databases with the writes applied (each reused when
    present; kuzu's made only when it is measured)."""
    target = directory / "after-writes"
    systems = ["velkor"] + (["kuzu"] if args.kuzu else [])
    missing = [system for system in systems if not (target / f"done-{system}-{WRITE_PLAN}").exists()]
    if not missing:
        return target
    target.mkdir(exist_ok=True)
    started = time.perf_counter()
    plan = write_plan(directory, params, args.seed + 1000)
    if "velkor" in missing:
        shutil.rmtree(target / "velkor", ignore_errors=True)
        shutil.copytree(directory / "velkor", target / "velkor")
        write_velkor(f"file://{target / 'velkor'}?ns=bench", plan)
        (target / f"done-velkor-{WRITE_PLAN}").write_text("")
    if "kuzu" in missing:
        for item in target.iterdir():
            if item.name.startswith("kuzu"):
                (shutil.rmtree if item.is_dir() else os.remove)(item)
        for item in directory.iterdir():
            if item.name.startswith("kuzu"):
                (shutil.copytree if item.is_dir() else shutil.copy2)(item, target / item.name)
        write_kuzu(str(target / "kuzu"), plan)
        (target / f"done-kuzu-{WRITE_PLAN}").write_text("")
    print(f"writes ({', '.join(missing)}): {len(plan['deleted'])} nodes deleted ({len(plan['dead_edges'])} edges), "
          f"{len(plan['changed'])} changed, {len(plan['added'])} edges added, {len(plan['reweighed'])} reweighed "
          f"({time.perf_counter() - started:.1f} s)", flush=True)
    return target


# --- the measurement ---------------------------------------------------------

def comparable(answer):
    """Lists (collects) sorted: their order is not defined."""
    def value(v):
        if isinstance(v, list):
            return sorted((value(x) for x in v), key=lambda x: json.dumps(x, default=str))
        return v
    return [[[value(v) for v in row] for row in statement] for statement in answer]


def geometric_mean(values):
    values = [v for v in values if v and v > 0]
    return math.exp(sum(math.log(v) for v in values) / len(values)) if values else None


def report(results, args):
    both = [r for r in results if "error" not in r["v"] and "error" not in r["k"]]
    print()
    for key in ("warm", "cold"):
        ratios = [(r["v"][key] / r["k"][key], r) for r in both if r["v"][key] and r["k"][key]]
        mean = geometric_mean([x for x, _ in ratios])
        if not ratios:
            continue
        worst, which = max(ratios, key=lambda x: x[0])
        above = sum(1 for x, _ in ratios if x > (2 if key == "warm" else 3))
        print(f"{key}: geometric mean {mean:.2f}x over {len(ratios)} statements, worst {worst:.2f}x "
              f"(#{which['index']} {which['shape']}), {above} above {2 if key == 'warm' else 3}x")
    memory = [(r["v"]["peak_mib"] / r["k"]["peak_mib"], r) for r in both if r["k"]["peak_mib"]]
    if memory:
        worst, which = max(memory, key=lambda x: x[0])
        print(f"peak memory: geometric mean {geometric_mean([x for x, _ in memory]):.2f}x, "
              f"worst {worst:.2f}x (#{which['index']}), {sum(1 for x, _ in memory if x > 2)} above 2x")
    mismatches = [r for r in both if r["note"].startswith("MISMATCH")]
    print(f"answers: {len(both) - len(mismatches)} same, {len(mismatches)} differ"
          + (" (#" + ", #".join(str(r["index"]) for r in mismatches) + ")" if mismatches else ""))
    missing = [r for r in results if "error" in r["v"]]
    print(f"no answer from velkor within {args.timeout:g} s: {len(missing)}")
    for r in missing:
        theirs = "error " + r["k"]["error"] if "error" in r["k"] else f"kuzu {skewed.fmt_ms(r['k']['warm'])} ms warm"
        print(f"  #{r['index']} {r['shape']}: {r['v']['error']} ({theirs})\n      {r['statement'][0]}")
    kuzu_missing = [r for r in results if "error" in r["k"] and "error" not in r["v"]]
    if kuzu_missing:
        print(f"no answer from kuzu only: {len(kuzu_missing)} (#" + ", #".join(str(r["index"]) for r in kuzu_missing)
              + ")")


def smoke(uri, statements):
    """Every statement once on velkor, in this process; exits 1 on an error."""
    import velkor
    client = velkor.Client(uri)
    failed = 0
    for index, entry in enumerate(statements):
        text, _, params, _ = entry["statement"]
        try:
            client.cypher(text, params).rows()
        except Exception as error:  # noqa: BLE001 - every failure is reported
            failed += 1
            print(f"#{index} {entry['shape']}: {error}\n  {text}")
    print(f"smoke: {len(statements) - failed} of {len(statements)} statements ran")
    if failed:
        sys.exit(1)


def run(args):
    try:
        import kuzu  # noqa: F401
        args.kuzu = not args.smoke and not args.velkor_only
    except ImportError:
        args.kuzu = False
    with tempfile.TemporaryDirectory(prefix="shapes-") as temp:
        directory = pathlib.Path(args.keep or temp)
        directory.mkdir(parents=True, exist_ok=True)
        params = build(directory, args)
        uri = f"file://{directory / 'velkor'}?ns=bench"
        pools = pools_of(uri, params)
        databases = directory
        if args.after_writes:
            databases = after_writes(directory, params, args)
            uri = f"file://{databases / 'velkor'}?ns=bench"
        statements = make_statements(args.seed, args.count, pools)
        scratch = directory / "scratch"
        scratch.mkdir(exist_ok=True)
        os.sync()
        load = os.getloadavg()
        print(f"graph: {args.nodes} nodes, {args.edges} edges{' after writes' if args.after_writes else ''}; "
              f"seed {args.seed}, {len(statements)} statements; load average {load[0]:.1f} on "
              f"{os.cpu_count()} cores")
        print(f"warm = median of up to {args.runs} runs after the cold one, cold = the first run on a freshly "
              f"opened database; times in ms; ratio = velkor / kuzu; RSS = the child's peak (MiB)")
        print(f"{'#':>4} {'v warm':>8} {'k warm':>8} {'ratio':>7} {'v cold':>8} {'k cold':>8} {'ratio':>7} "
              f"{'RSS v':>6} {'RSS k':>6}  answers  shape")
        if args.smoke:
            smoke(uri, statements)
            return
        results = []
        only = {int(x) for x in args.only.split(",")} if args.only else None
        for index, entry in enumerate(statements):
            if only is not None and index not in only:
                continue
            statement = entry["statement"]
            mine = skewed.measure("velkor", uri, [statement], args, scratch)
            theirs = (skewed.measure("kuzu", str(databases / "kuzu"), [statement], args, scratch) if args.kuzu
                      else {"error": "no kuzu"})
            note = ""
            if "error" not in mine and "error" not in theirs:
                a = skewed.normalise(comparable(mine["answer"]), entry["ordered"])
                b = skewed.normalise(comparable(theirs["answer"]), entry["ordered"])
                note = "same" if a == b else f"MISMATCH velkor {str(a)[:60]} kuzu {str(b)[:60]}"
            results.append({"index": index, "shape": entry["shape"], "statement": statement, "v": mine,
                            "k": theirs, "note": note})
            print(f"{index:>4} {skewed.figures(mine, theirs)}  {note[:8] or '-':<8} {entry['shape']}", flush=True)
            if note.startswith("MISMATCH"):
                print(f"       {note}\n       {statement[0]}")
        report(results, args)
        if args.json:
            pathlib.Path(args.json).write_text(json.dumps(
                [{"index": r["index"], "shape": r["shape"], "statement": r["statement"][0], "note": r["note"],
                  "v": {k: v for k, v in r["v"].items() if k != "answer"},
                  "k": {k: v for k, v in r["k"].items() if k != "answer"}} for r in results]))


def compare(clean_file, after_file):
    """Per statement: velkor's (and kuzu's) warm time after the writes over
    the same statement's on the clean store."""
    clean = {r["index"]: r for r in json.loads(pathlib.Path(clean_file).read_text())}
    after = json.loads(pathlib.Path(after_file).read_text())
    rows = []
    for r in after:
        before = clean.get(r["index"])
        if before is None or before["statement"] != r["statement"]:
            sys.exit(f"#{r['index']}: not the same statement in both files (same --seed and --count?)")
        warm = lambda side, x: x[side].get("warm") if "error" not in x[side] else None  # noqa: E731
        v_ratio = (warm("v", r) / warm("v", before)) if warm("v", r) and warm("v", before) else None
        k_ratio = (warm("k", r) / warm("k", before)) if warm("k", r) and warm("k", before) else None
        rows.append((v_ratio, k_ratio, before, r))
    rows.sort(key=lambda x: -(x[0] or float("inf")))
    print(f"{'#':>4} {'clean':>8} {'after':>8} {'ratio':>7} {'kuzu':>7}  shape")
    for v_ratio, k_ratio, before, r in rows:
        cell = lambda x: skewed.fmt_ms(x["v"]["warm"]) if "error" not in x["v"] else x["v"]["error"][:8]  # noqa: E731
        print(f"{r['index']:>4} {cell(before):>8} {cell(r):>8} "
              f"{f'{v_ratio:.2f}x' if v_ratio else '-':>7} {f'{k_ratio:.2f}x' if k_ratio else '-':>7}  {r['shape']}")
    ratios = [x[0] for x in rows if x[0]]
    kuzu = [x[1] for x in rows if x[1]]
    print(f"velkor after / clean: geometric mean {geometric_mean(ratios):.2f}x over {len(ratios)} statements, "
          f"{sum(1 for x in ratios if x > 1.5)} above 1.5x"
          + (f"; kuzu's geometric mean {geometric_mean(kuzu):.2f}x" if kuzu else ""))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--count", type=int, default=300, help="statements per seed")
    parser.add_argument("--nodes", type=int, default=1_000_000)
    parser.add_argument("--edges", type=int, default=5_000_000)
    parser.add_argument("--timeout", type=float, default=60.0, help="seconds per statement and system")
    parser.add_argument("--runs", type=int, default=3, help="warm runs (median)")
    parser.add_argument("--cold-runs", type=int, default=1, help="fresh processes for the cold median")
    parser.add_argument("--max-rss-gib", type=float, default=8.0, help="kill a child above this resident size")
    parser.add_argument("--keep", help="build (or reuse) the graph and both databases in this folder")
    parser.add_argument("--after-writes", action="store_true", help="measure after writes (see above)")
    parser.add_argument("--smoke", action="store_true", help="a tiny graph, velkor only, fail on an error")
    parser.add_argument("--only", help="measure only these statements (numbers, comma-separated)")
    parser.add_argument("--velkor-only", action="store_true", help="no kuzu (while iterating; no answers compared)")
    parser.add_argument("--json", help="write each statement's figures to this file")
    parser.add_argument("--compare", nargs=2, metavar=("CLEAN", "AFTER"),
                        help="print per statement the after-writes / clean ratio of two --json files")
    args = parser.parse_args()
    if args.compare:
        compare(*args.compare)
        return
    if args.smoke:
        args.nodes, args.edges, args.count = min(args.nodes, 2000), min(args.edges, 8000), min(args.count, 40)
    run(args)


if __name__ == "__main__":
    main()
