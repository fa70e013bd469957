/*
 * Lists the id and LSN of the rows a predicate scan would skip. The row groups that
 * select_row_groups keeps are turned into their complement, and just two columns of those groups
 * are streamed batch by batch into one vector. Rows come out as stored, with no merging of
 * repeated ids, and a failure at any point returns an error instead of the rows gathered so far.
 */
#include "storage/read/pruned_row_versions.h"

#include <arrow/api.h>
#include <parquet/arrow/reader.h>
#include <parquet/file_reader.h>
#include <parquet/metadata.h>

#include "storage/read/node_batch_columns.h"
#include "storage/sst/arrow_bytes.h"
#include "storage/sst/node_sst_schema.h"
#include "storage/sst/row_group_selection.h"
#include "storage/sst/table_validation.h"

namespace velkor::storage {
namespace {

core::Err<StorageError> read_failure(const std::string& text) {
  return core::Err(StorageError::invariant("parquet read: " + text));
}

}  // namespace

StorageResult<std::vector<std::pair<core::NodeId, uint64_t>>> pruned_row_versions(
    const SharedBytes& table, std::span<const core::PropertyDefRepr> properties,
    std::span<const PropertyPredicate> predicates) {
  std::vector<std::pair<core::NodeId, uint64_t>> out;
  // Parquet's file reader reports failure by throwing, while the Arrow calls below return a
  // status; both end in read_failure, so no library exception derived from std::exception leaves
  // this function.
  try {
    auto file = parquet::ParquetFileReader::Open(bytes_reader(table), node_table_reader_properties());
    std::shared_ptr<parquet::FileMetaData> metadata = file->metadata();
    std::vector<int> kept = select_row_groups(*metadata, properties, predicates);
    std::vector<int> pruned;
    // Walks both sequences in step, which needs kept in ascending order: a group listed out of
    // turn would be taken as pruned. With 4 groups and kept {1, 3}, k advances at g = 1 and g = 3,
    // and pruned becomes {0, 2}.
    for (int g = 0, k = 0; g < metadata->num_row_groups(); ++g) {
      if (k < static_cast<int>(kept.size()) && kept[static_cast<size_t>(k)] == g) {
        ++k;
      } else {
        pruned.push_back(g);
      }
    }
    // With nothing pruned the answer is empty before the columns are looked up, so a missing id or
    // lsn column is an error only when some group has to be read.
    if (pruned.empty()) return out;
    int id_leaf = find_leaf_column(*metadata, kNodeIdColumn);
    int lsn_leaf = find_leaf_column(*metadata, kLsnColumn);
    if (id_leaf < 0) return core::Err(StorageError::invariant("node_id column missing"));
    if (lsn_leaf < 0) return core::Err(StorageError::invariant("lsn column missing"));
    std::unique_ptr<parquet::arrow::FileReader> reader;
    arrow::Status st = parquet::arrow::FileReader::Make(arrow::default_memory_pool(), std::move(file), &reader);
    if (!st.ok()) return read_failure(library_text(st.message()));
    auto batches = reader->GetRecordBatchReader(pruned, std::vector<int>{id_leaf, lsn_leaf});
    if (!batches.ok()) return read_failure(library_text(batches.status().message()));
    for (;;) {
      std::shared_ptr<arrow::RecordBatch> batch;
      st = (*batches)->ReadNext(&batch);
      if (!st.ok()) return read_failure(library_text(st.message()));
      if (!batch) break;
      auto ids = batch_column(*batch, kNodeIdColumn);
      auto lsns = batch_column(*batch, kLsnColumn);
      if (!ids || ids->type_id() != arrow::Type::FIXED_SIZE_BINARY) {
        return core::Err(StorageError::invariant("node_id column missing"));
      }
      if (!lsns || lsns->type_id() != arrow::Type::UINT64) {
        return core::Err(StorageError::invariant("lsn column missing"));
      }
      const auto& id_array = static_cast<const arrow::FixedSizeBinaryArray&>(*ids);
      const auto& lsn_array = static_cast<const arrow::UInt64Array&>(*lsns);
      // The width belongs to the column's type, so one check covers the whole batch. It has to
      // come before the loop, where from_bytes gets a bare pointer without a length.
      if (batch->num_rows() > 0 && id_array.byte_width() != 16) {
        return core::Err(StorageError::invariant("node_id row length != 16"));
      }
      for (int64_t row = 0; row < batch->num_rows(); ++row) {
        out.emplace_back(core::NodeId::from_bytes(id_array.GetValue(row)), lsn_array.Value(row));
      }
    }
  } catch (const std::exception& e) {
    return read_failure(library_text(e.what()));
  }
  return out;
}

}  // namespace velkor::storage
