"""WAL segment files read and written from their byte layout alone, as an
oracle beside the engine's codec: every mutation a segment holds (records
of one mutation and run records alike), and the segment of the same
mutations written one record per mutation, the only form segments had
before run records.

A mutation is a dict: lsn, kind ("node" or "edge"), type (edges), id, dst
(edges; ids as 16 bytes) and record (the record's bytes, None for a
tombstone)."""

import struct
import zlib

HEADER = struct.Struct("<4sHHIQ")
FRAME = struct.Struct("<IIQ")
RUN = 2


class Reader:
    def __init__(self, data):
        self.data, self.pos = data, 0

    def take(self, n):
        assert self.pos + n <= len(self.data), "read past the end"
        out = self.data[self.pos:self.pos + n]
        self.pos += n
        return out

    def u8(self):
        return self.take(1)[0]

    def u32(self):
        return struct.unpack("<I", self.take(4))[0]

    def u64(self):
        return struct.unpack("<Q", self.take(8))[0]

    def counted(self):
        return self.take(self.u64())

    def done(self):
        return self.pos == len(self.data)


def single_entry(payload, lsn):
    r = Reader(payload)
    kind = r.u32()
    assert kind in (0, 1)
    m = {"lsn": lsn, "kind": "node" if kind == 0 else "edge"}
    if kind == 1:
        m["type"] = r.counted().decode()
    m["id"] = r.counted()
    if kind == 1:
        m["dst"] = r.counted()
    value = r.u32()
    m["record"] = r.counted() if value == 0 else None
    assert value in (0, 1)
    assert r.u64() == lsn
    assert r.done()
    return [m]


def run_entries(payload, lsn):
    r = Reader(payload)
    assert r.u32() == RUN
    count, kind = r.u32(), r.u32()
    edge_type = r.counted().decode() if kind == 1 else None
    out, previous = [], None
    for k in range(count):
        m = {"lsn": lsn + k, "kind": "node" if kind == 0 else "edge", "id": r.take(16)}
        if kind == 1:
            m["type"], m["dst"] = edge_type, r.take(16)
        tag = r.u8()
        if tag == 0:
            previous = r.take(r.u32())
        elif tag == 1:
            assert previous is not None
        else:
            assert tag == 2
            previous = None
        m["record"] = previous
        out.append(m)
    assert r.done()
    return out


def read_segment(data):
    """(mutations, number of framed records) of a segment's bytes, every
    checksum checked."""
    magic, version, _, count, first_lsn = HEADER.unpack_from(data, 0)
    assert magic == b"QVWL" and version in (0, 1)
    assert data[-8:-4] == b"QVEL"
    assert struct.unpack("<I", data[-4:])[0] == zlib.crc32(data[:-8])
    pos, body_end, mutations, records = HEADER.size, len(data) - 8, [], 0
    while pos < body_end:
        length, crc, lsn = FRAME.unpack_from(data, pos)
        payload = data[pos + FRAME.size:pos + FRAME.size + length]
        assert crc == zlib.crc32(payload, zlib.crc32(struct.pack("<Q", lsn)))
        run = struct.unpack_from("<I", payload, 0)[0] == RUN
        mutations += (run_entries if run else single_entry)(payload, lsn)
        records += 1
        pos += FRAME.size + length
    assert pos == body_end and len(mutations) == count
    assert not mutations or mutations[0]["lsn"] == first_lsn
    return mutations, records


def single_record_segment(mutations):
    """The segment of `mutations` written one record per mutation."""
    body = bytearray(HEADER.pack(b"QVWL", 1, 0, len(mutations), mutations[0]["lsn"] if mutations else 0))
    for m in mutations:
        if m["kind"] == "node":
            payload = struct.pack("<IQ", 0, 16) + m["id"]
        else:
            name = m["type"].encode()
            payload = struct.pack("<IQ", 1, len(name)) + name + struct.pack("<Q", 16) + m["id"] + \
                struct.pack("<Q", 16) + m["dst"]
        if m["record"] is None:
            payload += struct.pack("<I", 1)
        else:
            payload += struct.pack("<IQ", 0, len(m["record"])) + m["record"]
        payload += struct.pack("<Q", m["lsn"])
        crc = zlib.crc32(payload, zlib.crc32(struct.pack("<Q", m["lsn"])))
        body += FRAME.pack(len(payload), crc, m["lsn"]) + payload
    return bytes(body) + b"QVEL" + struct.pack("<I", zlib.crc32(bytes(body)))
