// File: storage/memtable/memtable_snapshot.h
//
// The memtable snapshot file, memtable_snapshot.bin under the namespace: a
// checkpoint of the whole memtable that lets opening a namespace skip WAL
// segments and records it already covers. Layout (little-endian, no magic):
//
//   0   4  format version, u32 (1)
//   4   8  last LSN of the commit that wrote the file
//   12  8  entry count n
//   20  .. n entries in MemKey order: MemKey, u64 LSN, MemValue
//          (storage/wal/mem_codec.h; the LSN stands between key and value)
//
// Writing is a plain overwrite; the last writer wins. Loading returns
// nothing when the object is absent or, after decoding completely, its
// version is not 1.
//
// Errors (StorageError): ObjectStore for a failed get other than not-found
// or a failed put; Invariant "decoding the memtable snapshot failed: {}"
// with the serialiser's message for truncated or malformed content.
//
// Thread safety: pure functions over the store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/memtable/memtable.h"
#include "storage/storage_error.h"
#include "storage/store/store_uri.h"

namespace velkor::storage {

inline constexpr uint32_t kMemtableSnapshotVersion = 1;
inline constexpr std::string_view kMemtableSnapshotName = "memtable_snapshot.bin";

struct MemtableSnapshotEntry {
  MemKey key;
  uint64_t lsn = 0;
  MemValue value;
};

struct MemtableSnapshot {
  uint32_t version = kMemtableSnapshotVersion;
  uint64_t last_lsn = 0;
  std::vector<MemtableSnapshotEntry> entries;
};

std::string encode_memtable_snapshot(const MemMap& map, uint64_t last_lsn);
// The whole file decoded, whatever its version; the serialiser's message on
// a fault. Bytes after the last entry are not examined.
core::Result<MemtableSnapshot, std::string> decode_memtable_snapshot(std::string_view bytes);

StorageResult<std::optional<MemtableSnapshot>> load_memtable_snapshot(const NamespaceStore& ns);
StorageResult<void> write_memtable_snapshot(const NamespaceStore& ns, const MemMap& map, uint64_t last_lsn);

}  // namespace velkor::storage
