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

#include <optional>
#include <set>
#include <string>

#include "core/schema.h"
#include "storage/read/node_record.h"
#include "storage/read/read_deadline.h"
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

// Calls fn(id, lsn, version) for every row of `batches` in order, the
// version a record decoded as decode_table_row decodes it (missing columns
// absent), or nothing for a tombstone; tests the statement deadline before
// each batch. The first failure ends the walk.
template <class Fn>
StorageResult<void> for_each_table_row(const RecordBatches& batches, const core::LabelDef& def,
                                       const std::set<std::string, std::less<>>* projection, LabelNames dictionary,
                                       std::string_view scope, Fn&& fn) {
  for (const auto& batch : batches) {
    VELKOR_TRY(check_read_deadline());
    VELKOR_ASSIGN_OR_RETURN(NodeBatchColumns columns, node_batch_columns(*batch, false));
    for (int64_t row = 0; row < batch->num_rows(); ++row) {
      if (columns.tombstone->Value(row)) {
        fn(columns.id(row), columns.lsn->Value(row), std::optional<NodeRecord>());
        continue;
      }
      VELKOR_ASSIGN_OR_RETURN(NodeRecord record,
                              decode_table_row(*batch, columns, row, def, projection, false, dictionary, scope));
      core::NodeId id = record.id;
      uint64_t lsn = record.lsn;
      fn(id, lsn, std::optional<NodeRecord>(std::move(record)));
    }
  }
  return {};
}

}  // namespace velkor::storage
