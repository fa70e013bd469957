// File: storage/read/mem_edge_columns.h
//
// The edge keys of one type of one immutable committed memtable map in
// columns: each key's pair, LSN and whether it is live, and the live
// edges' ends, ascending, once each. A bulk load committed but not yet
// flushed leaves millions of edges in memory; a statement over the type
// (a relationship count, a scan of its pairs) walked the map's range and
// sorted the ends on every run, and now reads them from here.
//
// MemEdgeColumnsCache holds the columns of the last few (map, type) pairs
// read (kKept), each naming its map by a weak reference (never keeping a
// map alive, never answering for another map at a dropped one's address),
// so a commit, which publishes a new map, is read from columns of its own.
// Served under the switch VELKOR_MEMTABLE_COLUMNS (mem_node_columns.h).
//
// Thread safety: every method may be called from any thread; the mutex is a
// leaf lock, and columns are built outside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/node_id.h"
#include "storage/memtable/memtable.h"
#include "storage/read/kept_builds.h"
#include "storage/storage_error.h"

namespace velkor::storage {

class Snapshot;

struct MemEdgeColumns {
  std::vector<std::pair<core::NodeId, core::NodeId>> pairs;  // every key of the type, ascending
  std::vector<uint64_t> lsns;
  std::vector<uint8_t> live;            // the key's entry is a put
  size_t live_count = 0;
  std::vector<core::NodeId> live_ends;  // sources and destinations of live keys, ascending, once each
};

// Sorts `ids` and drops repeats: a long list in parts sorted on the scan
// threads of `snap`, then merged.
void sort_unique_ids(const Snapshot& snap, std::vector<core::NodeId>& ids);

class MemEdgeColumnsCache {
 public:
  static constexpr size_t kKept = 4;

  // The columns of `type` in `map`, built (and kept) unless kept already.
  StorageResult<std::shared_ptr<const MemEdgeColumns>> get(const std::shared_ptr<const MemMap>& map,
                                                           std::string_view type, const Snapshot& snap);

 private:
  KeptBuilds<MemEdgeColumns> kept_{kKept};
};

// The columns of `type` in `snap`'s committed memtable, or null where they
// do not serve (no committed map, no cache bundle, the switch off).
StorageResult<std::shared_ptr<const MemEdgeColumns>> committed_mem_edge_columns(const Snapshot& snap,
                                                                                std::string_view type);

}  // namespace velkor::storage
