// File: storage/sst/bloom_filter.h
//
// BloomFilter: the split-block Bloom filter over the 16-byte keys of a sorted
// table (edge-table keys, node ids). It is the Parquet split-block scheme
// with XXH3-64 (seed 0) as the hash: each key selects one 256-bit block and
// sets one bit in each of its eight 32-bit words.
//
// A filter is filled by the one writer that owns it and is read-only once
// finished, so concurrent probes of a finished filter need no lock.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace velkor::storage {

using BloomBlock = std::array<uint32_t, 8>;

struct BloomFilter {
  std::vector<BloomBlock> blocks;  // at least one in every filter a writer makes
  uint64_t key_count = 0;          // insertions, saturating
  uint8_t bits_per_key = 0;

  friend bool operator==(const BloomFilter&, const BloomFilter&) = default;
};

// The bits per key every writer sizes its filter with.
inline constexpr uint8_t kBloomBitsPerKey = 10;

// The block count for `expected_keys` keys at 10 bits per key: 1 when
// 10 x keys <= 256, else ceil(10 x keys / 256); the product saturates.
uint64_t bloom_block_count(uint64_t expected_keys);

// An all-zero filter of bloom_block_count(expected_keys) blocks.
// REQUIRES: the block count is small enough to allocate (callers size it from
// keys they hold in memory).
BloomFilter make_bloom_filter(uint64_t expected_keys);

// Adds a key and counts the insertion (saturating). REQUIRES: a filter with
// at least one block.
void bloom_insert(BloomFilter& filter, const uint8_t key[16]);

// True when the key may be present, false when it is certainly absent.
// A filter without blocks proves nothing and answers true.
bool bloom_probe(std::span<const BloomBlock> blocks, const uint8_t key[16]);
// The same probe over `block_count` blocks as they are stored: 32 bytes
// each, eight little-endian u32 words (no alignment needed).
bool bloom_probe_words(const uint8_t* blocks, uint64_t block_count, const uint8_t key[16]);

}  // namespace velkor::storage
