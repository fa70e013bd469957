/*
 * Tests the filter in memory, its serialised form and the agreement between the two ways of
 * reading that form. Keys come from small integers through key(), which makes present and absent
 * sets easy to choose. Damaged inputs go through decode_error, which runs both readers and
 * compares their verdicts, so each damage case covers both.
 */
#include <gtest/gtest.h>

#include "storage/sst/bloom_filter.h"
#include "storage/sst/bloom_sidecar.h"
#include "storage/sst/byte_coding.h"
#include "storage/sst/id_bytes.h"

namespace velkor::storage {
namespace {

// Stores n big-endian in the last eight bytes, so different numbers give different keys; 258 ends
// in the bytes 01 02.
IdBytes key(uint64_t n) {
  IdBytes k{};
  for (int i = 0; i < 8; ++i) k[15 - i] = static_cast<uint8_t>(n >> (8 * i));
  k[0] = 0x01;
  return k;
}

std::string decode_error(std::string_view bytes) {
  auto r = decode_bloom_sidecar("sst/level0/x.bloom", bytes);
  auto checked = check_bloom_sidecar("sst/level0/x.bloom", make_shared_bytes(std::string(bytes)));
  std::string answer = r.ok() ? "decoded" : r.error().message();
  // The in-place check refuses exactly what decoding refuses, in its words.
  EXPECT_EQ(checked.ok() ? "decoded" : checked.error().message(), answer);
  return answer;
}

TEST(BloomFilter, InsertedKeysAreAlwaysFoundBeforeAndAfterARoundTrip) {
  BloomFilter f = make_bloom_filter(5000);
  ASSERT_EQ(f.blocks.size(), 196u);  // ceil(50,000 / 256)
  for (uint64_t i = 0; i < 5000; ++i) bloom_insert(f, key(i).data());
  auto encoded = encode_bloom_sidecar(f).value();
  ASSERT_EQ(encoded.bytes.size(), 36u + 32u * 196u);
  BloomFilter back = decode_bloom_sidecar("p", encoded.bytes).value();
  // The defaulted equality compares the blocks, key_count and bits_per_key, so the round trip has
  // to preserve all three.
  EXPECT_EQ(back, f);
  size_t false_positives = 0;
  for (uint64_t i = 0; i < 5000; ++i) {
    EXPECT_TRUE(bloom_probe(f.blocks, key(i).data()));
    EXPECT_TRUE(bloom_probe(back.blocks, key(i).data()));
    // None of these keys was inserted, so each true answer is a false positive and adds 1. The
    // limit of 150 in 5000 is 3%, which leaves room above the expected rate.
    false_positives += bloom_probe(back.blocks, key(1'000'000 + i).data());
  }
  EXPECT_LT(false_positives, 150u);  // about 1% at 10 bits per key
}

TEST(BloomFilter, OneBlockTakesEveryKeyAndDuplicatesOnlyCount) {
  BloomFilter f = make_bloom_filter(1);
  ASSERT_EQ(f.blocks.size(), 1u);
  bloom_insert(f, key(7).data());
  BloomFilter once = f;
  bloom_insert(f, key(7).data());
  // The second insertion ORs in bits that are already set, so the blocks stay equal while
  // key_count goes to 2.
  EXPECT_EQ(f.blocks, once.blocks);
  EXPECT_EQ(f.key_count, 2u);
  // Exactly one bit per word is set by a single key.
  for (uint32_t word : once.blocks[0]) EXPECT_EQ(__builtin_popcount(word), 1);
}

TEST(BloomSidecar, LayoutOfAOneBlockFilter) {
  BloomFilter f = make_bloom_filter(3);
  bloom_insert(f, key(1).data());
  auto encoded = encode_bloom_sidecar(f).value();
  const std::string& b = encoded.bytes;
  // Three keys need 30 bits and so get one block: 36 + 32 = 68 bytes, with the checksum starting
  // at 28 + 32 = 60.
  ASSERT_EQ(b.size(), 68u);
  EXPECT_EQ(b.substr(0, 8), std::string("QVBLOOM\0", 8));
  const auto* p = reinterpret_cast<const uint8_t*>(b.data());
  EXPECT_EQ(load_u32(p + 8), 1u);
  EXPECT_EQ(p[12], 10);
  EXPECT_EQ(load_u32(p + 16), 1u);
  EXPECT_EQ(load_u64(p + 20), 1u);
  EXPECT_EQ(load_u64(p + 60), xxh3_64(p, 60));
  EXPECT_EQ(encoded.checksum, load_u64(p + 60));
}

TEST(BloomSidecar, DecodeRefusesDamagedObjects) {
  BloomFilter f = make_bloom_filter(3);
  const std::string good = encode_bloom_sidecar(f).value().bytes;
  const std::string prefix = "corrupted artefact at sst/level0/x.bloom: ";
  auto with = [&](size_t at, char v) {
    std::string s = good;
    s[at] = v;
    return s;
  };
  // Claims two blocks but carries one. The old checksum does not matter, because the size check
  // fails before the hash is compared.
  std::string two_blocks = good;
  two_blocks[16] = 2;
  // A bare header with a count of zero and a newly computed checksum is 28 + 8 = 36 bytes long. It
  // passes the size and hash checks, so only the final check for zero blocks can refuse it.
  std::string no_blocks = good.substr(0, 28);
  no_blocks[16] = 0;
  put_u64(no_blocks, xxh3_64(no_blocks));

  // The first failing check decides the message, so each input has to satisfy the checks that run
  // before the one it targets.
  struct Case {
    std::string bytes;
    std::string expected;
  } cases[] = {
      {good.substr(0, 35), prefix + "bloom body too small (35 bytes)"},
      {with(0, 'X'), prefix + "bloom magic mismatch"},
      {with(8, 2), prefix + "unsupported bloom format_major=2"},
      {two_blocks, prefix + "bloom size mismatch: expected 100, got 68"},
      {with(13, 1), prefix + "bloom trailer xxhash mismatch"},  // reserved byte
      {with(12, 11), prefix + "bloom trailer xxhash mismatch"},  // bits_per_key
      {with(40, 1), prefix + "bloom trailer xxhash mismatch"},
      {no_blocks, prefix + "bloom side-car has no blocks"},
      {good + "x", prefix + "bloom size mismatch: expected 68, got 69"},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_error(c.bytes), c.expected);
  // Every proper prefix must be refused: lengths 0 to 35 are below the minimum, and 36 to 67
  // disagree with the 68 bytes that the intact count demands.
  for (size_t n = 0; n < good.size(); ++n) EXPECT_NE(decode_error(good.substr(0, n)), "decoded");
}

TEST(BloomSidecar, ProbesWhereTheBlocksLieAnswerAsTheDecodedFilter) {
  BloomFilter f = make_bloom_filter(2000);
  // Inserts the multiples of 3 from 0 to 5997, so the loop below over 0 to 5999 meets one inserted
  // key in three.
  for (uint64_t i = 0; i < 2000; ++i) bloom_insert(f, key(3 * i).data());
  // One byte ahead, so that the blocks' words lie unaligned.
  std::string shifted = "x" + encode_bloom_sidecar(f).value().bytes;
  // The checked side-car gets a copy without the extra byte, while the raw probes read from the
  // shifted string, skipping that byte and the header.
  CheckedBloomSidecar checked = check_bloom_sidecar("p", make_shared_bytes(shifted.substr(1))).value();
  ASSERT_EQ(checked.block_count, f.blocks.size());
  EXPECT_TRUE(bloom_probe_words(reinterpret_cast<const uint8_t*>(shifted.data()) + 1 + kBloomHeaderSize,
                                f.blocks.size(), key(0).data()));
  for (uint64_t i = 0; i < 6000; ++i) {
    // Compares the answers with each other rather than with the inserted set, so a false positive
    // must also appear identically in both forms.
    EXPECT_EQ(checked.probe(key(i).data()), bloom_probe(f.blocks, key(i).data())) << i;
    EXPECT_EQ(bloom_probe_words(reinterpret_cast<const uint8_t*>(shifted.data()) + 1 + kBloomHeaderSize,
                                f.blocks.size(), key(i).data()),
              bloom_probe(f.blocks, key(i).data()))
        << i;
  }
  EXPECT_FALSE(check_bloom_sidecar("p", nullptr).ok());
}

TEST(BloomFilter, ProbeOfAnEmptyBlockListProvesNothing) {
  EXPECT_TRUE(bloom_probe({}, key(1).data()));
}

}  // namespace
}  // namespace velkor::storage
