// File: storage/read/mem_node_columns.h
//
// The node entries of one immutable committed memtable map in columns:
// ids, LSNs, schema versions and label ids decoded once per map, and each
// property's values decoded once, the first time a scan reads it. A bulk
// load committed but not yet flushed leaves a million records in memory,
// and scans that decode each record's JSON on every statement spent most
// of the statement there; with the columns, a statement reads values by
// row and decodes nothing it read before.
//
// MemNodeColumnsCache holds the columns of the last few maps (kKept), each
// naming its map by a weak reference (never keeping a map alive, never
// answering for another map at a dropped one's address). A commit
// publishes a new map sharing almost every entry with the one before: the
// build for it takes every entry with the same id and LSN (the same
// mutation, so the same bytes) from the columns before, values included,
// and decodes only the others.
//
// Switch VELKOR_MEMTABLE_COLUMNS: "0" turns the columns off (projected
// scans decode each statement's records, mem_node_projection.h).
//
// Errors: the decode error of an entry that is not a node record, or the
// statement's deadline (nothing is kept then).
//
// Thread safety: every method may be called from any thread; the mutexes
// are leaf locks, and columns are decoded outside them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "core/node_id.h"
#include "core/property_value.h"
#include "storage/memtable/memtable.h"
#include "storage/read/kept_builds.h"
#include "storage/storage_error.h"

namespace velkor::storage {

class Snapshot;

class MemNodeColumns {
 public:
  // A label_set value of a tombstone.
  static constexpr uint32_t kTombstone = UINT32_MAX;

  // One property's values by row; present[i] == 0: row i has none.
  struct Column {
    std::vector<core::PropertyValue> values;
    std::vector<uint8_t> present;
    const core::PropertyValue* at(size_t row) const { return present[row] != 0 ? &values[row] : nullptr; }
  };

  std::vector<core::NodeId> ids;  // every node entry of the map, ascending
  std::vector<uint64_t> lsns;
  std::vector<uint64_t> schema_versions;
  std::vector<uint32_t> label_sets;           // per row: an index into `sets`, or kTombstone
  std::vector<std::vector<uint32_t>> sets;    // the distinct label id lists

  size_t size() const { return ids.size(); }
  // The columns of `names` (in that order), decoding those not kept yet.
  // REQUIRES: the map these columns were built from is alive (the
  // caller's snapshot holds it).
  StorageResult<std::vector<std::shared_ptr<const Column>>> columns(const Snapshot& snapshot,
                                                                    std::span<const std::string> names) const;
  // Columns decoded so far, by name (for the next map's build).
  std::map<std::string, std::shared_ptr<const Column>> kept_columns() const;

 private:
  friend StorageResult<std::shared_ptr<MemNodeColumns>> build_mem_node_columns(const MemMap&, const Snapshot&,
                                                                               const MemNodeColumns*);
  std::vector<const MemEntry*> entries_;  // per row, in the map built from
  mutable std::mutex mutex_;
  mutable std::map<std::string, std::shared_ptr<const Column>> columns_;  // guarded by mutex_
};

// The columns of `map`; entries of `before` (the columns of an earlier
// map) with the same id and LSN are taken from it with their values.
StorageResult<std::shared_ptr<MemNodeColumns>> build_mem_node_columns(const MemMap& map, const Snapshot& snapshot,
                                                                     const MemNodeColumns* before);

class MemNodeColumnsCache {
 public:
  static constexpr size_t kKept = 2;

  // The columns of `map`, built (and kept) unless kept already; `reused`
  // tells which.
  StorageResult<std::shared_ptr<const MemNodeColumns>> get(const std::shared_ptr<const MemMap>& map,
                                                           const Snapshot& snapshot, bool* reused = nullptr);

 private:
  KeptBuilds<MemNodeColumns> kept_{kKept};
};

// Whether the columns serve `snapshot`'s committed memtable (see the switch
// above): a committed map, a cache bundle to keep them in.
bool mem_node_columns_enabled(const Snapshot& snapshot);

// The columns of `snapshot`'s committed memtable, from its cache bundle.
// REQUIRES: mem_node_columns_enabled(snapshot).
StorageResult<std::shared_ptr<const MemNodeColumns>> committed_mem_node_columns(const Snapshot& snapshot);

}  // namespace velkor::storage
