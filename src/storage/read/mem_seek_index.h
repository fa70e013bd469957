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
// Each commit publishes a new map, which shares almost every entry with the
// one before. An index is therefore a base (a hash of values to ids, built
// whole from an earlier map) and the entries of its own map that are not the
// base's (new, rewritten, deleted or gone), each with the value it holds.
// The next map's index keeps the base and finds its changes by a walk of the
// keys beside the base's records, decoding only records no earlier build
// read; the base is built again only once the changes outnumber it, so a
// seek after a commit costs a walk, not a decode and a hash of every record.
//
// Errors: building fails with the decode error of an entry that is not a
// node record, or the statement's deadline (nothing is kept then).
//
// Thread safety: every method may be called from any thread; the mutex is a
// leaf lock, and indexes are built outside it. An index is immutable.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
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

// One node entry as a build met it: a record is known again by its shared
// bytes (held weakly, so that no other buffer can take their place while
// this is kept) and the place of its bytes in them, which never change.
struct MemSeekRef {
  core::NodeId id;
  std::weak_ptr<const std::string> buffer;
  const char* data = nullptr;  // null: a tombstone, or an entry gone from the map
  size_t size = 0;
};

// An index built whole from one map.
struct MemSeekBase {
  std::unordered_map<std::string, std::vector<core::NodeId>> ids;  // value key -> ids, ascending
  std::vector<MemSeekRef> refs;  // every node entry of the map, ascending by id
  size_t label_count = 0;        // the label dictionary's size when read
};

class MemSeekIndex {
 public:
  // An entry of this index's map that is not the base's, and its value key
  // (null: not of the label, no seekable value, deleted or gone).
  struct Change {
    MemSeekRef ref;
    std::shared_ptr<const std::string> key;
  };

  // The ids of the map's live entries of the label holding the value of
  // `key` (seek_key with label 0), ascending.
  std::vector<core::NodeId> find(std::string_view key) const;
  // Every value key with its ids.
  std::map<std::string, std::vector<core::NodeId>> entries() const;

  std::shared_ptr<const MemSeekBase> base;
  std::vector<Change> changes;  // ascending by id
};

// The index of `map` for (`label`, `property`), label names resolved by
// `labels`. `before`, when given, is an index of an earlier map for the same
// label and property: its base is kept while the changes stay fewer than
// it, and records it read are not decoded again.
StorageResult<MemSeekIndex> build_mem_seek_index(const MemMap& map, const core::NameInterner& labels,
                                                 std::string_view label, std::string_view property,
                                                 const MemSeekIndex* before = nullptr);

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
