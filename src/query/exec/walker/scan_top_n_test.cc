// The fused top-k over a label scan gives the rows a plain model's sort
// gives (nulls last, ties in creation order), in memory and after a flush;
// over flushed tables alone it reads only the kept rows' ids, as its count
// event shows, and with a newer version in memory it reads every id.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/test_support.h"
#include "query/runner/run_cypher.h"
#include "query/testing/memory_database.h"

namespace velkor::query {
namespace {

using core::RuntimeValue;

constexpr int64_t kNodes = 3000;
constexpr const char* kPlaced = "scan_top_n.kept_ids_by_place";

using core::testing::events;

class ScanTopNTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    db_ = testing::open_memory_database("scan-top-n-", 1 << 24);
    ASSERT_NE(db_, nullptr);
    // Scores with ties and gaps: a few of 40 values, none on every 7th node.
    std::mt19937_64 rng(17);
    for (int64_t i = 0; i < kNodes; ++i) {
      std::optional<double> score;
      if (i % 7 != 0) score = static_cast<double>(rng() % 40) / 4.0;
      scores_.push_back(score);
    }
    std::string list;
    for (int64_t i = 0; i < kNodes; ++i) {
      list += (i == 0 ? "" : ", ") + (scores_[i] ? std::to_string(*scores_[i]) : std::string("null"));
    }
    ASSERT_TRUE(run("UNWIND range(0, " + std::to_string(kNodes - 1) + ") AS i WITH i, [" + list +
                    "][i] AS s CREATE (:P {i: i, s: s, name: 'n' + toString(i)})")
                    .ok());
    if (GetParam()) {
      ASSERT_TRUE(testing::flush_memtable(*db_));
    }
  }

  StatementOutcome run(const std::string& text) { return run_cypher(*db_, text, {}); }

  // The model's `i` of the first `limit` nodes after `skip`, by s descending
  // (nulls last), ties in creation order.
  std::vector<int64_t> model(size_t skip, size_t limit) const {
    std::vector<int64_t> order(kNodes);
    for (int64_t i = 0; i < kNodes; ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](int64_t a, int64_t b) {
      if (!scores_[a] || !scores_[b]) return scores_[a].has_value() && !scores_[b].has_value();
      return *scores_[a] > *scores_[b];
    });
    return std::vector<int64_t>(order.begin() + skip, order.begin() + skip + limit);
  }

  // The returned `i` and names (checked), and how often the kept rows were
  // placed rather than taken with every id.
  std::pair<std::vector<int64_t>, uint64_t> top(size_t skip, size_t limit) {
    const uint64_t before = events(kPlaced);
    auto outcome = run("MATCH (n:P) RETURN n.i AS i, n.name AS name ORDER BY n.s DESC SKIP " + std::to_string(skip) +
                       " LIMIT " + std::to_string(limit));
    EXPECT_TRUE(outcome.ok()) << (outcome.ok() ? "" : outcome.error().message);
    std::vector<int64_t> out;
    if (!outcome.ok()) return {out, 0};
    for (const Row& row : outcome.value().rows) {
      const int64_t i = *row.at("i").get_if<int64_t>();
      EXPECT_EQ(row.at("name"), RuntimeValue("n" + std::to_string(i)));
      out.push_back(i);
    }
    return {out, events(kPlaced) - before};
  }

  std::shared_ptr<storage::Database> db_;
  std::vector<std::optional<double>> scores_;
};

TEST_P(ScanTopNTest, KeptRowsAreTheModelsAndFlushedOnesAreReadByPlace) {
  for (auto [skip, limit] : {std::pair<size_t, size_t>{0, 10}, {5, 20}, {0, 1}}) {
    auto [rows, placed] = top(skip, limit);
    EXPECT_EQ(rows, model(skip, limit)) << skip << " " << limit;
    EXPECT_EQ(placed, GetParam() ? 1u : 0u);
  }
  if (!GetParam()) return;
  // A newer version in memory: every row comes with its id.
  ASSERT_TRUE(run("MATCH (n:P {i: 3}) SET n.s = 1000.0").ok());
  scores_[3] = 1000.0;
  auto [rows, placed] = top(0, 10);
  EXPECT_EQ(rows, model(0, 10));
  EXPECT_EQ(placed, 0u);
}

INSTANTIATE_TEST_SUITE_P(Stores, ScanTopNTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "flushed" : "memtable"; });

}  // namespace
}  // namespace velkor::query
