#include "storage/sst/page_crc32.h"

#include <zlib.h>

#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace velkor::storage {
namespace {

uint32_t zlib_crc(const uint8_t* bytes, size_t size) {
  return static_cast<uint32_t>(::crc32_z(0, bytes, static_cast<z_size_t>(size)));
}

// Every length around the fold widths and at every alignment agrees with
// zlib's table-driven CRC, over random bytes and over runs of one byte.
TEST(PageCrc32Test, AgreesWithZlibAtEveryLengthAndAlignment) {
  std::mt19937 random(7);
  std::vector<uint8_t> noise(4096 + 64);
  for (uint8_t& b : noise) b = static_cast<uint8_t>(random());
  std::vector<uint8_t> ones(noise.size(), 0xff);
  std::vector<uint8_t> zeros(noise.size(), 0);
  for (const auto* bytes : {&noise, &zeros, &ones}) {
    for (size_t offset = 0; offset < 16; ++offset) {
      for (size_t size = 0; size <= 300; ++size) {
        const uint8_t* at = bytes->data() + offset;
        ASSERT_EQ(page_crc32({at, size}), zlib_crc(at, size)) << "offset " << offset << " size " << size;
      }
    }
  }
}

TEST(PageCrc32Test, AgreesWithZlibOnPageSizedRuns) {
  std::mt19937 random(11);
  std::vector<uint8_t> bytes((128u << 10) + 37);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
  for (size_t size : {size_t{64}, size_t{4096}, size_t{65536}, size_t{131072}, bytes.size()}) {
    EXPECT_EQ(page_crc32({bytes.data(), size}), zlib_crc(bytes.data(), size)) << size;
  }
  EXPECT_EQ(page_crc32({}), 0u);
  // The check value of the IEEE CRC-32.
  const char* text = "123456789";
  EXPECT_EQ(page_crc32({reinterpret_cast<const uint8_t*>(text), 9}), 0xCBF43926u);
}

// A flipped bit anywhere in a page changes the checksum.
TEST(PageCrc32Test, AnyFlippedBitChangesIt) {
  std::vector<uint8_t> bytes(1000, 0x5a);
  uint32_t clean = page_crc32(bytes);
  for (size_t i = 0; i < bytes.size(); i += 37) {
    bytes[i] ^= 0x10;
    EXPECT_NE(page_crc32(bytes), clean) << i;
    bytes[i] ^= 0x10;
  }
}

}  // namespace
}  // namespace velkor::storage
