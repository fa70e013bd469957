"""A small flushed file:// namespace and a byte-flip sweep over its objects,
for the damaged-table tests. Run as a script it sweeps in this process and
writes one JSON line per flip to the result file it is given, so that the
caller sees every flip up to a crash and nothing else ever lands on this
process's stdout or stderr:

    python damaged_namespace.py <pristine namespace root> <plan.json> <results.jsonl>

Each flip copies the pristine store, changes one byte of one object, opens
a new Client on the copy (opening writes: it claims the writer role) and
reads every node and edge. The outcome is "same" (every answer equals the
undamaged one), "error" (an Exception was raised; its type and text are
kept) or "different" (an answer changed silently)."""

import json
import os
import pathlib
import random
import shutil
import struct
import sys
import tempfile
import uuid

NS = "g"
LABEL = "Person"
EDGE_TYPES = ("KNOWS", "LIKES")
INDEXED = [{"name": "email", "data_type": "Utf8", "nullable": True, "unique": True, "indexed": False},
           {"name": "city", "data_type": "Utf8", "nullable": True, "unique": False, "indexed": True}]


def node_ids(count):
    """Ids in ascending byte order."""
    return [str(uuid.UUID(int=(i + 1) << 64 | 0x70 | i)) for i in range(count)]


NODES = node_ids(5)
LARGE_COUNT = 5000
CITIES = ("Paris", "Oslo", "Lima")
EXTRA = str(uuid.UUID(int=9 << 64 | 1))  # committed after the flush: lives in the WAL


def uri_of(root):
    return f"file://{root}?ns={NS}"


def newest_manifest_body(root):
    pointers = sorted((root / NS / "manifest" / "pointer").glob("p*.json"))
    return root / json.loads(pointers[-1].read_text())["manifest_path"]


def declare_indexed(root):
    """A new namespace whose label declares the INDEXED properties (a flush
    writes an equality-index side-car for `city`)."""
    import velkor

    velkor.Client(uri_of(root)).commit()
    body = newest_manifest_body(root)
    manifest = json.loads(body.read_text())
    manifest["schema"] = {"version": 1, "labels": {LABEL: {"name": LABEL, "properties": INDEXED}},
                          "edge_types": {}, "constraints": []}
    body.write_text(json.dumps(manifest))


def build_namespace(root, snapshot=False):
    """Five nodes with several property kinds, four edges of two types, one
    flush, then one more node committed but not flushed; with `snapshot`,
    commits also write the memtable snapshot file."""
    saved = os.environ.get("VELKOR_MEMTABLE_SNAPSHOT_EVERY")
    os.environ["VELKOR_MEMTABLE_SNAPSHOT_EVERY"] = "1" if snapshot else "0"
    try:
        _build_namespace(pathlib.Path(root))
    finally:
        if saved is None:
            del os.environ["VELKOR_MEMTABLE_SNAPSHOT_EVERY"]
        else:
            os.environ["VELKOR_MEMTABLE_SNAPSHOT_EVERY"] = saved


def _build_namespace(root):
    import velkor

    declare_indexed(root)
    client = velkor.Client(uri_of(root))
    values = [
        {"name": "ada", "age": 36, "score": 1.5, "ok": True, "email": "ada@x", "city": "Paris"},
        {"name": "bo", "age": -7, "vec": [0.5, 1.5, 2.5], "raw": b"\x00\x01", "city": "Oslo"},
        {"gone": None, "email": "cy@x", "city": "Paris", "big": 2**62},
        {"note": "", "age": 2**40, "f": -0.0},
        {},
    ]
    for node, props in zip(NODES, values):
        client.upsert_node(LABEL, node, props)
    client.upsert_node_with_labels([LABEL, "Admin"], NODES[4], {"name": "eve"})
    client.upsert_edge("KNOWS", NODES[0], NODES[1], {"since": 2001})
    client.upsert_edge("KNOWS", NODES[1], NODES[2], {})
    client.upsert_edge("KNOWS", NODES[0], NODES[3], {"w": 0.25})
    client.upsert_edge("LIKES", NODES[3], NODES[0], {"why": "x"})
    client.commit()
    client.flush()
    client.upsert_node(LABEL, EXTRA, {"name": "late"})
    client.commit()


def build_large_namespace(root, count=LARGE_COUNT):
    """One node table large enough for a Bloom side-car (its values do not
    compress) and several pages a column, with an indexed `city` (every
    CITIES-th node in one of CITIES cities), plus two edges."""
    import velkor

    root = pathlib.Path(root)
    declare_indexed(root)
    client = velkor.Client(uri_of(root))
    rng = random.Random(7)
    nodes = node_ids(count)
    client.merge_nodes(LABEL, [{"id": n, "noise": rng.randbytes(48).hex(), "k": i, "city": CITIES[i % len(CITIES)]}
                               for i, n in enumerate(nodes)])
    client.upsert_edge("KNOWS", nodes[0], nodes[-1], {})
    client.upsert_edge("LIKES", nodes[-1], nodes[1], {})
    client.commit()
    client.flush()


def large_probes(count=LARGE_COUNT):
    """The ids a sweep over the large namespace looks up: a fixed sample,
    both ends, and one absent id inside the key range."""
    nodes = node_ids(count)
    return sorted(set(random.Random(3).sample(nodes, 12) + [nodes[0], nodes[1], nodes[-1]])) + [
        str(uuid.UUID(int=(count // 2) << 64 | 0xFFFF))]


def cypher_rows(client, query, params=None):
    return client.cypher(query, params or {}).rows()


def answers(client, nodes=None):
    """Everything the reads say about the namespace, as comparable values:
    scans, lookups by id one at a time and as a list (`_id IN`), seeks
    through the equality index, a LIMIT, and each node's edges."""
    probes = nodes if nodes is not None else NODES + [EXTRA]
    out = {"scan": client.scan_label(LABEL), "admin": client.scan_label("Admin")}
    out["id in"] = cypher_rows(client, f"MATCH (n:{LABEL}) WHERE n._id IN $ids RETURN n._id AS id ORDER BY id",
                               {"ids": probes})
    for city in CITIES:
        out["seek " + city] = cypher_rows(client, f"MATCH (n:{LABEL} {{city: $c}}) RETURN count(n) AS n, "
                                                  "min(n._id) AS lo, max(n._id) AS hi", {"c": city})
    out["limit"] = cypher_rows(client, f"MATCH (n:{LABEL}) RETURN n._id AS id ORDER BY id LIMIT 3")
    for edge_type in EDGE_TYPES:
        out["edges " + edge_type] = client.scan_edge_type(edge_type)
    for node in probes:
        out["lookup " + node] = client.lookup_node(LABEL, node)
        for edge_type in EDGE_TYPES:
            out[f"out {edge_type} {node}"] = client.out_edges(edge_type, node)
            out[f"in {edge_type} {node}"] = client.in_edges(edge_type, node)
    return out


# ---- Where the bytes of a node table lie.

def _varint(data, at):
    value = shift = 0
    while True:
        byte = data[at]
        at += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if not byte & 0x80:
            return value, at


def _skip(data, at, kind):
    """Skips one Thrift compact value of `kind`; returns the offset after it."""
    if kind in (1, 2):  # bool true/false carried in the type
        return at
    if kind == 3:  # byte
        return at + 1
    if kind in (4, 5, 6):  # i16, i32, i64
        return _varint(data, at)[1]
    if kind == 7:  # double
        return at + 8
    if kind == 8:  # binary
        length, at = _varint(data, at)
        return at + length
    if kind in (9, 10):  # list, set
        head = data[at]
        at += 1
        count, element = head >> 4, head & 0x0F
        if count == 15:
            count, at = _varint(data, at)
        for _ in range(count):
            at = _skip(data, at, element) if element not in (1, 2) else at + 1
        return at
    if kind == 11:  # map
        count, at = _varint(data, at)
        if count:
            kinds = data[at]
            at += 1
            for _ in range(count):
                at = _skip(data, _skip(data, at, kinds >> 4), kinds & 0x0F)
        return at
    if kind == 12:  # struct
        return _struct(data, at)[1]
    raise ValueError(f"thrift type {kind}")


def _struct(data, at):
    """Fields (id -> value for i32 fields) of a struct and the offset after it."""
    fields = {}
    field = 0
    while True:
        head = data[at]
        at += 1
        if head == 0:
            return fields, at
        kind = head & 0x0F
        delta = head >> 4
        if delta:
            field += delta
        else:
            raw, at = _varint(data, at)
            field = (raw >> 1) ^ -(raw & 1)
        if kind == 5:
            raw, after = _varint(data, at)
            fields[field] = (raw >> 1) ^ -(raw & 1)
            at = after
        else:
            at = _skip(data, at, kind)


def parquet_regions(data):
    """A region name for every byte offset of a Parquet file written by the
    node table writer: magic, page header, dictionary page, data page, page
    index, footer."""
    import pyarrow as pa
    import pyarrow.parquet as pq

    regions = ["page index"] * len(data)
    footer_length = struct.unpack("<I", data[-8:-4])[0]
    footer_start = len(data) - 8 - footer_length
    for i in range(footer_start, len(data)):
        regions[i] = "footer"
    for i in list(range(4)) + list(range(len(data) - 4, len(data))):
        regions[i] = "magic"
    metadata = pq.ParquetFile(pa.BufferReader(data)).metadata
    for g in range(metadata.num_row_groups):
        for c in range(metadata.num_columns):
            chunk = metadata.row_group(g).column(c)
            start = chunk.data_page_offset
            if chunk.has_dictionary_page and chunk.dictionary_page_offset:
                start = min(start, chunk.dictionary_page_offset)
            end = start + chunk.total_compressed_size
            at = start
            while at < end:
                header, body = _struct(data, at)
                kind = {0: "data page", 2: "dictionary page", 3: "data page"}.get(header.get(1), "other page")
                for i in range(at, body):
                    regions[i] = "page header"
                for i in range(body, body + header[3]):
                    regions[i] = kind
                at = body + header[3]
    return regions


# ---- The sweep.

def objects_of(root):
    """Relative path -> kind of every object of the namespace the reads may touch."""
    out = {}
    for path in sorted((root / NS).rglob("*")):
        if not path.is_file() or path.name == "cas.lock":
            continue
        rel = str(path.relative_to(root))
        name = path.name
        if name.endswith("-nodes.parquet"):
            kind = "node table"
        elif name.endswith(".csr"):
            kind = "edge table"
        elif name.endswith(".bloom"):
            kind = "bloom side-car"
        elif ".eqidx_" in name:
            kind = "equality side-car"
        elif ".eqdir_" in name:
            kind = "seek directory"
        elif name.endswith(".labelidx.bin"):
            kind = "label side-car"
        elif name == "memtable_snapshot.bin":
            kind = "memtable snapshot"
        elif "/sst/" in "/" + rel:
            kind = "side-car index"
        elif "/wal/" in "/" + rel:
            kind = "wal"
        elif "/pointer/" in rel:
            kind = "pointer"
        elif "/manifest/" in "/" + rel:
            kind = "manifest"
        else:
            kind = "other"
        out[rel] = kind
    return out


def run_flip(pristine, scratch_parent, rel, offset, mask, expected, nodes):
    """Flips the bits `mask` of byte `offset` of object `rel` in a copy and
    reads the copy whole. A mask "remove" removes the object before a client
    opens the copy, "remove while open" after; "truncate" cuts it to
    `offset` bytes."""
    import velkor

    scratch = pathlib.Path(tempfile.mkdtemp(dir=scratch_parent))
    try:
        root = scratch / "store"
        shutil.copytree(pristine, root)
        target = root / rel
        client = None
        try:
            if mask == "remove while open":
                client = velkor.Client(uri_of(root))
            if mask == "truncate":
                target.write_bytes(target.read_bytes()[:offset])
            elif isinstance(mask, str):
                target.unlink()
            else:
                data = bytearray(target.read_bytes())
                data[offset] ^= mask
                target.write_bytes(bytes(data))
            got = answers(client or velkor.Client(uri_of(root)), nodes)
        except Exception as e:  # noqa: BLE001 - the outcome being measured
            return {"outcome": "error", "type": type(e).__name__, "message": str(e)}
        if got == expected:
            return {"outcome": "same"}
        changed = sorted(k for k in expected if got.get(k) != expected[k])
        return {"outcome": "different", "changed": changed[:4]}
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def main(pristine, plan_path, results_path):
    import velkor

    pristine = pathlib.Path(pristine)
    plan = json.loads(pathlib.Path(plan_path).read_text())
    scratch_parent = pathlib.Path(plan["scratch"])
    baseline = pathlib.Path(tempfile.mkdtemp(dir=scratch_parent))
    shutil.copytree(pristine, baseline / "store")
    nodes = plan.get("nodes")
    expected = answers(velkor.Client(uri_of(baseline / "store")), nodes)
    shutil.rmtree(baseline)
    with open(results_path, "w", buffering=1) as out:
        for rel, offset, mask, region in plan["flips"]:
            out.write(json.dumps({"start": [rel, offset]}) + "\n")
            try:
                result = run_flip(pristine, scratch_parent, rel, offset, mask, expected, nodes)
            except BaseException as e:  # noqa: BLE001 - a non-Exception is itself a finding
                result = {"outcome": "non-exception", "type": type(e).__name__, "message": str(e)}
            result.update(object=rel, offset=offset, mask=mask, region=region)
            out.write(json.dumps(result) + "\n")


if __name__ == "__main__":
    main(*sys.argv[1:4])
