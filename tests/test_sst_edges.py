"""Edge tables and Bloom side-cars written by the C++ writer, checked with
independent implementations: a Python parser of the documented layout,
xxhash (XXH3-64), zstandard and pyarrow's IPC reader."""
import struct
import subprocess

import blake3
import pyarrow as pa
import pytest
import xxhash
import zstandard

SALT = [0x47B6137B, 0x44974D91, 0x8824AD5B, 0xA2B7289D,
        0x705495C7, 0x2DF1424B, 0x9EFC4947, 0x5C6BFB31]


@pytest.fixture(scope="module")
def fixtures(build_dir, tmp_path_factory):
    out = tmp_path_factory.mktemp("edges")
    subprocess.run([str(build_dir / "src" / "storage" / "velkor_sst_fixtures"), "edges", str(out)],
                   check=True)
    return out


def parse(data):
    """The table's sections and tail, from the trailer backwards."""
    assert data[:8] == b"QVEDGE\0\0" and data[-8:] == b"QVEDGE\xfe\xef"
    major, _, header_size, flags = struct.unpack_from("<BBHI", data, 8)
    assert (major, header_size) == (1, 64)
    footer_sum, footer_len = struct.unpack_from("<QI", data, len(data) - 20)
    start = len(data) - footer_len
    assert xxhash.xxh3_64_intdigest(data[start:len(data) - 20]) == footer_sum
    tail = len(data) - 105
    count, keys, edges, bits = struct.unpack_from("<IQQB", data, tail)
    sections, c = [], start
    for _ in range(count):
        kind, off, length, codec, _, checksum, name_len = struct.unpack_from("<HQQBBQB", data, c)
        name = data[c + 29:c + 29 + name_len].decode()
        body = data[off:off + length]
        assert xxhash.xxh3_64_intdigest(body) == checksum
        sections.append((kind, name, codec, body))
        c += 29 + name_len
    assert c == tail
    offset = 64
    for kind, name, codec, body in sections:  # back to back from offset 64
        assert data.find(body, offset) == offset or not body
        offset += len(body)
    assert offset == start
    return flags, keys, edges, bits, sections


def varint(buf, pos):
    value = shift = 0
    while True:
        b = buf[pos]
        value |= (b & 0x7F) << shift
        pos += 1
        shift += 7
        if not b & 0x80:
            return value, pos


def decode_edges(data):
    flags, key_count, edge_count, bits, sections = parse(data)
    by_kind = {k: body for k, name, codec, body in sections if k != 0x100}
    keys = [by_kind[1][i * 16:i * 16 + 16] for i in range(key_count)]
    width = bits // 8
    offsets = [int.from_bytes(by_kind[2][i * width:(i + 1) * width], "little")
               for i in range(key_count + 1)]
    partners = by_kind[3]
    edges = []
    for k, key in enumerate(keys):
        count, pos = varint(partners, offsets[k])
        tag = partners[pos]
        pos += 1
        top = 0
        for _ in range(count):
            if tag == 0x10:
                edges.append((key, partners[pos:pos + 16]))
                pos += 16
            else:
                delta, pos = varint(partners, pos)
                top = (top + delta) % (1 << 64)
                edges.append((key, top.to_bytes(8, "little") + partners[pos:pos + 8]))
                pos += 8
        assert pos == offsets[k + 1]
    assert len(edges) == edge_count
    lsns = struct.unpack_from(f"<{edge_count}Q", by_kind[4])
    tomb = by_kind.get(5)
    tombstones = [bool(tomb and tomb[i // 8] >> (i % 8) & 1) for i in range(edge_count)]
    return flags, edges, lsns, tombstones, sections


def test_forward_and_inverse_tables_hold_the_same_edges(fixtures):
    fwd = decode_edges((fixtures / "edges-fwd.csr").read_bytes())
    inv = decode_edges((fixtures / "edges-inv.csr").read_bytes())
    assert fwd[0] & 0x8 == 0 and inv[0] & 0x8 == 0x8
    assert fwd[0] & 0x3 == 0x3  # property streams and tombstones
    f = {(k, p): (lsn, t) for (k, p), lsn, t in zip(fwd[1], fwd[2], fwd[3])}
    i = {(p, k): (lsn, t) for (k, p), lsn, t in zip(inv[1], inv[2], inv[3])}
    assert f == i
    assert fwd[1] == sorted(fwd[1]) and len(set(fwd[1])) == len(fwd[1])
    assert inv[1] == sorted(inv[1])
    data = (fixtures / "edges-fwd.csr").read_bytes()
    inv_data = (fixtures / "edges-inv.csr").read_bytes()
    assert data[16:64] == inv_data[16:64]  # same name digests
    assert data[16:64] == b"".join(blake3.blake3(n).digest()[:16] for n in (b"KNOWS", b"Person", b"City"))
    big = (fixtures / "big.csr").read_bytes()
    assert big[16:64] == b"".join(blake3.blake3(n).digest()[:16] for n in (b"BIG", b"_", b"_"))


def test_property_streams_are_zstd_arrow_ipc(fixtures):
    flags, edges, lsns, _, sections = decode_edges((fixtures / "edges-fwd.csr").read_bytes())
    streams = [(name, codec, body) for kind, name, codec, body in sections if kind == 0x100]
    assert [name for name, _, _ in streams] == ["__overflow_json", "since", "weight"]
    for name, codec, body in streams:
        assert codec == 1
        ipc = zstandard.ZstdDecompressor().decompress(body)
        reader = pa.ipc.open_stream(ipc)
        assert reader.schema == pa.schema([pa.field(name, pa.utf8(), nullable=True)])
        batches = list(reader)
        assert all(b.num_rows == 1024 for b in batches[:-1]) and batches[-1].num_rows <= 1024
        values = pa.Table.from_batches(batches).column(0).to_pylist()
        assert len(values) == len(edges)
        if name == "weight":
            assert set(values) == {None, "0.5"}
        if name == "since":
            assert all(v is None or v.isdigit() for v in values)


def test_fence_index_of_65537_keys(fixtures):
    flags, keys, edges, bits, sections = parse((fixtures / "big.csr").read_bytes())
    assert keys == 65537 and bits == 24
    fence = [body for kind, _, _, body in sections if kind == 6][0]
    stride, count = struct.unpack_from("<II", fence, 0)
    assert (stride, count, len(fence)) == (256, 257, 8 + 24 * 257)
    last_key = fence[8 + 24 * 256:8 + 24 * 256 + 16]
    assert last_key == (65537).to_bytes(8, "big") + bytes(8)
    assert struct.unpack_from("<Q", fence, 8 + 24 * 256 + 16)[0] == 65536 * 16


def test_bloom_sidecar_layout_checksum_and_probes(fixtures):
    data = (fixtures / "keys.bloom").read_bytes()
    assert data[:8] == b"QVBLOOM\0"
    (version, bits_per_key, _, _, blocks, key_count) = struct.unpack_from("<IBBHIQ", data, 8)
    assert (version, bits_per_key, key_count) == (1, 10, 65537)
    assert blocks == -(-65537 * 10 // 256)
    assert len(data) == 36 + 32 * blocks
    assert struct.unpack_from("<Q", data, len(data) - 8)[0] == xxhash.xxh3_64_intdigest(data[:-8])
    words = struct.unpack_from(f"<{8 * blocks}I", data, 28)

    def probe(key):
        h = xxhash.xxh3_64_intdigest(key)
        b = ((h >> 32) * blocks) >> 32
        k = h & 0xFFFFFFFF
        return all(words[8 * b + i] >> (((k * SALT[i]) & 0xFFFFFFFF) >> 27) & 1 for i in range(8))

    assert all(probe((k + 1).to_bytes(8, "big") + bytes(8)) for k in range(0, 65537, 97))
    misses = sum(probe(b"\xee" * 8 + k.to_bytes(8, "big")) for k in range(5000))
    assert misses < 150
