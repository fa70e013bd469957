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
// What a scan needs and no entry holds is built in one pass over just the
// column chunks it reads (node_column_chunks.h), row groups in parallel on
// the threads the cache keeps;
// an overflow object is parsed once per distinct text. A table of at least
// kScanRangedReadBytes that the byte cache does not hold is read by ranged
// requests for its footer and those chunks alone (its ids never, unless
// asked for); smaller ones are fetched whole through the byte cache. Rows can be built
// without their ids and LSNs, for scans that need neither (see
// label_value_scan.cc); such an entry serves only those scans.
//
// Errors: the node table reader's StorageError values, as corrupted
// {table path, text}.
// Thread safety: the cache locks internally; entries are immutable.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/node_id.h"
#include "core/property_value.h"
#include "core/schema.h"
#include "storage/manifest/sst_descriptor.h"
#include "storage/read/decoded_cache.h"
#include "storage/sst/scan_threads.h"
#include "storage/sst/shared_bytes.h"
#include "storage/storage_error.h"
#include "storage/uninitialized_allocator.h"

namespace parquet {
class FileMetaData;
}

namespace velkor::storage {

class Snapshot;

// Node tables of at least this size (or of the snapshot's ranged-read
// threshold, when lower) are scanned by ranged requests.
inline constexpr uint64_t kScanRangedReadBytes = 1 << 20;

// A column the scan writes row by row from the thread that decodes its
// row group, so its pages are first touched there, in parallel.
template <class T>
using ScanVector = std::vector<T, UninitializedAllocator<T>>;

struct NodeTableRows {
  bool with_ids = true;  // false: ids and lsns are empty, ascending unknown
  std::vector<core::NodeId> ids;
  std::vector<uint64_t> lsns;
  ScanVector<uint8_t> tombstones;       // 1 for a tombstone row
  // Every row that is no tombstone lists the same label ids (most tables
  // hold one label); a scan then tests the label once per table, and
  // label_ids is that one list, label_offsets empty.
  bool uniform_labels = true;
  // Otherwise row r's label ids are [label_offsets[r], label_offsets[r+1])
  // of label_ids.
  std::vector<uint32_t> label_offsets;
  std::vector<uint32_t> label_ids;
  bool ascending = true;   // ids strictly ascending in table order
  uint64_t live_rows = 0;  // rows that are no tombstone
  size_t size() const { return tombstones.size(); }
  // The label ids of a row that is no tombstone.
  std::span<const uint32_t> labels_of(size_t row) const {
    if (uniform_labels) return label_ids;
    return std::span<const uint32_t>(label_ids).subspan(label_offsets[row], label_offsets[row + 1] - label_offsets[row]);
  }
};

struct NodeTableColumn {
  ScanVector<uint32_t> codes;               // per row: 0 = no value, else 1 + index into values
  std::vector<core::PropertyValue> values;  // never Null
  // Per code (0 included), the rows holding it; a tombstone row holds 0.
  // A count over the rows that pass a test of their value, 0 failing it,
  // is then the sum of the passing codes' counts.
  std::vector<uint64_t> counts;
  // Built for counts alone (codes empty): a count that sums the counts of
  // the values a test passes needs no row's code, so a cold one skips
  // making them. A scan that reads codes never takes such an entry.
  bool counts_only = false;
};

// One property of every row as a flat array, for columns whose values are
// all of one numeric kind (or missing): a filter or a sort over it is a
// loop over machine words instead of a walk through per-value objects, and
// a column of a million distinct values weighs 9 MB instead of ~68 MB.
// Built from the table's typed-columns side-car (typed_scan_columns.h) and
// kept beside the coded columns; a scan asks for it only where it reads
// nothing but the values' order.
struct TypedScanArray {
  bool floats = false;          // words hold doubles' bits, else int64 values
  ScanVector<uint64_t> words;   // per row; unset where present is 0
  ScanVector<uint8_t> present;  // per row: 1 where the row holds a value
  size_t size() const { return present.size(); }
};

// The cache of both kinds, by object path (and property name).
// With them, the threads that build the entries (row groups in parallel),
// kept for the client's scans.
class NodeScanCache {
 public:
  explicit NodeScanCache(uint64_t capacity)
      : rows_(capacity), columns_(capacity), arrays_(capacity), threads_(kScanThreads - 1) {}
  DecodedCache<NodeTableRows>& rows() { return rows_; }
  DecodedCache<NodeTableColumn>& columns() { return columns_; }
  DecodedCache<TypedScanArray>& arrays() { return arrays_; }
  ScanThreads& threads() { return threads_; }
  // Cuts each kind's budget to what the others leave of `budget`, so that
  // all together stay within it.
  void fit_within(uint64_t budget) {
    auto left = [&](uint64_t used) { return budget > used ? budget - used : 1; };
    rows_.resize(left(columns_.usage_bytes() + arrays_.usage_bytes()));
    columns_.resize(left(rows_.usage_bytes() + arrays_.usage_bytes()));
    arrays_.resize(left(rows_.usage_bytes() + columns_.usage_bytes()));
  }
  uint64_t usage_bytes() const { return rows_.usage_bytes() + columns_.usage_bytes() + arrays_.usage_bytes(); }

 private:
  DecodedCache<NodeTableRows> rows_;
  DecodedCache<NodeTableColumn> columns_;
  DecodedCache<TypedScanArray> arrays_;
  ScanThreads threads_;
};

// One node table of a snapshot; its object and written definition are
// fetched only when a column has to be built, so a scan served from the
// cache reads no table object at all.
class NodeTableSource {
 public:
  NodeTableSource(const Snapshot& snapshot, const SstDescriptor& table) : snapshot_(snapshot), table_(table) {}
  const Snapshot& snapshot() const { return snapshot_; }
  const SstDescriptor& table() const { return table_; }
  // The table's bytes and definition, fetched on the first call (`held`:
  // the bytes, already taken from the byte cache).
  StorageResult<void> load(SharedBytes held = nullptr);
  const SharedBytes& bytes() const { return bytes_; }
  const core::LabelDef& def() const { return def_; }
  // Or the table's footer and definition alone, checked as load() checks
  // them, for a read of a few column chunks by ranged requests.
  StorageResult<void> load_footer();
  const std::shared_ptr<parquet::FileMetaData>& metadata() const { return metadata_; }

 private:
  const Snapshot& snapshot_;
  const SstDescriptor& table_;
  bool loaded_ = false;
  SharedBytes bytes_;
  core::LabelDef def_;
  std::shared_ptr<parquet::FileMetaData> metadata_;
};

// The rows of a table (with ids and LSNs when `with_ids`; an entry with
// them serves a scan without too) and the column of each of `properties`.
// With `counts_suffice`, a column may come counts_only: where the table's
// pages allow, a missing one is built without its codes (rows of a
// tombstone, a declared column of the property or a null overflow need
// the full build, which is then made instead). A column the cache cannot
// keep is kept by the snapshot for the rest of its statement, so a second
// scan of the label in it does not build it again (event
// "storage::node_table_scan.statement_column").
struct NodeTableScan {
  std::shared_ptr<const NodeTableRows> rows;
  std::vector<std::shared_ptr<const NodeTableColumn>> columns;  // as `properties`
};
StorageResult<NodeTableScan> node_table_scan(NodeTableSource& source, bool with_ids,
                                             std::span<const std::string> properties, bool counts_suffice = false);

// Whether the cache holds what node_table_scan(source, true, properties)
// returns, so that it reads nothing. False without a cache.
bool node_table_scan_cached(const Snapshot& snapshot, const SstDescriptor& table,
                            std::span<const std::string> properties);

}  // namespace velkor::storage
