// File: storage/sst/byte_coding.h
//
// Fixed-width little-endian integers of the table formats. put_* appends to
// a std::string; load_* reads from a pointer the caller has already checked
// to hold enough bytes (REQUIRES: p points at width readable bytes).
// Also the XXH3-64 (seed 0) checksum every table format uses.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <xxhash.h>

namespace velkor::storage {

inline void put_u8(std::string& out, uint8_t v) { out.push_back(static_cast<char>(v)); }
inline void put_u16(std::string& out, uint16_t v) {
  for (int i = 0; i < 2; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
inline void put_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
inline void put_u64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
// The low `width` bytes of v (width <= 8).
inline void put_uint_le(std::string& out, uint64_t v, unsigned width) {
  for (unsigned i = 0; i < width; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

inline uint64_t load_uint_le(const uint8_t* p, unsigned width) {
  uint64_t v = 0;
  for (unsigned i = 0; i < width; ++i) v |= uint64_t{p[i]} << (8 * i);
  return v;
}
inline uint16_t load_u16(const uint8_t* p) { return static_cast<uint16_t>(load_uint_le(p, 2)); }
inline uint32_t load_u32(const uint8_t* p) { return static_cast<uint32_t>(load_uint_le(p, 4)); }
inline uint64_t load_u64(const uint8_t* p) { return load_uint_le(p, 8); }

inline const uint8_t* byte_ptr(std::string_view bytes) {
  return reinterpret_cast<const uint8_t*>(bytes.data());
}

// XXH3-64 with seed 0 and the default secret.
inline uint64_t xxh3_64(const void* data, size_t len) { return XXH3_64bits(data, len); }
inline uint64_t xxh3_64(std::string_view bytes) { return XXH3_64bits(bytes.data(), bytes.size()); }

}  // namespace velkor::storage
