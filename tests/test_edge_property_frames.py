"""A flushed edge table's property streams as frames, read by independent
tools: every frame decompresses alone (python-zstandard), the frames back
to back are the one Arrow IPC stream pyarrow reads, each frame closes at a
record batch's end and holds the rows its PropertyFrames entry says, and
the values are those written."""

import io
import pathlib
import struct
import uuid

import pyarrow as pa
import zstandard

import velkor
from test_sst_edges import parse

EDGES = 30000
FRAMES_KIND = 7
STREAM_KIND = 0x100


def _frames(body):
    version, _, count = struct.unpack_from("<HHI", body, 0)
    assert version == 1
    assert len(body) == 8 + 40 * count
    return [struct.unpack_from("<QQQQQ", body, 8 + 40 * i) for i in range(count)]


def _batch_ends(ipc):
    """The byte offset after each record batch message, and its rows."""
    source = pa.BufferReader(ipc)
    reader = pa.ipc.MessageReader.open_stream(source)
    out = []
    for message in reader:
        if message.type == "record batch":
            batch = pa.ipc.read_record_batch(message, schema)
            out.append((source.tell(), batch.num_rows))
        else:
            schema = pa.ipc.read_schema(message)
    return out


def test_streams_are_frames_that_tools_read(tmp_path):
    client = velkor.Client(f"file://{tmp_path / 'db'}?ns=g")
    ids = [str(uuid.UUID(int=i + 1)) for i in range(EDGES // 3 + 1)]
    for n in ids:
        client.upsert_node("Person", n, {})
    written = {}
    for e in range(EDGES):
        s, d = ids[e // 3], ids[(e * 7 + 1) % len(ids)]
        properties = {"w": e / 8} if e % 13 else {}
        client.upsert_edge("KNOWS", s, d, properties)
        written[(s, d)] = properties
    client.commit()
    client.flush()
    tables = [p for p in pathlib.Path(tmp_path / "db").rglob("*edges-fwd-KNOWS*") if p.suffix == ".csr"]
    assert len(tables) == 1
    _, _, edge_count, _, sections = parse(tables[0].read_bytes())
    streams = {name: body for kind, name, _, body in sections if kind == STREAM_KIND}
    frames = {name: _frames(body) for kind, name, _, body in sections if kind == FRAMES_KIND}
    assert set(frames) == set(streams) and streams
    for name, body in streams.items():
        entries = frames[name]
        assert len(entries) > 3, name
        pieces = []
        for offset, length, first_row, rows, _ in entries:
            pieces.append(zstandard.ZstdDecompressor().decompress(body[offset:offset + length]))
        assert sum(e[1] for e in entries) == len(body)
        ipc = b"".join(pieces)
        # The frames back to back are one Zstandard input, read across frames.
        assert zstandard.ZstdDecompressor().stream_reader(io.BytesIO(body), read_across_frames=True).read() == ipc
        # Rows up to the end of each batch.
        rows_before, total = {}, 0
        for end, rows in _batch_ends(ipc):
            total += rows
            rows_before[end] = total
        at, row = 0, 0
        for piece, (_, _, first_row, rows, _) in zip(pieces, entries):
            at += len(piece)
            assert first_row == row
            row += rows
            if at != len(ipc):
                assert rows_before.get(at) == row, "a frame ends inside a batch or miscounts its rows"
        assert row == edge_count == total
        assert pa.ipc.open_stream(ipc).read_all().num_rows == edge_count
    # The values read back through the client are those written.
    for s in ids[:50]:
        got = {str(e["dst"]): e["properties"] for e in client.out_edges("KNOWS", s)}
        assert got == {d: p for (src, d), p in written.items() if src == s}
