// Adapter between the object store and Parquet C++'s file interface: store
// errors become arrow::Status inside the file, Parquet exceptions become
// storage errors here.
#include "storage/sst/node_table_range_reader.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include <arrow/buffer.h>
#include <arrow/io/interfaces.h>
#include <parquet/metadata.h>

#include "storage/sst/byte_coding.h"
#include "storage/sst/positional_file.h"
#include "storage/sst/table_validation.h"

namespace velkor::storage {
namespace {

// Bytes [start, end) of the object; those of row group `group`.
struct ByteSpan {
  uint64_t start = 0;
  uint64_t end = 0;
  int group = -1;
};

core::Err<StorageError> invariant(std::string text) {
  return core::Err(StorageError::invariant(std::move(text)));
}

// Serves a read that lies within one row group from a buffer holding that group's whole window,
// fetched on first use. Other reads go to the store one by one. Readers may share the file between
// threads, since mutex_ guards the buffers.
class RangeFile : public PositionalFile {
 public:
  RangeFile(NodeTableRangeReader reader, std::vector<ByteSpan> windows)
      : reader_(std::move(reader)), windows_(std::move(windows)) {}

  arrow::Result<int64_t> GetSize() override { return static_cast<int64_t>(reader_.file_size); }
  using PositionalFile::ReadAt;
  arrow::Result<std::shared_ptr<arrow::Buffer>> ReadAt(int64_t position, int64_t nbytes) override {
    if (position < 0 || nbytes < 0) return arrow::Status::Invalid("negative read range");
    uint64_t start = static_cast<uint64_t>(position);
    // Cuts the read at the end of the file: at size 100, a read of 20 bytes at 90 returns 10, and
    // one at 100 or beyond returns an empty buffer.
    uint64_t end = std::min<uint64_t>(start + static_cast<uint64_t>(nbytes), reader_.file_size);
    if (start >= end) return std::make_shared<arrow::Buffer>(nullptr, 0);
    for (size_t w = 0; w < windows_.size(); ++w) {
      const ByteSpan& window = windows_[w];
      // A read that crosses a window's edge is not pieced together; if no window holds all of it,
      // it is fetched directly after the loop.
      if (start < window.start || end > window.end) continue;
      // The whole window with one request, the first time a read lands in it.
      std::lock_guard lock(mutex_);
      if (w >= fetched_.size()) fetched_.resize(windows_.size());
      // The lock is held through the fetch, so a second reader of the same window waits and then
      // finds it filled. Readers of other windows wait as well.
      if (!fetched_[w]) {
        auto bytes = fetch_range(reader_, window.start, window.end);
        // On this and the other failures the slot stays empty, so a later read tries the window
        // again.
        if (!bytes.ok()) return arrow::Status::IOError(bytes.error().message());
        if (bytes->size() != window.end - window.start) break;  // a short object: read the range itself
        // Its page headers checked before any reader trusts them.
        auto checked = check_node_table_pages(
            reader_.path.text(), *reader_.metadata,
            std::span(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()), window.start, window.group);
        if (!checked.ok()) return arrow::Status::IOError(checked.error().message());
        fetched_[w] = arrow::Buffer::FromString(std::move(*bytes));
      }
      // The slice shares the window's memory and keeps it alive, so nothing is copied. In a window
      // starting at 1000, a read of 1200..1300 becomes offset 200, length 100.
      return arrow::SliceBuffer(fetched_[w], static_cast<int64_t>(start - window.start),
                                static_cast<int64_t>(end - start));
    }
    auto bytes = fetch_range(reader_, start, end);
    if (!bytes.ok()) return arrow::Status::IOError(bytes.error().message());
    return arrow::Buffer::FromString(std::move(*bytes));
  }

 private:
  NodeTableRangeReader reader_;
  std::vector<ByteSpan> windows_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<arrow::Buffer>> fetched_;  // guarded by mutex_
};

// The caller must have made sure that length bytes follow at. The parser takes its length by
// pointer and may change it, hence the local copy.
StorageResult<std::shared_ptr<parquet::FileMetaData>> parse_metadata(const std::string& bytes, size_t at,
                                                                     uint32_t length) {
  try {
    uint32_t len = length;
    return parquet::FileMetaData::Make(bytes.data() + at, &len);
  } catch (const std::exception& e) {
    return invariant(std::string("parquet metadata: ") + library_text(e.what()));
  }
}

}  // namespace

StorageResult<std::string> fetch_range(const NodeTableRangeReader& reader, uint64_t start, uint64_t end) {
  // A node table is never rewritten: a local store keeps its file open.
  auto bytes = reader.store->get_immutable_range(reader.path, start, end);
  if (!bytes.ok()) return core::Err(StorageError(std::move(bytes).error()));
  return std::move(*bytes);
}

// Reads the tail of the object with one request and makes a second only when the metadata begins
// before that tail. Metadata already present in the reader is returned without any request,
// leaving kept_suffix untouched.
StorageResult<std::shared_ptr<parquet::FileMetaData>> fetch_node_sst_metadata(
    const NodeTableRangeReader& reader, NodeTableFooterSuffix* kept_suffix) {
  if (reader.metadata) return reader.metadata;
  const uint64_t size = reader.file_size;
  if (size < 8) return invariant("file size of " + std::to_string(size) + " is less than footer");
  uint64_t start = size > kNodeTableFooterPrefetch ? size - kNodeTableFooterPrefetch : 0;
  VELKOR_ASSIGN_OR_RETURN(std::string suffix, fetch_range(reader, start, size));
  // The footer is located from the end of the suffix, so a short answer would make other bytes
  // pass for it.
  if (suffix.size() < size - start) {
    return invariant("metadata requires " + std::to_string(size - start) + " bytes, but could only read " +
                     std::to_string(suffix.size()));
  }
  const uint8_t* footer = byte_ptr(suffix) + suffix.size() - 8;
  if (std::memcmp(footer + 4, "PAR1", 4) != 0) return invariant("parquet footer magic mismatch");
  // Held in 64 bits so that adding 8 cannot wrap.
  uint64_t length = load_u32(footer);
  // Keeps metadata_start from going below zero: at size 100 a length of 92 gives 0, and 93 is
  // refused.
  if (size < length + 8) {
    return invariant("file size of " + std::to_string(size) + " is less than footer + metadata " +
                     std::to_string(length + 8));
  }
  uint64_t metadata_start = size - 8 - length;
  if (metadata_start >= start) {
    // Turns the file offset into one within the suffix: with start 5000 and metadata at 5300
    // parsing begins at byte 300.
    auto parsed = parse_metadata(suffix, metadata_start - start, static_cast<uint32_t>(length));
    // The suffix is handed over only after a successful parse, as moving it earlier would empty
    // the string being parsed. When the metadata needs a second request, nothing is handed over.
    if (parsed.ok() && kept_suffix != nullptr) {
      *kept_suffix = NodeTableFooterSuffix{start, std::make_shared<const std::string>(std::move(suffix))};
    }
    return parsed;
  }
  VELKOR_ASSIGN_OR_RETURN(std::string bytes, fetch_range(reader, metadata_start, size - 8));
  if (bytes.size() < length) {
    return invariant("metadata requires " + std::to_string(length) + " bytes, but could only read " +
                     std::to_string(bytes.size()));
  }
  return parse_metadata(bytes, 0, static_cast<uint32_t>(length));
}

// Plans one window for each row group, from its earliest chunk start to its latest chunk end.
// Without metadata there are no windows and each read becomes its own request.
std::shared_ptr<arrow::io::RandomAccessFile> node_table_range_file(const NodeTableRangeReader& reader) {
  std::vector<ByteSpan> windows;
  if (reader.metadata) {
    const parquet::FileMetaData& metadata = *reader.metadata;
    for (int g = 0; g < metadata.num_row_groups(); ++g) {
      auto group = metadata.RowGroup(g);
      // Starts as an empty range, so a group without columns fails the start < end test and gets
      // no window.
      uint64_t start = UINT64_MAX;
      uint64_t end = 0;
      for (int c = 0; c < group->num_columns(); ++c) {
        auto chunk = group->ColumnChunk(c);
        int64_t first = chunk->has_dictionary_page() && chunk->dictionary_page_offset() > 0
                            ? std::min(chunk->dictionary_page_offset(), chunk->data_page_offset())
                            : chunk->data_page_offset();
        int64_t size = chunk->total_compressed_size();
        if (first < 0 || size < 0) {
          start = UINT64_MAX;  // damaged offsets: no window, the reader reports what it finds
          break;
        }
        start = std::min(start, static_cast<uint64_t>(first));
        // Both values are non-negative 64-bit signed numbers here, so their unsigned sum cannot
        // overflow.
        end = std::max(end, static_cast<uint64_t>(first) + static_cast<uint64_t>(size));
      }
      // A window reaching past the object is dropped; reads in that group then go to the store
      // directly.
      if (start < end && end <= reader.file_size) windows.push_back(ByteSpan{start, end, g});
    }
  }
  return std::make_shared<RangeFile>(reader, std::move(windows));
}

}  // namespace velkor::storage
