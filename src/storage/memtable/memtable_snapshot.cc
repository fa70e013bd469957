#include "storage/memtable/memtable_snapshot.h"

#include <algorithm>
#include <cassert>

#include "storage/namespace_paths.h"
#include "storage/sst/byte_coding.h"
#include "storage/wal/mem_codec.h"

namespace velkor::storage {
namespace {

constexpr size_t kHeaderSize = 4 + 8 + 8;
// The smallest entry: a node key, its LSN and a tombstone.
constexpr size_t kMinEntrySize = 28 + 8 + 4;
// Trailer fields, from the trailer's start.
constexpr size_t kBodyLengthAt = 0;
constexpr size_t kNamespaceAt = 8;
constexpr size_t kChecksumAt = 16;  // covers the body and the two fields above
constexpr size_t kVersionAt = 24;
constexpr size_t kMagicAt = 28;
static_assert(kMagicAt + kMemtableSnapshotTrailerMagic.size() == kMemtableSnapshotTrailerBytes);
// A trailer is shorter than any entry, so bytes it stands in never decode
// as one more entry of an older file.
static_assert(kMemtableSnapshotTrailerBytes < kMinEntrySize);

ObjectPath snapshot_path(const NamespaceStore& ns) { return object_path(ns.location, {kMemtableSnapshotName}); }

uint64_t namespace_digest(std::string_view ns) { return xxh3_64(ns); }

// The header and entries; `end` gets where the entries end.
core::Result<MemtableSnapshot, std::string> decode_body(std::string_view bytes, size_t* end) {
  BinaryCursor cursor(bytes);
  MemtableSnapshot snapshot;
  VELKOR_ASSIGN_OR_RETURN(snapshot.version, cursor.u32());
  VELKOR_ASSIGN_OR_RETURN(snapshot.last_lsn, cursor.u64());
  VELKOR_ASSIGN_OR_RETURN(uint64_t count, cursor.u64());
  // The count is not trusted beyond what the input can hold.
  snapshot.entries.reserve(std::min<uint64_t>(count, cursor.remaining() / kMinEntrySize));
  EdgeTypeName recent;  // the keys of one edge type share its name
  for (uint64_t i = 0; i < count; ++i) {
    MemtableSnapshotEntry entry;
    VELKOR_ASSIGN_OR_RETURN(entry.key, read_mem_key(cursor, recent));
    VELKOR_ASSIGN_OR_RETURN(entry.lsn, cursor.u64());
    VELKOR_ASSIGN_OR_RETURN(entry.value, read_mem_value(cursor));
    snapshot.entries.push_back(std::move(entry));
  }
  *end = cursor.position();
  return snapshot;
}

// Whether the bytes end in a trailer that vouches for the rest.
bool trailer_checks(std::string_view bytes, std::string_view ns) {
  const std::string_view trailer = bytes.substr(bytes.size() - kMemtableSnapshotTrailerBytes);
  const uint8_t* at = byte_ptr(trailer);
  const uint64_t body = bytes.size() - kMemtableSnapshotTrailerBytes;
  return load_u32(at + kVersionAt) == kMemtableSnapshotTrailerVersion && load_u64(at + kBodyLengthAt) == body &&
         load_u64(at + kNamespaceAt) == namespace_digest(ns) &&
         load_u64(at + kChecksumAt) == xxh3_64(bytes.substr(0, body + kChecksumAt));
}

}  // namespace

std::string encode_memtable_snapshot(const MemMap& map, uint64_t last_lsn, std::string_view ns) {
  size_t body = kHeaderSize;
  map.for_each([&](const MemKey& key, const MemEntry& entry) {
    body += encoded_key_size(key) + 8 + encoded_value_size(entry.value);
  });
  std::string out;
  out.reserve(body + kMemtableSnapshotTrailerBytes);
  put_le32(out, kMemtableSnapshotVersion);
  put_le64(out, last_lsn);
  put_le64(out, map.size());
  map.for_each([&](const MemKey& key, const MemEntry& entry) {
    append_mem_key(out, key);
    put_le64(out, entry.lsn);
    append_mem_value(out, entry.value);
  });
  assert(out.size() == body);
  put_le64(out, body);
  put_le64(out, namespace_digest(ns));
  put_le64(out, xxh3_64(out));
  put_le32(out, kMemtableSnapshotTrailerVersion);
  out += kMemtableSnapshotTrailerMagic;
  assert(out.size() == body + kMemtableSnapshotTrailerBytes);
  return out;
}

core::Result<std::optional<MemtableSnapshot>, std::string> decode_memtable_snapshot(std::string_view bytes,
                                                                                    std::string_view ns) {
  using Out = std::optional<MemtableSnapshot>;
  size_t end = 0;
  if (bytes.ends_with(kMemtableSnapshotTrailerMagic) && bytes.size() >= kMemtableSnapshotTrailerBytes) {
    // Checked before anything is decoded; a damaged file is never read.
    if (!trailer_checks(bytes, ns)) return Out();
    const std::string_view body = bytes.substr(0, bytes.size() - kMemtableSnapshotTrailerBytes);
    VELKOR_ASSIGN_OR_RETURN(MemtableSnapshot snapshot, decode_body(body, &end));
    if (end != body.size()) return core::Err(std::string("entries end before the trailer"));
    snapshot.checked = true;
    return Out(std::move(snapshot));
  }
  // An older file, whose writer sized it to its entries exactly: bytes
  // after them are what is left of a trailer, or other damage.
  VELKOR_ASSIGN_OR_RETURN(MemtableSnapshot snapshot, decode_body(bytes, &end));
  if (end != bytes.size()) return Out();
  return Out(std::move(snapshot));
}

StorageResult<std::optional<MemtableSnapshot>> load_memtable_snapshot(const NamespaceStore& ns) {
  auto got = ns.store->get(snapshot_path(ns));
  if (!got.ok()) {
    if (got.error().is_not_found()) return std::optional<MemtableSnapshot>();
    return core::Err(StorageError(std::move(got).error()));
  }
  auto decoded = decode_memtable_snapshot(got.value().bytes, ns.location.ns);
  if (!decoded.ok()) {
    return core::Err(StorageError::invariant("decoding the memtable snapshot failed: " + decoded.error()));
  }
  if (!decoded->has_value() || (*decoded)->version != kMemtableSnapshotVersion) {
    return std::optional<MemtableSnapshot>();
  }
  return std::move(decoded).value();
}

StorageResult<void> write_memtable_snapshot(const NamespaceStore& ns, const MemMap& map, uint64_t last_lsn) {
  std::string bytes = encode_memtable_snapshot(map, last_lsn, ns.location.ns);
  auto put = ns.store->put(snapshot_path(ns), bytes, PutOptions{PutMode::overwrite()});
  if (!put.ok()) return core::Err(StorageError(std::move(put).error()));
  return {};
}

}  // namespace velkor::storage
