// File: storage/sst/edges/varint.h
//
// Unsigned LEB128 varints of the edge table: seven bits per byte, least
// significant group first, high bit set when another byte follows; a 64-bit
// value takes 1 to 10 bytes. read_varint never reads past the view's end.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "storage/storage_error.h"

namespace velkor::storage {

struct VarintRead {
  uint64_t value = 0;
  size_t length = 0;  // bytes consumed, 1 to 10
};

// Reads the varint at `pos`. Errors (invariant): "varint truncated: read past
// end of buffer", "varint overflows u64: top byte sets bits beyond bit 63",
// "varint overflows u64".
StorageResult<VarintRead> read_varint(std::string_view bytes, size_t pos);

inline size_t varint_length(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

inline void put_varint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

}  // namespace velkor::storage
