#include "storage/crc32_fold.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <vector>

namespace velkor::storage {
namespace {

uint32_t zlib_crc(const char* data, size_t size, uint32_t crc) {
  return static_cast<uint32_t>(::crc32_z(crc, reinterpret_cast<const Bytef*>(data), static_cast<z_size_t>(size)));
}

// Every length up to a few fold blocks, at every alignment within 16 bytes,
// continuing from a random CRC as well as from 0: the same value as zlib.
TEST(Crc32FoldTest, MatchesZlibOnRandomBuffersOfManyLengthsAndAlignments) {
  std::mt19937_64 rng(34);
  std::vector<char> bytes(1200);
  for (char& b : bytes) b = static_cast<char>(rng());
  for (size_t offset = 0; offset < 16; ++offset) {
    for (size_t size = 0; size + offset <= 1100; ++size) {
      const char* at = bytes.data() + offset;
      ASSERT_EQ(crc32_fold(at, size, 0), zlib_crc(at, size, 0)) << "offset " << offset << " size " << size;
      const auto seed = static_cast<uint32_t>(rng());
      ASSERT_EQ(crc32_fold(at, size, seed), zlib_crc(at, size, seed))
          << "offset " << offset << " size " << size << " seed " << seed;
    }
  }
}

TEST(Crc32FoldTest, LargeBuffersAndChainedCallsMatchZlib) {
  std::mt19937_64 rng(7);
  std::vector<char> bytes(3 << 20);
  for (char& b : bytes) b = static_cast<char>(rng());
  for (size_t size : {size_t{4096}, size_t{65537}, size_t{1} << 20, bytes.size() - 3}) {
    EXPECT_EQ(crc32_fold(bytes.data() + 3, size, 0), zlib_crc(bytes.data() + 3, size, 0)) << size;
  }
  // A run split at random points and chained gives the CRC of the whole.
  uint32_t chained = 0;
  size_t at = 0;
  while (at < bytes.size()) {
    const size_t step = std::min<size_t>(rng() % 5000, bytes.size() - at);
    chained = crc32_fold(bytes.data() + at, step, chained);
    at += step;
  }
  EXPECT_EQ(chained, zlib_crc(bytes.data(), bytes.size(), 0));
}

TEST(Crc32FoldTest, CheckValueAndEdgeRegisters) {
  EXPECT_EQ(crc32_fold("123456789", 9, 0), 0xCBF43926u);
  EXPECT_EQ(crc32_fold(nullptr, 0, 0), 0u);
  EXPECT_EQ(crc32_fold("", 0, 0xdeadbeef), 0xdeadbeefu);
  const std::vector<char> zeros(256, '\0'), ones(256, '\xff');
  for (uint32_t seed : {0u, 0xffffffffu, 0x80000000u, 1u}) {
    EXPECT_EQ(crc32_fold(zeros.data(), zeros.size(), seed), zlib_crc(zeros.data(), zeros.size(), seed)) << seed;
    EXPECT_EQ(crc32_fold(ones.data(), ones.size(), seed), zlib_crc(ones.data(), ones.size(), seed)) << seed;
  }
}

}  // namespace
}  // namespace velkor::storage
