// File: storage/read/label_value_scan.h
//
// scan_label_values: the live nodes of a label with the values of a few
// named properties, column by column, instead of whole records. It answers
// exactly what scan_label_nodes answers (the same last-writer-wins merge
// across the memtable view, staged writes and every node table, the same
// predicates, pruned row groups hiding older versions), but reads only the
// columns it is asked for and builds no label set or property map per
// node. Queries that count, filter or aggregate over many nodes use it.
//
//   auto values = scan_label_values(snapshot, "Person", {"city"}, predicates);
//   // values.ids[k] has values.columns[0][k] as its city (Null when none).
//
// Errors: the StorageError values of scan_label_nodes; nothing partial is
// returned after a failure.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/node_id.h"
#include "core/property_value.h"
#include "storage/read/snapshot.h"
#include "storage/sst/property_predicate.h"
#include "storage/storage_error.h"

namespace velkor::storage {

struct LabelValues {
  std::vector<core::NodeId> ids;  // ascending
  // columns[i][k]: the value of property i of node ids[k]; Null when the
  // node has none.
  std::vector<std::vector<core::PropertyValue>> columns;
};

StorageResult<LabelValues> scan_label_values(const Snapshot& snapshot, std::string_view label,
                                             std::span<const std::string> properties,
                                             std::span<const PropertyPredicate> predicates);

}  // namespace velkor::storage
