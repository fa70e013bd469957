// File: storage/read/node_batch_columns.h
//
// The engine columns of one decoded node-table batch, found by exact name
// and checked for their Arrow types before any row is read, so that rows
// are read without further checks. Errors: invariant "<column> column
// missing" for a column that is absent or of another type, in the order
// the caller asks (the label scan and the batch lookup differ), and
// "node_id row length != 16" for an id column of another width.
#pragma once

#include <memory>
#include <string_view>

#include <arrow/api.h>

#include "core/node_id.h"
#include "storage/storage_error.h"

namespace velkor::storage {

struct NodeBatchColumns {
  const arrow::FixedSizeBinaryArray* node_id = nullptr;
  const arrow::BooleanArray* tombstone = nullptr;
  const arrow::UInt64Array* lsn = nullptr;
  const arrow::UInt64Array* schema_version = nullptr;
  const arrow::StringArray* overflow = nullptr;

  core::NodeId id(int64_t row) const { return core::NodeId::from_bytes(node_id->GetValue(row)); }
};

// `overflow_before_version` selects the batch lookup's order of checks.
StorageResult<NodeBatchColumns> node_batch_columns(const arrow::RecordBatch& batch, bool overflow_before_version);

// The batch's column named `name`, or null.
std::shared_ptr<arrow::Array> batch_column(const arrow::RecordBatch& batch, std::string_view name);

}  // namespace velkor::storage

#include <set>
#include <string>

#include "core/schema.h"
#include "storage/read/node_record.h"
#include "storage/sst/node_sst_reader.h"

namespace velkor::storage {

// Decodes one live row: the declared properties of `def` (only those in
// `projection` when given; a missing column is absent, or invariant
// "missing column {}" when `missing_column_fails`), then the overflow
// object's entries (only those in `projection`), replacing declared values
// of the same name; labels as decode_row_labels gives them.
StorageResult<NodeRecord> decode_table_row(const arrow::RecordBatch& batch, const NodeBatchColumns& columns,
                                           int64_t row, const core::LabelDef& def,
                                           const std::set<std::string, std::less<>>* projection,
                                           bool missing_column_fails, LabelNames dictionary,
                                           std::string_view scope);

}  // namespace velkor::storage
