// File: storage/sst/page_header_check.h
//
// What a node table page's header says, checked against what its body and
// its chunk hold. Page checksums cover a page's body only: a flipped bit in
// a header passes them, and a reader that trusts the header then reads the
// right bytes as other values (level runs shifted by one byte, a list
// column's rows lost, a page's rows miscounted). Every length and count a
// decoder takes from a header is held against the bytes:
//
//   v2_levels_failure   the repetition and definition level runs at the
//                       start of a v2 data page end exactly where the
//                       header's level lengths say, hold its value count,
//                       and give its row count (values at repetition 0) and
//                       null count (values below the highest definition);
//   chunk_pages_failure every page of one column chunk: headers that parse,
//                       a dictionary page only first, sizes that fill the
//                       chunk exactly, value and row counts that add up to
//                       the chunk's and the row group's, data pages starting
//                       at the chunk's data page offset, and the level checks
//                       above for v2 data pages (the node table writer's); a
//                       chunk of v1 data pages, which another writer may
//                       give, is left to Parquet's reader from there on.
//
// Both give the reason as text (nullopt when the page or chunk agrees);
// callers report it as a damaged table naming the object.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "storage/sst/single_page_decode.h"

namespace parquet {
class ColumnChunkMetaData;
}

namespace velkor::storage {

// `body`: the page's stored body (v2 levels are never compressed, so they
// lead it whether or not the values are).
std::optional<std::string> v2_levels_failure(std::span<const uint8_t> body, int32_t rep_length, int32_t def_length,
                                             int32_t num_values, int32_t num_nulls, int32_t num_rows,
                                             PageLevels levels);

// `bytes`: the chunk's bytes, from its first page on (its dictionary page
// when it has one), exactly total_compressed_size long; `first_offset` their
// offset in the file; `group_rows` the row group's row count.
std::optional<std::string> chunk_pages_failure(std::span<const uint8_t> bytes, uint64_t first_offset,
                                               const parquet::ColumnChunkMetaData& chunk, PageLevels levels,
                                               int64_t group_rows);

}  // namespace velkor::storage
