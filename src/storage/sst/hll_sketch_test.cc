/*
 * Pins down the sketch's byte form and its rank arithmetic. Malformed inputs are matched against
 * exact error texts, a filled sketch goes through encoding and back, and hand-made hashes show
 * which register changes and to what value.
 */
#include "storage/sst/hll_sketch.h"

#include <gtest/gtest.h>

namespace velkor::storage {
namespace {

// Builds the 8 header bytes alone; the cases append registers as they need.
std::string header(uint8_t version, uint8_t precision) {
  return std::string("HLL+") + static_cast<char>(version) + static_cast<char>(precision) +
         std::string(2, '\0');
}

TEST(HllSketch, DecodeRefusesMalformedBytesWithExactMessages) {
  // The order of the decoder's checks decides the message: a header with precision 19 and no
  // registers reports the precision, because the range is tested before the register count.
  struct Case {
    std::string bytes;
    std::string expected;
  } cases[] = {
      {std::string("HLL+\x01\x04\x00", 7), "HLL sketch too short: 7 bytes"},
      {header(1, 4), "HLL sketch register count mismatch: declared 16 bytes, got 0"},
      {"HLX+" + std::string(20, '\0'), "HLL sketch has invalid magic"},
      {header(2, 4) + std::string(16, '\0'), "HLL sketch unsupported version 2"},
      {header(1, 3) + std::string(8, '\0'), "HLL sketch precision 3 out of range"},
      {header(1, 19), "HLL sketch precision 19 out of range"},
      {header(1, 255), "HLL sketch precision 255 out of range"},
      {header(1, 4) + std::string(17, '\0'), "HLL sketch register count mismatch: declared 16 bytes, got 17"},
  };
  for (const Case& c : cases) {
    auto r = hll_decode(c.bytes);
    ASSERT_FALSE(r.ok()) << c.expected;
    EXPECT_EQ(r.error().message(), "invariant violation: " + c.expected);
  }
}

TEST(HllSketch, EncodeDecodeRoundTripIgnoresBytes6And7) {
  HllSketch s = HllSketch::with_precision(10);
  for (uint64_t i = 0; i < 1000; ++i) s.update_bytes(&i, sizeof i);
  std::string bytes = hll_encode(s);
  // 8 header bytes plus 2^10 = 1024 registers.
  ASSERT_EQ(bytes.size(), 1032u);
  EXPECT_EQ(hll_decode(bytes).value(), s);
  EXPECT_EQ(hll_encode(hll_decode(bytes).value()), bytes);
  // Registers start at byte 8, so changing these two bytes must leave the decoded sketch equal.
  bytes[6] = 'x';
  bytes[7] = 'y';
  EXPECT_EQ(hll_decode(bytes).value(), s);
}

TEST(HllSketch, RankCountsLeadingZerosBelowTheIndexBits) {
  HllSketch s = HllSketch::with_precision(10);
  // The top ten bits are all set, which selects the last register, and w is 0, which takes the
  // branch for the highest rank, 65 - 10.
  s.update_hash(uint64_t{0x3FF} << 54);  // low 54 bits zero: rank 55 in register 1023
  EXPECT_EQ(s.registers[1023], 55);
  s.update_hash((uint64_t{5} << 54) | (uint64_t{1} << 53));  // bit 53 set: rank 1
  EXPECT_EQ(s.registers[5], 1);
  // Same register as the line before, so the higher rank must replace the 1 already there.
  s.update_hash(uint64_t{5} << 54 | 1);  // only bit 0: rank 54
  EXPECT_EQ(s.registers[5], 54);
  s.update_hash((uint64_t{5} << 54) | (uint64_t{1} << 53));  // never shrinks
  EXPECT_EQ(s.registers[5], 54);
}

}  // namespace
}  // namespace velkor::storage
