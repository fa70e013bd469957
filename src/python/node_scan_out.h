// File: python/node_scan_out.h
//
// NodeScanOut: the answer of a whole-label scan (storage::NodeScanRows) out
// to a list of record node dicts, one per node in scan order, each exactly
// what ValueConverter::node_record gives for the node's record: keys "id",
// "label", "labels", "lsn", "schema_version", "properties" in this order,
// the same value types and the same repr.
//
// A scan returns hundreds of thousands of rows, so the per-row work is kept
// to building the row's own objects:
//   - each record dict is a copy of a prepared dict that already holds the
//     six keys in order with "label" and "schema_version" filled in, one
//     per (first label, schema version);
//   - the key strings, the property names and the label lists of a row
//     group of kept columns are made once for the group;
//   - values of typed columns (bool, int, float, str) come straight from
//     the column buffers, without a PropertyValue in between.
// Records (memtable versions, rows of tables the cache does not hold) take
// the same prepared dicts and convert their properties one by one.
//
// Every object built is new; nothing refers back to the scan's memory.
// One NodeScanOut serves one conversion (one method call) and must not
// outlive the ValueConverter it is given.
//
// Thread safety: needs the interpreter lock; must not run under the
// session lock.
#pragma once

#include <Python.h>

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "python/py_ref.h"
#include "python/value_out.h"
#include "storage/read/node_scan_rows.h"

namespace velkor::python {

class NodeScanOut {
 public:
  explicit NodeScanOut(ValueConverter& values) : values_(values) {}
  NodeScanOut(const NodeScanOut&) = delete;
  NodeScanOut& operator=(const NodeScanOut&) = delete;

  // A new list of the nodes' dicts, or null with a Python exception set
  // (the partly built list released).
  PyObject* list(const storage::NodeScanRows& rows);

 private:
  // What the rows of one label set of a group share.
  struct LabelSetOut {
    PyRef labels;               // the list of label names, copied per row
    PyRef first;                // the "label" value
    uint64_t schema_version = 0;
    PyObject* shape = nullptr;  // borrowed from shapes_; null until first used
  };
  // What the rows of one group of kept columns share.
  struct GroupOut {
    std::vector<PyRef> column_names;  // per column, in column order
    std::vector<LabelSetOut> label_sets;
  };

  bool make_keys();
  // The prepared dict for a first label and schema version (borrowed).
  PyObject* shape(std::string_view first_label, PyObject* first, uint64_t schema_version);
  GroupOut* group(const storage::DecodedNodeColumns& columns);

  PyObject* column_row(const storage::DecodedNodeColumns& columns, size_t row, GroupOut& group);
  PyObject* column_properties(const storage::DecodedNodeColumns& columns, size_t row, const GroupOut& group);
  PyObject* column_value(const storage::PropertyColumn& column, size_t row);
  PyObject* record_row(const storage::NodeRecord& record);
  PyObject* record_labels(const std::set<std::string>& labels);
  // A copy of `shape` with the row's own entries; takes over `labels` and
  // `properties` (either may be null, an error already set).
  PyObject* node_dict(PyObject* shape, const core::NodeId& id, PyRef labels, uint64_t lsn, PyRef properties);

  enum Key : size_t { kId, kLabel, kLabels, kLsn, kSchemaVersion, kProperties, kKeyCount };
  ValueConverter& values_;
  std::array<PyRef, kKeyCount> keys_;
  std::map<std::pair<std::string, uint64_t>, PyRef> shapes_;
  std::unordered_map<const storage::DecodedNodeColumns*, GroupOut> groups_;
  // The shape the last record took, to skip the map while it repeats.
  std::string record_first_label_;
  uint64_t record_schema_version_ = 0;
  PyObject* record_shape_ = nullptr;
};

}  // namespace velkor::python
