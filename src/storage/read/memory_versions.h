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
// sees such a projected record's values. A kept record the scan reads
// nothing of (no property, no label names) is one shared blank record: take
// ids and LSNs from the placed versions. Where the memtable's columns serve
// (mem_node_columns.h), committed versions are their rows, no record made:
// read them through MemoryRecords::value and labels.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <span>
#include <algorithm>
#include <vector>

#include "core/profile.h"
#include "storage/read/mem_node_columns.h"
#include "storage/read/mem_node_projection.h"
#include "storage/read/mem_node_versions.h"
#include "storage/read/mem_node_walk.h"
#include "storage/read/node_versions.h"
#include "storage/read/read_deadline.h"
#include "storage/read/snapshot.h"

namespace velkor::storage {

// The records of placed memory versions; what they point into is held here.
// A committed version read from the memtable's columns has no record: its
// values and labels are read by row (value(), labels()).
struct MemoryRecords {
  std::vector<const NodeRecord*> kept;  // null: a row of `columns`
  std::shared_ptr<const MemNodeVersions> committed;
  std::deque<NodeRecord> staged;
  std::deque<NodeRecord> looked_up;  // committed records decoded by key
  std::vector<std::vector<NodeRecord>> projected;  // the committed records decoded projected
  NodeRecord blank;                  // what a projected record reading nothing points at
  // Committed versions in columns: per kept version without a record, its
  // row; the columns read, by name; label names per label set of `columns`.
  std::vector<uint32_t> rows;
  std::shared_ptr<const MemNodeColumns> columns;
  std::vector<std::string> column_names;
  std::vector<std::shared_ptr<const MemNodeColumns::Column>> column_values;
  std::vector<std::set<std::string>> set_names;

  // REQUIRES: version i has a record.
  const NodeRecord& operator[](size_t i) const { return *kept[i]; }
  size_t size() const { return kept.size(); }

  // Version i's value of `name` (null: none).
  const core::PropertyValue* value(size_t i, std::string_view name) const {
    if (const NodeRecord* record = kept[i]) {
      auto it = record->properties.find(name);
      return it == record->properties.end() ? nullptr : &it->second;
    }
    for (size_t c = 0; c < column_names.size(); ++c) {
      if (column_names[c] == name) return column_values[c]->at(rows[i]);
    }
    return nullptr;
  }
  // Version i's label names (those of a record read projected without
  // labels are empty).
  const std::set<std::string>& labels(size_t i) const {
    if (const NodeRecord* record = kept[i]) return record->labels;
    return set_names[columns->label_sets[rows[i]]];
  }
  void add_record(const NodeRecord* record) {
    kept.push_back(record);
    if (!rows.empty()) rows.push_back(0);
  }
  void add_row(uint32_t row) {
    rows.resize(kept.size());
    kept.push_back(nullptr);
    rows.push_back(row);
  }
};

// How a scan's `keep` sees a record: keep(value_of), value_of(name) the
// record's value of `name` or null.
inline auto values_of(const NodeRecord& record) {
  return [&record](std::string_view name) -> const core::PropertyValue* {
    auto it = record.properties.find(name);
    return it == record.properties.end() ? nullptr : &it->second;
  };
}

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
      records.add_record(&records.staged.back());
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
      records.add_record(record);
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
        records.add_record(&records.looked_up.back());
      } else {
        add(PlacedVersion{id, entry->lsn, kDeadVersion, 0});
      }
    }
  }
  return place_staged_versions(snapshot, records, keep, add);
}

// The committed part of place_memory_versions_projected from the map's
// columns (mem_node_columns.h): kept versions are rows, no record made.
template <class Keep, class Add>
StorageResult<void> place_column_versions(const Snapshot& snapshot, MemoryRecords& records,
                                          const MemoryProjection& projection, const Keep& keep, const Add& add) {
  VELKOR_ASSIGN_OR_RETURN(records.columns, committed_mem_node_columns(snapshot));
  const MemNodeColumns& columns = *records.columns;
  records.column_names.assign(projection.properties.begin(), projection.properties.end());
  VELKOR_ASSIGN_OR_RETURN(records.column_values, columns.columns(snapshot, projection.properties));
  // Per label set: whether it carries the label, and its names where read.
  std::vector<uint8_t> carries(columns.sets.size(), 1);
  if (projection.label) {
    for (size_t s = 0; s < columns.sets.size(); ++s) {
      carries[s] = snapshot.label_names(columns.sets[s]).count(std::string(*projection.label)) != 0 ? 1 : 0;
    }
  }
  records.set_names.assign(columns.sets.size(), {});
  if (projection.labels) {
    for (size_t s = 0; s < columns.sets.size(); ++s) records.set_names[s] = snapshot.label_names(columns.sets[s]);
  }
  for (uint32_t row = 0; row < columns.size(); ++row) {
    if (row % 1024 == 1023) VELKOR_TRY(check_read_deadline());
    const uint32_t set = columns.label_sets[row];
    const bool held = set != MemNodeColumns::kTombstone && carries[set] != 0;
    if (!held || !keep([&](std::string_view name) -> const core::PropertyValue* {
          for (size_t c = 0; c < records.column_names.size(); ++c) {
            if (records.column_names[c] == name) return records.column_values[c]->at(row);
          }
          return nullptr;
        })) {
      add(PlacedVersion{columns.ids[row], columns.lsns[row], kDeadVersion, 0});
      continue;
    }
    add(PlacedVersion{columns.ids[row], columns.lsns[row], kMemoryVersion, static_cast<uint32_t>(records.kept.size())});
    records.add_row(row);
  }
  return {};
}

// `keep(value_of)` decides on a record carrying the label (values_of).
template <class Keep, class Add>
StorageResult<void> place_memory_versions_projected(const Snapshot& snapshot, MemoryRecords& records,
                                                    const MemoryProjection& projection, const Keep& keep,
                                                    const Add& add) {
  auto carries = [&](const NodeRecord& record) { return !projection.label || record.has_label(*projection.label); };
  auto keeps = [&](const NodeRecord& record) { return carries(record) && keep(values_of(record)); };
  if (!project_committed_memory(snapshot)) return place_memory_versions(snapshot, records, keeps, add);
  if (mem_node_columns_enabled(snapshot)) {
    core::profile::record("storage::memory_versions.columns", 0);
    VELKOR_TRY(place_column_versions(snapshot, records, projection, keep, add));
    return place_staged_versions(snapshot, records, keeps, add);
  }
  core::profile::record("storage::memory_versions.projected", 0);
  VELKOR_ASSIGN_OR_RETURN(ProjectedMemNodes projected, project_committed_nodes(snapshot, projection));
  for (ProjectedMemNodes::Part& part : projected.parts) {
    size_t next = 0;  // the next of part.records
    for (size_t i = 0; i < part.ids.size(); ++i) {
      const NodeRecord* record = nullptr;
      if (part.held[i] != 0) record = part.records.empty() ? &records.blank : &part.records[next++];
      if (record == nullptr || !keep(values_of(*record))) {
        add(PlacedVersion{part.ids[i], part.lsns[i], kDeadVersion, 0});
        continue;
      }
      add(PlacedVersion{part.ids[i], part.lsns[i], kMemoryVersion, static_cast<uint32_t>(records.kept.size())});
      records.add_record(record);
    }
    // The records stay where they are: the vector's buffer moves with it.
    if (!part.records.empty()) records.projected.push_back(std::move(part.records));
  }
  return place_staged_versions(snapshot, records, keeps, add);
}

}  // namespace velkor::storage
