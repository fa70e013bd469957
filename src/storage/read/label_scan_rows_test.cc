// Whole-label scans through rows kept decoded in the read caches answer
// exactly as the tables decoded for one scan do: across tables and the
// memtable, with tombstones, projections, labels and repeated scans.
#include <gtest/gtest.h>

#include "storage/read/read_test_support.h"

namespace velkor::storage {
namespace {

using testing::NodeVersion;
using testing::nid;
using testing::props;

class LabelScanRowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fx_.schema().labels["Person"] =
        core::LabelDef{"Person", {{"age", core::DataType::of(core::DataType::Kind::kInt64), true}}};
    fx_.add_node_table("Person", {NodeVersion{nid(1), 1, {"Person"}, props({{"age", 30}, {"name", "Ada"}})},
                                  NodeVersion{nid(2), 2, {"Person"}, std::nullopt},
                                  NodeVersion{nid(3), 3, {"Person", "Robot"}, props({{"name", "Cy"}})},
                                  NodeVersion{nid(5), 4, {"Person"}, props({{"age", 50}})}});
    // A newer table: Ada changes, Cy leaves Person, a tombstone hides Eve.
    fx_.add_node_table("Person", {NodeVersion{nid(1), 7, {"Person"}, props({{"age", 31}, {"tags", "x"}})},
                                  NodeVersion{nid(5), 9, {"Person"}, std::nullopt}});
    fx_.add_node_table("Robot", {NodeVersion{nid(3), 8, {"Robot"}, props({{"model", "R2"}})},
                                 NodeVersion{nid(6), 8, {"Robot"}, props({{"model", "C3"}})}});
    // The memtable resurrects Bob and adds Dan; an equal LSN keeps the memtable's version.
    fx_.put_node(NodeVersion{nid(2), 10, {"Person"}, props({{"name", "Bob"}})});
    fx_.put_node(NodeVersion{nid(4), 11, {"Person"}, props({{"age", core::PropertyValue()}})});
    fx_.put_node(NodeVersion{nid(6), 8, {"Robot"}, props({{"model", "mem"}})});
  }

  // The scan through a snapshot without a byte cache: every table is
  // decoded for this scan alone.
  std::vector<NodeRecord> uncached(std::optional<std::string> label, const Projection& projection) {
    auto snap = fx_.snapshot(SessionCaches{});
    auto result = label ? snap->scan_label_nodes(*label, projection, {}) : snap->scan_all_nodes(projection, {});
    EXPECT_TRUE(result.ok()) << result.error().message();
    return result.ok() ? *result : std::vector<NodeRecord>{};
  }

  testing::ReadFixture fx_;
};

TEST_F(LabelScanRowsTest, CachedRowsAnswerAsTablesDecodedForOneScan) {
  SessionCaches caches = testing::all_caches();
  const std::vector<std::optional<std::string>> labels{"Person", "Robot", "Nobody", std::nullopt};
  const std::vector<Projection> projections{std::nullopt, std::vector<std::string>{"name", "model"},
                                            std::vector<std::string>{}};
  for (int round = 0; round < 2; ++round) {  // the second round reads rows the first one kept
    for (const auto& label : labels) {
      for (const Projection& projection : projections) {
        auto snap = fx_.snapshot(caches);
        auto cached = label ? snap->scan_label_nodes(*label, projection, {}) : snap->scan_all_nodes(projection, {});
        ASSERT_TRUE(cached.ok()) << cached.error().message();
        EXPECT_EQ(*cached, uncached(label, projection)) << label.value_or("<all>") << " round " << round;
      }
    }
  }
  EXPECT_GT(caches.sst_cache->node_groups().usage_bytes(), 0u);

  std::vector<NodeRecord> people = uncached("Person", std::nullopt);
  ASSERT_EQ(people.size(), 3u);  // Ada (newer table), Bob (memtable), Dan (memtable)
  EXPECT_EQ(people[0].properties, props({{"age", 31}, {"tags", "x"}}));
  EXPECT_EQ(people[1].properties, props({{"name", "Bob"}}));
  EXPECT_EQ(people[2].properties, props({{"age", core::PropertyValue()}}));
  std::vector<NodeRecord> robots = uncached("Robot", std::nullopt);
  ASSERT_EQ(robots.size(), 2u);
  EXPECT_EQ(robots[1].properties, props({{"model", "mem"}}));
}

TEST_F(LabelScanRowsTest, RowsByReferenceEqualTheCopiedScan) {
  auto snap = fx_.snapshot(testing::all_caches());
  auto rows = snap->scan_label_rows("Person");
  auto copied = snap->scan_label_nodes("Person", std::nullopt, {});
  ASSERT_TRUE(rows.ok() && copied.ok());
  ASSERT_EQ(rows->nodes.size(), copied->size());
  for (size_t i = 0; i < copied->size(); ++i) EXPECT_EQ(rows->record(i), (*copied)[i]) << i;
  auto everyone = snap->scan_label_rows(std::nullopt);
  ASSERT_TRUE(everyone.ok());
  EXPECT_EQ(everyone->nodes.size(), 5u);  // Ada, Bob, Cy, Dan, the memtable's robot
}

}  // namespace
}  // namespace velkor::storage
