// File: storage/read/node_arrow_export.h
//
// The columns of a label scan built natively as Arrow arrays, for the
// client's scan_label_arrow, which hands them to pyarrow through the Arrow C
// data interface instead of one Python object per value. Each column is
// typed as pyarrow infers it from the values' Python forms (id, label:
// string; labels: list<item: string>; lsn, schema_version: int64; a property
// whose present values are all bool, all integers, all floats or all
// strings: bool, int64, double, string; a missing or null value: null).
// A column that rule cannot type exactly (no value at all, a value kind not
// listed, integers and floats mixed, an lsn above the int64 range, no row
// with any label) is left out, and the caller builds it from Python values.
//
// Errors: false when Arrow fails to build or export the batch.
//
// Thread safety: a pure function of its arguments.
#pragma once

#include <string>
#include <vector>

#include <arrow/c/abi.h>

#include "storage/read/node_scan_rows.h"

namespace velkor::storage {

// The property names of the scanned nodes, ascending, without duplicates.
std::vector<std::string> scan_property_names(const NodeScanRows& nodes);

// The columns id, label, labels, lsn, schema_version, then `properties`
// (ascending, without duplicates) in order; native[i] tells whether column
// i is in the exported batch (whose columns keep that order). On success
// `array` and `schema` hold a struct array of the native columns that the
// caller must release.
bool export_node_columns(const NodeScanRows& nodes, const std::vector<std::string>& properties,
                         std::vector<bool>& native, ArrowArray* array, ArrowSchema* schema);

}  // namespace velkor::storage
