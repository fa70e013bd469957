// File: storage/sst/single_page_decode.h
//
// decode_single_page: one dictionary or v2 data page of a table, from the
// exact bytes of its header and body, checked and decompressed without
// Parquet's page reader. A point lookup decodes a few pages per miss; the
// page reader spends much of that on set-up (a fresh zstd context per page,
// which probes the processor each time) and on a table-driven CRC. Here
// the header is read by a small reader of the compact encoding, the CRC is
// folded (page_crc32.h), and zstd runs in a context kept by the thread.
//
//   auto page = decode_single_page(bytes, chunk.compression(), verify, want_dictionary, rows);
//   if (!page) ... hand the same bytes to Parquet's page reader ...
//
// It answers only where it is sure to agree with Parquet's reader: a page
// it does not read (v1 data pages, other codecs, unknown header fields of a
// kind it cannot skip) and a page that fails any check (a CRC mismatch, a
// size that does not add up, a body that does not decompress to the
// declared size, a data page whose row count is not `rows`) give null, and
// the caller's fallback reports the fault in Parquet's words.
//
// Thread safety: may run concurrently; each thread keeps its own zstd
// context (scratch space only, no state carried between pages).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <parquet/types.h>

namespace arrow {
class Buffer;
}
namespace parquet {
class Page;
}

namespace velkor::storage {

// What cutting a column chunk into pages, and checking each header against
// its body, needs of the page header at the start of some bytes: its
// length, the page's type and sizes, and a v2 data page's counts and level
// lengths (-1 where the page has none).
struct PageHeaderSplit {
  size_t header_length = 0;
  int32_t type = -1;
  int32_t compressed_size = -1;
  int32_t rows = -1;
  int32_t uncompressed_size = -1;
  int32_t num_values = -1;
  int32_t num_nulls = -1;
  int32_t def_length = -1;
  int32_t rep_length = -1;
  bool has_crc = false;
};

// The highest definition and repetition levels of a page's column: what
// the level runs at the start of a v2 data page are read against.
struct PageLevels {
  int16_t max_definition = 0;
  int16_t max_repetition = 0;
};

// The header read as decode_single_page reads it; nullopt when it cannot be
// (the page is then not one this decoder reads either).
std::optional<PageHeaderSplit> read_page_header_split(std::span<const uint8_t> bytes);

// With `levels`, a data page's level runs are also checked against its
// header (page_header_check.h). With `damage`, a page this decoder reads
// whose bytes disagree with its header (a CRC mismatch, level runs of
// other lengths or counts, a body that does not decompress to the declared
// size) is told apart from one it does not read: its reason is put there,
// and the caller must not hand the page to another reader, which would
// trust the header.
std::shared_ptr<parquet::Page> decode_single_page(const std::shared_ptr<arrow::Buffer>& bytes,
                                                  parquet::Compression::type codec, bool verify_checksum,
                                                  bool dictionary, int64_t rows,
                                                  const PageLevels* levels = nullptr, std::string* damage = nullptr);

}  // namespace velkor::storage
