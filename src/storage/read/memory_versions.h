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
//
// place_memory_versions_projected does the same for a scan that reads only
// some properties of nodes of one label: a large committed memtable's
// records are decoded only that far (mem_node_projection.h), and `keep`
// sees such a projected record. A kept record the scan reads nothing of
// (no property, no label names) is one shared blank record: take ids and
// LSNs from the placed versions.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <algorithm>
#include <vector>

#include "core/profile.h"
#include "storage/read/mem_node_projection.h"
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
  std::deque<NodeRecord> looked_up;  // committed records decoded by key
  std::vector<std::vector<NodeRecord>> projected;  // the committed records decoded projected
  NodeRecord blank;                  // what a projected record reading nothing points at

  const NodeRecord& operator[](size_t i) const { return *kept[i]; }
  size_t size() const { return kept.size(); }
};

// The staged writes' part of place_memory_versions (few: decoded whole).
template <class Keep, class Add>
StorageResult<void> place_staged_versions(const Snapshot& snapshot, MemoryRecords& records, const Keep& keep,
                                          const Add& add) {
  const MemMap* staged = snapshot.view().staged_overlay.get();
  if (staged == nullptr) return {};
  return walk_mem_nodes(*staged, [&](const core::NodeId& id, const MemEntry& entry) -> StorageResult<void> {
    VELKOR_ASSIGN_OR_RETURN(std::optional<NodeRecord> record, snapshot.decode_mem_node(id, entry));
    const bool kept = record && keep(*record);
    if (record) records.staged.push_back(std::move(*record));
    if (kept) {
      add(PlacedVersion{id, entry.lsn, kMemoryVersion, static_cast<uint32_t>(records.kept.size())});
      records.kept.push_back(&records.staged.back());
    } else {
      add(PlacedVersion{id, entry.lsn, kDeadVersion, 0});
    }
    return {};
  });
}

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
  return place_staged_versions(snapshot, records, keep, add);
}

// place_memory_versions with `only`, the committed versions found by key in
// the memtable and decoded one by one, where no decoded versions are kept:
// for a few ids of a memtable too large to decode whole for them.
template <class Keep, class Add>
StorageResult<void> place_memory_versions_by_key(const Snapshot& snapshot, MemoryRecords& records, const Keep& keep,
                                                 const Add& add, std::span<const core::NodeId> only) {
  if (const MemMap* committed = snapshot.view().memtable.get()) {
    uint32_t since_check = 0;
    for (const core::NodeId& id : only) {
      if (++since_check == 1024) {
        since_check = 0;
        VELKOR_TRY(check_read_deadline());
      }
      const MemEntry* entry = committed->find(MemKey::node(id));
      if (entry == nullptr) continue;
      VELKOR_ASSIGN_OR_RETURN(std::optional<NodeRecord> record, snapshot.decode_mem_node(id, *entry));
      if (record && keep(*record)) {
        records.looked_up.push_back(std::move(*record));
        add(PlacedVersion{id, entry->lsn, kMemoryVersion, static_cast<uint32_t>(records.kept.size())});
        records.kept.push_back(&records.looked_up.back());
      } else {
        add(PlacedVersion{id, entry->lsn, kDeadVersion, 0});
      }
    }
  }
  return place_staged_versions(snapshot, records, keep, add);
}

template <class Keep, class Add>
StorageResult<void> place_memory_versions_projected(const Snapshot& snapshot, MemoryRecords& records,
                                                    const MemoryProjection& projection, const Keep& keep,
                                                    const Add& add) {
  auto carries = [&](const NodeRecord& record) { return !projection.label || record.has_label(*projection.label); };
  if (!project_committed_memory(snapshot)) {
    return place_memory_versions(
        snapshot, records, [&](const NodeRecord& record) { return carries(record) && keep(record); }, add);
  }
  core::profile::record("storage::memory_versions.projected", 0);
  VELKOR_ASSIGN_OR_RETURN(ProjectedMemNodes projected, project_committed_nodes(snapshot, projection));
  for (ProjectedMemNodes::Part& part : projected.parts) {
    size_t next = 0;  // the next of part.records
    for (size_t i = 0; i < part.ids.size(); ++i) {
      const NodeRecord* record = nullptr;
      if (part.held[i] != 0) record = part.records.empty() ? &records.blank : &part.records[next++];
      if (record == nullptr || !keep(*record)) {
        add(PlacedVersion{part.ids[i], part.lsns[i], kDeadVersion, 0});
        continue;
      }
      add(PlacedVersion{part.ids[i], part.lsns[i], kMemoryVersion, static_cast<uint32_t>(records.kept.size())});
      records.kept.push_back(record);
    }
    // The records stay where they are: the vector's buffer moves with it.
    if (!part.records.empty()) records.projected.push_back(std::move(part.records));
  }
  return place_staged_versions(snapshot, records,
                               [&](const NodeRecord& record) { return carries(record) && keep(record); }, add);
}

}  // namespace velkor::storage
