// The cycle and clique counts are taken for the shapes they answer, as
// their events show, and give way to the path count and the multiway join
// for the others; every count is checked against loops over the graph's
// adjacency matrix.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>

#include "core/test_support.h"
#include "query/runner/run_cypher.h"
#include "query/testing/memory_database.h"
#include "storage/database/database.h"

namespace velkor::query {
namespace {

using core::RuntimeValue;

constexpr int kNodes = 12;

using core::testing::events;

// i -> j when (j - i) mod kNodes is 1, 2 or 5, and node 0 a hub both ways.
bool linked(int i, int j) {
  if (i == j) return false;
  const int step = ((j - i) % kNodes + kNodes) % kNodes;
  return step == 1 || step == 2 || step == 5 || i == 0 || j == 0;
}

int64_t cycles(int k) {
  int64_t rows = 0;
  for (int a = 0; a < kNodes; ++a) {
    for (int b = 0; b < kNodes; ++b) {
      for (int c = 0; c < kNodes; ++c) {
        if (k == 3) {
          rows += linked(a, b) && linked(b, c) && linked(c, a);
          continue;
        }
        for (int d = 0; d < kNodes; ++d) {
          // A walk that takes a -> b twice (a = c, b = d) is no row.
          if (a == c && b == d) continue;
          rows += linked(a, b) && linked(b, c) && linked(c, d) && linked(d, a);
        }
      }
    }
  }
  return rows;
}

int64_t transitive_cliques() {
  int64_t rows = 0;
  for (int a = 0; a < kNodes; ++a)
    for (int b = 0; b < kNodes; ++b)
      for (int c = 0; c < kNodes; ++c)
        for (int d = 0; d < kNodes; ++d)
          rows += linked(a, b) && linked(a, c) && linked(a, d) && linked(b, c) && linked(b, d) && linked(c, d);
  return rows;
}

class CycleCountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = testing::open_memory_database("cycle-count-");
    ASSERT_NE(db_, nullptr);
    ASSERT_TRUE(run("UNWIND range(0, " + std::to_string(kNodes - 1) + ") AS i CREATE (:V {i: i})").ok());
    for (int i = 0; i < kNodes; ++i) {
      for (int j = 0; j < kNodes; ++j) {
        if (!linked(i, j)) continue;
        ASSERT_TRUE(run("MATCH (a:V {i: " + std::to_string(i) + "}), (b:V {i: " + std::to_string(j) +
                        "}) CREATE (a)-[:E]->(b)")
                        .ok());
      }
    }
  }

  StatementOutcome run(const std::string& text, const QueryLimits& limits = {}) {
    return run_cypher(*db_, text, {}, limits);
  }

  void flush() {
    ASSERT_TRUE(testing::flush_memtable(*db_));
  }

  // The count `text` returns, and how many times `event` was recorded.
  std::pair<int64_t, uint64_t> count(const std::string& text, const std::string& event,
                                     const QueryLimits& limits = {}) {
    const uint64_t before = events(event);
    auto outcome = run(text, limits);
    EXPECT_TRUE(outcome.ok()) << text << ": " << (outcome.ok() ? "" : outcome.error().message);
    if (!outcome.ok() || outcome.value().rows.size() != 1) return {-1, 0};
    const RuntimeValue& n = outcome.value().rows.front().at("n");
    return {n.get_if<int64_t>() ? *n.get_if<int64_t>() : -1, events(event) - before};
  }

  std::shared_ptr<storage::Database> db_;
};

constexpr const char* kTriangle = "MATCH (a:V)-[:E]->(b:V)-[:E]->(c:V)-[:E]->(a) RETURN count(*) AS n";
constexpr const char* kFourCycle = "MATCH (a:V)-[:E]->(b:V)-[:E]->(c:V)-[:E]->(d:V)-[:E]->(a) RETURN count(*) AS n";
constexpr const char* kClique =
    "MATCH (a:V)-[:E]->(b:V), (a)-[:E]->(c:V), (a)-[:E]->(d:V), (b)-[:E]->(c), (b)-[:E]->(d), (c)-[:E]->(d) "
    "RETURN count(*) AS n";

TEST_F(CycleCountTest, CountsCyclesAndCliquesFromTheView) {
  ASSERT_GT(cycles(3), 0);
  EXPECT_EQ(count(kTriangle, "walker::cycle_count.ran"), std::pair(cycles(3), uint64_t{1}));
  EXPECT_EQ(count(kFourCycle, "walker::cycle_count.ran"), std::pair(cycles(4), uint64_t{1}));
  EXPECT_EQ(count("MATCH (a)<-[:E]-(b)<-[:E]-(c)<-[:E]-(a) RETURN count(a) AS n", "walker::cycle_count.ran"),
            std::pair(cycles(3), uint64_t{1}));
  ASSERT_GT(transitive_cliques(), 0);
  EXPECT_EQ(count(kClique, "walker::clique_count.ran"), std::pair(transitive_cliques(), uint64_t{1}));
}

TEST_F(CycleCountTest, TrianglesWhoseStepsTurn) {
  int64_t turned = 0;
  for (int a = 0; a < kNodes; ++a)
    for (int b = 0; b < kNodes; ++b)
      for (int c = 0; c < kNodes; ++c) turned += linked(a, b) && linked(c, b) && linked(c, a);
  ASSERT_GT(turned, 0);
  EXPECT_EQ(count("MATCH (a:V)-[:E]->(b:V)<-[:E]-(c:V)-[:E]->(a) RETURN count(*) AS n", "walker::cycle_count.ran"),
            std::pair(turned, uint64_t{1}));
  // A self-loop lets a node repeat: the path count answers.
  ASSERT_TRUE(run("MATCH (a:V {i: 3}) CREATE (a)-[:E]->(a)").ok());
  auto rel = [](int i, int j) { return linked(i, j) || (i == 3 && j == 3); };
  int64_t with_loop = 0;
  for (int a = 0; a < kNodes; ++a)
    for (int b = 0; b < kNodes; ++b)
      for (int c = 0; c < kNodes; ++c) {
        const std::pair<int, int> r1{a, b}, r2{c, b}, r3{c, a};
        with_loop += rel(a, b) && rel(c, b) && rel(c, a) && r1 != r2 && r1 != r3 && r2 != r3;
      }
  ASSERT_GT(with_loop, turned);
  EXPECT_EQ(count("MATCH (a:V)-[:E]->(b:V)<-[:E]-(c:V)-[:E]->(a) RETURN count(*) AS n", "walker::cycle_count.ran"),
            std::pair(with_loop, uint64_t{0}));
}

TEST_F(CycleCountTest, OtherShapesGiveWayAndCountTheSame) {
  struct Case {
    std::string text;
    int64_t expected;
  };
  // Node 0's i is 0: a test that holds for every node changes no count.
  const Case cases[] = {
      {"MATCH (a:V)-[:E]->(b:V)-[:E]->(c:V)-[:E]->(a) WHERE b.i >= 0 RETURN count(*) AS n", cycles(3)},
      {"MATCH (a:V)-[:E]->(b:V)-[:E]->(c:V {i: 0})-[:E]->(a) RETURN count(*) AS n", -1},
      {"MATCH (a:V)-[:E]->(b:V)-[:E]->(c:W)-[:E]->(a) RETURN count(*) AS n", 0},
      {"MATCH (a:V)-[:E]->(b:V)-[:E]->(c:V)-[:E]->(a) RETURN count(DISTINCT b) AS n", -1},
      {"MATCH (a:V)-[:E]->(b:V)-[:E]->(c:V)-[:E]->(a) RETURN a.i % 2 AS k, count(*) AS n ORDER BY k LIMIT 1", -1},
      {"MATCH (a:V)-[:E]->(b:V)-[r:E]->(c:V)-[:E]->(a) WHERE r.w IS NULL RETURN count(*) AS n", cycles(3)},
      {"MATCH (a:V)-[:E]->(b:V) MATCH (b)-[:E]->(c:V)-[:E]->(a) RETURN count(*) AS n", cycles(3)},
  };
  for (const Case& c : cases) {
    const auto [n, ran] = count(c.text, "walker::cycle_count.ran");
    EXPECT_EQ(ran, 0u) << c.text;
    if (c.expected >= 0) EXPECT_EQ(n, c.expected) << c.text;
  }
  // Triangles through node 0 as c: by the matrix.
  int64_t through_zero = 0;
  for (int a = 0; a < kNodes; ++a)
    for (int b = 0; b < kNodes; ++b) through_zero += linked(a, b) && linked(b, 0) && linked(0, a);
  EXPECT_EQ(count(cases[1].text, "walker::cycle_count.ran").first, through_zero);
  // A row cap leaves the count to the operators, which answer within it.
  QueryLimits capped;
  capped.row_cap = 1000000;
  EXPECT_EQ(count(kTriangle, "walker::cycle_count.ran", capped), std::pair(cycles(3), uint64_t{0}));
}

TEST_F(CycleCountTest, ASelfLoopLeavesTheCliqueToTheJoin) {
  ASSERT_TRUE(run("MATCH (a:V {i: 3}) CREATE (a)-[:E]->(a)").ok());
  const auto [n, ran] = count(kClique, "walker::clique_count.ran");
  EXPECT_EQ(ran, 0u);
  EXPECT_EQ(n, transitive_cliques());
  // Cycles count the loop's walks: a -> a -> b -> a for a = 3.
  int64_t extra = 0;
  for (int b = 0; b < kNodes; ++b) extra += linked(3, b) && linked(b, 3);
  EXPECT_EQ(count(kTriangle, "walker::cycle_count.ran"), std::pair(cycles(3) + 3 * extra, uint64_t{1}));
}

TEST_F(CycleCountTest, ChargesTheViewToTheStatement) {
  QueryLimits limits;
  limits.memory_guard_bytes = 512;  // below what the twelve nodes' view holds
  auto outcome = run(kTriangle, limits);
  ASSERT_FALSE(outcome.ok());
  EXPECT_NE(outcome.error().message.find("CycleCount"), std::string::npos) << outcome.error().message;
  // The client answers afterwards.
  EXPECT_EQ(count(kTriangle, "walker::cycle_count.ran").first, cycles(3));
}

// Directed triangles of an edge set, one row per starting node.
int64_t triangles_of(const std::set<std::pair<int, int>>& edges) {
  int64_t rows = 0;
  for (const auto& [a, b] : edges) {
    for (const auto& [b2, c] : edges) {
      if (b2 == b && a != c && b != c && edges.contains({c, a})) ++rows;
    }
  }
  return rows;
}

// The view is kept for later statements over the same tables, and built
// again when the memtable adds to it or a flush makes other tables; every
// count is the plain loop's.
TEST_F(CycleCountTest, KeepsTheViewWhileTheTablesStayTheSame) {
  std::set<std::pair<int, int>> edges;
  for (int i = 0; i < kNodes; ++i)
    for (int j = 0; j < kNodes; ++j)
      if (linked(i, j)) edges.insert({i, j});
  const std::string kept = "walker::cycle_count.view_reused";
  struct Step {
    std::string name;
    std::string write;  // then the triangle count, twice
    std::pair<int, int> added;
    bool flushed;
    uint64_t reused;  // by the two counts
  };
  const Step steps[] = {
      {"in the memtable", "", {-1, -1}, false, 0},
      {"flushed", "", {-1, -1}, true, 1},
      {"a node in the memtable", "CREATE (:V {i: 100})", {-1, -1}, false, 0},
      {"flushed again", "", {-1, -1}, true, 1},
      {"a relationship in the memtable", "MATCH (a:V {i: 4}), (b:V {i: 1}) CREATE (a)-[:E]->(b)", {4, 1}, false, 0},
      {"flushed a third time", "", {-1, -1}, true, 1},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    if (!step.write.empty()) ASSERT_TRUE(run(step.write).ok());
    if (step.added.first >= 0) edges.insert(step.added);
    if (step.flushed) flush();
    const uint64_t before = events(kept);
    EXPECT_EQ(count(kTriangle, "walker::cycle_count.ran"), std::pair(triangles_of(edges), uint64_t{1}));
    EXPECT_EQ(count(kTriangle, "walker::cycle_count.ran"), std::pair(triangles_of(edges), uint64_t{1}));
    EXPECT_EQ(events(kept) - before, step.reused);
  }
  // The four-cycle count of the same label and type takes the kept view.
  EXPECT_EQ(count(kFourCycle, kept).second, 1u);
}

TEST_F(CycleCountTest, StopsAtTheDeadline) {
  QueryLimits limits;
  limits.deadline = storage::ReadClock::now();
  auto outcome = run(kTriangle, limits);
  EXPECT_FALSE(outcome.ok());
}

}  // namespace
}  // namespace velkor::query
