// File: storage/sst/node_page_runs.h
//
// Reading single values of a Parquet data page where they lie, without
// decoding the page: the RLE/bit-packed hybrid runs that hold definition
// levels and dictionary indices are walked by their headers, plain values
// are found by position. The paged point lookup uses these to read the one
// row it needs from a page it keeps decompressed.
//
//   hybrid_value_at(runs, 3, 1000)      the 1,000th 3-bit value of a run stream
//   defined_rank(levels, 500)           is row 500 defined, and how many
//                                       defined rows come before it
//   plain_byte_array_at(values, 7)      the 7th length-prefixed byte array
//
// Errors: nullopt for input that ends early, a run header that does not
// fit, a bit width over 32 or a position past the values; never a read
// outside the given bytes.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

namespace velkor::storage {

// Value `index` of a hybrid stream of `bit_width`-bit values.
std::optional<uint32_t> hybrid_value_at(std::span<const uint8_t> runs, int bit_width, int64_t index);

struct DefinedRank {
  bool defined = false;  // the row's level is 1
  int64_t rank = 0;      // rows before it whose level is 1
};
// Row `row` of a stream of 1-bit definition levels (a flat optional column).
std::optional<DefinedRank> defined_rank(std::span<const uint8_t> levels, int64_t row);

// Calls visit(value, count) for the values of a hybrid stream in order, a
// whole RLE run at once and bit-packed values one by one, until visit
// returns false or `limit` values were visited; false on malformed input
// or a stream that ends before `limit` values (unless visit stopped first).
bool visit_hybrid(std::span<const uint8_t> runs, int bit_width, int64_t limit,
                  const std::function<bool(uint32_t value, int64_t count)>& visit);

// Value `index` of PLAIN byte arrays (each a 4-byte little-endian length,
// then its bytes), with its length prefix.
std::optional<std::string_view> plain_byte_array_at(std::span<const uint8_t> values, int64_t index);

}  // namespace velkor::storage
