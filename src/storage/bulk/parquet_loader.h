// File: storage/bulk/parquet_loader.h
//
// Bulk loading of local Parquet files into the writer session: one staged
// upsert per row, straight from the Arrow columns (no per-row objects).
//
//   nodes: a `node_id` column of FixedSizeBinary(16); each row becomes a
//          node record {row's properties, schema_version 1, [label id]};
//   edges: `src` and `dst` columns of FixedSizeBinary(16); each row becomes
//          an edge record {row's properties, schema_version 1}.
//
// Every other column is a property named after the column; a null cell
// leaves the property out. Accepted column types: Boolean, Int8-64,
// UInt8-32 (as I64), Float32/64 (as F64), Timestamp[us] and Date32 (as the
// stored I64), Binary/LargeBinary (Bytes), Utf8/LargeUtf8 (Str),
// FixedSizeList<Float32> (Vec). Any other type is refused at its first
// non-null cell; columns named `lsn` or `tombstone` are refused outright.
//
// Record batches hold `commit_every` rows when 1 <= commit_every <= 8192,
// else 8192; after each batch the loader commits once `commit_every` rows
// (0: never) have accumulated. Rows staged since the last commit stay
// pending. The result is the number of rows staged by the call.
//
// Only a regular file is opened (after following links); a FIFO, device or
// directory is refused before anything is read. An edge type must pass the
// object naming rule (core/object_name_rule.h).
//
// Errors: Invariant with the messages of the loading rules ("open parquet
// file {}: {}", "parquet schema is missing required '{}' column", "row {}:
// 'node_id' is null; null ids are not allowed", "row {}: column '{}': text
// is not valid UTF-8 (byte 0x{} at offset {})", "column '{}': unsupported
// Arrow type {}", ...), a row being named by its place in the file from 0, where Arrow's own texts and type names are those of
// Arrow C++; errors of staging and commit as those report them; Core
// InvalidId for an edge type that breaks the naming rule. A failed load
// leaves nothing of itself pending: the entries it staged since its last
// commit are rolled back (WriterSession::rollback_to), entries staged
// before the call stay pending, and batches it committed stay committed.
//
// Thread safety: runs on the caller's thread with exclusive use of the
// session.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/property_value.h"
#include "storage/session/writer_session.h"
#include "storage/storage_error.h"

namespace arrow {
class RecordBatch;
class FixedSizeBinaryArray;
}  // namespace arrow

namespace velkor::storage::parquet_loader {

StorageResult<uint64_t> load_nodes(WriterSession& session, std::string_view label, const std::string& path,
                                   uint64_t commit_every);
StorageResult<uint64_t> load_edges(WriterSession& session, std::string_view edge_type, const std::string& path,
                                   uint64_t commit_every);

struct IdColumn {
  int position = 0;
  std::shared_ptr<arrow::FixedSizeBinaryArray> array;
};
struct PropertyColumn {
  int position = 0;
  std::string name;
};

StorageResult<IdColumn> required_id_column(const arrow::RecordBatch& batch, std::string_view name);
StorageResult<std::vector<PropertyColumn>> property_columns(const arrow::RecordBatch& batch,
                                                            const std::vector<int>& required);
StorageResult<core::PropertyMap> row_properties(const arrow::RecordBatch& batch,
                                                const std::vector<PropertyColumn>& columns, int64_t row);

}  // namespace velkor::storage::parquet_loader
