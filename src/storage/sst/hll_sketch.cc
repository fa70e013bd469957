/*
 * Keeps, for each register, the highest rank seen among the hashes that fall into it, and turns
 * the sketch into bytes and back. Updates trust the precision and the register count to agree, so
 * decoding checks both before it builds a sketch.
 */
#include "storage/sst/hll_sketch.h"

#include <algorithm>
#include <bit>

#include "storage/sst/byte_coding.h"

namespace velkor::storage {
namespace {

constexpr std::string_view kMagic = "HLL+";
constexpr uint8_t kVersion = 1;
constexpr size_t kHeaderSize = 8;

}  // namespace

// With p = 10 the top 10 bits give an index from 0 to 1023 and w keeps 54 bits. For w = 1,
// countl_zero gives 63 and the rank is 63 - 10 + 1 = 54; for w = 0 it is 55.
void HllSketch::update_hash(uint64_t hash) {
  const unsigned p = precision;
  uint64_t index = hash >> (64 - p);
  uint64_t w = hash & ((uint64_t{1} << (64 - p)) - 1);
  // Leading zeros of w within its 64 - p bits; w == 0 gives 65 - p.
  uint8_t rank = w == 0 ? static_cast<uint8_t>(65 - p)
                        : static_cast<uint8_t>(std::countl_zero(w) - static_cast<int>(p) + 1);
  // Keeping the maximum makes the result independent of the order and repetition of values.
  registers[index] = std::max(registers[index], rank);
}

void HllSketch::update_bytes(const void* data, size_t len) { update_hash(xxh3_64(data, len)); }

// Any update leaves a rank of at least 1, so false means that nothing was added.
bool HllSketch::has_nonzero_register() const {
  return std::any_of(registers.begin(), registers.end(), [](uint8_t r) { return r != 0; });
}

std::string hll_encode(const HllSketch& sketch) {
  std::string out;
  out.reserve(kHeaderSize + sketch.registers.size());
  out.append(kMagic);
  put_u8(out, kVersion);
  put_u8(out, sketch.precision);
  put_u16(out, 0);
  out.append(reinterpret_cast<const char*>(sketch.registers.data()), sketch.registers.size());
  return out;
}

StorageResult<HllSketch> hll_decode(std::string_view bytes) {
  // The full 8-byte header must be present before bytes 4 and 5 are read, and before the unsigned
  // subtraction below, which would wrap on shorter input.
  if (bytes.size() <= 7) {
    return core::Err(StorageError::invariant("HLL sketch too short: " + std::to_string(bytes.size()) + " bytes"));
  }
  if (bytes.substr(0, 4) != kMagic) return core::Err(StorageError::invariant("HLL sketch has invalid magic"));
  const uint8_t* p = byte_ptr(bytes);
  if (p[4] != kVersion) {
    return core::Err(StorageError::invariant("HLL sketch unsupported version " + std::to_string(p[4])));
  }
  uint8_t precision = p[5];
  // Checked before the shift that follows, since a precision of 64 or more would make it
  // undefined.
  if (precision < 4 || precision > 18) {
    return core::Err(StorageError::invariant("HLL sketch precision " + std::to_string(precision) +
                                   " out of range"));
  }
  size_t declared = size_t{1} << precision;
  if (bytes.size() - kHeaderSize != declared) {
    return core::Err(StorageError::invariant("HLL sketch register count mismatch: declared " +
                                   std::to_string(declared) + " bytes, got " +
                                   std::to_string(bytes.size() - kHeaderSize)));
  }
  HllSketch sketch;
  sketch.precision = precision;
  sketch.registers.assign(p + kHeaderSize, p + bytes.size());
  return sketch;
}

}  // namespace velkor::storage
