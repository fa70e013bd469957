// Point lookups answered from decoded row groups agree with the narrow table
// read they replace (no cache, or a budget too small to keep a group).
#include <gtest/gtest.h>

#include <algorithm>

#include "storage/read/read_test_support.h"

namespace velkor::storage {
namespace {

using testing::NodeVersion;
using testing::nid;
using testing::props;
using K = core::DataType::Kind;

SessionCaches byte_cache_only(uint64_t budget) {
  SessionCaches caches;
  caches.sst_cache = build_byte_cache(budget);
  caches.property_indexes = std::make_shared<PropertyIndexRegistry>();
  return caches;
}

TEST(DecodedLookupTest, DecodedGroupsAnswerAsTheNarrowReadDoes) {
  testing::ReadFixture fx;
  fx.schema().labels["Person"] = core::LabelDef{
      "Person", {{"age", core::DataType::of(K::kInt64), true}, {"name", core::DataType::of(K::kUtf8), true}}};
  std::vector<NodeVersion> rows;
  for (uint64_t n = 1; n <= 600; n += 2) {
    if (n % 7 == 0) {
      rows.push_back(NodeVersion{nid(n), n, {}, std::nullopt});  // a tombstone
    } else if (n % 5 == 0) {
      rows.push_back(NodeVersion{nid(n), n, {"Person", "Extra"}, props({{"age", int64_t(n)}, {"extra", "x"}})});
    } else {
      rows.push_back(NodeVersion{nid(n), n, {"Person"},
                                 props({{"age", int64_t(n)}, {"name", "n" + std::to_string(n)}})});
    }
  }
  fx.add_node_table("Person", rows);

  auto narrow = fx.snapshot(byte_cache_only(0));  // keeps no decoded group
  SessionCaches caches = byte_cache_only(64 << 20);
  for (uint64_t n = 0; n <= 601; ++n) {  // every row, and the ids between them
    auto decoded = fx.snapshot(caches);  // a fresh snapshot: its own memo starts empty
    for (std::string_view label : {"Person", "Extra"}) {
      auto want = narrow->lookup_node(label, nid(n));
      auto got = decoded->lookup_node(label, nid(n));
      ASSERT_TRUE(want.ok() && got.ok()) << n;
      EXPECT_EQ(got.value(), want.value()) << n << " " << label;
    }
  }
  EXPECT_GT(caches.sst_cache->node_groups().usage_bytes(), 0u);
  EXPECT_EQ(byte_cache_only(0).sst_cache->node_groups().usage_bytes(), 0u);

  // Whole-table scans read the same groups; without a cache bundle they
  // decode the table as they always did.
  SessionCaches none;
  none.property_indexes = std::make_shared<PropertyIndexRegistry>();
  auto want = fx.snapshot(none)->scan_label_nodes("Person", std::nullopt, {});
  ASSERT_TRUE(want.ok());
  EXPECT_EQ(want.value().size(), rows.size() - 600 / 14 - 1);  // the live rows
  for (const SessionCaches& with : {caches, byte_cache_only(0)}) {
    auto got = fx.snapshot(with)->scan_label_nodes("Person", std::nullopt, {});
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got.value(), want.value());
  }
}

}  // namespace
}  // namespace velkor::storage
