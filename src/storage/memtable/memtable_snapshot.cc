#include "storage/memtable/memtable_snapshot.h"

#include <algorithm>
#include <cassert>

#include "storage/namespace_paths.h"
#include "storage/wal/mem_codec.h"

namespace velkor::storage {
namespace {

constexpr size_t kHeaderSize = 4 + 8 + 8;
// The smallest entry: a node key, its LSN and a tombstone.
constexpr size_t kMinEntrySize = 28 + 8 + 4;

ObjectPath snapshot_path(const NamespaceStore& ns) { return object_path(ns.location, {kMemtableSnapshotName}); }

}  // namespace

std::string encode_memtable_snapshot(const MemMap& map, uint64_t last_lsn) {
  size_t total = kHeaderSize;
  map.for_each([&](const MemKey& key, const MemEntry& entry) {
    total += encoded_key_size(key) + 8 + encoded_value_size(entry.value);
  });
  std::string out;
  out.reserve(total);
  put_le32(out, kMemtableSnapshotVersion);
  put_le64(out, last_lsn);
  put_le64(out, map.size());
  map.for_each([&](const MemKey& key, const MemEntry& entry) {
    append_mem_key(out, key);
    put_le64(out, entry.lsn);
    append_mem_value(out, entry.value);
  });
  assert(out.size() == total);
  return out;
}

core::Result<MemtableSnapshot, std::string> decode_memtable_snapshot(std::string_view bytes) {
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
  return snapshot;
}

StorageResult<std::optional<MemtableSnapshot>> load_memtable_snapshot(const NamespaceStore& ns) {
  auto got = ns.store->get(snapshot_path(ns));
  if (!got.ok()) {
    if (got.error().is_not_found()) return std::optional<MemtableSnapshot>();
    return core::Err(StorageError(std::move(got).error()));
  }
  auto decoded = decode_memtable_snapshot(got.value().bytes);
  if (!decoded.ok()) {
    return core::Err(StorageError::invariant("decoding the memtable snapshot failed: " + decoded.error()));
  }
  if (decoded->version != kMemtableSnapshotVersion) return std::optional<MemtableSnapshot>();
  return std::optional<MemtableSnapshot>(std::move(decoded).value());
}

StorageResult<void> write_memtable_snapshot(const NamespaceStore& ns, const MemMap& map, uint64_t last_lsn) {
  std::string bytes = encode_memtable_snapshot(map, last_lsn);
  auto put = ns.store->put(snapshot_path(ns), bytes, PutOptions{PutMode::overwrite()});
  if (!put.ok()) return core::Err(StorageError(std::move(put).error()));
  return {};
}

}  // namespace velkor::storage
