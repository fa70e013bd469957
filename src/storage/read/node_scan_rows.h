// File: storage/read/node_scan_rows.h
//
// The decoded rows a whole-label scan merges, and its answer by reference.
//
// DecodedNodeColumns: every row of one row group of a node table in table
// order, decoded once (declared columns, the overflow object, the labels)
// into compact columns, one per property name, typed where every value of
// the column has one scalar kind. It is kept beside the group's Arrow
// arrays in the decoded-group cache, so that later scans merge the rows
// without parsing them again, and label tables are built from the columns
// without building records.
//
// NodeScanRows: the live nodes of one scan in ascending id order, each a
// record (memtable versions, rows of tables the cache does not hold, in
// `owned`) or a row of kept columns (kept alive by `keep`). Moving it keeps
// every reference valid.
//
// Thread safety: immutable once built; shared between threads.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/node_id.h"
#include "core/property_value.h"
#include "storage/read/node_record.h"

namespace velkor::storage {

struct PropertyColumn {
  enum : uint8_t { kAbsent = 0, kStoredNull = 1, kPresent = 2 };

  std::string name;
  // The one kind of every value the column holds (stored Nulls aside):
  // kBool, kI64, kF64 or kStr in a typed list; kMap stands for any other
  // case (several kinds, or kinds kept as whole values in `values`).
  core::PropertyValue::Kind kind = core::PropertyValue::Kind::kNull;
  std::vector<uint8_t> state;                // per row
  std::vector<uint64_t> scalars;             // per row: kBool, kI64, kF64 (bit pattern)
  std::vector<std::string> texts;            // per row: kStr
  std::vector<core::PropertyValue> values;   // per row: kMap

  // REQUIRES: state[row] == kPresent.
  core::PropertyValue value(size_t row) const;
};

struct DecodedNodeColumns {
  std::vector<core::NodeId> ids;
  std::vector<uint64_t> lsns;
  std::vector<uint64_t> schema_versions;
  std::vector<uint8_t> live;  // 0 for a tombstone row
  std::vector<uint32_t> label_set;  // per row, into label_sets
  std::vector<std::set<std::string>> label_sets;
  std::vector<PropertyColumn> properties;  // ascending by name
  uint64_t weight = 0;  // bytes charged against the cache budget

  size_t size() const { return ids.size(); }
  // The row as a record: every property, or those named in `only`.
  NodeRecord record(size_t row, const std::set<std::string, std::less<>>* only = nullptr) const;
};

// The columns of `records` (one per row, absent for a tombstone row) with
// the given ids and LSNs.
std::shared_ptr<const DecodedNodeColumns> node_columns_of(std::vector<core::NodeId> ids, std::vector<uint64_t> lsns,
                                                          const std::vector<std::optional<NodeRecord>>& records);

struct NodeScanRows {
  // A record, or row `row` of kept columns; neither for a hidden version.
  struct Ref {
    const NodeRecord* record = nullptr;
    const DecodedNodeColumns* columns = nullptr;
    uint32_t row = 0;
    explicit operator bool() const { return record != nullptr || columns != nullptr; }
  };

  std::vector<Ref> nodes;
  std::deque<NodeRecord> owned;
  std::vector<std::shared_ptr<const DecodedNodeColumns>> keep;

  // Node i as a record.
  NodeRecord record(size_t i) const {
    const Ref& ref = nodes[i];
    return ref.record != nullptr ? *ref.record : ref.columns->record(ref.row);
  }
};

}  // namespace velkor::storage
