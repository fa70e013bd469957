// The batch pipelines against a plain model of the nodes, in memory and
// after a flush: grouped aggregates over expression keys, top-k by an
// expression with SKIP, filters with CASE and string predicates; the
// pipeline's count event shows it ran, and none runs with the switch off.
// Failures read as the row executor's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/test_support.h"
#include "query/runner/run_cypher.h"
#include "query/testing/memory_database.h"

namespace velkor::query {
namespace {

using core::RuntimeValue;

constexpr int64_t kNodes = 5000;

using core::testing::events;

// The model's copy of one stored :P node; an empty `s` stands for a null property.
struct Node {
  int64_t i;
  std::optional<double> s;
  int64_t g;
};

// Each test runs twice: with parameter false the nodes stay in the memtable, with true they are
// flushed first. The environment switch is cleared before and after each test, so the one that
// sets it cannot affect the next.
class BatchPipelineTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ::unsetenv("VELKOR_BATCH_EXEC");
    db_ = testing::open_memory_database("batch-pipeline-", 1 << 24);
    ASSERT_NE(db_, nullptr);
    // These formulas must stay equal to those in the CREATE below, or the model and the store
    // drift apart. For i = 12, 444 % 101 = 40 gives s = 10.0, and g is 5; for i = 11, s is null.
    // Dividing by 4 keeps each value exact in binary, so the tests can compare doubles with ==.
    for (int64_t i = 0; i < kNodes; ++i) {
      std::optional<double> s;
      if (i % 11 != 0) s = static_cast<double>((i * 37) % 101) / 4.0;
      nodes_.push_back(Node{i, s, i % 7});
    }
    ASSERT_TRUE(run("UNWIND range(0, " + std::to_string(kNodes - 1) +
                    ") AS i CREATE (:P {i: i, s: CASE WHEN i % 11 = 0 THEN null ELSE toFloat((i * 37) % 101) / 4.0 END, "
                    "g: i % 7, name: 'n' + toString(i)})")
                    .ok());
    if (GetParam()) {
      ASSERT_TRUE(testing::flush_memtable(*db_));
      // A newer version of some nodes in memory over the table.
      ASSERT_TRUE(run("MATCH (n:P) WHERE n.i < 40 SET n.g = 6").ok());
      // Mirrors the SET in the model, which would otherwise keep the old groups of these 40 nodes.
      for (int64_t i = 0; i < 40; ++i) nodes_[i].g = 6;
    }
  }
  void TearDown() override { ::unsetenv("VELKOR_BATCH_EXEC"); }

  StatementOutcome run(const std::string& text) { return run_cypher(*db_, text, {}); }

  std::shared_ptr<storage::Database> db_;
  std::vector<Node> nodes_;
};

TEST_P(BatchPipelineTest, GroupsByAnExpressionAsTheModel) {
  // The counter is cumulative, so the test compares it with its value before the query; exactly
  // one more shows that a pipeline answered it.
  const uint64_t before = events("batch::pipeline.ran");
  auto outcome = run("MATCH (n:P) WHERE n.i % 3 = 0 RETURN n.g * 10 + 1 AS k, count(*) AS c, sum(n.i) AS s, "
                     "max(n.s) AS m");
  ASSERT_TRUE(outcome.ok()) << outcome.error().message;
  EXPECT_EQ(events("batch::pipeline.ran"), before + 1);
  std::map<int64_t, std::tuple<int64_t, int64_t, std::optional<double>>> model;
  for (const Node& n : nodes_) {
    if (n.i % 3 != 0) continue;
    // A new key starts with zero counts and an empty maximum, so a group without any non-null `s`
    // would expect a null max.
    auto& [c, s, m] = model[n.g * 10 + 1];
    ++c;
    s += n.i;
    // A null `s` is passed over by max, though the row has already been counted and summed.
    if (n.s && (!m || *n.s > *m)) m = n.s;
  }
  ASSERT_EQ(outcome.value().rows.size(), model.size());
  for (const Row& row : outcome.value().rows) {
    // at() throws on a key the model lacks, so an unexpected group fails the test.
    const auto& [c, s, m] = model.at(*row.at("k").get_if<int64_t>());
    EXPECT_EQ(row.at("c"), RuntimeValue(c));
    EXPECT_EQ(row.at("s"), RuntimeValue(s));
    EXPECT_EQ(row.at("m"), m ? RuntimeValue(*m) : RuntimeValue());
  }
}

TEST_P(BatchPipelineTest, TopKByAnExpressionWithSkipAsTheModel) {
  auto outcome = run("MATCH (n:P) WHERE n.name STARTS WITH 'n1' OR n.name ENDS WITH '7' "
                     "RETURN n.i AS i ORDER BY n.s * n.g DESC, n.i SKIP 3 LIMIT 7");
  ASSERT_TRUE(outcome.ok()) << outcome.error().message;
  std::vector<std::pair<std::optional<double>, int64_t>> keyed;
  for (const Node& n : nodes_) {
    const std::string name = "n" + std::to_string(n.i);
    // The two conditions overlap: n17 meets both, n27 only the suffix and n12 only the prefix, and
    // n17 must still appear once.
    if (!name.starts_with("n1") && !name.ends_with("7")) continue;
    std::optional<double> key;
    if (n.s) key = *n.s * static_cast<double>(n.g);
    keyed.emplace_back(key, n.i);
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    // Nulls come after all values in the descending order. Equal keys are common, as each node
    // with g = 0 and a non-null `s` has key 0, so the ascending unique `i` is what makes the
    // expected order fully determined.
    if (a.first.has_value() != b.first.has_value()) return a.first.has_value();
    if (a.first && *a.first != *b.first) return *a.first > *b.first;
    return a.second < b.second;
  });
  std::vector<int64_t> want;
  // SKIP 3 drops positions 0 to 2 and LIMIT 7 keeps 3 to 9.
  for (size_t k = 3; k < 10; ++k) want.push_back(keyed[k].second);
  std::vector<int64_t> got;
  for (const Row& row : outcome.value().rows) got.push_back(*row.at("i").get_if<int64_t>());
  EXPECT_EQ(got, want);
}

TEST_P(BatchPipelineTest, CaseBandsCountedAsTheModel) {
  auto outcome = run("MATCH (n:P) RETURN CASE WHEN n.s IS NULL THEN 'none' WHEN n.s < 10 THEN 'low' "
                     "ELSE 'high' END AS band, count(*) AS c");
  ASSERT_TRUE(outcome.ok()) << outcome.error().message;
  std::map<std::string, int64_t> model;
  // Null is tested first because reading an empty optional is undefined. The bound is strict: s =
  // 10.0, as for i = 12, counts as high.
  for (const Node& n : nodes_) ++model[!n.s ? "none" : *n.s < 10 ? "low" : "high"];
  std::map<std::string, int64_t> got;
  for (const Row& row : outcome.value().rows) got[*row.at("band").get_if<std::string>()] = *row.at("c").get_if<int64_t>();
  EXPECT_EQ(got, model);
}

TEST_P(BatchPipelineTest, SwitchedOffNoPipelineRunsAndFailuresReadAlike) {
  // The factor is 2^62, so i = 1 still fits in an int64 and i = 2 gives 2^63, one past the largest
  // value.
  const std::string overflow = "MATCH (n:P) RETURN sum(n.i * 4611686018427387904) AS s";
  // The divisor is 0 on each row, and the filter keeps the failure away from the first nodes
  // scanned.
  const std::string division = "MATCH (n:P) WHERE n.i > 10 RETURN n.i / (n.g - n.g) AS q";
  // Both statements run here with the switch unset, before it is set to 0 for the second round;
  // the error messages of the two rounds are then compared.
  auto batched_overflow = run(overflow);
  auto batched_division = run(division);
  ::setenv("VELKOR_BATCH_EXEC", "0", 1);
  const uint64_t before = events("batch::pipeline.ran");
  auto rows_overflow = run(overflow);
  auto rows_division = run(division);
  EXPECT_EQ(events("batch::pipeline.ran"), before);
  ASSERT_FALSE(batched_overflow.ok());
  ASSERT_FALSE(rows_overflow.ok());
  EXPECT_EQ(batched_overflow.error().message, rows_overflow.error().message);
  ASSERT_FALSE(batched_division.ok());
  ASSERT_FALSE(rows_division.ok());
  EXPECT_EQ(batched_division.error().message, rows_division.error().message);
}

// Bool() supplies false and true, and the lambda turns them into readable test name suffixes.
INSTANTIATE_TEST_SUITE_P(Stores, BatchPipelineTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "flushed" : "memtable"; });

}  // namespace
}  // namespace velkor::query
