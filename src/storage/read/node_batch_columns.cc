/*
 * Resolves the engine columns of a node-table batch into raw typed pointers once, then decodes
 * single rows through them. node_batch_columns comes first and fails on an absent or mistyped
 * column; decode_table_row then takes its result together with the same batch, because one row
 * index is applied to both. Property columns are found by name again for each row, and the
 * overflow object is merged in after them.
 */
#include "storage/read/node_batch_columns.h"

#include "storage/sst/node_sst_schema.h"

namespace velkor::storage {
namespace {

template <class ArrayT>
StorageResult<const ArrayT*> typed_column(const arrow::RecordBatch& batch, std::string_view name, arrow::Type::type id) {
  auto column = batch_column(batch, name);
  if (!column || column->type_id() != id) {
    return core::Err(StorageError::invariant(std::string(name) + " column missing"));
  }
  // The shared_ptr ends here, so the raw pointer relies on the batch to keep the array alive: the
  // batch must outlive the NodeBatchColumns built from it.
  return static_cast<const ArrayT*>(column.get());
}

}  // namespace

std::shared_ptr<arrow::Array> batch_column(const arrow::RecordBatch& batch, std::string_view name) {
  // A linear scan; if two fields share a name, the first one wins.
  const auto& fields = batch.schema()->fields();
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i]->name() == name) return batch.column(static_cast<int>(i));
  }
  return nullptr;
}

StorageResult<NodeBatchColumns> node_batch_columns(const arrow::RecordBatch& batch, bool overflow_before_version) {
  NodeBatchColumns c;
  VELKOR_ASSIGN_OR_RETURN(c.node_id, typed_column<arrow::FixedSizeBinaryArray>(batch, kNodeIdColumn,
                                                                               arrow::Type::FIXED_SIZE_BINARY));
  VELKOR_ASSIGN_OR_RETURN(c.tombstone, typed_column<arrow::BooleanArray>(batch, kTombstoneColumn, arrow::Type::BOOL));
  VELKOR_ASSIGN_OR_RETURN(c.lsn, typed_column<arrow::UInt64Array>(batch, kLsnColumn, arrow::Type::UINT64));
  // The position of this check decides which error is reported: a batch lacking both columns names
  // overflow when the flag is true and schema_version when it is false.
  if (overflow_before_version) {
    VELKOR_ASSIGN_OR_RETURN(c.overflow, typed_column<arrow::StringArray>(batch, kOverflowColumn, arrow::Type::STRING));
  }
  VELKOR_ASSIGN_OR_RETURN(c.schema_version,
                          typed_column<arrow::UInt64Array>(batch, kSchemaVersionColumn, arrow::Type::UINT64));
  if (!overflow_before_version) {
    VELKOR_ASSIGN_OR_RETURN(c.overflow, typed_column<arrow::StringArray>(batch, kOverflowColumn, arrow::Type::STRING));
  }
  // An empty batch passes with any width, since it has no row whose id could be read.
  if (batch.num_rows() > 0 && c.node_id->byte_width() != 16) return core::Err(StorageError::invariant("node_id row length != 16"));
  return c;
}

}  // namespace velkor::storage

#include "core/tagged_json.h"

namespace velkor::storage {

// The tombstone column is not looked at here, so the caller tests it first, as for_each_table_row
// does.
StorageResult<NodeRecord> decode_table_row(const arrow::RecordBatch& batch, const NodeBatchColumns& columns,
                                           int64_t row, const core::LabelDef& def,
                                           const std::set<std::string, std::less<>>* projection,
                                           bool missing_column_fails, LabelNames dictionary,
                                           std::string_view scope) {
  NodeRecord record;
  record.id = columns.id(row);
  record.lsn = columns.lsn->Value(row);
  record.schema_version = columns.schema_version->Value(row);
  for (const core::PropertyDefRepr& p : def.properties) {
    // Skipped before the column lookup, so a property outside the projection cannot cause the
    // missing column error.
    if (projection && !projection->contains(p.name)) continue;
    std::string column_name = property_column_name(p.name);
    auto column = batch_column(batch, column_name);
    if (!column) {
      if (missing_column_fails) return core::Err(StorageError::invariant("missing column " + column_name));
      continue;
    }
    VELKOR_ASSIGN_OR_RETURN(std::optional<core::PropertyValue> value, decode_column_value(*column, row, p.data_type));
    // Without a value the property is left out of the record instead of being stored as a null.
    if (value) record.properties.insert_or_assign(p.name, std::move(*value));
  }
  // Must follow the column loop, or declared values would overwrite the overflow entries of the
  // same name. A null cell adds nothing.
  if (!columns.overflow->IsNull(row)) {
    auto overflow = core::decode_property_map_json(columns.overflow->GetView(row));
    if (!overflow.ok()) return core::Err(StorageError(std::move(overflow).error()));
    for (auto& [name, value] : *overflow) {
      if (projection && !projection->contains(name)) continue;
      record.properties.insert_or_assign(name, std::move(value));
    }
  }
  record.labels = decode_row_labels(batch, row, dictionary, scope);
  return record;
}

}  // namespace velkor::storage
