// Node lookups in large node tables read only the footer, the page index
// and the pages that hold the row, by ranged gets; the first lookup of a
// table reads its row's group in one request.
#include <gtest/gtest.h>

#include "storage/read/read_test_support.h"

namespace velkor::storage {
namespace {

using testing::NodeVersion;
using testing::nid;
using testing::props;

class RangedLookupTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fx_ = new testing::ReadFixture();
    std::vector<NodeVersion> rows;
    // Two row groups of ids 1..kRows.
    for (uint64_t i = 1; i <= kRows; ++i) rows.push_back(NodeVersion{nid(i), i, {"Person"}, props({})});
    table_ = fx_->add_node_table("Person", std::move(rows));
  }
  static void TearDownTestSuite() { delete fx_; }

  // The gets of the table object (side-cars left out).
  static std::vector<testing::CountingStore::Get> table_gets() {
    std::vector<testing::CountingStore::Get> out;
    for (auto& g : fx_->store()->gets()) {
      if (g.path.ends_with(".parquet")) out.push_back(g);
    }
    return out;
  }

  static constexpr uint64_t kRows = 140000;
  static testing::ReadFixture* fx_;
  static SstDescriptor table_;
};

testing::ReadFixture* RangedLookupTest::fx_ = nullptr;
SstDescriptor RangedLookupTest::table_;

TEST_F(RangedLookupTest, FetchesFooterAndTheNeededRowGroupOnly) {
  SessionCaches caches = testing::all_caches();
  auto snap = fx_->snapshot(caches);
  snap->TEST_set_ranged_read_threshold(table_.size_bytes);  // a table of exactly the threshold is ranged
  fx_->store()->clear();
  auto node = snap->lookup_node("Person", nid(kRows - 5));
  ASSERT_TRUE(node.ok()) << node.error().message();
  ASSERT_TRUE(node->has_value());
  EXPECT_EQ((*node)->lsn, kRows - 5);

  auto gets = table_gets();
  ASSERT_FALSE(gets.empty());
  auto reaches_end = [](const testing::CountingStore::Get& g) {
    return g.range->suffix || g.range->end.value_or(table_.size_bytes) == table_.size_bytes;
  };
  uint64_t fetched = 0;
  for (const auto& g : gets) {
    ASSERT_TRUE(g.range.has_value()) << "a whole-object get of a large table";
    ASSERT_TRUE(g.range->end.has_value());
    fetched += *g.range->end - g.range->start;
  }
  EXPECT_TRUE(reaches_end(gets.front())) << "the footer comes first";
  // The second row group holds 8,928 of the 140,000 rows.
  EXPECT_LT(fetched, table_.size_bytes / 2) << gets.size() << " gets of a " << table_.size_bytes << "-byte table";

  // The footer is memoised: a later snapshot on the same cache fetches the
  // pages of another row only.
  auto again = fx_->snapshot(caches);
  again->TEST_set_ranged_read_threshold(table_.size_bytes);
  fx_->store()->clear();
  ASSERT_TRUE(again->lookup_node("Person", nid(kRows - 2000)).value());
  auto later = table_gets();
  EXPECT_FALSE(later.empty());
  for (const auto& g : later) EXPECT_FALSE(reaches_end(g));
  EXPECT_EQ(caches.sst_cache->node_reader_memo.size(), 1u);
}

TEST_F(RangedLookupTest, AColdLookupCostsTheSidecarTheFooterAndOneRowGroup) {
  SessionCaches caches = testing::all_caches();
  auto snap = fx_->snapshot(caches);
  snap->TEST_set_ranged_read_threshold(table_.size_bytes);
  fx_->store()->clear();
  ASSERT_TRUE(snap->lookup_node("Person", nid(kRows - 5)).value());
  std::vector<std::string> paths;
  for (const auto& g : fx_->store()->gets()) paths.push_back(g.path);
  ASSERT_LE(paths.size(), 3u) << ::testing::PrintToString(paths);
  EXPECT_FALSE(paths[0].ends_with(".parquet")) << "the Bloom side-car first";
  // The footer with the page index, then the row group in one request (here
  // the small last group lies in the footer's suffix itself).
  EXPECT_LE(table_gets().size(), 2u);

  // A row of the large first group: its whole span in one request.
  {
    SessionCaches fresh = testing::all_caches();
    auto cold = fx_->snapshot(fresh);
    cold->TEST_set_ranged_read_threshold(table_.size_bytes);
    fx_->store()->clear();
    ASSERT_TRUE(cold->lookup_node("Person", nid(1000)).value());
    auto first = table_gets();
    ASSERT_EQ(first.size(), 2u) << ::testing::PrintToString(paths);
    ASSERT_TRUE(first[1].range.has_value() && first[1].range->end.has_value());
    EXPECT_GT(*first[1].range->end - first[1].range->start, table_.size_bytes / 2);
  }

  // Once the page index is known, a lookup reads single pages, each far
  // smaller than the row group.
  fx_->store()->clear();
  auto again = fx_->snapshot(caches);
  again->TEST_set_ranged_read_threshold(table_.size_bytes);
  ASSERT_TRUE(again->lookup_node("Person", nid(1000)).value());
  auto gets = table_gets();
  ASSERT_FALSE(gets.empty());
  for (const auto& g : gets) {
    ASSERT_TRUE(g.range.has_value() && g.range->end.has_value());
    EXPECT_LT(*g.range->end - g.range->start, table_.size_bytes / 8);
  }
}

// Where small reads are cheap (a local file), even the first lookup reads
// single pages, and answers as the gathering read does.
TEST_F(RangedLookupTest, WhereSmallReadsAreCheapTheColdLookupReadsSinglePages) {
  struct Cheap {
    Cheap() { fx_->store()->set_small_reads_cheap(true); }
    ~Cheap() { fx_->store()->set_small_reads_cheap(false); }
  };
  for (uint64_t n : {uint64_t{1}, uint64_t{1000}, uint64_t{8193}, kRows - 5, kRows, kRows + 1}) {
    SessionCaches gathering = testing::all_caches();
    auto oracle = fx_->snapshot(gathering);
    oracle->TEST_set_ranged_read_threshold(table_.size_bytes);
    auto expected = oracle->lookup_node("Person", nid(n));
    ASSERT_TRUE(expected.ok()) << expected.error().message();

    Cheap cheap;
    SessionCaches fresh = testing::all_caches();
    auto cold = fx_->snapshot(fresh);
    cold->TEST_set_ranged_read_threshold(table_.size_bytes);
    fx_->store()->clear();
    auto got = cold->lookup_node("Person", nid(n));
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, *expected) << n;
    auto gets = table_gets();
    if (expected->has_value()) ASSERT_FALSE(gets.empty()) << n;  // an absent id may stop at the side-car
    for (size_t i = 1; i < gets.size(); ++i) {
      ASSERT_TRUE(gets[i].range.has_value() && gets[i].range->end.has_value());
      EXPECT_LT(*gets[i].range->end - gets[i].range->start, table_.size_bytes / 8) << n;
    }
  }
}

TEST_F(RangedLookupTest, SmallerTablesAreFetchedWhole) {
  auto snap = fx_->snapshot(testing::all_caches());
  snap->TEST_set_ranged_read_threshold(table_.size_bytes + 1);
  fx_->store()->clear();
  ASSERT_TRUE(snap->lookup_node("Person", nid(7)).value());
  auto gets = table_gets();
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_FALSE(gets.front().range.has_value());
}

}  // namespace
}  // namespace velkor::storage
