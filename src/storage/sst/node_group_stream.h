// File: storage/sst/node_group_stream.h
//
// NodeGroupStream: one row group of a node table, decoded a few thousand
// rows at a time, every column. A reader that needs only the group's first
// rows decompresses and decodes only the pages holding them (pages are
// CRC-verified as they are read) instead of the whole group. The table is
// held in memory, or read by ranges through a file with its footer known.
//
//   auto stream = NodeGroupStream::open(reader, group, 8192);
//   while (auto batch = stream->next(); batch.ok() && *batch) ...
//
// Nothing here checks the rows against the group's statistics; a caller
// relying on them checks each batch it reads.
//
// Errors: invariant "parquet build: {}" / "parquet read: {}" with the
// library's text; Parquet exceptions never leave these functions.
//
// Thread safety: one stream is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>

#include <arrow/io/type_fwd.h>
#include <arrow/type_fwd.h>

#include "storage/sst/node_sst_reader.h"
#include "storage/storage_error.h"

namespace parquet {
class FileMetaData;
namespace arrow {
class FileReader;
}
}  // namespace parquet

namespace velkor::storage {

class NodeGroupStream {
 public:
  static StorageResult<NodeGroupStream> open(const NodeSstReader& reader, int group, int64_t batch_rows);
  // With `in_pieces`, each column chunk is read a piece at a time as its
  // pages are reached rather than whole, for a file whose small reads are
  // cheap.
  static StorageResult<NodeGroupStream> open(std::shared_ptr<arrow::io::RandomAccessFile> file,
                                             std::shared_ptr<parquet::FileMetaData> metadata, int group,
                                             int64_t batch_rows, bool in_pieces = false);

  // The next rows in table order; null after the last.
  StorageResult<std::shared_ptr<arrow::RecordBatch>> next();

  NodeGroupStream(NodeGroupStream&&) noexcept;
  NodeGroupStream& operator=(NodeGroupStream&&) noexcept;
  ~NodeGroupStream();

 private:
  NodeGroupStream(std::unique_ptr<parquet::arrow::FileReader> file, std::shared_ptr<arrow::RecordBatchReader> batches);

  std::unique_ptr<parquet::arrow::FileReader> file_;
  std::shared_ptr<arrow::RecordBatchReader> batches_;
};

}  // namespace velkor::storage
