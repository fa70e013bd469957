// File: storage/read/mem_node_versions.h
//
// The node versions of one immutable memtable map, decoded once: the scans
// that weigh memory against the node tables (label value, projected and
// partner scans) read every node entry of the map on every statement, and
// decoding each record was most of such a read once the memtable held a
// few thousand versions.
//
// MemNodeVersionsCache holds the last few built (kKept), each naming its
// map by a weak reference (never keeping a map alive, never answering for
// another map at a dropped one's address). Each commit publishes a new map
// that shares almost every entry with the one before: a build takes the
// records of entries whose bytes are the same shared bytes (at the same
// place, with the same LSN) from the build before, and decodes only the
// others. A label dictionary of another size than a build's leaves its
// records unproven (their label names come from it), so they are decoded
// again. Maps of more than kMostCachedEntries node entries are decoded for
// the one read and not kept.
//
// Errors: the decode error of an entry that is not a node record, or the
// statement's deadline (nothing is kept then).
//
// Thread safety: every method may be called from any thread; the mutex is a
// leaf lock, and versions are built outside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "core/name_interner.h"
#include "core/node_id.h"
#include "storage/memtable/memtable.h"
#include "storage/read/kept_builds.h"
#include "storage/read/node_record.h"
#include "storage/storage_error.h"

namespace velkor::storage {

class Snapshot;

struct MemNodeVersions {
  struct Version {
    core::NodeId id;
    uint64_t lsn = 0;
    std::shared_ptr<const NodeRecord> record;  // null: a tombstone
    // Where the record's bytes lie, to know them again in the next map.
    std::weak_ptr<const std::string> buffer;
    const char* data = nullptr;
    size_t size = 0;
  };
  std::vector<Version> versions;  // in map key order (ascending ids)
  size_t label_count = 0;         // the label dictionary's size when decoded

  // The record of `id` when `entry` is its entry here (the same bytes);
  // null otherwise, or for a tombstone.
  const NodeRecord* record_of(const core::NodeId& id, const MemEntry& entry) const;
};

// Every node entry of `map`, records decoded as `snapshot` decodes them;
// records of `before` (a build of an earlier map) whose bytes `map` shares
// are taken from it.
StorageResult<MemNodeVersions> build_mem_node_versions(const MemMap& map, const Snapshot& snapshot,
                                                       const MemNodeVersions* before = nullptr);

class MemNodeVersionsCache {
 public:
  static constexpr size_t kKept = 2;
  static constexpr size_t kMostCachedEntries = 65536;

  StorageResult<std::shared_ptr<const MemNodeVersions>> get(const std::shared_ptr<const MemMap>& map,
                                                            const Snapshot& snapshot);
  // The build kept for `map`, if any; builds nothing.
  std::shared_ptr<const MemNodeVersions> peek(const std::shared_ptr<const MemMap>& map, const Snapshot& snapshot);

 private:
  KeptBuilds<MemNodeVersions> kept_{kKept};
};

// The versions of `snapshot`'s committed memtable (none without one): kept
// in the snapshot's cache bundle where it has one, else decoded for the
// one read.
StorageResult<std::shared_ptr<const MemNodeVersions>> committed_mem_node_versions(const Snapshot& snapshot);

// The same for `lookups` reads of single nodes: none (the caller decodes
// what it reads) when no build is kept for the map and a build would
// decode many more records than the reads.
StorageResult<std::shared_ptr<const MemNodeVersions>> committed_mem_node_versions_for(const Snapshot& snapshot,
                                                                                      size_t lookups);

}  // namespace velkor::storage
