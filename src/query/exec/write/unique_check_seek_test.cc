// Unique checks of writes against flushed tables go through the tables'
// seek directories, and see the memtable's later versions of those nodes.

#include <gtest/gtest.h>

#include "core/test_support.h"
#include "query/runner/run_cypher.h"
#include "query/testing/memory_database.h"
#include "storage/database/database.h"

namespace velkor::query::write {
namespace {

using core::testing::events;

// Each test starts with 200 nodes, n0 to n199, already flushed to tables. The constraint is
// created before the nodes, and writes made by a test come after the flush, so a test can tell
// stored versions from later ones.
class UniqueCheckSeekTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = query::testing::open_memory_database("unique-check-seek-");
    ASSERT_NE(db_, nullptr);
    ok("CREATE CONSTRAINT FOR (p:P) REQUIRE p.name IS UNIQUE");
    ok("UNWIND range(0, 199) AS i CREATE (:P {name: 'n' + toString(i), i: i})");
    // Without this flush the nodes would still be in the memtable and the table lookup would not
    // be exercised.
    ASSERT_TRUE(db_->with_session([](storage::WriterSession& s) {
                     return s.flush_memtable(s.manifest().manifest.schema);
                   }).ok());
  }

  void ok(const std::string& text) {
    auto result = run_cypher(*db_, text, {});
    EXPECT_TRUE(result.ok()) << text << ": " << (result.ok() ? "" : result.error().message);
  }
  std::string fail(const std::string& text) {
    auto result = run_cypher(*db_, text, {});
    EXPECT_FALSE(result.ok()) << text;
    // An unexpected success gives an empty text, so the caller's search for a message fails as
    // well.
    return result.ok() ? "" : result.error().message;
  }

  std::shared_ptr<storage::Database> db_;
};

TEST_F(UniqueCheckSeekTest, WritesAreCheckedBySeekingTheValue) {
  // The counter is compared as a difference, because events from the setup may already be counted.
  const uint64_t seeks = events("staged_value_lookup.sought");
  EXPECT_NE(fail("CREATE (:P {name: 'n17'})").find("already exists (unique constraint)"), std::string::npos);
  ok("CREATE (:P {name: 'n200'})");
  EXPECT_NE(fail("MATCH (p:P {name: 'n3'}) SET p.name = 'n4'").find("unique constraint"), std::string::npos);
  // Three writes bring a name to check: n17, n200 and n4. The bound is a minimum, as a statement
  // may seek more than once.
  EXPECT_GE(events("staged_value_lookup.sought") - seeks, 3u);
}

TEST_F(UniqueCheckSeekTest, LaterVersionsInTheMemtableCount) {
  // n3 renamed and n5 deleted after the flush: their old names are free,
  // the new name is held.
  ok("MATCH (p:P {name: 'n3'}) SET p.name = 'm3'");
  ok("MATCH (p:P {name: 'n5'}) DELETE p");
  ok("CREATE (:P {name: 'n3'})");
  ok("CREATE (:P {name: 'n5'})");
  EXPECT_NE(fail("CREATE (:P {name: 'm3'})").find("unique constraint"), std::string::npos);
  // MERGE has to find the renamed node and not create another. The original i = 3 read back below
  // proves it, since a newly created node would have no i.
  ok("MERGE (p:P {name: 'm3'}) SET p.seen = true");
  auto merged = run_cypher(*db_, "MATCH (p:P {name: 'm3'}) RETURN p.i AS i, p.seen AS seen", {});
  ASSERT_TRUE(merged.ok());
  ASSERT_EQ(merged.value().rows.size(), 1u);
  EXPECT_EQ(merged.value().rows[0].at("i"), core::RuntimeValue(int64_t{3}));
  EXPECT_EQ(merged.value().rows[0].at("seen"), core::RuntimeValue(true));
}

}  // namespace
}  // namespace velkor::query::write
