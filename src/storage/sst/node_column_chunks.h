// File: storage/sst/node_column_chunks.h
//
// Reads a chosen few columns of every row group of a node table, row groups
// in parallel, for callers that turn them into columns of their own (the
// scan columns of read/node_scan_columns.h). Only the column chunks asked
// for are decoded; the rest of the file is never touched, so over a ranged
// file they are never fetched either.
//
//   NodeChunkRequest request{.ids_and_lsns = false, .properties = {"age"}};
//   auto done = for_each_node_row_group(file, metadata, request,
//       [&](int group, const NodeChunkColumns& columns) -> StorageResult<void> { ... });
//
// The overflow column comes back dictionary-encoded (as the writer stores
// it), so a caller can parse each distinct overflow text once.
// Every read verifies page checksums (table_validation.h); with ids asked
// for, the decoded ids are checked against the row group statistics.
//
// Errors: invariant "parquet read: {}" for what Parquet C++ or Arrow
// refuses (a read outside a ranged file's bytes included), "<column>
// column missing" for an engine column absent or of another type. The
// first error (of the reads or of `consume`) ends the read and is returned.
//
// Thread safety: `consume` is called from several threads at once (the
// `kept` threads, when free, else threads of the call's own; see
// scan_threads.h), each time for a different row group; it must be safe
// for that. The file must allow concurrent ReadAt (Arrow's in-memory and
// ranged files do).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <arrow/type_fwd.h>

#include "storage/storage_error.h"

namespace arrow::io {
class RandomAccessFile;
}
namespace parquet {
class FileMetaData;
}

namespace velkor::storage {

class ScanThreads;

struct NodeChunkRequest {
  bool ids_and_lsns = false;            // node_id and lsn
  // tombstone and __labels; a caller that knows them otherwise (from the
  // table's descriptor) leaves them unread.
  bool tombstones_and_labels = true;
  // The overflow column; a caller that reads no property from it leaves
  // it unread (`overflow` then empty).
  bool overflow = true;
  std::vector<std::string> properties;  // declared properties whose prop_ columns are read
  // Where the overflow column's dictionary indices of a row group may be
  // decoded: room for its rows, the caller's until `consume` returns for
  // that group (the codes the caller makes of them, say); else, or when it
  // gives null, the read allocates its own.
  std::function<int32_t*(int group)> overflow_index_space;
  // For a caller that wants only how many rows hold each overflow text:
  // where the chunk's pages allow, its indices are counted without being
  // kept (overflow_dictionary then set, `overflow` empty).
  bool count_overflow_indices = false;
};

// One row group's columns; the overflow always, tombstone and labels when
// asked for (else null).
struct NodeChunkColumns {
  int64_t rows = 0;
  const arrow::FixedSizeBinaryArray* node_id = nullptr;  // with ids_and_lsns
  const arrow::UInt64Array* lsn = nullptr;               // with ids_and_lsns
  const arrow::BooleanArray* tombstone = nullptr;  // with tombstones_and_labels
  const arrow::ListArray* labels = nullptr;  // null when its type is not List<UInt32>
  // Dictionary<Int32, Utf8> chunks, or plain Utf8 chunks, together `rows` long.
  std::vector<std::shared_ptr<arrow::Array>> overflow;
  // When not empty: the overflow is one dictionary chunk without nulls
  // whose indices were checked against its dictionary while read, and
  // this holds, per dictionary index, the rows holding it.
  std::vector<uint32_t> overflow_rows_per_index;
  // With count_overflow_indices, when the indices were counted only: the
  // dictionary, whose rows per index are overflow_rows_per_index.
  std::shared_ptr<arrow::StringArray> overflow_dictionary;
  // Per asked property: its column, or null when the table has none.
  std::vector<std::shared_ptr<arrow::Array>> properties;
};

using NodeChunkConsumer = std::function<StorageResult<void>(int group, const NodeChunkColumns& columns)>;

// The byte spans [start, end) of the column chunks `request` reads, over
// every row group, ascending, touching spans joined: what a reader of the
// object by ranges fetches before for_each_node_row_group. The footer's
// offsets are trusted as the table's checks left them (table_validation.h).
struct NodeChunkSpan {
  uint64_t start = 0;
  uint64_t end = 0;
};
StorageResult<std::vector<NodeChunkSpan>> node_chunk_spans(const parquet::FileMetaData& metadata,
                                                           const NodeChunkRequest& request);

// The footer row counts of each row group, in order.
std::vector<int64_t> node_row_group_rows(const parquet::FileMetaData& metadata);

StorageResult<void> for_each_node_row_group(const std::shared_ptr<arrow::io::RandomAccessFile>& file,
                                            const std::shared_ptr<parquet::FileMetaData>& metadata,
                                            const NodeChunkRequest& request, const NodeChunkConsumer& consume,
                                            ScanThreads* kept = nullptr);

}  // namespace velkor::storage
