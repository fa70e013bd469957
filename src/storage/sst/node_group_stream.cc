/*
 * Decodes one row group of a Parquet node table into record batches, pulled one at a time. Opening
 * builds a Parquet reader, wraps it in an Arrow reader and asks that for a batch reader over the
 * single group; each later call advances the batch reader, so rows come forward only. Library
 * statuses and exceptions from both stages become invariant errors, prefixed by the stage that
 * failed.
 */
#include "storage/sst/node_group_stream.h"

#include <arrow/api.h>
#include <parquet/arrow/reader.h>
#include <parquet/file_reader.h>
#include <parquet/metadata.h>

#include "storage/sst/arrow_bytes.h"
#include "storage/sst/table_validation.h"

namespace velkor::storage {
namespace {

constexpr int64_t kPieceBytes = 65536;

core::Err<StorageError> failure(const char* what, std::string_view text) {
  return core::Err(StorageError::invariant(std::string(what) + ": " + library_text(text)));
}

// The decode properties (the system allocator, as whole-group decoding
// uses: Arrow's default pool hands out huge pages that the kernel zeroes on
// first touch), reading column chunks in pieces of a few pages.
const parquet::ReaderProperties& piecewise_properties() {
  // Built once, on first use, from a copy, so the buffered-stream settings do not leak into the
  // properties whole-chunk reads use.
  static const parquet::ReaderProperties properties = [] {
    parquet::ReaderProperties p = node_table_decode_properties();
    p.enable_buffered_stream();
    p.set_buffer_size(kPieceBytes);
    return p;
  }();
  return properties;
}

}  // namespace

// The batch reader reads through the file reader, so file_ is declared first and therefore
// destroyed last.
NodeGroupStream::NodeGroupStream(std::unique_ptr<parquet::arrow::FileReader> file,
                                 std::shared_ptr<arrow::RecordBatchReader> batches)
    : file_(std::move(file)), batches_(std::move(batches)) {}
NodeGroupStream::NodeGroupStream(NodeGroupStream&&) noexcept = default;
NodeGroupStream& NodeGroupStream::operator=(NodeGroupStream&&) noexcept = default;
// Defaulted here, where FileReader is a complete type; the header only forward-declares it, and
// unique_ptr needs the full type to delete it.
NodeGroupStream::~NodeGroupStream() = default;

StorageResult<NodeGroupStream> NodeGroupStream::open(const NodeSstReader& reader, int group, int64_t batch_rows) {
  // With null metadata, Parquet parses the footer from the bytes itself.
  return open(bytes_reader(reader.bytes), nullptr, group, batch_rows);
}

StorageResult<NodeGroupStream> NodeGroupStream::open(std::shared_ptr<arrow::io::RandomAccessFile> source,
                                                     std::shared_ptr<parquet::FileMetaData> metadata, int group,
                                                     int64_t batch_rows, bool in_pieces) {
  try {
    std::unique_ptr<parquet::ParquetFileReader> parquet_file = parquet::ParquetFileReader::Open(
        std::move(source), in_pieces ? piecewise_properties() : node_table_decode_properties(), std::move(metadata));
    // Valid groups run from 0 to the count less one: with 3 row groups, 3 is refused.
    if (group < 0 || group >= parquet_file->metadata()->num_row_groups()) {
      return failure("parquet build", "row group " + std::to_string(group) + " out of range");
    }
    parquet::ArrowReaderProperties properties;
    properties.set_batch_size(batch_rows);
    // Pre-buffering would fetch whole column chunks up front, defeating the piecewise reads.
    if (in_pieces) properties.set_pre_buffer(false);
    std::unique_ptr<parquet::arrow::FileReader> file;
    arrow::Status made = parquet::arrow::FileReader::Make(arrow::system_memory_pool(), std::move(parquet_file),
                                                          properties, &file);
    if (!made.ok()) return failure("parquet build", made.message());
    auto batches = file->GetRecordBatchReader(std::vector<int>{group});
    if (!batches.ok()) return failure("parquet build", batches.status().message());
    // Moving the unique_ptr leaves the FileReader at the same address, so the batch reader made
    // from it stays valid.
    return NodeGroupStream(std::move(file), std::move(batches).ValueUnsafe());
  } catch (const std::exception& e) {
    return failure("parquet build", e.what());
  }
}

StorageResult<std::shared_ptr<arrow::RecordBatch>> NodeGroupStream::next() {
  try {
    std::shared_ptr<arrow::RecordBatch> batch;
    arrow::Status st = batches_->ReadNext(&batch);
    if (!st.ok()) return failure("parquet read", st.message());
    // At the end ReadNext succeeds with a null batch, so the end is a success value, not an error.
    return batch;
  } catch (const std::exception& e) {
    return failure("parquet read", e.what());
  }
}

}  // namespace velkor::storage
