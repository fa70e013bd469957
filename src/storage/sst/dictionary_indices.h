// File: storage/sst/dictionary_indices.h
//
// read_dictionary_indices: the dictionary and every row's dictionary index
// of a flat byte-array column chunk, straight from its decoded pages
// (decoded_chunk_pages.h), for a scan that wants the indices rather than
// the values: the overflow chunk of a row group. The indices are unpacked
// from their runs into the caller's space, each checked against the
// dictionary and counted per index on the way, so the caller needs no
// pass of its own to check or count them.
//
//   std::vector<uint32_t> rows_of;
//   auto dictionary = read_dictionary_indices(pages, rows, indices, rows_of);
//   if (!dictionary) ... read the chunk with Parquet's column reader ...
//
// It answers only for the pages a plain writer gives: one dictionary page
// of plain values first, then v2 data pages of dictionary indices and no
// nulls, holding exactly `rows` values. Anything else (a null, another
// encoding, a run that overruns its page, an index outside the
// dictionary, a count that does not add up) gives nullopt, `indices` and
// `rows_of` then holding nothing to rely on; the caller's Parquet read of
// the chunk reads it or reports what is wrong with it.
//
// Thread safety: a pure function.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace arrow {
class StringArray;
}
namespace parquet {
class Page;
}

namespace velkor::storage {

// `indices`: room for `rows` indices, or null to count them without
// keeping them (a count by value needs no row's index). On success, the dictionary, and
// rows_of[i] the rows whose index is i (one per dictionary value).
std::optional<std::shared_ptr<arrow::StringArray>> read_dictionary_indices(
    std::span<const std::shared_ptr<parquet::Page>> pages, int64_t rows, int32_t* indices,
    std::vector<uint32_t>& rows_of);

}  // namespace velkor::storage
