// File: storage/memtable/memtable_snapshot.h
//
// The memtable snapshot file, memtable_snapshot.bin under the namespace: a
// checkpoint of the whole memtable that lets opening a namespace skip WAL
// segments and records it already covers. Layout (little-endian, no magic
// at the start):
//
//   0   4  format version, u32 (1)
//   4   8  last LSN of the commit that wrote the file
//   12  8  entry count n
//   20  .. n entries in MemKey order: MemKey, u64 LSN, MemValue
//          (storage/wal/mem_codec.h; the LSN stands between key and value)
//   then the trailer, kMemtableSnapshotTrailerBytes:
//   +0  8  body length u64: the bytes before the trailer
//   +8  8  namespace digest u64: XXH3-64 of the namespace's name
//   +16 8  XXH3-64 of the body and the trailer's first 16 bytes
//   +24 4  trailer version u32 (1)
//   +28 8  magic "QVSNAPTR"
//
// Files written before the trailer end after the last entry; they are read
// as before. The trailer ties the file to its namespace and lets a reader
// tell damage that still decodes: a file that ends in the magic is used
// only when its trailer checks (version, body length, namespace, checksum);
// one that does not end in it is an older file, used only when its entries
// end exactly at its end. Anything else is damage, and the file is
// ignored: the open then replays the WAL segments the manifest lists,
// which hold everything since the last flush (no segment is ever deleted),
// so ignoring the file costs time, never data.
//
// Writing is a plain overwrite; the last writer wins. Loading returns
// nothing when the object is absent, damaged as above, or, after decoding
// completely, its version is not 1.
//
// Errors (StorageError): ObjectStore for a failed get other than not-found
// or a failed put; Invariant "decoding the memtable snapshot failed: {}"
// with the serialiser's message for an older file (no trailer) with
// truncated or malformed content, or a checked body that does not decode.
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
inline constexpr uint32_t kMemtableSnapshotTrailerVersion = 1;
inline constexpr std::string_view kMemtableSnapshotTrailerMagic = "QVSNAPTR";
inline constexpr size_t kMemtableSnapshotTrailerBytes = 8 + 8 + 8 + 4 + kMemtableSnapshotTrailerMagic.size();

struct MemtableSnapshotEntry {
  MemKey key;
  uint64_t lsn = 0;
  MemValue value;
};

struct MemtableSnapshot {
  uint32_t version = kMemtableSnapshotVersion;
  uint64_t last_lsn = 0;
  std::vector<MemtableSnapshotEntry> entries;
  // Whether a trailer vouched for the file (false: an older file).
  bool checked = false;
};

// The file of `map` for the namespace named `ns`.
std::string encode_memtable_snapshot(const MemMap& map, uint64_t last_lsn, std::string_view ns);

// The file decoded, whatever its header's version: none when it is damaged
// (see above) or made for another namespace; the serialiser's message when
// an older file, or a checked body, does not decode.
core::Result<std::optional<MemtableSnapshot>, std::string> decode_memtable_snapshot(std::string_view bytes,
                                                                                    std::string_view ns);

StorageResult<std::optional<MemtableSnapshot>> load_memtable_snapshot(const NamespaceStore& ns);
StorageResult<void> write_memtable_snapshot(const NamespaceStore& ns, const MemMap& map, uint64_t last_lsn);

}  // namespace velkor::storage
