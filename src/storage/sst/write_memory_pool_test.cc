#include "storage/sst/write_memory_pool.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "storage/mapped_buffer.h"

namespace velkor::storage {
namespace {

constexpr int64_t kMapped = static_cast<int64_t>(kMappedBufferBytes);

void fill(uint8_t* data, int64_t size, uint8_t seed) {
  for (int64_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(seed + i * 7);
}

bool holds(const uint8_t* data, int64_t size, uint8_t seed) {
  for (int64_t i = 0; i < size; ++i) {
    if (data[i] != static_cast<uint8_t>(seed + i * 7)) return false;
  }
  return true;
}

// Growing and shrinking a buffer within the heap, within a mapping and
// across the threshold both ways keeps its common bytes, and the pool
// counts none of it once every buffer is freed.
TEST(WriteMemoryPoolTest, ReallocationKeepsTheBytesOnBothSidesOfTheMappingThreshold) {
  arrow::MemoryPool* pool = write_pool();
  const int64_t before = pool->bytes_allocated();
  struct Step {
    int64_t from;
    int64_t to;
  };
  const std::vector<Step> steps = {
      {100, 4096},                  // heap to heap
      {kMapped - 64, kMapped * 3},  // heap to mapping
      {kMapped * 2, kMapped * 5},   // mapping grown
      {kMapped * 5, kMapped + 1},   // mapping shrunk
      {kMapped * 2, 1000},          // mapping to heap
  };
  for (const Step& step : steps) {
    uint8_t* data = nullptr;
    ASSERT_TRUE(pool->Allocate(step.from, 64, &data).ok());
    ASSERT_EQ(reinterpret_cast<uintptr_t>(data) % 64, 0u);
    fill(data, step.from, 3);
    EXPECT_GE(pool->bytes_allocated() - before, step.from);
    ASSERT_TRUE(pool->Reallocate(step.from, step.to, 64, &data).ok());
    EXPECT_TRUE(holds(data, std::min(step.from, step.to), 3)) << step.from << " -> " << step.to;
    fill(data, step.to, 9);  // all of it writable
    pool->Free(data, step.to, 64);
  }
  EXPECT_EQ(pool->bytes_allocated(), before);
}

TEST(WriteMemoryPoolTest, TransientBuffersOfEitherKindAreWritableWhole) {
  for (size_t size : {size_t{1}, kMappedBufferBytes - 1, kMappedBufferBytes, kMappedBufferBytes * 3 + 5}) {
    MappedBytes buffer = make_transient_buffer(size);
    ASSERT_NE(buffer, nullptr);
    std::memset(buffer.get(), 0x5a, size);
    EXPECT_EQ(buffer.get()[size - 1], 0x5a);
  }
}

}  // namespace
}  // namespace velkor::storage
