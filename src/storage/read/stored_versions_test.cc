// lookup_stored_nodes answers from the node tables alone, whatever memory
// holds of the same ids, and neither takes nor leaves memory's answers in
// the session's node cache.
#include <gtest/gtest.h>

#include "storage/read/read_test_support.h"
#include "storage/read/snapshot.h"
#include "storage/read/stored_versions.h"

namespace velkor::storage {
namespace {

using testing::NodeVersion;
using testing::nid;
using testing::props;

TEST(StoredVersionsTest, TablesAloneAnswerWhateverMemoryHolds) {
  testing::ReadFixture fx;
  fx.label_id("Person");
  fx.label_id("Robot");
  fx.add_node_table("Person", {NodeVersion{nid(1), 1, {"Person"}, props({{"age", 1}})},
                               NodeVersion{nid(2), 1, {"Person"}, std::nullopt},
                               NodeVersion{nid(3), 1, {"Robot"}, props({})}});
  fx.put_node(NodeVersion{nid(1), 5, {"Person"}, std::nullopt});               // deleted in memory
  fx.put_node(NodeVersion{nid(2), 5, {"Person"}, props({{"age", 2}})});        // re-created
  fx.stage_node(NodeVersion{nid(4), 6, {"Person"}, props({{"age", 4}})});      // new, staged
  const std::vector<core::NodeId> ids{nid(1), nid(2), nid(3), nid(4)};
  const SessionCaches caches = testing::all_caches();
  for (bool staged : {false, true}) {
    SCOPED_TRACE(staged);
    auto snapshot = fx.snapshot(caches, staged);
    // Memory's answers first, so that any cache holding them is filled.
    auto seen = snapshot->batch_lookup_nodes("Person", ids);
    ASSERT_TRUE(seen.ok()) << seen.error().message();
    EXPECT_FALSE((*seen)[0].has_value());
    EXPECT_TRUE((*seen)[1].has_value());
    EXPECT_EQ((*seen)[3].has_value(), staged);
    auto stored = lookup_stored_nodes(*snapshot, "Person", ids);
    ASSERT_TRUE(stored.ok()) << stored.error().message();
    ASSERT_EQ(stored->size(), 4u);
    ASSERT_TRUE((*stored)[0].has_value());
    EXPECT_EQ((*stored)[0]->properties.at("age"), core::PropertyValue(int64_t{1}));
    EXPECT_EQ((*stored)[0]->lsn, 1u);
    EXPECT_FALSE((*stored)[1].has_value());  // a tombstone in the table
    EXPECT_FALSE((*stored)[2].has_value());  // not a Person
    EXPECT_FALSE((*stored)[3].has_value());  // in no table
    // And memory's answers are unchanged after it.
    auto again = snapshot->lookup_node("Person", nid(1));
    ASSERT_TRUE(again.ok());
    EXPECT_FALSE(again->has_value());
  }
}

}  // namespace
}  // namespace velkor::storage
