// Ranged reads of one object: results in the order asked, close ranges
// sharing one request, far ones apart, and short answers refused.
#include <gtest/gtest.h>

#include "storage/read/partner_object_ranges.h"
#include "storage/read/read_test_support.h"

namespace velkor::storage {
namespace {

TEST(PartnerObjectRanges, JoinsCloseRangesAndKeepsTheAskedOrder) {
  testing::ReadFixture fx;
  std::string body(300000, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7);
  ObjectPath path = object_path(fx.ns().location, {"sst/level0/x.bin"});
  ASSERT_TRUE(fx.store()->put(path, body).ok());
  auto snap = fx.snapshot(testing::all_caches());
  std::vector<ByteRange> ranges{{250000, 250010}, {0, 10}, {20, 30}, {299990, 300000}};
  fx.store()->clear();
  auto got = read_object_ranges(*snap, path.text(), ranges);
  ASSERT_TRUE(got.ok());
  for (size_t i = 0; i < ranges.size(); ++i) {
    EXPECT_EQ(got.value()[i], body.substr(ranges[i].start, ranges[i].end - ranges[i].start)) << i;
  }
  EXPECT_EQ(fx.store()->get_count(), 2u);  // [0, 30) and [250000, 300000)

  auto beyond = read_object_ranges(*snap, path.text(), {ByteRange{299995, 300005}});
  ASSERT_FALSE(beyond.ok());
  EXPECT_NE(beyond.error().message().find("came back with 5 bytes"), std::string::npos) << beyond.error().message();
}

}  // namespace
}  // namespace velkor::storage
