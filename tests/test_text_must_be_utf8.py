"""Text reaches the store only as UTF-8, whatever brings it.

A front-matter escape of YAML's double-quoted scalars is decoded to its code
point (the expected characters are written out from YAML 1.2's escape list),
and the graph stays readable by every path: Cypher, scan_label, flush, a
reopened client. Text that could not be read back (a Python str holding a
lone surrogate, a Parquet Utf8 cell holding other bytes) is refused before
anything of it is staged, with an error that says where it is."""

import uuid

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import velkor

# (front-matter escape, the text it stands for)
ESCAPES = [
    (r"\0", "\x00"), (r"\a", "\x07"), (r"\b", "\x08"), (r"\t", "\t"), (r"\n", "\n"), (r"\v", "\x0b"),
    (r"\f", "\x0c"), (r"\r", "\r"), (r"\e", "\x1b"), (r"\ ", " "), (r"\"", '"'), (r"\/", "/"),
    (r"\\", "\\"), (r"\N", "\u0085"), (r"\_", "\u00a0"), (r"\L", "\u2028"), (r"\P", "\u2029"),
    (r"\x41", "A"), (r"\xe9", "\u00e9"), (r"\u00e9", "\u00e9"), (r"\U0001F600", "\U0001f600"),
    (r"\uD83D\uDE00", "\U0001f600"),
]


def _nid(n):
    return str(uuid.UUID(int=n))


def _note_key(k):
    return f"note{k}"


def _readable(client, uri):
    """Every read path answers; the descriptions by key."""
    rows = client.cypher("MATCH (n:Note) RETURN n.key AS k, n.description AS d").rows()
    scanned = {n["properties"]["key"]: n["properties"].get("description") for n in client.scan_label("Note")}
    assert {r["k"]: r["d"] for r in rows} == scanned
    return scanned


def test_front_matter_escapes_load_and_keep_the_graph_readable(tmp_path, file_ns):
    vault = tmp_path / "vault"
    vault.mkdir()
    for k, (escape, _) in enumerate(ESCAPES):
        (vault / f"{_note_key(k)}.md").write_text(f'---\ndescription: "a{escape}b"\n---\nbody\n', encoding="utf-8")
    expected = {_note_key(k): f"a{text}b" for k, (_, text) in enumerate(ESCAPES)}

    client = velkor.Client(file_ns[0])
    client.load_vault(str(vault))
    assert _readable(client, file_ns[0]) == expected
    client.flush()
    assert _readable(client, file_ns[0]) == expected
    assert _readable(velkor.Client(file_ns[0]), file_ns[0]) == expected


def test_a_lone_surrogate_in_front_matter_costs_only_that_notes_front_matter(tmp_path, file_ns):
    vault = tmp_path / "vault"
    vault.mkdir()
    (vault / "lone.md").write_text('---\ndescription: "a\\uD800b"\nrating: 3\n---\nbody\n', encoding="utf-8")
    (vault / "fine.md").write_text('---\ndescription: "a\\_b"\n---\nbody\n', encoding="utf-8")
    client = velkor.Client(file_ns[0])
    client.load_vault(str(vault))
    client.flush()
    assert _readable(client, file_ns[0]) == {"lone": None, "fine": "a\u00a0b"}


@pytest.mark.parametrize("call", [
    lambda c: c.upsert_node("L", _nid(1), {"d": "a\ud800b"}),
    lambda c: c.upsert_edge("R", _nid(1), _nid(2), {"d": "\udfff"}),
    lambda c: c.merge_nodes("L", [{"id": _nid(1), "d": "x\ud83d"}]),
    lambda c: c.cypher("CREATE (:L {d: $d})", {"d": ["ok", "a\ud800b"]}),
])
def test_a_python_str_with_a_lone_surrogate_is_refused_by_name(file_ns, call):
    client = velkor.Client(file_ns[0])
    client.upsert_node("L", _nid(9), {"d": "kept"})
    with pytest.raises(ValueError, match=r"lone surrogate U\+D[89A-F][0-9A-F]{2} at index \d+ is not UTF-8 text"):
        call(client)
    client.commit()
    client.flush()
    assert [n["properties"] for n in client.scan_label("L")] == [{"d": "kept"}]


def test_cypher_escapes_store_utf8_text(file_ns):
    client = velkor.Client(file_ns[0])
    client.cypher("CREATE (:L {d: 'tab\\there \\'q\\' \"dq\" back\\\\slash \u00e9\U0001f600'})")
    want = "tab\there 'q' \"dq\" back\\slash \u00e9\U0001f600"
    client.commit()
    client.flush()
    assert velkor.Client(file_ns[0]).cypher("MATCH (n:L) RETURN n.d AS d").rows() == [{"d": want}]


def _bad_utf8_strings(values):
    """A Utf8 array holding the given byte strings unchecked."""
    offsets, data = [0], b""
    for v in values:
        data += v
        offsets.append(len(data))
    return pa.Array.from_buffers(pa.string(), len(values),
                                 [None, pa.py_buffer(pa.array(offsets, pa.int32()).buffers()[1]), pa.py_buffer(data)])


@pytest.mark.parametrize("kind", ["nodes", "edges"])
def test_a_parquet_text_cell_that_is_not_utf8_is_refused_with_its_row(tmp_path, file_ns, kind):
    rows = 20000
    cells = [b"\xc3\xa9"] * rows
    cells[15000] = b"ok\xa0"
    ids = pa.array([uuid.UUID(int=n + 1).bytes for n in range(rows)], pa.binary(16))
    columns = {"node_id": ids} if kind == "nodes" else {"src": ids, "dst": ids}
    table = pa.table({**columns, "d": _bad_utf8_strings(cells)})
    path = tmp_path / "bad.parquet"
    pq.write_table(table, path, row_group_size=7000)

    client = velkor.Client(file_ns[0])
    client.upsert_node("L", _nid(1), {"d": "kept"})
    load = client.load_parquet_nodes if kind == "nodes" else client.load_parquet_edges
    with pytest.raises(RuntimeError, match=r"row 15000: column 'd': text is not valid UTF-8 \(byte 0xA0 at offset 2\)"):
        load("L" if kind == "nodes" else "R", str(path), 5000)
    client.commit()
    client.flush()  # whatever the load committed before the row reads back
    assert len(client.scan_label("L")) >= 1
    assert all(isinstance(n["properties"]["d"], str) for n in client.scan_label("L"))


def test_a_null_parquet_id_is_reported_at_its_row_of_the_file(tmp_path, file_ns):
    rows = 20000
    ids = [uuid.UUID(int=n + 1).bytes for n in range(rows)]
    ids[15000] = None
    path = tmp_path / "nodes.parquet"
    pq.write_table(pa.table({"node_id": pa.array(ids, pa.binary(16))}), path, row_group_size=6000)
    client = velkor.Client(file_ns[0])
    with pytest.raises(RuntimeError, match=r"row 15000: 'node_id' is null; null ids are not allowed"):
        client.load_parquet_nodes("L", str(path))
    edges = tmp_path / "edges.parquet"
    dst = [uuid.UUID(int=n + 1).bytes for n in range(rows)]
    pq.write_table(pa.table({"src": pa.array(ids, pa.binary(16)), "dst": pa.array(dst, pa.binary(16))}), edges,
                   row_group_size=6000)
    with pytest.raises(RuntimeError, match=r"row 15000: edge 'src'/'dst' endpoints must be non-null"):
        client.load_parquet_edges("R", str(edges), 1000)
