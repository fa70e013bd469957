// File: storage/read/mem_seek_index.h
//
// The equality seeks' view of one immutable memtable map: for one label and
// one property, the ids of the live node entries of that label holding each
// Bool, Integer, Float or text value (keyed as the seek directories key a
// value, sst/equality_seek_index.h), built once per map, label and property
// instead of decoding every entry on every seek.
//
// MemSeekIndexes holds the last few built (kKept). An entry names its map by
// a weak reference, so it never keeps a map alive and never answers for
// another map that reuses a dropped one's address.
//
// Errors: building fails with the decode error of an entry that is not a
// node record, or the statement's deadline (nothing is kept then).
//
// Thread safety: every method may be called from any thread; the mutex is a
// leaf lock, and indexes are built outside it.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/name_interner.h"
#include "core/node_id.h"
#include "storage/memtable/memtable.h"
#include "storage/storage_error.h"

namespace velkor::storage {

// Value key (seek_key with label 0) -> ids of the map's live entries, ascending.
using MemSeekIndex = std::unordered_map<std::string, std::vector<core::NodeId>>;

// The index of `map` for (`label`, `property`), label names resolved by `labels`.
StorageResult<MemSeekIndex> build_mem_seek_index(const MemMap& map, const core::NameInterner& labels,
                                                 std::string_view label, std::string_view property);

class MemSeekIndexes {
 public:
  static constexpr size_t kKept = 8;

  StorageResult<std::shared_ptr<const MemSeekIndex>> get(const std::shared_ptr<const MemMap>& map,
                                                         const core::NameInterner& labels, std::string_view label,
                                                         std::string_view property);

 private:
  struct Entry {
    std::weak_ptr<const MemMap> map;
    std::string label;
    std::string property;
    std::shared_ptr<const MemSeekIndex> index;
  };
  std::mutex mutex_;
  std::deque<Entry> entries_;  // most recent first; guarded by mutex_
};

}  // namespace velkor::storage
