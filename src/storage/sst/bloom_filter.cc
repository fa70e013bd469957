/*
 * Sizes, fills and probes the split-block filter. Insertion and both probes go through locate and
 * word_bit, so with the same block count a key tests exactly the bits it set. A change to either
 * function would make stored filters deny keys they hold. The two probes differ in how they read a
 * word: from a BloomBlock in memory, or from little-endian bytes.
 */
#include "storage/sst/bloom_filter.h"

#include <limits>

#include "storage/sst/byte_coding.h"

namespace velkor::storage {
namespace {

// The salts of the Parquet split-block Bloom filter, in its order.
constexpr std::array<uint32_t, 8> kSalt = {0x47B6137Bu, 0x44974D91u, 0x8824AD5Bu, 0xA2B7289Du,
                                           0x705495C7u, 0x2DF1424Bu, 0x9EFC4947u, 0x5C6BFB31u};

struct BlockAndMask {
  uint64_t block;
  uint32_t key;
};

// The high half of the hash picks the block and the low half picks the bits, so the two choices
// share no hash bits. With 196 blocks, a high half of 0x80000000 gives block 98.
BlockAndMask locate(uint64_t block_count, const uint8_t key[16]) {
  uint64_t h = xxh3_64(key, 16);
  // Multiply-shift maps the top 32 bits uniformly onto [0, block_count).
  uint64_t block = static_cast<uint64_t>(
      (static_cast<unsigned __int128>(h >> 32) * block_count) >> 32);
  return {block, static_cast<uint32_t>(h)};
}

uint32_t word_bit(uint32_t key, int word) {
  // The product wraps at 32 bits and its top five bits form the shift, which therefore stays
  // within 0 to 31. Key 1 in word 0 gives 0x47B6137B >> 27 = 8, so bit 8.
  return uint32_t{1} << ((key * kSalt[word]) >> 27);
}

}  // namespace

uint64_t bloom_block_count(uint64_t expected_keys) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  uint64_t bits = expected_keys > kMax / kBloomBitsPerKey ? kMax : expected_keys * kBloomBitsPerKey;
  if (bits <= 256) return 1;
  // Rounds up from the remainder because adding 255 first could wrap for a saturated bit count. 30
  // keys need 300 bits: 1 full block plus 1 for the remaining 44 bits.
  return bits / 256 + (bits % 256 != 0 ? 1 : 0);
}

BloomFilter make_bloom_filter(uint64_t expected_keys) {
  BloomFilter filter;
  filter.blocks.assign(bloom_block_count(expected_keys), BloomBlock{});
  filter.bits_per_key = kBloomBitsPerKey;
  return filter;
}

void bloom_insert(BloomFilter& filter, const uint8_t key[16]) {
  auto [block, mask_key] = locate(filter.blocks.size(), key);
  BloomBlock& b = filter.blocks[block];
  for (int i = 0; i < 8; ++i) b[i] |= word_bit(mask_key, i);
  if (filter.key_count != std::numeric_limits<uint64_t>::max()) ++filter.key_count;
}

bool bloom_probe(std::span<const BloomBlock> blocks, const uint8_t key[16]) {
  // Must come before locate, which yields block 0 for a count of 0, an index outside an empty
  // list.
  if (blocks.empty()) return true;
  auto [block, mask_key] = locate(blocks.size(), key);
  const BloomBlock& b = blocks[block];
  for (int i = 0; i < 8; ++i) {
    if ((b[i] & word_bit(mask_key, i)) == 0) return false;
  }
  return true;
}

bool bloom_probe_words(const uint8_t* blocks, uint64_t block_count, const uint8_t key[16]) {
  if (block_count == 0) return true;
  auto [block, mask_key] = locate(block_count, key);
  const uint8_t* b = blocks + 32 * block;
  for (int i = 0; i < 8; ++i) {
    if ((load_u32(b + 4 * i) & word_bit(mask_key, i)) == 0) return false;
  }
  return true;
}

}  // namespace velkor::storage
