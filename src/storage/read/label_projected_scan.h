// File: storage/read/label_projected_scan.h
//
// scan_label_projected: the live nodes of a label (every live node without
// one), each with its id, its labels and the values of only the named
// properties. It answers what
// scan_label_rows answers for those names (the same last-writer-wins merge
// of the memtable view and every node table), but reads node tables through
// their cached scan columns (node_scan_columns.h): an overflow object yields
// only the asked keys, and none is read at all when no property is asked.
// Whole-label scans whose plan reads a few properties use it.
//
//   auto nodes = scan_label_projected(snapshot, "Person", {"age"});
//   // nodes->value(0, k): the age of the k-th node, or null for none.
//
// A stored Null and a missing key both come back as no value: only a
// property read sees them, and it sees Null either way.
//
// With `tests`, only the nodes whose newest version passes every test are
// kept: each table's rows are tested a table at a time on its scan columns
// (column_predicates.h: a flat typed array where the side-car holds one
// numeric kind, else the coded column), and nothing else is read of a row
// that fails; memory versions are tested one by one. A tested property
// needs not be among `properties`.
//
// With tests, a table whose rows no cached scan holds with their ids (and
// the asked properties) reads the ids of its passing rows alone, from its
// typed side-car's id chunks, when they are few: a cold filtered scan then
// never decodes the table's id column. The asked properties are then read
// at those rows alone, from the side-car's chunks that hold them (event
// "storage::scan_label_projected.late_values"), on the first scan of the
// table that asks them only: one statement decodes no whole column for a
// few rows, and statements that keep asking build the columns once
// (VELKOR_LATE_VALUES=0: a scan that asks properties reads their columns).
// "Few" is a share of the table's rows; the environment setting
// VELKOR_LATE_IDS=always (or =never) makes every such table read its ids
// and values late (or none), so that tests and benchmarks reach either
// route whatever the share (read at each scan).
//
// Where one node table holds nearly every row and the other tables' rows
// and memory's versions are few beside it (overlay_major_table,
// node_versions.h), those few are weighed against it by id (each found by
// galloping on from the one before) and its rows go through in table order
// between them, no merge of every version made
// (event "storage::scan_label_projected.overlaid_on_major").
//
// Without tests or `keep`, a scan that merges (a memtable holding
// versions, several node tables) is kept for later statements over the
// same tables and commit (kept_label_scans.h; VELKOR_KEPT_SCANS=0 keeps
// none): they take a copy of it with its id index, and merge nothing.
//
// Nodes come in ascending id order.
// Errors: the StorageError values of scan_label_rows; nothing partial is
// returned after a failure.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/node_id.h"
#include "core/property_value.h"
#include "storage/read/column_predicates.h"
#include "storage/read/scan_id_index.h"
#include "storage/storage_error.h"

namespace velkor::storage {

class Snapshot;

struct ProjectedNodes {
  std::vector<core::NodeId> ids;  // ascending
  std::vector<uint32_t> label_set;  // per node, into label_sets
  std::vector<std::vector<std::string>> label_sets;  // each ascending, no repeats
  // values[i][k]: property i of node k, null for none.
  std::vector<std::vector<const core::PropertyValue*>> values;
  const core::PropertyValue* value(size_t i, size_t k) const { return values[i][k]; }
  size_t size() const { return ids.size(); }
  // The live nodes of the label that the tests were made on (kept or not).
  size_t scanned = 0;
  // Per node, the table row that holds it, when every node kept is a row
  // that is its node's newest version (nothing of the label's nodes in
  // memory, tables of disjoint id ranges, or the rows of several tables
  // weighed against each other by id) and no `keep` was given; empty
  // otherwise. Properties can then be read at those rows.
  struct Placement {
    size_t table = 0;  // position in the snapshot's tables
    uint32_t row = 0;
  };
  std::vector<Placement> placements;
  // What the pointers point into; kept as long as the result.
  std::vector<std::shared_ptr<const void>> holders;
  // Set where the scan is kept for later statements (kept_label_scans.h):
  // the index of `ids`, shared by every copy of the kept scan.
  std::shared_ptr<const ScanIdIndex> id_index;
};

// Which nodes a scan keeps, asked with each node's values of the named
// properties (null for none, as value(i, k) gives them); a scan keeps the
// others out of its result without making anything for them.
using ProjectedKeep = std::function<bool(std::span<const core::PropertyValue* const> values)>;

StorageResult<ProjectedNodes> scan_label_projected(const Snapshot& snapshot, std::optional<std::string_view> label,
                                                   std::span<const std::string> properties,
                                                   const ProjectedKeep* keep = nullptr,
                                                   std::span<const ColumnTest> tests = {});

// Which rows of the snapshot's one node table scan_label_projected(snapshot,
// label, {}, nullptr, tests) keeps, one byte per row (1: kept), made
// without the table's ids: answered only when that table alone decides the
// nodes (no node in the memtable or the staged overlay, exactly one node
// table); nothing otherwise. Rows are numbered as the table's scan rows
// (node_scan_columns.h) number them. Where the table's label index shows
// every row a live node of the label and each test has its flat array, the
// arrays alone are read (event "storage::select_label_rows.arrays_alone").
StorageResult<std::optional<ScanVector<uint8_t>>> select_label_rows(const Snapshot& snapshot,
                                                                    std::optional<std::string_view> label,
                                                                    std::span<const ColumnTest> tests);

// How many nodes scan_label_projected(snapshot, label, {}, nullptr, tests)
// keeps (`passing`) and tests (`scanned`), counted without keeping them.
struct ProjectedCount {
  size_t scanned = 0;
  size_t passing = 0;
};
StorageResult<ProjectedCount> count_label_projected(const Snapshot& snapshot, std::optional<std::string_view> label,
                                                    std::span<const ColumnTest> tests);

}  // namespace velkor::storage
