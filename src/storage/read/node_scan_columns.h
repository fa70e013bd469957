// File: storage/read/node_scan_columns.h
//
// The columns of a node table that label scans over many nodes read,
// decoded once per table and kept in the session's byte-budgeted cache:
//   NodeTableRows    the engine columns of every row (id, LSN, tombstone,
//                    label ids), in table order;
//   NodeTableColumn  one property of every row as a label scan decodes it
//                    (the row's overflow entry of that name, else its
//                    declared column), dictionary-encoded: equal scalar
//                    values share one entry, so a predicate or a group key
//                    is worked out once per distinct value.
// Both number the rows alike: every row group of the table, in order.
// A table object is immutable, so an entry never goes stale. Without a
// cache, or for a table whose columns outweigh the whole budget, the
// columns are decoded for the one read.
//
// Errors: the node table reader's StorageError values.
// Thread safety: the cache locks internally; entries are immutable.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/node_id.h"
#include "core/property_value.h"
#include "core/schema.h"
#include "storage/manifest/sst_descriptor.h"
#include "storage/read/decoded_cache.h"
#include "storage/sst/shared_bytes.h"
#include "storage/storage_error.h"

namespace velkor::storage {

class Snapshot;

struct NodeTableRows {
  std::vector<core::NodeId> ids;
  std::vector<uint64_t> lsns;
  std::vector<uint8_t> tombstones;      // 1 for a tombstone row
  std::vector<uint32_t> label_offsets;  // row r's label ids: [offsets[r], offsets[r+1])
  std::vector<uint32_t> label_ids;
  bool ascending = true;  // ids strictly ascending in table order
  // Every row lists the same label ids (most tables hold one label); a
  // scan then tests the label once per table.
  bool uniform_labels = true;
  uint64_t live_rows = 0;  // rows that are no tombstone
};

struct NodeTableColumn {
  std::vector<uint32_t> codes;              // per row: 0 = no value, else 1 + index into values
  std::vector<core::PropertyValue> values;  // never Null
};

// The cache of both kinds, by object path (and property name).
class NodeScanCache {
 public:
  explicit NodeScanCache(uint64_t capacity) : rows_(capacity), columns_(capacity) {}
  DecodedCache<NodeTableRows>& rows() { return rows_; }
  DecodedCache<NodeTableColumn>& columns() { return columns_; }
  // Cuts each kind's budget to what the other leaves of `budget`, so that
  // both together stay within it.
  void fit_within(uint64_t budget) {
    const uint64_t columns = columns_.usage_bytes();
    rows_.resize(budget > columns ? budget - columns : 1);
    const uint64_t rows = rows_.usage_bytes();
    columns_.resize(budget > rows ? budget - rows : 1);
  }
  uint64_t usage_bytes() const { return rows_.usage_bytes() + columns_.usage_bytes(); }

 private:
  DecodedCache<NodeTableRows> rows_;
  DecodedCache<NodeTableColumn> columns_;
};

// One node table of a snapshot; its object and written definition are
// fetched only when a column has to be built, so a scan served from the
// cache reads no table object at all.
class NodeTableSource {
 public:
  NodeTableSource(const Snapshot& snapshot, const SstDescriptor& table) : snapshot_(snapshot), table_(table) {}
  const Snapshot& snapshot() const { return snapshot_; }
  const SstDescriptor& table() const { return table_; }
  // The table's bytes and definition, fetched on the first call.
  StorageResult<void> load();
  const SharedBytes& bytes() const { return bytes_; }
  const core::LabelDef& def() const { return def_; }

 private:
  const Snapshot& snapshot_;
  const SstDescriptor& table_;
  bool loaded_ = false;
  SharedBytes bytes_;
  core::LabelDef def_;
};

StorageResult<std::shared_ptr<const NodeTableRows>> node_table_rows(NodeTableSource& source);
StorageResult<std::shared_ptr<const NodeTableColumn>> node_table_column(NodeTableSource& source,
                                                                        const std::string& property);

}  // namespace velkor::storage
