// File: storage/read/edge_columns_fold.h
//
// fold_memory_edges: an edge type's columns over the merged view, made from
// the columns of its tables alone (kept across commits) and the committed
// memtable's versions of the type, when every memtable version is newer
// than every table row of the type: each pair the memtable holds takes the
// memtable's newest version (a tombstone drops it), every other pair keeps
// the tables' edge. The tables' runs between the memtable's pairs are
// copied as they are, so a read after a small commit costs a copy of the
// columns, not a sort of every version.
//
// The result is the one the full merge gives (edge_type_columns.h): edges
// by key ascending, each key's partners ascending; a column typed when all
// its values are one kind of number, absent when it holds none.
//
// Thread safety: plain data in, plain data out.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/node_id.h"
#include "core/property_value.h"
#include "storage/read/edge_type_columns.h"

namespace velkor::storage {

// One memtable version of an edge of the type, keyed for the scan's
// direction; `row` indexes its values (and orders equal LSNs: lower first).
struct MemoryEdgeVersion {
  core::NodeId key;
  core::NodeId partner;
  uint64_t lsn = 0;
  uint32_t row = 0;
  bool live = false;
};

// The tables' merge: its ends and, per property asked, its column.
struct EdgeColumnsBase {
  std::span<const core::NodeId> keys;
  std::span<const uint64_t> offsets;  // keys.size() + 1
  std::span<const core::NodeId> partners;
  std::vector<const EdgeColumn*> columns;  // per property
};

// `values[row][p]`: the version's value of property p (Null for none);
// moved from.
EdgeTypeColumns fold_memory_edges(const EdgeColumnsBase& base, std::vector<MemoryEdgeVersion> memory,
                                  std::vector<std::vector<core::PropertyValue>>& values,
                                  std::span<const std::string> properties, EdgeDirection direction);

}  // namespace velkor::storage
