// File: storage/sst/id_bytes.h
//
// IdBytes: the 16 bytes of a node id as the table formats store them.
// std::array compares element-wise as unsigned bytes, which is the node-id
// order (first byte most significant).
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <utility>

namespace velkor::storage {

using IdBytes = std::array<uint8_t, 16>;

// An id's bytes as two big-endian words: comparing (high, low) orders ids
// as their bytes do, in two loads where memcmp is a call per comparison
// (sorting and checking a large edge type make about a hundred million).
inline std::pair<uint64_t, uint64_t> id_words(const IdBytes& id) {
  uint64_t high;
  uint64_t low;
  std::memcpy(&high, id.data(), sizeof high);
  std::memcpy(&low, id.data() + sizeof high, sizeof low);
  if constexpr (std::endian::native == std::endian::little) {
    high = __builtin_bswap64(high);
    low = __builtin_bswap64(low);
  }
  return {high, low};
}

}  // namespace velkor::storage
