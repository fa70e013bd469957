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
// one before: a build keeps what each entry's record gave (MemSeekMemo) and
// the next build for the same label and property decodes only the entries
// whose record bytes are not the same shared bytes, so a seek after a
// commit costs a walk of the keys, not a decode of every record.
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
#include <optional>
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

// What one build read of each node record of its map, ascending by id: a
// record is known again by its shared bytes (held weakly, so that no other
// buffer can take their place while this is kept) and the place of its
// bytes in them, which never change.
struct MemSeekMemo {
  struct Read {
    core::NodeId id;
    std::weak_ptr<const std::string> buffer;
    const char* data = nullptr;
    size_t size = 0;
    std::optional<std::string> key;  // none: not of the label, or no seekable value
  };
  std::vector<Read> reads;
  size_t label_count = 0;  // the label dictionary's size when read
};

// The index of `map` for (`label`, `property`), label names resolved by
// `labels`; records `before` read (a build for the same label and property)
// are not decoded again, and `after`, when given, receives what this build read.
StorageResult<MemSeekIndex> build_mem_seek_index(const MemMap& map, const core::NameInterner& labels,
                                                 std::string_view label, std::string_view property,
                                                 const MemSeekMemo* before = nullptr, MemSeekMemo* after = nullptr);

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
    std::shared_ptr<const MemSeekMemo> memo;
  };
  std::mutex mutex_;
  std::deque<Entry> entries_;  // most recent first; guarded by mutex_
};

}  // namespace velkor::storage
