// Point lookups of large node tables read single pages (the first lookups
// of a table held whole, every lookup of a table read by ranges) and answer
// exactly as the cache-less read does, across two tables where the later
// one holds newer versions and tombstones, whatever the cache budget.
#include <gtest/gtest.h>

#include "storage/read/read_test_support.h"

namespace velkor::storage {
namespace {

using testing::NodeVersion;
using testing::nid;
using testing::props;
using K = core::DataType::Kind;

constexpr uint64_t kRows = 150000;

class PagedLookupTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fx_ = new testing::ReadFixture();
    fx_->schema().labels["Person"] = core::LabelDef{
        "Person", {{"age", core::DataType::of(K::kInt64), true}, {"name", core::DataType::of(K::kUtf8), true}}};
    std::vector<NodeVersion> rows;
    for (uint64_t n = 1; n <= kRows; ++n) {
      if (n % 101 == 0) {
        rows.push_back(NodeVersion{nid(n), n, {}, std::nullopt});
        continue;
      }
      core::PropertyMap p;
      if (n % 3 != 0) p.emplace("age", int64_t(n % 90));
      if (n % 4 != 0) p.emplace("name", "p" + std::to_string(n % 1000));
      if (n % 17 == 0) p.emplace("note", "overflow " + std::to_string(n));
      std::vector<std::string> labels{"Person"};
      if (n % 5 == 0) labels.push_back("Extra");
      rows.push_back(NodeVersion{nid(n), n, labels, p});
    }
    big_ = fx_->add_node_table("Person", std::move(rows));
    // A later table: newer versions, deletions, and ids the first lacks.
    std::vector<NodeVersion> later;
    for (uint64_t n = 7; n <= kRows + 500; n += 997) {
      if (n % 2 == 0) {
        later.push_back(NodeVersion{nid(n), kRows + n, {}, std::nullopt});
      } else {
        later.push_back(NodeVersion{nid(n), kRows + n, {"Person"}, props({{"age", int64_t(1000 + n)}})});
      }
    }
    fx_->add_node_table("Person", std::move(later));
  }
  static void TearDownTestSuite() { delete fx_; }

  static std::vector<uint64_t> sample_ids() {
    std::vector<uint64_t> ids;
    for (uint64_t n = 1; n <= kRows + 600; n += 373) ids.push_back(n);
    for (uint64_t n : {8192ul, 8193ul, 131072ul, 131073ul, 131074ul, kRows, kRows + 1, 7ul, 1004ul, 1011ul, 101ul}) {
      ids.push_back(n);
    }
    return ids;
  }

  // The cache-less read answers every id first; then `caches` answer the same.
  static void expect_same_answers(const SessionCaches& caches, uint64_t ranged_threshold) {
    SessionCaches none;
    auto oracle = fx_->snapshot(none);
    auto snap = fx_->snapshot(caches);
    snap->TEST_set_ranged_read_threshold(ranged_threshold);
    for (uint64_t n : sample_ids()) {
      SCOPED_TRACE(n);
      auto want = oracle->lookup_node("Person", nid(n));
      auto got = snap->lookup_node("Person", nid(n));
      ASSERT_TRUE(want.ok() && got.ok()) << (got.ok() ? want.error().message() : got.error().message());
      EXPECT_EQ(*got, *want);
      auto want_any = oracle->lookup_node_any_label(nid(n));
      auto got_any = snap->lookup_node_any_label(nid(n));
      ASSERT_TRUE(want_any.ok() && got_any.ok());
      EXPECT_EQ(*got_any, *want_any);
    }
  }

  static testing::ReadFixture* fx_;
  static SstDescriptor big_;
};
testing::ReadFixture* PagedLookupTest::fx_ = nullptr;
SstDescriptor PagedLookupTest::big_;

TEST_F(PagedLookupTest, TablesHeldWholeAnswerAsTheCachelessRead) {
  expect_same_answers(testing::all_caches(), UINT64_MAX);
}

TEST_F(PagedLookupTest, TablesReadByRangesAnswerAsTheCachelessRead) {
  expect_same_answers(testing::all_caches(), 0);
}

TEST_F(PagedLookupTest, AOneByteBudgetStillAnswersRight) {
  expect_same_answers(testing::all_caches(1), UINT64_MAX);
  expect_same_answers(testing::all_caches(1), 0);
}

// A table read by ranges: its first lookup reads the footer (with the page
// index) and the row's group in one request; once the index is known, a
// lookup fetches a page per column (and its dictionary), all small.
TEST_F(PagedLookupTest, LookupsAfterTheFirstFetchAFewSmallPages) {
  SessionCaches caches = testing::all_caches();
  auto big_table_gets = [&] {
    std::vector<testing::CountingStore::Get> out;
    for (const auto& g : fx_->store()->gets()) {
      if (g.path.ends_with(".parquet") && g.path.find(core::format_node_id(big_.id)) != std::string::npos) {
        out.push_back(g);
      }
    }
    return out;
  };
  auto snap = fx_->snapshot(caches);
  snap->TEST_set_ranged_read_threshold(0);
  fx_->store()->clear();
  ASSERT_TRUE(snap->lookup_node("Person", nid(140001)).ok());
  EXPECT_LE(big_table_gets().size(), 2u);

  fx_->store()->clear();
  auto again = fx_->snapshot(caches);
  again->TEST_set_ranged_read_threshold(0);
  auto node = again->lookup_node("Person", nid(70001));
  ASSERT_TRUE(node.ok() && node->has_value());
  auto gets = big_table_gets();
  ASSERT_FALSE(gets.empty());
  uint64_t page_bytes = 0;
  for (const auto& g : gets) {
    ASSERT_TRUE(g.range && g.range->end);
    page_bytes += *g.range->end - g.range->start;
  }
  // node_id, tombstone, lsn, schema_version, overflow, labels, age, name:
  // each a page, and a dictionary page for some (the overflow texts' one
  // is the largest), far less than the row group.
  EXPECT_LE(gets.size(), 16u);
  EXPECT_LT(page_bytes, big_.size_bytes / 3);
}

}  // namespace
}  // namespace velkor::storage
