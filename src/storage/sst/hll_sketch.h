// File: storage/sst/hll_sketch.h
//
// HllSketch: a HyperLogLog sketch of the distinct values of one property,
// stored in a table's statistics so the optimiser can estimate distinct
// counts without reading data. This file owns the sketch, its byte form and
// the register update; combining sketches and estimating belong to the
// optimiser.
//
// Encoded form (8 + 2^p bytes): "HLL+" | version 1 | precision p |
// two zero bytes (never read) | 2^p one-byte registers.
//
// A sketch is plain data owned by one writer; no locking.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "storage/storage_error.h"

namespace velkor::storage {

struct HllSketch {
  uint8_t precision = 10;
  std::vector<uint8_t> registers;  // 2^precision, 0 = nothing seen

  // An empty sketch. REQUIRES: 4 <= precision <= 18.
  static HllSketch with_precision(uint8_t precision) {
    return {precision, std::vector<uint8_t>(size_t{1} << precision, 0)};
  }

  // Folds one 64-bit hash into its register (the top p bits pick the
  // register; the rank is the leading-zero count of the rest, plus one).
  void update_hash(uint64_t hash);
  // update_hash of the XXH3-64 (seed 0) of the bytes.
  void update_bytes(const void* data, size_t len);

  bool has_nonzero_register() const;

  friend bool operator==(const HllSketch&, const HllSketch&) = default;
};

inline constexpr uint8_t kNodeTableHllPrecision = 10;

std::string hll_encode(const HllSketch& sketch);

// Errors (invariant): "HLL sketch too short: {} bytes", "HLL sketch has
// invalid magic", "HLL sketch unsupported version {}", "HLL sketch precision
// {} out of range", "HLL sketch register count mismatch: declared {} bytes, got {}".
StorageResult<HllSketch> hll_decode(std::string_view bytes);

}  // namespace velkor::storage
