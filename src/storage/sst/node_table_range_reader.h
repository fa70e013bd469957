// File: storage/sst/node_table_range_reader.h
//
// NodeTableRangeReader: serves a node table to the Parquet reader by ranged
// gets of its object, so large tables are read without fetching them whole.
// The footer, metadata and page index come with one suffix request when
// they lie in the last 64 KiB; each row group read then comes with one
// request for its whole byte span.
//
//   NodeTableRangeReader r{store, path, descriptor.size_bytes, memo_metadata};
//   auto metadata = fetch_node_sst_metadata(r);      // footer-first
//   auto file = node_table_range_file(r, *metadata);   // for *_ranged reads
//   find_node_in_sst_ranged(file, *metadata, ...);
//
// Errors: the store's error (the ObjectStore case) for a failed get;
// invariant with the loader's text ("file size of {} is less than footer",
// "metadata requires {} bytes, but could only read {}", "file size of {} is
// less than footer + metadata {}", "parquet footer magic mismatch",
// "parquet metadata: {}") for a malformed object.
//
// Thread safety: a reader and its files may be used from one thread at a
// time per file; the store itself is thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "storage/store/object_store.h"
#include "storage/storage_error.h"

namespace arrow::io {
class RandomAccessFile;
}
namespace parquet {
class FileMetaData;
}

namespace velkor::storage {

inline constexpr uint64_t kNodeTableFooterPrefetch = 65536;

struct NodeTableRangeReader {
  std::shared_ptr<ObjectStore> store;
  ObjectPath path;
  uint64_t file_size = 0;  // from the descriptor; never asked of the store
  std::shared_ptr<parquet::FileMetaData> metadata;  // from the caller's memo, when known
};

// One ranged get of [start, end).
StorageResult<std::string> fetch_range(const NodeTableRangeReader& reader, uint64_t start, uint64_t end);

// The bytes [start, file size) that the footer read fetched; the page
// index, written just before the footer, usually lies in them.
struct NodeTableFooterSuffix {
  uint64_t start = 0;
  std::shared_ptr<const std::string> bytes;
};

// With `suffix`, the bytes the footer read fetched are handed back in it
// (left empty when the metadata came from the reader's memo).
StorageResult<std::shared_ptr<parquet::FileMetaData>> fetch_node_sst_metadata(
    const NodeTableRangeReader& reader, NodeTableFooterSuffix* suffix = nullptr);

// A random-access file over the object for the Parquet reader. With the
// reader's metadata known, a read inside one row group's byte span fetches
// that whole span with one request and serves every later read inside it
// from memory, so a lookup costs one request per row group it reads, not
// one per column chunk.
std::shared_ptr<arrow::io::RandomAccessFile> node_table_range_file(const NodeTableRangeReader& reader);

}  // namespace velkor::storage
