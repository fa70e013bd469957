// The first lookup of a large table from a local directory checks the
// table's Bloom side-car on another thread while it reads the table: its
// answers and errors are those of the side-car first, then the table.
#include <gtest/gtest.h>

#include "storage/namespace_paths.h"
#include "storage/read/read_test_support.h"

namespace velkor::storage {
namespace {

using testing::NodeVersion;
using testing::nid;
using testing::props;

class SideCarOverlapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<NodeVersion> rows;
    // Even ids, so that odd ones inside the key range are absent.
    for (uint64_t i = 1; i <= kRows; ++i) {
      // Text that does not compress, so that the table is large enough to
      // carry a side-car.
      std::string noise = std::to_string(i * 0x9E3779B97F4A7C15ull) + std::to_string(i * 0xC2B2AE3D27D4EB4Full);
      rows.push_back(NodeVersion{nid(2 * i), i, {"Person"}, props({{"n", int64_t(i)}, {"s", noise}})});
    }
    table_ = fx_.add_node_table("Person", std::move(rows));
    ASSERT_TRUE(table_.bloom.has_value());
  }

  // A fresh cache's lookup of `n`, with small reads cheap or not.
  StorageResult<std::optional<NodeRecord>> cold_lookup(uint64_t n, bool cheap) {
    fx_.store()->set_small_reads_cheap(cheap);
    auto snap = fx_.snapshot(testing::all_caches());
    snap->TEST_set_ranged_read_threshold(table_.size_bytes);
    auto found = snap->lookup_node("Person", nid(n));
    fx_.store()->set_small_reads_cheap(false);
    return found;
  }

  static constexpr uint64_t kRows = 30000;
  testing::ReadFixture fx_;
  SstDescriptor table_;
};

TEST_F(SideCarOverlapTest, AnswersAsTheSideCarFirstDoes) {
  for (uint64_t n : {uint64_t{2}, uint64_t{3}, uint64_t{4000}, uint64_t{4001}, 2 * kRows - 1, 2 * kRows}) {
    auto expected = cold_lookup(n, false);
    auto got = cold_lookup(n, true);
    ASSERT_TRUE(expected.ok()) << expected.error().message();
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, *expected) << n;
    EXPECT_EQ(got->has_value(), n % 2 == 0) << n;
  }
}

// A damaged side-car fails the lookup in the same words, whether the table
// holds the id or not.
TEST_F(SideCarOverlapTest, ADamagedSideCarFailsTheLookupAsBefore) {
  ObjectPath side_car = object_path(fx_.ns().location, {table_.bloom->path});
  auto bytes = fx_.store()->get(side_car);
  ASSERT_TRUE(bytes.ok());
  std::string damaged = bytes->bytes;
  damaged[damaged.size() / 2] ^= 0x40;
  ASSERT_TRUE(fx_.store()->put(side_car, damaged).ok());
  for (uint64_t n : {uint64_t{2}, uint64_t{3}, uint64_t{4000}}) {
    auto expected = cold_lookup(n, false);
    auto got = cold_lookup(n, true);
    ASSERT_FALSE(expected.ok()) << n;
    ASSERT_FALSE(got.ok()) << n;
    EXPECT_EQ(got.error().message(), expected.error().message()) << n;
  }
}

}  // namespace
}  // namespace velkor::storage
