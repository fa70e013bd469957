// File: storage/read/memory_versions.h
//
// place_memory_versions: the memory node versions (committed memtable, then
// staged writes) for the scans that keep their rows in columns, in memtable
// key order. A node record that `keep` accepts is placed in `records`
// (kMemoryVersion, its index there); every other entry (a tombstone, a
// record `keep` refuses) is a dead version, which still hides older
// versions of its node. The committed memtable's records are decoded once
// per map and shared (mem_node_versions.h); staged ones for the one read.
// With `only` (ascending ids), the committed versions of those ids alone
// are placed (the staged ones all, as without).
//
//   MemoryRecords records;
//   VELKOR_TRY(place_memory_versions(snapshot, records,
//       [&](const NodeRecord& r) { return r.has_label(label); },
//       [&](const PlacedVersion& v) { versions.push_back(v); }));
//   // records[v.index] for a version placed in memory.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <algorithm>
#include <vector>

#include "storage/read/mem_node_versions.h"
#include "storage/read/mem_node_walk.h"
#include "storage/read/node_versions.h"
#include "storage/read/read_deadline.h"
#include "storage/read/snapshot.h"

namespace velkor::storage {

// The records of placed memory versions; what they point into is held here.
struct MemoryRecords {
  std::vector<const NodeRecord*> kept;
  std::shared_ptr<const MemNodeVersions> committed;
  std::deque<NodeRecord> staged;

  const NodeRecord& operator[](size_t i) const { return *kept[i]; }
  size_t size() const { return kept.size(); }
};

template <class Keep, class Add>
StorageResult<void> place_memory_versions(const Snapshot& snapshot, MemoryRecords& records, const Keep& keep,
                                          const Add& add, const std::span<const core::NodeId>* only = nullptr) {
  auto place = [&](const core::NodeId& id, uint64_t lsn, const NodeRecord* record) {
    if (record != nullptr && keep(*record)) {
      add(PlacedVersion{id, lsn, kMemoryVersion, static_cast<uint32_t>(records.kept.size())});
      records.kept.push_back(record);
    } else {
      add(PlacedVersion{id, lsn, kDeadVersion, 0});
    }
  };
  VELKOR_ASSIGN_OR_RETURN(records.committed, committed_mem_node_versions(snapshot));
  if (records.committed && only != nullptr) {
    // The versions of a few ids, found by search: walking every version of
    // a large memtable cost a batch of a few partners far more.
    const std::vector<MemNodeVersions::Version>& versions = records.committed->versions;
    auto at = versions.begin();
    for (const core::NodeId& id : *only) {
      at = std::lower_bound(at, versions.end(), id,
                            [](const MemNodeVersions::Version& v, const core::NodeId& key) { return v.id < key; });
      if (at == versions.end()) break;
      if (at->id == id) place(at->id, at->lsn, at->record.get());
    }
  } else if (records.committed) {
    uint32_t since_check = 0;
    for (const MemNodeVersions::Version& version : records.committed->versions) {
      // A large memtable is a long walk: the statement may stop during it.
      if (++since_check == 1024) {
        since_check = 0;
        VELKOR_TRY(check_read_deadline());
      }
      place(version.id, version.lsn, version.record.get());
    }
  }
  const MemMap* staged = snapshot.view().staged_overlay.get();
  if (staged == nullptr) return {};
  return walk_mem_nodes(*staged, [&](const core::NodeId& id, const MemEntry& entry) -> StorageResult<void> {
    VELKOR_ASSIGN_OR_RETURN(std::optional<NodeRecord> record, snapshot.decode_mem_node(id, entry));
    if (record) records.staged.push_back(std::move(*record));
    place(id, entry.lsn, record ? &records.staged.back() : nullptr);
    return {};
  });
}

}  // namespace velkor::storage
