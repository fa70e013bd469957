/*
 * Writes a filter as one checksummed byte string and reads it back in two ways. Both readers first
 * pass through checked_block_count; then decode_bloom_sidecar copies the words into a new
 * BloomFilter, while check_bloom_sidecar keeps the shared bytes and probes them in place. The
 * readers use fixed offsets, so the order and widths of the put calls in the encoder must stay in
 * step with them.
 */
#include "storage/sst/bloom_sidecar.h"

#include <limits>

#include "storage/sst/byte_coding.h"

namespace velkor::storage {
namespace {

// The explicit length keeps the final NUL in the magic; built from the bare literal, the view
// would end after seven characters.
constexpr std::string_view kMagic("QVBLOOM\0", 8);
constexpr uint8_t kFormatMajor = 1;

}  // namespace

StorageResult<EncodedBloomSidecar> encode_bloom_sidecar(const BloomFilter& filter) {
  if (filter.blocks.size() > std::numeric_limits<uint32_t>::max()) {
    return core::Err(StorageError::invariant("bloom filter of " + std::to_string(filter.blocks.size()) +
                                   " blocks exceeds the side-car's 32-bit block count"));
  }
  EncodedBloomSidecar out;
  std::string& b = out.bytes;
  b.reserve(kBloomOverhead + 32 * filter.blocks.size());
  b.append(kMagic);
  put_u32(b, kFormatMajor);
  put_u8(b, filter.bits_per_key);
  put_u8(b, 0);
  put_u16(b, 0);
  put_u32(b, static_cast<uint32_t>(filter.blocks.size()));
  put_u64(b, filter.key_count);
  for (const BloomBlock& block : filter.blocks) {
    for (uint32_t word : block) put_u32(b, word);
  }
  // Hashed before the trailer is appended, so the checksum covers the header and blocks but not
  // itself.
  out.checksum = xxh3_64(b);
  put_u64(b, out.checksum);
  return out;
}

namespace {

// The checks of a side-car's bytes; its block count when they pass.
StorageResult<uint64_t> checked_block_count(std::string_view path, std::string_view bytes) {
  auto corrupted = [&](std::string detail) {
    return core::Err(StorageError::corrupted(std::string(path), std::move(detail)));
  };
  // This minimum keeps the fixed-offset header reads below in bounds and stops the subtraction of
  // the 8 trailer bytes from wrapping.
  if (bytes.size() < kBloomOverhead) {
    return corrupted("bloom body too small (" + std::to_string(bytes.size()) + " bytes)");
  }
  const uint8_t* p = byte_ptr(bytes);
  if (bytes.substr(0, 8) != kMagic) return corrupted("bloom magic mismatch");
  if (p[8] != kFormatMajor) {
    return corrupted("unsupported bloom format_major=" + std::to_string(p[8]));
  }
  uint64_t block_count = load_u32(p + 16);
  // The count is a u32 widened to 64 bits, so the product cannot overflow. Requiring an exact
  // match with the real length is what keeps later block reads in bounds: a count of 2 demands 36
  // + 64 = 100 bytes.
  uint64_t expected = kBloomOverhead + 32 * block_count;
  if (expected != bytes.size()) {
    return corrupted("bloom size mismatch: expected " + std::to_string(expected) + ", got " +
                     std::to_string(bytes.size()));
  }
  size_t body = bytes.size() - 8;
  if (xxh3_64(p, body) != load_u64(p + body)) return corrupted("bloom trailer xxhash mismatch");
  // A filter without blocks cannot answer a probe; no writer makes one.
  if (block_count == 0) return corrupted("bloom side-car has no blocks");
  return block_count;
}

}  // namespace

StorageResult<BloomFilter> decode_bloom_sidecar(std::string_view path, std::string_view bytes) {
  VELKOR_ASSIGN_OR_RETURN(uint64_t block_count, checked_block_count(path, bytes));
  const uint8_t* p = byte_ptr(bytes);

  BloomFilter filter;
  filter.bits_per_key = p[12];
  filter.key_count = load_u64(p + 20);
  // The count already agrees with the length of the input, so a damaged header cannot cause an
  // allocation larger than the object itself.
  filter.blocks.resize(block_count);
  const uint8_t* q = p + kBloomHeaderSize;
  for (BloomBlock& block : filter.blocks) {
    for (uint32_t& word : block) {
      word = load_u32(q);
      q += 4;
    }
  }
  return filter;
}

StorageResult<CheckedBloomSidecar> check_bloom_sidecar(std::string_view path, SharedBytes bytes) {
  // A null handle is reported as corruption here, before the next step dereferences it.
  if (!bytes) return core::Err(StorageError::corrupted(std::string(path), "bloom body missing"));
  VELKOR_ASSIGN_OR_RETURN(uint64_t block_count, checked_block_count(path, *bytes));
  return CheckedBloomSidecar{std::move(bytes), block_count};
}

// Relies on check_bloom_sidecar having filled both fields: the handle is dereferenced without a
// test, and the block count is trusted to match the bytes behind it.
bool CheckedBloomSidecar::probe(const uint8_t key[16]) const {
  return bloom_probe_words(byte_ptr(*bytes) + kBloomHeaderSize, block_count, key);
}

}  // namespace velkor::storage
