// A count of one step filtered by a comparison of the two ends' properties
// is answered over the step laid out by the node table's rows where that
// layout and the ends' typed columns decide it, as its count event shows,
// and by the operators elsewhere (relationships or nodes in the memtable,
// texts compared, the path switched off); either way the answer is a
// plain count over the same relationships.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/test_support.h"
#include "query/exec/walker/skewed_pairs_test_graph.h"
#include "query/runner/run_cypher.h"
#include "query/testing/memory_database.h"
#include "storage/database/database.h"

namespace velkor::query {
namespace {

constexpr int kNodes = 50;
constexpr const char* kEvent = "walker::step_comparison_count.ran";

// Node i: age i % 9, score (i % 5) / 2.0, name "n<i % 3>".
int age_of(int i) { return i % 9; }
double score_of(int i) { return (i % 5) / 2.0; }

using core::testing::events;

struct Case {
  std::string text;
  bool (*counts)(int source, int target);
  bool numeric;  // the layout may answer it
};

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"MATCH (a:V)-[:E]->(b:V) WHERE a.age < b.age RETURN count(*) AS n",
       [](int a, int b) { return age_of(a) < age_of(b); }, true},
      {"MATCH (a:V)<-[:E]-(b:V) WHERE a.age >= b.age RETURN count(*) AS n",
       [](int a, int b) { return age_of(b) >= age_of(a); }, true},
      {"MATCH (a:V)-[r:E]->(b) WHERE b.score <> a.age AND a.age > 2 RETURN count(r) AS n",
       [](int a, int b) { return score_of(b) != age_of(a) && age_of(a) > 2; }, true},
      {"MATCH (a:V)-[:E]->(b:V) WHERE a.score = b.score AND b.age <= 4 RETURN count(*) AS n",
       [](int a, int b) { return score_of(a) == score_of(b) && age_of(b) <= 4; }, true},
      {"MATCH (a:V)-[:E]->(b:V) WHERE a.name < b.name RETURN count(*) AS n",
       [](int a, int b) { return a % 3 < b % 3; }, false},
  };
  return all;
}

class StepComparisonCountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = testing::open_memory_database("step-comparison-", 8 << 20);
    ASSERT_NE(db_, nullptr);
    ASSERT_TRUE(run("UNWIND range(0, " + std::to_string(kNodes - 1) +
                    ") AS i CREATE (:V {i: i, age: i % 9, score: (i % 5) / 2.0, name: 'n' + toString(i % 3)})")
                    .ok());
    add(testing::skewed_pairs(5, kNodes, 250, {0, 7}));
  }

  void add(const std::set<std::pair<int, int>>& pairs) {
    edges_.insert(pairs.begin(), pairs.end());
    ASSERT_TRUE(run(testing::create_pairs_statement(pairs)).ok());
  }

  StatementOutcome run(const std::string& text) { return run_cypher(*db_, text, {}, {}); }

  void flush() {
    ASSERT_TRUE(testing::flush_memtable(*db_));
  }

  // Each case's answer against the plain count; how many of them the
  // layout answered, and whether those were the numeric ones.
  std::pair<uint64_t, uint64_t> check_all(const std::string& state) {
    uint64_t taken = 0, numeric_taken = 0;
    for (const Case& c : cases()) {
      const uint64_t before = events(kEvent);
      auto outcome = run(c.text);
      EXPECT_TRUE(outcome.ok()) << c.text << ": " << (outcome.ok() ? "" : outcome.error().message);
      if (!outcome.ok() || outcome.value().rows.size() != 1) continue;
      int64_t expected = 0;
      for (const auto& [a, b] : edges_) expected += c.counts(a, b) ? 1 : 0;
      EXPECT_EQ(*outcome.value().rows.front().at("n").get_if<int64_t>(), expected) << state << ": " << c.text;
      const uint64_t ran = events(kEvent) - before;
      taken += ran;
      numeric_taken += c.numeric ? ran : 0;
    }
    return {taken, numeric_taken};
  }

  std::shared_ptr<storage::Database> db_;
  std::set<std::pair<int, int>> edges_;
};

TEST_F(StepComparisonCountTest, TheLayoutAnswersNumericComparisonsOnceFlushed) {
  EXPECT_EQ(check_all("memtable").first, 0u);  // nodes and relationships in memory
  flush();
  const uint64_t numeric = 4;
  const uint64_t from_side_cars = events("storage::row_aligned_step.side_cars");
  EXPECT_EQ(check_all("flushed"), std::make_pair(numeric, numeric));  // texts go to the operators
  // One table each way: laid out from its side-cars, once per direction.
  EXPECT_EQ(events("storage::row_aligned_step.side_cars") - from_side_cars, 2u);
  EXPECT_EQ(check_all("flushed, again"), std::make_pair(numeric, numeric));
  {
    core::testing::ScopedEnv skip("VELKOR_SKIP_PATHS", "step_comparison_count");
    EXPECT_EQ(check_all("switched off").first, 0u);
  }
  add({{1, 2}, {2, 1}, {3, 3}});
  EXPECT_EQ(check_all("flushed and memtable").first, 0u);
  flush();
  const uint64_t from_blocks = events("storage::row_aligned_step.block");
  EXPECT_EQ(check_all("two tables"), std::make_pair(numeric, numeric));  // one block over both
  EXPECT_EQ(events("storage::row_aligned_step.block") - from_blocks, 2u);
}

// The layout is kept apart from the whole objects read: with every one of
// them evicted (as the reads of other statements would), the next count
// finds it laid out.
TEST_F(StepComparisonCountTest, TheLayoutOutlivesTheWholeObjectsRead) {
  flush();
  const uint64_t laid = events("storage::row_aligned_step.side_cars");
  EXPECT_EQ(check_all("flushed").second, 4u);
  EXPECT_EQ(events("storage::row_aligned_step.side_cars") - laid, 2u);
  db_->cache()->objects().fit_within(0);
  EXPECT_EQ(check_all("objects evicted").second, 4u);
  EXPECT_EQ(events("storage::row_aligned_step.side_cars") - laid, 2u);
}

// The count is chosen when the plan is made, from its shape alone (a text
// comparison too, which the data then leaves to the operators), and EXPLAIN
// names it; the switch keeps it out of the plan.
TEST_F(StepComparisonCountTest, ThePlanNamesTheCountWhereItsShapeFits) {
  auto chosen = [&](const std::string& text) {
    auto explained = run("EXPLAIN " + text);
    EXPECT_TRUE(explained.ok()) << text;
    if (!explained.ok()) return false;
    for (const Row& row : explained.value().rows) {
      const std::string* name = row.at("operator").get_if<std::string>();
      if (name != nullptr && *name == "StepComparisonCount") return true;
    }
    return false;
  };
  for (const Case& c : cases()) EXPECT_TRUE(chosen(c.text)) << c.text;
  EXPECT_FALSE(chosen("MATCH (a:V)-[:E]->(b:V) WHERE a.age < 3 RETURN count(*) AS n"));
  EXPECT_FALSE(chosen("MATCH (a:V)-[:E]->(b:V) WHERE a.age < b.age + 1 RETURN count(*) AS n"));
  core::testing::ScopedEnv skip("VELKOR_SKIP_PATHS", "step_comparison_count");
  for (const Case& c : cases()) EXPECT_FALSE(chosen(c.text)) << c.text;
}

TEST_F(StepComparisonCountTest, AGroupedCountTakesEachSourceRowsCountToItsValue) {
  flush();
  std::map<std::string, int64_t> expected;  // by name
  for (const auto& [a, b] : edges_) {
    if (age_of(a) < age_of(b)) expected["n" + std::to_string(a % 3)] += 1;
  }
  const uint64_t before = events(kEvent);
  auto outcome = run("MATCH (a:V)-[:E]->(b:V) WHERE a.age < b.age RETURN a.name AS k, count(*) AS n");
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(events(kEvent) - before, 1u);
  std::map<std::string, int64_t> counted;
  for (const Row& row : outcome.value().rows) {
    counted[*row.at("k").get_if<std::string>()] = *row.at("n").get_if<int64_t>();
  }
  EXPECT_EQ(counted, expected);
}

TEST_F(StepComparisonCountTest, DeletedRelationshipsInATableGoToTheOperators) {
  flush();
  ASSERT_TRUE(run("MATCH (a:V {i: 0})-[r:E]->(b:V) WHERE b.i < 20 DELETE r").ok());
  std::set<std::pair<int, int>> kept;
  for (const auto& [a, b] : edges_) {
    if (!(a == 0 && b < 20)) kept.insert({a, b});
  }
  edges_ = kept;
  EXPECT_EQ(check_all("deleted in the memtable").first, 0u);
  flush();
  EXPECT_EQ(check_all("deleted in a table").first, 0u);  // tombstones among the step's tables
}

}  // namespace
}  // namespace velkor::query
