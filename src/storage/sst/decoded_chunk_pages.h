// File: storage/sst/decoded_chunk_pages.h
//
// decoded_chunk_page_list: every page of one column chunk, split at its page
// headers and each decoded by decode_single_page (single_page_decode.h:
// CRC folded, zstd in a context kept by the thread); decoded_page_reader
// serves them to a column reader. A scan reads the overflow chunk of
// each row group this way; Parquet's page reader spends a large share of
// that read on a table-driven CRC and on set-up per page.
//
//   auto pages = decoded_chunk_page_list(bytes, chunk, verify);
//   if (!pages) ... read the chunk with Parquet's own page reader ...
//   auto reader = decoded_page_reader(std::move(*pages));
//
// It answers only when every page decodes: a header it cannot split, a
// page decode_single_page does not read or that fails a check (its CRC
// included) give nullopt, and the caller's Parquet read of the same chunk
// reads it or reports the fault in Parquet's words. As Parquet's reader,
// it serves pages until they hold the chunk's value count, and ignores
// bytes after them.
//
// Thread safety: a pure function; the reader it gives is for one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace arrow {
class Buffer;
}
namespace parquet {
class ColumnChunkMetaData;
class Page;
class PageReader;
}  // namespace parquet

namespace velkor::storage {

// `bytes`: the chunk's bytes, from its first page (the dictionary page when
// it has one) on. The pages in order; nullopt as above.
std::optional<std::vector<std::shared_ptr<parquet::Page>>> decoded_chunk_page_list(
    const std::shared_ptr<arrow::Buffer>& bytes, const parquet::ColumnChunkMetaData& chunk, bool verify_checksum);

// A page reader serving `pages` in order, each once.
std::unique_ptr<parquet::PageReader> decoded_page_reader(std::vector<std::shared_ptr<parquet::Page>> pages);

}  // namespace velkor::storage
