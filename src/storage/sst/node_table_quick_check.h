// File: storage/sst/node_table_quick_check.h
//
// node_table_passes_checks: whether an opened node table passes every check
// of check_node_table (table_validation.h), decided without rendering text.
// Where the full check compares printed forms (column paths, types, levels)
// this compares the structured fields they print, each column chunk's
// metadata is read once, and statistics are read as values, not encoded.
//
// It may answer false for a table the full check accepts (a difference in a
// field that does not show in the printed form, a Parquet exception); it
// never answers true for one the full check refuses. check_node_table runs
// the full check only when this answers false, so a table that passes costs
// no text and a damaged one gets the full check's error.
//
// Thread safety: pure functions over immutable inputs.
#pragma once

#include <cstdint>
#include <span>

#include <arrow/type_fwd.h>

#include "core/schema.h"
#include "storage/manifest/sst_descriptor.h"

namespace parquet {
class FileMetaData;
class LogicalType;
}  // namespace parquet

namespace velkor::storage {

bool node_table_passes_checks(const SstDescriptor& descriptor, uint64_t object_size,
                              const parquet::FileMetaData& metadata, const arrow::Schema& file_schema,
                              std::span<const core::PropertyDefRepr> properties);

// Whether two leaf logical types print alike (a null one prints "None"),
// mostly without printing them.
bool same_logical_type_text(const parquet::LogicalType* a, const parquet::LogicalType* b);

}  // namespace velkor::storage
