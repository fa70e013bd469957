// File: storage/read/memory_versions.h
//
// place_memory_versions: the memtable's node versions for the scans that
// keep their rows in columns, in memtable key order. A node record that
// `keep` accepts is appended to `records` and placed there
// (kMemoryVersion); every other entry (a tombstone, a record `keep`
// refuses) is a dead version, which still hides older versions of its node.
//
//   std::vector<NodeRecord> records;
//   VELKOR_TRY(place_memory_versions(snapshot, records,
//       [&](const NodeRecord& r) { return r.has_label(label); },
//       [&](const PlacedVersion& v) { versions.push_back(v); }));
#pragma once

#include <cstdint>
#include <vector>

#include "storage/read/node_versions.h"
#include "storage/read/snapshot.h"

namespace velkor::storage {

template <class Keep, class Add>
StorageResult<void> place_memory_versions(const Snapshot& snapshot, std::vector<NodeRecord>& records,
                                          const Keep& keep, const Add& add) {
  return snapshot.for_each_mem_entry(true, [&](const MemKey& key, const MemEntry& entry) -> StorageResult<void> {
    VELKOR_ASSIGN_OR_RETURN(std::optional<NodeRecord> record, snapshot.decode_mem_node(key.id, entry));
    if (record && keep(*record)) {
      add(PlacedVersion{key.id, entry.lsn, kMemoryVersion, static_cast<uint32_t>(records.size())});
      records.push_back(std::move(*record));
    } else {
      add(PlacedVersion{key.id, entry.lsn, kDeadVersion, 0});
    }
    return {};
  });
}

}  // namespace velkor::storage
