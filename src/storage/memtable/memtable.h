// File: storage/memtable/memtable.h
//
// Memtable: every committed mutation not yet flushed into tables, one entry
// per MemKey (the last one applied), in MemKey order. Commit applies its
// batch here, recovery rebuilds it from the snapshot file and the WAL, and
// flush takes it whole.
//
// Apply rule: insert() replaces whatever the key held, whatever the two
// LSNs are; callers apply mutations in LSN order. A Tombstone is an entry
// like any other: it hides older versions in the tables and is flushed.
//
// Views: view() returns an immutable MemtableView that shares structure
// with the memtable (O(1)); later inserts never change a view already
// taken. This is how a commit publishes the state readers see.
//
// Thread safety: the memtable is owned by the writer session and used only
// under its lock. A MemtableView is immutable and may be read from any
// thread while the memtable keeps changing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "storage/memtable/mem_entry.h"
#include "storage/memtable/mem_key.h"
#include "storage/memtable/persistent_map.h"

namespace velkor::storage {

using MemMap = PersistentMap<MemKey, MemEntry>;

// An immutable version of the memtable's map.
using MemtableView = std::shared_ptr<const MemMap>;

class Memtable {
 public:
  Memtable() = default;

  // Stores {value, lsn} under key; returns the entry it replaced, if any.
  std::optional<MemEntry> insert(MemKey key, uint64_t lsn, MemValue value) {
    return map_.insert(std::move(key), MemEntry{std::move(value), lsn});
  }

  // Applies `count` mutations in one pass: `next(key, entry)` hands them
  // over in ascending key order, one per key (the one applied last); the
  // result is that of inserting them one by one (PersistentMap::merge_sorted).
  template <class Next>
  void apply_sorted(size_t count, Next&& next) {
    map_.merge_sorted(count, std::forward<Next>(next));
  }
  // apply_sorted for a batch of unknown length: `next(key, entry)` returns
  // false once there is none left (PersistentMap::merge_entries).
  template <class Next>
  void merge_entries(size_t expected, Next&& next) {
    map_.merge_entries(expected, std::forward<Next>(next));
  }

  // merge_entries for an empty memtable whose entries come in parts filled
  // at once (PersistentMap::assign_sorted_parts).
  template <class Fill, class InParts>
  void assign_sorted_parts(const std::vector<size_t>& bounds, Fill&& fill, InParts&& in_parts) {
    map_.assign_sorted_parts(bounds, std::forward<Fill>(fill), std::forward<InParts>(in_parts));
  }

  const MemEntry* find(const MemKey& key) const { return map_.find(key); }
  size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }
  const MemMap& map() const { return map_; }

  // Empties the memtable, handing its map over (to be freed elsewhere).
  MemMap take_map() { return std::exchange(map_, MemMap()); }

  // An immutable copy sharing structure with this memtable.
  MemtableView view() const { return std::make_shared<const MemMap>(map_); }

 private:
  MemMap map_;
};

}  // namespace velkor::storage
