// File: storage/read/mem_node_projection.h
//
// MemNodeProjector: decodes a memtable node record only as far as a scan
// reads it. A scan over a large memtable (a bulk load committed but not
// yet flushed) reads every node entry on every statement, and such a map
// is too large for the shared decoded build (mem_node_versions.h): built
// whole, each record's full property map and label set cost most of the
// statement and its memory. A projection names the one label the scan
// keeps (tested on the record's label ids, no names made) and the
// properties it reads; the others are skipped as JSON, never built.
//
// Switch VELKOR_MEMTABLE_PROJECTED_READS: "0" always decodes whole records
// (through the shared build), "force" projects whatever the map's size;
// otherwise maps the shared build does not keep are projected.
//
// project_committed_nodes decodes a committed memtable's node entries so,
// in parts on the scan threads.
//
// Errors: the decode error of an entry that is not a node record, or the
// statement's deadline.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/write_record.h"
#include "storage/memtable/memtable.h"
#include "storage/read/node_record.h"
#include "storage/storage_error.h"

namespace velkor::storage {

class Snapshot;

// What a scan reads of memory node records.
struct MemoryProjection {
  std::optional<std::string_view> label;    // kept records carry it (none: every node)
  std::span<const std::string> properties;  // the only properties decoded
  bool labels = false;                      // kept records need their label names
};

// Whether the committed memtable of `snapshot` is read projected (see the
// switch above).
bool project_committed_memory(const Snapshot& snapshot);

class MemNodeProjector {
 public:
  MemNodeProjector(const Snapshot& snapshot, const MemoryProjection& projection);

  // Fills `out` with what the projection reads of `entry` (id, LSN,
  // schema version, the asked properties, label names where asked);
  // false, `out` unspecified, for a tombstone or a record without the label.
  StorageResult<bool> project(const core::NodeId& id, const MemEntry& entry, NodeRecord& out);

 private:
  const Snapshot& snapshot_;
  const MemoryProjection& projection_;
  std::vector<uint8_t> is_label_;  // per label id: the projection's label
  core::NodeWriteRecord scratch_;
};

// The committed memtable's node entries, projected: per part of the map's
// node entries (in key order), each entry's id and LSN, whether it is held
// (a live record carrying the label), and the records of the held ones in
// order (none where the projection reads nothing: no property, no labels).
struct ProjectedMemNodes {
  struct Part {
    std::vector<core::NodeId> ids;
    std::vector<uint64_t> lsns;
    std::vector<uint8_t> held;
    std::vector<NodeRecord> records;
  };
  std::vector<Part> parts;
};

StorageResult<ProjectedMemNodes> project_committed_nodes(const Snapshot& snapshot,
                                                         const MemoryProjection& projection);

}  // namespace velkor::storage
