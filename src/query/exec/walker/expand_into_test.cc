// Steps between bound nodes and the steps that close cycles, with the
// special paths skipped so that the general operators answer: the events
// show the route taken, and every count is checked against loops over the
// graph's adjacency matrix, in the memtable and flushed.
#include "query/exec/walker/expand_into.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/test_support.h"
#include "query/runner/run_cypher.h"
#include "query/testing/memory_database.h"
#include "storage/database/database.h"

namespace velkor::query {
namespace {

using core::RuntimeValue;

constexpr int kNodes = 14;

using core::testing::events;

// i -> j when (j - i) mod kNodes is 1, 3 or 4, node 0 a hub both ways, and
// a few pairs both ways; self-loops on 5 and 9.
bool linked(int i, int j) {
  if (i == j) return i == 5 || i == 9;
  const int step = ((j - i) % kNodes + kNodes) % kNodes;
  return step == 1 || step == 3 || step == 4 || i == 0 || j == 0 || (step == kNodes - 1 && i % 3 == 0);
}

using core::testing::ScopedEnv;

class ExpandIntoTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    db_ = testing::open_memory_database("expand-into-");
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
    if (GetParam()) {
      ASSERT_TRUE(testing::flush_memtable(*db_));
    }
  }

  StatementOutcome run(const std::string& text) { return run_cypher(*db_, text, {}, {}); }

  // The count `text` returns, and how many times `event` was recorded.
  std::pair<int64_t, uint64_t> count(const std::string& text, const std::string& event) {
    const uint64_t before = events(event);
    auto outcome = run(text);
    EXPECT_TRUE(outcome.ok()) << text << ": " << (outcome.ok() ? "" : outcome.error().message);
    if (!outcome.ok() || outcome.value().rows.size() != 1) return {-1, 0};
    const RuntimeValue& n = outcome.value().rows.front().at("n");
    return {n.get_if<int64_t>() ? *n.get_if<int64_t>() : -1, events(event) - before};
  }

  std::shared_ptr<storage::Database> db_;
};

TEST_P(ExpandIntoTest, ReciprocalStepsAreLookedUp) {
  ScopedEnv skip("VELKOR_SKIP_PATHS", "all");
  // The row executor's lookup, not the batch pipelines' link test.
  ScopedEnv row_steps("VELKOR_BATCH_LINKS", "0");
  int64_t pairs = 0;
  for (int a = 0; a < kNodes; ++a)
    for (int b = 0; b < kNodes; ++b) pairs += a != b && linked(a, b) && linked(b, a);
  ASSERT_GT(pairs, 0);
  const auto [n, into] = count("MATCH (a:V)-[:E]->(b)-[:E]->(a) RETURN count(*) AS n", "walker::expand_into");
  EXPECT_EQ(n, pairs);
  EXPECT_GT(into, 0u);
}

TEST_P(ExpandIntoTest, TrianglesCloseByIntersectionOrNot) {
  ScopedEnv skip("VELKOR_SKIP_PATHS", "all");
  // The row executor's closing step, not the batch pipelines'.
  ScopedEnv row_steps("VELKOR_BATCH_LINKS", "0");
  int64_t rows = 0;
  for (int a = 0; a < kNodes; ++a)
    for (int b = 0; b < kNodes; ++b)
      for (int c = 0; c < kNodes; ++c) {
        // No relationship twice: a self-loop taken by two steps is one.
        const std::pair<int, int> r1{a, b}, r2{b, c}, r3{c, a};
        rows += linked(a, b) && linked(b, c) && linked(c, a) && r1 != r2 && r2 != r3 && r1 != r3;
      }
  ASSERT_GT(rows, 0);
  // count(a) reads a variable, so the rows are made: the step under the
  // closing one keeps only the partners that close it. count(*) is the
  // physical plan's ClosingCount, which makes none.
  const char* triangle = "MATCH (a:V)-[:E]->(b)-[:E]->(c)-[:E]->(a) RETURN count(a) AS n";
  EXPECT_EQ(count(triangle, "walker::expand.closing_cycle"), std::pair(rows, uint64_t{1}));
  EXPECT_EQ(count("MATCH (a:V)-[:E]->(b)-[:E]->(c)-[:E]->(a) RETURN count(*) AS n", "walker::closing_count.ran"),
            std::pair(rows, uint64_t{1}));
  ScopedEnv off("VELKOR_CLOSE_CYCLES", "0");
  EXPECT_EQ(count(triangle, "walker::expand.closing_cycle"), std::pair(rows, uint64_t{0}));
}

TEST_P(ExpandIntoTest, AnAntiPatternBetweenBoundNodesIsALookup) {
  int64_t far = 0;
  for (int a = 0; a < kNodes; ++a)
    for (int c = 0; c < kNodes; ++c) {
      bool two = false;
      for (int b = 0; b < kNodes; ++b) {
        // The two steps are two relationships unless both are one self-loop.
        two = two || (linked(a, b) && linked(b, c) && !(a == b && b == c));
      }
      far += two && a != c && !linked(a, c);
    }
  ASSERT_GT(far, 0);
  const auto [n, into] = count(
      "MATCH (a:V)-[:E]->()-[:E]->(c) WHERE NOT (a)-[:E]->(c) AND a <> c "
      "WITH DISTINCT a, c RETURN count(*) AS n",
      "walker::expand_into");
  EXPECT_EQ(n, far);
  (void)into;
}

TEST_P(ExpandIntoTest, DistinctEndsAreReachedNodeByNode) {
  ScopedEnv skip("VELKOR_SKIP_PATHS", "all");
  // Per source, the nodes that walks of 1 to 3 steps reach.
  int64_t pairs = 0;
  for (int a = 0; a < kNodes; ++a) {
    std::set<int> ends;
    std::set<int> frontier{a};
    for (int depth = 0; depth < 3; ++depth) {
      std::set<int> next;
      for (int u : frontier) {
        for (int v = 0; v < kNodes; ++v) {
          if (linked(u, v)) next.insert(v);
        }
      }
      ends.insert(next.begin(), next.end());
      frontier = std::move(next);
    }
    pairs += static_cast<int64_t>(ends.size());
  }
  const auto [n, ran] =
      count("MATCH (a:V)-[:E*1..3]->(c) WITH DISTINCT a, c RETURN count(*) AS n", "walker::expand.distinct_ends");
  EXPECT_EQ(n, pairs);
  EXPECT_GT(ran, 0u);
  // A count of walks reads every walk.
  EXPECT_EQ(count("MATCH (a:V)-[:E*1..3]->(c) RETURN count(c) AS n", "walker::expand.distinct_ends").second, 0u);
}

INSTANTIATE_TEST_SUITE_P(MemtableOrFlushed, ExpandIntoTest, ::testing::Bool());

TEST(IntersectIds, KeepsTheCommonIdsInOrder) {
  auto id = [](uint64_t n) {
    std::array<uint8_t, core::NodeId::kSize> bytes{};
    bytes[15] = static_cast<uint8_t>(n);
    return core::NodeId(bytes);
  };
  struct Case {
    std::vector<uint64_t> a, b, common;
  };
  const Case cases[] = {
      {{}, {1, 2}, {}},
      {{1, 3, 5, 7}, {3, 4, 5}, {3, 5}},
      {{2}, {1, 2, 3, 4, 5, 6, 7, 8}, {2}},
      {{1, 2, 3, 4, 5, 6, 7, 9}, {0, 9, 10}, {9}},
      {{1, 2}, {3, 4}, {}},
  };
  for (const Case& c : cases) {
    std::vector<core::NodeId> a, b, want, got;
    for (uint64_t n : c.a) a.push_back(id(n));
    for (uint64_t n : c.b) b.push_back(id(n));
    for (uint64_t n : c.common) want.push_back(id(n));
    walker::intersect_ids(a, b, got);
    EXPECT_EQ(got, want);
  }
}

// Ascending ids asked in turn of a sorted list, sparse or dense on either
// side, against a binary search of the whole list for each.
TEST(SortedHolds, AnswersAsASearchOfTheWholeList) {
  auto id = [](uint64_t n) {
    std::array<uint8_t, core::NodeId::kSize> bytes{};
    bytes[14] = static_cast<uint8_t>(n >> 8);
    bytes[15] = static_cast<uint8_t>(n);
    return core::NodeId(bytes);
  };
  // Every `every`-th number below `below` from `first`.
  auto ids = [&](uint64_t first, uint64_t every, uint64_t below) {
    std::vector<core::NodeId> out;
    for (uint64_t n = first; n < below; n += every) out.push_back(id(n));
    return out;
  };
  struct Case {
    std::vector<core::NodeId> sorted, asked;
  };
  const Case cases[] = {
      {{}, ids(0, 1, 10)},
      {ids(0, 1, 10), {}},
      {ids(3, 7, 4000), ids(0, 1, 300)},      // asked densely
      {ids(0, 1, 4000), ids(5, 97, 4000)},    // asked sparsely: gallops
      {ids(0, 2, 4000), ids(1, 2, 4000)},     // never held
      {ids(3990, 1, 4000), ids(0, 333, 4000)},  // held only past most asked
      {ids(0, 5, 30), ids(0, 3, 4000)},       // asked past the list's end
  };
  for (const Case& c : cases) {
    walker::SortedHolds holds(c.sorted);
    for (const core::NodeId& asked : c.asked) {
      EXPECT_EQ(holds(asked), std::binary_search(c.sorted.begin(), c.sorted.end(), asked));
    }
  }
}

}  // namespace
}  // namespace velkor::query
