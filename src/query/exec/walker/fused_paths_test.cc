// The fused paths (scan TopN, scan aggregation, expansion group counts) are
// taken for the statements they are made for, as their count events show,
// and answer what a plain computation over the same graph gives; and the
// optimiser switch, when off, leaves the lowered plan as it is.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/test_support.h"
#include "query/cost/statistics.h"
#include "query/optimize/optimize.h"
#include "query/parser/statement_parser.h"
#include "query/plan/lower.h"
#include "query/runner/run_cypher.h"
#include "query/testing/memory_database.h"

namespace velkor::query {
namespace {

using core::RuntimeValue;

constexpr int64_t kNodes = 40;

// The graph, as formulas that both the set-up and the expectations use:
// node i has g = i % 4; it links to (7i + 1) % 40 and (i + 3) % 40 (one
// relationship when the two coincide).
int64_t group_of(int64_t i) { return i % 4; }
std::set<std::pair<int64_t, int64_t>> relationships() {
  std::set<std::pair<int64_t, int64_t>> out;
  for (int64_t i = 0; i < kNodes; ++i) {
    out.insert({i, (7 * i + 1) % kNodes});
    out.insert({i, (i + 3) % kNodes});
  }
  return out;
}

using core::testing::events;

Row row(std::initializer_list<std::pair<const std::string, RuntimeValue>> entries) { return Row(entries); }

class FusedPathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = testing::open_memory_database("fused-paths-");
    ASSERT_NE(db_, nullptr);
    ASSERT_TRUE(testing::build_graph(*db_, {"UNWIND range(0, 39) AS i CREATE (:P {i: i, g: i % 4})",
                                            "MATCH (a:P), (b:P) WHERE b.i = (7 * a.i + 1) % 40 OR b.i = (a.i + 3) % 40 "
                                            "CREATE (a)-[:T]->(b)"}));
  }

  StatementOutcome run(const std::string& text) { return run_cypher(*db_, text, {}); }

  // The rows of `text`, and how many times the count event `event` was
  // recorded while it ran.
  std::pair<std::vector<Row>, uint64_t> run_counting(const std::string& text, const std::string& event) {
    core::testing::ScopedEnv on("VELKOR_OPTIMIZE", nullptr);
    const uint64_t before = events(event);
    auto outcome = run(text);
    EXPECT_TRUE(outcome.ok()) << text << ": " << (outcome.ok() ? "" : outcome.error().message);
    if (!outcome.ok()) return {{}, 0};
    return {outcome.value().rows, events(event) - before};
  }

  plan::LogicalPlan lowered(const std::string& text) {
    auto parsed = parse_statement(text);
    EXPECT_TRUE(parsed.ok()) << text;
    auto plan = plan::lower_query(parsed.value());
    EXPECT_TRUE(plan.ok()) << text;
    return std::move(plan).value();
  }

  plan::LogicalPlan optimised(const plan::LogicalPlan& plan) {
    std::optional<plan::LogicalPlan> out;
    db_->with_session([&](storage::WriterSession& s) {
      out = optimize(plan::clone_plan(plan), cost::build_statistics(s.manifest().manifest));
    });
    return std::move(*out);
  }

  std::shared_ptr<storage::Database> db_;
};

TEST_F(FusedPathsTest, ScanTopNRunsAndKeepsTheLeadingNodes) {
  auto [rows, ran] = run_counting("MATCH (n:P) RETURN n.i AS i ORDER BY n.i DESC LIMIT 3", "walker::scan_top_n.ran");
  EXPECT_EQ(ran, 1u);
  EXPECT_EQ(rows, (std::vector<Row>{row({{"i", RuntimeValue(int64_t{39})}}), row({{"i", RuntimeValue(int64_t{38})}}),
                                    row({{"i", RuntimeValue(int64_t{37})}})}));

  // With a Filter and SKIP: the nodes of group 1 in ascending i are 1, 5, 9, ...
  std::tie(rows, ran) =
      run_counting("MATCH (n:P) WHERE n.g = 1 RETURN n.i AS i ORDER BY n.i SKIP 1 LIMIT 2", "walker::scan_top_n.ran");
  EXPECT_EQ(ran, 1u);
  EXPECT_EQ(rows, (std::vector<Row>{row({{"i", RuntimeValue(int64_t{5})}}), row({{"i", RuntimeValue(int64_t{9})}})}));
}

TEST_F(FusedPathsTest, ScanAggregateRunsAndCountsAndSumsEachGroup) {
  std::map<int64_t, std::pair<int64_t, int64_t>> groups;  // g -> (count, sum of i)
  for (int64_t i = 0; i < kNodes; ++i) {
    groups[group_of(i)].first += 1;
    groups[group_of(i)].second += i;
  }
  std::vector<Row> expected;
  for (const auto& [g, cs] : groups) {
    expected.push_back(
        row({{"g", RuntimeValue(g)}, {"c", RuntimeValue(cs.first)}, {"s", RuntimeValue(cs.second)}}));
  }
  auto [rows, ran] =
      run_counting("MATCH (n:P) RETURN n.g AS g, count(*) AS c, sum(n.i) AS s", "walker::scan_aggregate.ran");
  EXPECT_EQ(ran, 1u);
  EXPECT_EQ(rows, expected);

  std::tie(rows, ran) = run_counting("MATCH (n:P) WHERE n.i >= 30 RETURN count(*) AS c", "walker::scan_aggregate.ran");
  EXPECT_EQ(ran, 1u);
  EXPECT_EQ(rows, (std::vector<Row>{row({{"c", RuntimeValue(int64_t{10})}})}));
}

TEST_F(FusedPathsTest, ExpandGroupCountRunsAndCountsTheRelationshipsOfEachGroup) {
  std::map<int64_t, int64_t> by_source_group;
  std::map<int64_t, int64_t> by_target_group;
  for (auto [a, b] : relationships()) {
    by_source_group[group_of(a)] += 1;
    by_target_group[group_of(b)] += 1;
  }
  for (const auto& [text, counts] : std::vector<std::pair<std::string, std::map<int64_t, int64_t>*>>{
           {"MATCH (a:P)-[r:T]->(b) RETURN a.g AS g, count(*) AS n", &by_source_group},
           {"MATCH (a:P)-[r:T]->(b:P) RETURN b.g AS g, count(b) AS n", &by_target_group}}) {
    std::vector<Row> expected;
    for (const auto& [g, n] : *counts) expected.push_back(row({{"g", RuntimeValue(g)}, {"n", RuntimeValue(n)}}));
    auto [rows, ran] = run_counting(text, "walker::expand_group_count.ran");
    EXPECT_EQ(ran, 1u) << text;
    EXPECT_EQ(rows, expected) << text;
  }
}

TEST_F(FusedPathsTest, AStatementOfAnotherShapeTakesNoFusedPath) {
  // The sort key reads no property of the scanned node, so the scan TopN
  // leaves the statement to the operators; the answer is the same.
  auto [rows, ran] =
      run_counting("MATCH (n:P) WITH n, n.i * 2 AS d RETURN d ORDER BY d DESC LIMIT 1", "walker::scan_top_n.ran");
  EXPECT_EQ(ran, 0u);
  EXPECT_EQ(rows, (std::vector<Row>{row({{"d", RuntimeValue(int64_t{78})}})}));
}

TEST_F(FusedPathsTest, TheOptimiserSwitchOffLeavesTheLoweredPlan) {
  for (const char* text : {"MATCH ()-[r:T]->() RETURN count(r) AS c",
                           "MATCH (a:P), (b:P) WHERE a.i = b.g RETURN a.i AS a, b.i AS b",
                           "MATCH (a:P)-[:T]->(b:P) WHERE a.i = 3 RETURN b.i AS b"}) {
    const plan::LogicalPlan plan = lowered(text);
    {
      core::testing::ScopedEnv on("VELKOR_OPTIMIZE", nullptr);
      EXPECT_FALSE(plan::plan_equals(optimised(plan), plan)) << text << ": the passes change this plan";
    }
    for (const char* off : {"off", "OFF", "0", "false", "no"}) {
      core::testing::ScopedEnv switched("VELKOR_OPTIMIZE", off);
      EXPECT_TRUE(plan::plan_equals(optimised(plan), plan)) << text << " with " << off;
    }
  }
}

}  // namespace
}  // namespace velkor::query
