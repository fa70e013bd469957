// File: storage/sst/bloom_sidecar.h
//
// The Bloom side-car object: a BloomFilter serialised beside its table.
// Layout (little-endian, 36 + 32 x n bytes):
//   0  8  magic "QVBLOOM\0"
//   8  4  format_major 1 (written as the u32 1; only byte 8 is checked)
//   12 1  bits_per_key     13 1 reserved 0     14 2 reserved 0
//   16 4  block_count n    20 8 key_count
//   28 32 x n  blocks, word by word (u32)
//   28 + 32n 8 XXH3-64 (seed 0) of every byte before it
//
// Errors: encoding refuses a filter whose block count does not fit the u32
// field (invariant); decoding reports a damaged object as corrupted {path,
// detail}. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "storage/sst/bloom_filter.h"
#include "storage/sst/shared_bytes.h"
#include "storage/storage_error.h"

namespace velkor::storage {

inline constexpr size_t kBloomHeaderSize = 28;
inline constexpr size_t kBloomOverhead = kBloomHeaderSize + 8;

// The side-car bytes of `filter` and the checksum stored in their last 8 bytes.
struct EncodedBloomSidecar {
  std::string bytes;
  uint64_t checksum = 0;
};

StorageResult<EncodedBloomSidecar> encode_bloom_sidecar(const BloomFilter& filter);

// Checks length, magic, format_major, size, checksum and a non-zero block
// count, in that order; `path` is used in error messages only.
StorageResult<BloomFilter> decode_bloom_sidecar(std::string_view path, std::string_view bytes);

// A side-car whose checks (those of decode_bloom_sidecar) passed, probed
// where its blocks lie instead of copied out: `bytes` is the whole object.
struct CheckedBloomSidecar {
  SharedBytes bytes;
  uint64_t block_count = 0;
  bool probe(const uint8_t key[16]) const;
};
StorageResult<CheckedBloomSidecar> check_bloom_sidecar(std::string_view path, SharedBytes bytes);

}  // namespace velkor::storage
