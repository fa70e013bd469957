"""Damaged stores for tools/fuzz.py (`--damaged`).

Each case builds a small random graph on a file:// store (schema with a
unique and an indexed property, several commits, one or two flushes,
sometimes commits left in the WAL or a memtable snapshot), closes it,
damages one object of a copy (bytes flipped, truncated, a range zeroed, two
objects of one kind swapped, garbage appended, the object removed; a
memtable snapshot also replaced by one another namespace wrote, or by one
of a later history of this namespace), opens the copy and runs the graph's
oracle queries. The answers of the undamaged
store, reopened, are checked against a plain Python model of the graph;
the damaged store must give exactly those answers or fail with an error of
the storage kind.

A case is one JSON line {"kind": "damaged", "seed": S}; the worker picks the
graph and the damage from S and answers with the damage it made, which the
parent keeps with a failure so that `--replay` damages the same object the
same way (the damage then rides in the case as "damage").
"""

import json
import random
import re

# The storage layer's own texts, one of which a damaged store's error must
# carry: what the store, the manifest, a table or a side-car check said.
STORE_ERROR = re.compile(r"velkor storage error|corrupted artefact|invariant violation|object store error|"
                         r"json error|manifest|wal segment|not found")

# Objects whose format carries no checksum: damage that still decodes may
# change answers without any reader being able to tell. Such cases are kept
# apart from the faults. (A memtable snapshot and a seek directory carry a
# checksum and name what they belong to: their damage and their swaps are
# faults when they change an answer.)
UNCHECKED_KINDS = {"manifest", "pointer", "current"}

# Derived side-cars: a reader that finds one damaged reads the table
# instead, so their damage never costs an answer. (A damaged Bloom side-car
# fails the lookup that reads it.)
DERIVED_KINDS = {"typed columns", "degrees", "partner ranks", "row degrees", "seek directory", "label index",
                 "equality index", "unique index"}

_WORKER = r'''
import gc, json, os, pathlib, random, shutil, sys, traceback, uuid
import velkor

ALLOWED = (ValueError, TypeError, RuntimeError, MemoryError, OverflowError)
setup = json.loads(sys.argv[1])
tmp = pathlib.Path(setup["tmp"])
NS = "g"
CITIES = ["oslo", "lima", "pune", "kiev"]
# What may replace a memtable snapshot besides damage to its bytes: the
# snapshot another namespace of the store wrote, and one of a later history
# of this namespace (a copy of it that went on committing).
SNAPSHOT_REPLACEMENTS = ("other namespace", "later history")


def uri(root):
    return f"file://{root}?ns={NS}"


def node_id(rng):
    return str(uuid.UUID(int=rng.getrandbits(128)))


class Model:
    """The graph as plain Python: id -> (labels, properties), and
    (type, source, target) -> properties."""

    def __init__(self):
        self.nodes, self.edges = {}, {}

    def rows(self, label=None):
        return [(i, ls, p) for i, (ls, p) in self.nodes.items() if label is None or label in ls]


def build(rng, root):
    """Writes a random graph to `root`; returns its model and what was done."""
    model, log = Model(), []
    os.environ["VELKOR_MEMTABLE_SNAPSHOT_EVERY"] = rng.choice(["0", "0", "1", "2"])
    client = velkor.Client(uri(root))
    client.cypher("CREATE CONSTRAINT FOR (n:P) REQUIRE n.name IS UNIQUE")
    client.cypher("CREATE INDEX FOR (n:P) ON (n.city)")
    large = rng.random() < 0.12
    count = 4500 if large else rng.choice([6, 20, 60, 150])
    ids = sorted(node_id(rng) for _ in range(count))

    def node(i, k):
        labels = ["P"] if k % 3 else ["P", "Q"] if k % 2 else ["Q"]
        props = {"name": f"n{k:05d}", "age": rng.randrange(-5, 90)}
        if rng.random() < 0.8:
            props["city"] = rng.choice(CITIES)
        if rng.random() < 0.3:
            props["score"] = rng.choice([0.5, -1.25, 3.0, 1e10])
        if large:
            props["noise"] = rng.randbytes(40).hex()
        model.nodes[i] = (tuple(sorted(labels)), props)
        return labels, props

    if large:
        rows = []
        for k, i in enumerate(ids):
            labels, props = node(i, k)
            if labels == ["P"]:
                rows.append(dict(props, id=i))
            else:
                client.upsert_node_with_labels(labels, i, props)
        client.merge_nodes("P", rows)
    else:
        for k, i in enumerate(ids):
            labels, props = node(i, k)
            client.upsert_node_with_labels(labels, i, props)
            if rng.random() < 0.2:
                client.commit()
    client.commit()
    live = list(ids)

    def edges(n):
        for _ in range(n):
            t = rng.choice(["K", "K", "L"])
            a, b = rng.choice(live), rng.choice(live)
            props = {"w": rng.randrange(10)} if rng.random() < 0.7 else {}
            client.upsert_edge(t, a, b, props)
            model.edges[(t, a, b)] = props

    edges(rng.randrange(len(ids) // 2, 2 * len(ids) + 1) if not large else 300)
    client.commit()
    flushes = rng.choice([1, 1, 2])
    for f in range(flushes):
        client.flush()
        log.append("flush")
        # Changes after the flush: newer versions of some nodes, edges
        # removed and added, a node without edges removed.
        for _ in range(rng.randrange(0, 6)):
            i = rng.choice(live)
            labels, props = model.nodes[i]
            props = dict(props, age=rng.randrange(-5, 90), city=rng.choice(CITIES))
            client.upsert_node_with_labels(list(labels), i, props)
            model.nodes[i] = (labels, props)
        for key in rng.sample(sorted(model.edges), min(len(model.edges), rng.randrange(0, 4))):
            client.tombstone_edge(*key)
            del model.edges[key]
        lonely = [i for i in live if not any(i in (a, b) for (_, a, b) in model.edges)]
        if lonely and rng.random() < 0.5:
            i = rng.choice(lonely)
            client.tombstone_node(model.nodes[i][0][0], i)
            del model.nodes[i]
            live.remove(i)
        edges(rng.randrange(0, 5))
        client.commit()
        log.append("commits")
    if rng.random() < 0.5:
        client.flush()
        log.append("flush")
    del client
    gc.collect()
    return model, log


def queries(rng, model):
    """(name, query, parameters, expected rows from the model or None)."""
    out = []

    def q(name, text, params, expected):
        out.append((name, text, params, expected))

    P = model.rows("P")
    q("count", "MATCH (n) RETURN count(n) AS c", {}, [[len(model.nodes)]])
    q("P rows", "MATCH (n:P) RETURN n.name AS name, n.age AS age, n.city AS city ORDER BY name", {},
      sorted([[p["name"], p["age"], p.get("city")] for _, _, p in P]))
    q("Q rows", "MATCH (n:Q) RETURN n.name AS name, n.score AS s ORDER BY name", {},
      sorted([[p["name"], p.get("score")] for _, _, p in model.rows("Q")]))
    name = {i: p["name"] for i, (_, p) in model.nodes.items()}
    for t in ("K", "L"):
        mine = [(a, b, p) for (tt, a, b), p in model.edges.items() if tt == t]
        q("edges " + t, f"MATCH (a)-[r:{t}]->(b) RETURN a.name AS a, b.name AS b, r.w AS w ORDER BY a, b", {},
          sorted([[name[a], name[b], p.get("w")] for a, b, p in mine]))
        q("edge count " + t, f"MATCH ()-[r:{t}]->() RETURN count(r) AS c", {}, [[len(mine)]])
        outd, ind = {}, {}
        for a, b, _ in mine:
            outd[a] = outd.get(a, 0) + 1
            ind[b] = ind.get(b, 0) + 1
        q("out degrees " + t, f"MATCH (a:P)-[:{t}]->(b) RETURN a.name AS a, count(b) AS d ORDER BY a", {},
          sorted([[name[a], d] for a, d in outd.items() if "P" in model.nodes[a][0]]))
        q("in degrees " + t, f"MATCH (a)<-[:{t}]-(b) RETURN a.name AS a, count(*) AS d ORDER BY a", {},
          sorted([[name[a], d] for a, d in ind.items()]))
        # A loop matches an undirected step once.
        q("undirected " + t, f"MATCH (a)-[:{t}]-(b) RETURN count(*) AS c", {},
          [[sum(1 if a == b else 2 for a, b, _ in mine)]])
    k = [(a, b) for (t, a, b) in model.edges if t == "K"]
    succ = {}
    for a, b in k:
        succ.setdefault(a, []).append(b)
    # The two steps take two different relationships: a loop never follows
    # itself.
    q("two hops K", "MATCH (a)-[:K]->(b)-[:K]->(c) RETURN count(*) AS c", {},
      [[sum(len(succ.get(b, [])) for a, b in k) - sum(1 for a, b in k if a == b)]])
    age = {i: p["age"] for i, (_, p) in model.nodes.items()}
    labels = {i: ls for i, (ls, _) in model.nodes.items()}
    q("filtered hop", "MATCH (a:P)-[:K]->(b:P) WHERE a.age < b.age RETURN count(*) AS c", {},
      [[sum(1 for a, b in k if "P" in labels[a] and "P" in labels[b] and age[a] < age[b])]])
    for _ in range(3):
        probe = rng.choice(P)[2]["name"] if P and rng.random() < 0.8 else "absent"
        hit = [[p["age"], p.get("city")] for _, _, p in P if p["name"] == probe]
        q("unique seek", "MATCH (n:P {name: $x}) RETURN n.age AS age, n.city AS city", {"x": probe}, hit)
    for city in CITIES[:2] + ["nowhere"]:
        names = sorted(p["name"] for _, _, p in P if p.get("city") == city)
        q("index seek", "MATCH (n:P {city: $c}) RETURN count(n) AS c, min(n.name) AS lo, max(n.name) AS hi",
          {"c": city}, [[len(names), names[0] if names else None, names[-1] if names else None]])
    lo = rng.randrange(-5, 90)
    q("range", "MATCH (n) WHERE n.age >= $lo RETURN count(n) AS c", {"lo": lo},
      [[sum(1 for a in age.values() if a >= lo)]])
    some = rng.sample(sorted(model.nodes), min(5, len(model.nodes)))
    q("ids", "MATCH (n) WHERE n._id IN $ids RETURN n.name AS name ORDER BY name", {"ids": some + [str(uuid.UUID(int=7))]},
      sorted([[name[i]] for i in some]))
    return out, some


def canonical(rows):
    return [list(r.values()) for r in rows]


def answers(client, plan, probes, model_check):
    out = {}
    for qname, text, params, expected in plan:
        rows = canonical(client.cypher(text, params).rows())
        key = f"{qname} {json.dumps(params)}"
        out[key] = rows
        if model_check is not None and expected is not None and rows != expected:
            model_check.append({"query": text, "params": params, "got": rows[:8], "model": expected[:8]})
    for i in probes:
        for label in ("P", "Q"):
            out[f"lookup {label} {i}"] = repr(client.lookup_node(label, i))
        for t in ("K", "L"):
            out[f"out {t} {i}"] = repr(client.out_edges(t, i))
            out[f"in {t} {i}"] = repr(client.in_edges(t, i))
    return out


def kind_of(rel):
    name = rel.rsplit("/", 1)[-1]
    for suffix, kind in ((".parquet", "node table"), (".csr", "edge table"), (".bloom", "bloom"),
                         (".typedcols.bin", "typed columns"), (".degrees.bin", "degrees"),
                         (".ranks.bin", "partner ranks"), (".rowdeg.bin", "row degrees"),
                         (".labelidx.bin", "label index"), (".wal", "wal")):
        if name.endswith(suffix):
            return kind
    for part, kind in ((".eqidx_", "equality index"), (".eqdir_", "seek directory"), (".idx_", "unique index")):
        if part in name:
            return kind
    if name == "memtable_snapshot.bin":
        return "memtable snapshot"
    if name == "current.json":
        return "current"
    if "/pointer/" in rel:
        return "pointer"
    if rel.startswith("manifest/"):
        return "manifest"
    return "other"


def live_objects(root):
    """kind -> sorted relative paths of the objects the newest manifest uses
    (older manifests, pointers and WAL segments stay out: nothing reads them)."""
    base = root / NS
    pointers = sorted((base / "manifest" / "pointer").glob("p*.json"))
    newest = json.loads(pointers[-1].read_text())
    manifest = json.loads((root / newest["manifest_path"]).read_text())
    rels = {"manifest/current.json", str(pointers[-1].relative_to(base)),
            newest["manifest_path"].split("/", 1)[1]}
    for w in manifest.get("wal_segments", []):
        rels.add(w["path"].split("/", 1)[1])
    for s in manifest["ssts"]:
        rels.add(s["path"])
        if s.get("bloom"):
            rels.add(s["bloom"]["path"])
        for key in ("unique_property_indices", "equality_property_indices"):
            rels.update(x["path"] for x in s.get(key) or [])
        if s.get("label_index"):
            rels.add(s["label_index"]["path"])
    for path in base.rglob("*"):  # side-cars found by name beside their table
        rel = str(path.relative_to(base))
        if path.is_file() and rel.startswith("sst/") and any(rel.startswith(r.rsplit("-", 1)[0]) for r in rels
                                                             if r.startswith("sst/")):
            rels.add(rel)
    if (base / "memtable_snapshot.bin").exists():
        rels.add("memtable_snapshot.bin")
    kinds = {}
    for rel in sorted(rels):
        if (base / rel).is_file():
            kinds.setdefault(kind_of(rel), []).append(rel)
    return kinds


def choose_damage(rng, kinds):
    kind = rng.choice(sorted(kinds))
    index = rng.randrange(len(kinds[kind]))
    ops = ["flip", "flip", "flip", "truncate", "zero", "append", "remove"]
    if len(kinds[kind]) > 1:
        ops += ["swap", "swap"] + (["swap"] * 3 if kind == "seek directory" else [])
    if kind == "memtable snapshot":
        ops += list(SNAPSHOT_REPLACEMENTS) * 2
    return {"kind": kind, "index": index, "op": rng.choice(ops), "seed": rng.getrandbits(32)}


def replacement_snapshot(op, pristine, scratch, ids, rng):
    """The bytes of a memtable snapshot that a checked reader must refuse
    in `pristine`: one written by a namespace of another name over the same
    node ids, or one written by a copy of `pristine` that committed more
    (its last LSN lies past everything the pristine manifest lists). Either,
    restored, would change answers."""
    saved = os.environ.get("VELKOR_MEMTABLE_SNAPSHOT_EVERY")
    os.environ["VELKOR_MEMTABLE_SNAPSHOT_EVERY"] = "1"
    try:
        if op == "other namespace":
            scratch.mkdir(parents=True)
            client, source = velkor.Client(f"file://{scratch}?ns=h"), scratch / "h"
        else:
            shutil.copytree(pristine, scratch)
            client, source = velkor.Client(uri(scratch)), scratch / NS
        for i in rng.sample(ids, min(len(ids), 5)):
            client.upsert_node_with_labels(["P"], i, {"name": f"intruder-{i[:8]}", "age": 1000, "city": "oslo"})
        client.commit()
        del client
        gc.collect()
        return (source / "memtable_snapshot.bin").read_bytes()
    finally:
        if saved is None:
            os.environ.pop("VELKOR_MEMTABLE_SNAPSHOT_EVERY", None)
        else:
            os.environ["VELKOR_MEMTABLE_SNAPSHOT_EVERY"] = saved


def apply_damage(root, kinds, damage, pristine=None, scratch=None, ids=()):
    """Damages one object; returns what was done, in words."""
    base = root / NS
    objects = kinds.get(damage["kind"], [])
    if damage["index"] >= len(objects):
        return None
    rel = objects[damage["index"]]
    path = base / rel
    rng = random.Random(damage["seed"])
    data = bytearray(path.read_bytes())
    op = damage["op"]
    if op == "remove":
        path.unlink()
        return f"removed {rel}"
    if op in SNAPSHOT_REPLACEMENTS:
        path.write_bytes(replacement_snapshot(op, pristine, scratch, sorted(ids), rng))
        return f"replaced {rel} by the snapshot of {op}"
    if op == "swap":
        other = objects[(damage["index"] + 1 + rng.randrange(len(objects) - 1)) % len(objects)]
        other_data = (base / other).read_bytes()
        (base / other).write_bytes(bytes(data))
        path.write_bytes(other_data)
        return f"swapped {rel} and {other}"
    if not data and op != "append":
        op = "append"
    if op == "flip":
        spots = sorted(rng.randrange(len(data)) for _ in range(rng.choice([1, 1, 2, 4])))
        single_bit = rng.random() < 0.4
        for at in spots:
            data[at] ^= (1 << rng.randrange(8)) if single_bit else rng.randrange(1, 256)
        what = f"flipped {'bits' if single_bit else 'bytes'} at {spots} of {rel} ({len(data)} bytes)"
    elif op == "truncate":
        keep = rng.randrange(len(data))
        del data[keep:]
        what = f"truncated {rel} to {keep} bytes"
    elif op == "zero":
        at = rng.randrange(len(data))
        length = rng.randrange(1, min(64, len(data) - at) + 1)
        data[at:at + length] = bytes(length)
        what = f"zeroed {length} bytes at {at} of {rel} ({len(data)} bytes)"
    else:
        extra = rng.randbytes(rng.choice([1, 7, 64, 300]))
        data += extra
        what = f"appended {len(extra)} bytes to {rel}"
    path.write_bytes(bytes(data))
    return what


def outcome(call):
    try:
        return ["ok", call()]
    except ALLOWED as e:
        return [type(e).__name__, str(e)[:400]]
    except BaseException as e:
        if isinstance(e, KeyboardInterrupt):
            return ["KeyboardInterrupt", ""]
        return ["BAD " + type(e).__module__ + "." + type(e).__name__,
                str(e)[:300] + " | " + "".join(traceback.format_exception(e))[-600:]]


def run_case(case):
    rng = random.Random(case["seed"])
    folder = tmp / f"case{case['seed']}"
    shutil.rmtree(folder, ignore_errors=True)
    pristine, damaged = folder / "pristine", folder / "damaged"
    try:
        model, log = build(rng, pristine)
        plan, probes = queries(rng, model)
        shutil.copytree(pristine, damaged)
        kinds = live_objects(damaged)
        damage = case.get("damage") or choose_damage(rng, kinds)
        mismatches = []
        # Opening writes (it claims the writer role): the undamaged answers
        # come from the first copy, reopened as the damaged one will be.
        expected = outcome(lambda: answers(velkor.Client(uri(pristine)), plan, probes, mismatches))
        gc.collect()
        what = apply_damage(damaged, kinds, damage, pristine, folder / "replacement", model.nodes)
        got = outcome(lambda: answers(velkor.Client(uri(damaged)), plan, probes, None))
        gc.collect()
        result = {"damage": damage, "what": what, "built": log, "nodes": len(model.nodes),
                  "edges": len(model.edges), "expected": expected[0], "got": got[0]}
        if expected[0] != "ok":
            result["error"] = expected[1]
        elif mismatches:
            result["model"] = mismatches[:3]
        if got[0] == "ok" and expected[0] == "ok":
            changed = sorted(k for k in expected[1] if got[1].get(k) != expected[1][k])
            result["changed"] = [[k, str(expected[1][k])[:200], str(got[1].get(k))[:200]] for k in changed[:3]]
        elif got[0] != "ok":
            result["error"] = got[1]
        return result
    finally:
        shutil.rmtree(folder, ignore_errors=True)


print(json.dumps({"ready": True}), flush=True)
for line in sys.stdin:
    case = json.loads(line)
    answer = outcome(lambda: run_case(case))
    print(json.dumps({"damaged": answer}, default=repr), flush=True)
'''


def worker_script():
    return _WORKER


def judge(answer):
    """(symptom, detail) of a failed case, or None when the case passed."""
    status, result = answer["damaged"]
    if status != "ok":
        return "harness", f"{status}: {str(result)[:300]}"
    kind = result["damage"]["kind"]
    if result["expected"] != "ok":
        return "undamaged-fails", f"{result['expected']}: {result.get('error', '')[:200]}"
    if result.get("model"):
        return "undamaged-differs-from-model", json.dumps(result["model"][0])[:400]
    got = result["got"]
    if got.startswith("BAD"):
        return "bad-exception", f"{kind}: {got} {result.get('error', '')[:200]}"
    if got != "ok":
        if not STORE_ERROR.search(result.get("error", "")):
            return "unclear-error", f"{kind} {result['damage']['op']}: {got}: {result.get('error', '')[:200]}"
        if kind in DERIVED_KINDS:
            return "derived-error", f"{kind} {result['damage']['op']}: {result.get('error', '')[:200]}"
        return None
    if result["changed"]:
        symptom = "unchecked-format-differs" if kind in UNCHECKED_KINDS else "wrong-answer"
        return symptom, f"{kind} {result['damage']['op']}: {result['changed'][0][0]}"
    return None


def outcome_key(answer):
    """A short tally key: the damaged kind and what happened."""
    status, result = answer["damaged"]
    if status != "ok":
        return "harness"
    return f"{result['damage']['kind']}:{'error' if result['got'] != 'ok' else 'same' if not result['changed'] else 'differs'}"
