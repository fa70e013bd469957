// File: storage/read/label_value_scan.h
//
// scan_label_values: the live nodes of a label with the values of a few
// named properties, column by column, instead of whole records. It answers
// exactly what scan_label_nodes answers (the same last-writer-wins merge
// across the memtable view, staged writes and every node table, the same
// predicates), but reads node tables through their cached scan columns
// (node_scan_columns.h) and builds no label set or property map per node.
// Queries that count, filter or aggregate over many nodes use it.
//
//   auto values = scan_label_values(snapshot, "Person", {"city"}, predicates);
//   // values.value(0, k): the city of the k-th node, or null for none.
//
// Nodes come in ascending id order. With nothing of any node in memory and
// node tables whose key ranges do not overlap, each row is the only version
// of its node: tables are read straight through in key order, without ids
// or LSNs unless ids are asked for, and a bare count (no properties,
// predicates or ids) is the manifest's per-label counts when they are
// exact (label_count_stats.h). With a few nodes in memory (up to a few
// thousand versions) over such tables, each memory id has at most one
// stored version: tables whose key range holds no memory id are read as
// above, and only those holding one are weighed against memory. Rows come
// merged with the memory versions in id order from those tables read with
// ids; a count instead takes the table's own count, less what the memory
// ids' rows contributed (found by point reads when memory is newer than
// every row of the table, stored_versions.h, else in its id rows), plus
// what their memory versions contribute. Over tables whose key ranges
// overlap, where one holds nearly every row (a later flush's few changes
// and deletions over a large first table), the other tables' rows join
// memory's versions and are weighed against that table alone in the same
// way (overlay_major_table, node_versions.h; event
// "storage::scan_label_values.overlaid_on_major"). Anything else is merged
// by id.
// Predicates are worked out once per distinct value of a table's column;
// a count with one predicate adds up the row counts of the passing values
// (which a cold table builds without any row's code where it can).
//
// Errors: the StorageError values of scan_label_nodes; nothing partial is
// returned after a failure.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/node_id.h"
#include "core/property_value.h"
#include "storage/sst/property_predicate.h"
#include "storage/storage_error.h"

namespace velkor::storage {

class Snapshot;

struct LabelValues {
  size_t rows = 0;                // the number of nodes found
  std::vector<core::NodeId> ids;  // ascending; empty unless asked for
  // codes[i][k]: property i of the k-th node, as a number into
  // dictionaries[i], whose entry 0 is null (no value). Equal codes hold
  // equal values (not the other way round).
  std::vector<std::vector<uint32_t>> codes;
  std::vector<std::vector<const core::PropertyValue*>> dictionaries;
  const core::PropertyValue* value(size_t i, size_t k) const { return dictionaries[i][codes[i][k]]; }
  // Empty: each row is one node. Else (count_label_values) row k stands
  // for weights[k] nodes holding its values, a negative weight taking back
  // nodes another row counted; `rows` is then the sum of the weights.
  std::vector<int64_t> weights;
  // Per property asked for as an array (see scan_label_values) and read
  // so: its value per row as a machine word (an int64, or a double's
  // bits) where present is 1; codes[i] is then empty and value(i, k) is
  // not to be called. Unset for a property read as codes.
  struct Array {
    Array() = default;
    Array(Array&&) = default;
    Array& operator=(Array&&) = default;
    // The views below point into the array itself: never copied.
    Array(const Array&) = delete;
    Array& operator=(const Array&) = delete;

    bool floats = false;
    std::span<const uint64_t> words;
    std::span<const uint8_t> present;
    // What the views show: the rows appended table after table, or, when
    // every row is one table's, that table's typed array itself, uncopied.
    std::vector<uint64_t> own_words;
    std::vector<uint8_t> own_present;
    std::shared_ptr<const void> whole;
  };
  std::vector<std::optional<Array>> arrays;
  // What the pointers point into; kept as long as the result.
  std::vector<std::shared_ptr<const void>> holders;
  // Asked for with places and given (placed): where each row was read, as
  // runs of rows of one node table, in row order. Run i holds the rows
  // from its `first` on, up to the next run's first.
  struct TableRun {
    size_t table = 0;            // its position in the snapshot's ssts()
    size_t first = 0;            // the first row read from it
    std::vector<uint32_t> rows;  // the table's row of each; empty: rows 0, 1, 2, ...
  };
  bool placed = false;
  std::vector<TableRun> places;
};

// A property whose `as_arrays` entry is 1 may come as an array (arrays[i])
// instead of codes: it does when every node table to read holds it as one
// numeric kind in its typed side-car and each row read is the only
// version of its node (nothing in memory, tables' key ranges apart, no
// predicates); a caller that asks must read both forms.
//
// With `places` (and no ids asked for), rows read straight through the
// tables, each its node's only version (nothing in memory, the tables' key
// ranges apart), come with their places instead of ids, so that a caller
// keeping a few rows reads only their ids (ids_at_places); otherwise the
// rows come with their ids, as if asked for, and placed stays false.
StorageResult<LabelValues> scan_label_values(const Snapshot& snapshot, std::string_view label,
                                             std::span<const std::string> properties,
                                             std::span<const PropertyPredicate> predicates, bool with_ids = true,
                                             std::span<const uint8_t> as_arrays = {}, bool places = false);

// The ids of rows `rows` of a placed result, from the tables' typed
// side-cars where they hold ids, else from the tables' id columns.
StorageResult<std::vector<core::NodeId>> ids_at_places(const Snapshot& snapshot, const LabelValues& values,
                                                       std::span<const size_t> rows);

// The same nodes counted per value of one property, for a count grouped by
// it, in no particular row order: over tables whose key ranges do not
// overlap, a table whose rows all carry the label gives (with no
// predicates) one weighted row per distinct value, its per-value row
// counts, else one row per passing node; a few memory nodes add rows and
// take back their stored versions' rows (found by point reads as above),
// so a table holding them needs no ids. Otherwise what scan_label_values
// (snapshot, label, {property}, predicates, false) gives, each row weighing
// one. Either way the weights per value add up to its number of nodes.
StorageResult<LabelValues> count_label_values(const Snapshot& snapshot, std::string_view label,
                                              const std::string& property,
                                              std::span<const PropertyPredicate> predicates);

}  // namespace velkor::storage
