// The path count is taken for counts over chains of expansions and over
// variable-length walks, as its count event shows; it answers within a
// memory guard that the operators one after the other exceed on the same
// statement (a hub whose paths are many), and it leaves other shapes to them.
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

using core::RuntimeValue;

// Nodes 1..kLeaves each link to the hub 0 and the hub to each of them.
constexpr int64_t kLeaves = 400;

using core::testing::events;

class PathCountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = testing::open_memory_database("path-count-");
    ASSERT_NE(db_, nullptr);
    ASSERT_TRUE(run("CREATE (:V {i: 0})").ok());
    ASSERT_TRUE(run("MATCH (h:V {i: 0}) UNWIND range(1, " + std::to_string(kLeaves) +
                    ") AS i CREATE (h)-[:E]->(:V {i: i, odd: i % 2})-[:E]->(h)")
                    .ok());
  }

  StatementOutcome run(const std::string& text, const QueryLimits& limits = {}) {
    return run_cypher(*db_, text, {}, limits);
  }

  // The one count `text` returns under a guard of `guard` bytes, and how
  // many times the path count ran for it.
  std::pair<int64_t, uint64_t> count(const std::string& text, uint64_t guard) {
    QueryLimits limits;
    limits.memory_guard_bytes = guard;
    const uint64_t before = events("walker::path_count.ran");
    auto outcome = run(text, limits);
    EXPECT_TRUE(outcome.ok()) << text << ": " << (outcome.ok() ? "" : outcome.error().message);
    if (!outcome.ok() || outcome.value().rows.size() != 1) return {-1, 0};
    const RuntimeValue& n = outcome.value().rows.front().at("n");
    return {n.get_if<int64_t>() ? *n.get_if<int64_t>() : -1, events("walker::path_count.ran") - before};
  }

  std::shared_ptr<storage::Database> db_;
};

constexpr uint64_t kGuard = 4 << 20;

TEST_F(PathCountTest, CountsTheHubsPathsWithinTheGuard) {
  // leaf -> hub -> leaf, and hub -> leaf -> hub.
  auto [two, ran] = count("MATCH (a:V)-[:E]->(b:V)-[:E]->(c:V) RETURN count(*) AS n", kGuard);
  EXPECT_EQ(ran, 1u);
  EXPECT_EQ(two, kLeaves * kLeaves + kLeaves);
  // leaf -> hub -> leaf -> hub, and hub -> leaf -> hub -> another leaf
  // (the hub's relationship to the first leaf is not taken twice).
  auto [three, ran3] = count("MATCH (a:V)-[:E]->(b:V)-[:E]->(c:V)-[:E]->(d:V) RETURN count(*) AS n", kGuard);
  EXPECT_EQ(ran3, 1u);
  EXPECT_EQ(three, 2 * kLeaves * (kLeaves - 1));
  // Walks from the hub: 1 hop to each leaf, 2 back to the hub, 3 to every
  // other leaf; each leaf and the hub are the distinct ends.
  auto [walks, ran_walks] =
      count("MATCH (a:V {i: 0})-[:E*1..3]->(b:V) RETURN count(*) AS n", kGuard);
  EXPECT_EQ(ran_walks, 1u);
  EXPECT_EQ(walks, kLeaves + kLeaves + kLeaves * (kLeaves - 1));
  // Distinct ends are the pipeline's, PathCount's with the switch off.
  for (const char* setting : {"0", static_cast<const char*>(nullptr)}) {
    core::testing::ScopedEnv ends_by_pipeline("VELKOR_ENDS_BY_VALUES", setting);
    auto [ends, ran_ends] = count("MATCH (a:V {i: 0})-[:E*1..3]->(b:V) RETURN count(DISTINCT b) AS n", kGuard);
    EXPECT_EQ(ran_ends, setting != nullptr ? 1u : 0u);
    EXPECT_EQ(ends, kLeaves + 1);
  }
  // A test of the end's property: the odd leaves after the hub.
  auto [odd, ran_odd] =
      count("MATCH (a:V)-[:E]->(b:V)-[:E]->(c:V) WHERE c.odd = 1 RETURN count(*) AS n", kGuard);
  EXPECT_EQ(ran_odd, 1u);
  EXPECT_EQ(odd, kLeaves * kLeaves / 2);
}

TEST_F(PathCountTest, CountsCyclesThroughTheHubWithinTheGuard) {
  // The row executor's steps, not the batch pipelines' link test.
  core::testing::ScopedEnv row_steps("VELKOR_BATCH_LINKS", "0");
  const uint64_t cycles_before = events("walker::path_count.cycles");
  // hub -> leaf -> hub, and each leaf -> hub -> leaf: each step back is
  // looked up (ExpandInto), no count of cycles.
  const uint64_t into_before = events("walker::expand_into");
  auto [two, ran2] = count("MATCH (a:V)-[:E]->(b:V)-[:E]->(a) RETURN count(*) AS n", kGuard);
  EXPECT_EQ(ran2, 0u);
  EXPECT_GT(events("walker::expand_into"), into_before);
  EXPECT_EQ(two, 2 * kLeaves);
  // No relationship joins two leaves: no triangle. (A test of a node keeps
  // the cycles here; bare ones are the cycle count's, cycle_count.h.)
  auto [three, ran3] =
      count("MATCH (a:V)-[:E]->(b:V)-[:E]->(c:V)-[:E]->(a) WHERE b.i >= 0 RETURN count(*) AS n", kGuard);
  EXPECT_EQ(ran3, 1u);
  EXPECT_EQ(three, 0);
  // hub -> leaf -> hub -> another leaf -> hub, and from each leaf through
  // another one: the second visit may not take the first's relationships.
  auto [four, ran4] =
      count("MATCH (a:V)-[:E]->(b:V)-[:E]->(c:V)-[:E]->(d:V)-[:E]->(a) WHERE c.i >= 0 RETURN count(*) AS n", kGuard);
  EXPECT_EQ(ran4, 1u);
  EXPECT_EQ(four, 2 * kLeaves * (kLeaves - 1));
  EXPECT_EQ(events("walker::path_count.cycles") - cycles_before, 2u);
}

TEST_F(PathCountTest, CountsTwoStepsFromTheFlushedBlocksDegrees) {
  ASSERT_TRUE(testing::flush_memtable(*db_));
  const uint64_t before = events("walker::path_count.degrees");
  auto [two, ran] = count("MATCH (a:V)-[:E]->(b:V)-[:E]->(c:V) RETURN count(*) AS n", kGuard);
  EXPECT_EQ(ran, 1u);
  EXPECT_EQ(two, kLeaves * kLeaves + kLeaves);
  // Meeting at the middle node: every relationship would be taken twice.
  auto [met, ran_met] = count("MATCH (a:V)-[:E]->(b:V)<-[:E]-(c:V) RETURN count(*) AS n", kGuard);
  EXPECT_EQ(ran_met, 1u);
  EXPECT_EQ(met, kLeaves * (kLeaves - 1));
  EXPECT_EQ(events("walker::path_count.degrees") - before, 2u);
}

TEST_F(PathCountTest, CountsDistinctEndsBreadthFirstAndByTheBlocksNumbering) {
  ASSERT_TRUE(testing::flush_memtable(*db_));
  // A walk's distinct ends alone: reached node by node, not walk by walk
  // (where the plan leaves them to PathCount).
  std::optional<core::testing::ScopedEnv> ends_by_path_count(std::in_place, "VELKOR_ENDS_BY_VALUES", "0");
  const uint64_t reach_before = events("walker::path_count.reach");
  auto [ends, ran_ends] = count("MATCH (a:V {i: 0})-[:E*1..3]->(b:V) RETURN count(DISTINCT b) AS n", kGuard);
  EXPECT_EQ(ran_ends, 1u);
  EXPECT_EQ(ends, kLeaves + 1);
  auto [leaf_ends, ran_leaf] = count("MATCH (a:V {i: 7})-[:E*..2]->(b:V) RETURN count(DISTINCT b) AS n", kGuard);
  EXPECT_EQ(ran_leaf, 1u);
  EXPECT_EQ(leaf_ends, kLeaves + 1);  // the hub, then every leaf (itself by another relationship back)
  EXPECT_EQ(events("walker::path_count.reach") - reach_before, 2u);
  ends_by_path_count.reset();

  // Two steps from many sources: the ends as bits over the last block's
  // partners. Each leaf reaches every leaf through the hub (itself too,
  // by two relationships); the hub reaches itself alone.
  const uint64_t ranked_before = events("walker::path_count.ranked_ends");
  auto [all, ran_all] = count("MATCH (a:V)-[:E]->(b:V)-[:E]->(c:V) RETURN count(DISTINCT c) AS n", kGuard);
  EXPECT_EQ(ran_all, 1u);
  EXPECT_EQ(all, kLeaves + 1);
  QueryLimits limits;
  limits.memory_guard_bytes = kGuard;
  auto grouped = run("MATCH (a:V)-[:E]->(b:V)-[:E]->(c:V) RETURN a.i AS k, count(DISTINCT c) AS n", limits);
  ASSERT_TRUE(grouped.ok());
  ASSERT_EQ(grouped.value().rows.size(), static_cast<size_t>(kLeaves + 1));
  for (const Row& row : grouped.value().rows) {
    const int64_t k = *row.at("k").get_if<int64_t>();
    EXPECT_EQ(*row.at("n").get_if<int64_t>(), k == 0 ? 1 : kLeaves) << k;
  }
  // From one source, the block the counts above built serves.
  auto [one, ran_one] =
      count("MATCH (a:V {i: 3})-[:E]->(b:V)-[:E]->(c:V) RETURN count(DISTINCT c) AS n", kGuard);
  EXPECT_EQ(ran_one, 1u);
  EXPECT_EQ(one, kLeaves);
  EXPECT_EQ(events("walker::path_count.ranked_ends") - ranked_before, 3u);
}

TEST_F(PathCountTest, TheOperatorsExceedTheSameGuard) {
  // A sum of a property of the end is no count: the operators that bind
  // every row of the hub's paths exceed the guard.
  const std::string query = "MATCH (a:V)-[:E]->(b:V)-[:E]->(c:V) RETURN sum(c.odd) AS n";
  QueryLimits limits;
  limits.memory_guard_bytes = kGuard;
  std::optional<RuntimeValue> unguarded;
  {
    core::testing::ScopedEnv bound("VELKOR_BATCH_FOLDS", "0");
    const uint64_t before = events("walker::path_count.ran");
    auto outcome = run(query, limits);
    EXPECT_EQ(events("walker::path_count.ran"), before);
    ASSERT_FALSE(outcome.ok());
    EXPECT_NE(outcome.error().message.find("memory guard"), std::string::npos) << outcome.error().message;
    auto answer = run(query, QueryLimits{});
    ASSERT_TRUE(answer.ok() && answer.value().rows.size() == 1);
    unguarded = answer.value().rows.front().at("n");
    EXPECT_EQ(*unguarded, RuntimeValue(int64_t{kLeaves / 2 * kLeaves}));  // each leaf to every odd leaf
  }
  // The last step folded into each row's count and partial sum holds no
  // path's row: the same answer within the guard.
  const uint64_t folds = events("batch::expand_fold.ran");
  auto folded = run(query, limits);
  ASSERT_TRUE(folded.ok()) << folded.error().message;
  EXPECT_EQ(events("batch::expand_fold.ran"), folds + 1);
  ASSERT_EQ(folded.value().rows.size(), 1u);
  EXPECT_EQ(folded.value().rows.front().at("n"), *unguarded);
}

// A graph with hubs, self-loops and a relationship to a node of another
// label, whose 2-paths are counted by a plain loop over its relationships.
class TwoPathDegreesTest : public ::testing::Test {
 protected:
  static constexpr int kNodes = 60;

  void SetUp() override {
    db_ = testing::open_memory_database("two-path-degrees-", 8 << 20);
    ASSERT_NE(db_, nullptr);
    ASSERT_TRUE(run("UNWIND range(0, " + std::to_string(kNodes - 1) + ") AS i CREATE (:V {i: i})").ok());
    add(testing::skewed_pairs(7, kNodes, 400, {0, 3, 17}));
  }

  void add(const std::set<std::pair<int, int>>& pairs) {
    edges_.insert(pairs.begin(), pairs.end());
    ASSERT_TRUE(run(testing::create_pairs_statement(pairs)).ok());
  }

  StatementOutcome run(const std::string& text) { return run_cypher(*db_, text, {}, {}); }

  void flush() {
    ASSERT_TRUE(testing::flush_memtable(*db_));
  }

  // Paths a -> b -> c taking two different relationships, all of V.
  int64_t plain_two_paths() const {
    int64_t n = 0;
    for (const auto& first : edges_) {
      for (const auto& second : edges_) {
        if (first.second == second.first && first != second) ++n;
      }
    }
    return n;
  }

  // The same paths per group of a.i % 3.
  std::map<int64_t, int64_t> plain_grouped_two_paths() const {
    std::map<int64_t, int64_t> out;
    for (const auto& first : edges_) {
      for (const auto& second : edges_) {
        if (first.second == second.first && first != second) ++out[first.first % 3];
      }
    }
    return out;
  }

  std::map<int64_t, int64_t> grouped() {
    auto outcome = run("MATCH (a:V)-[:E]->(b:V)-[:E]->(c:V) RETURN a.i % 3 AS k, count(*) AS n");
    EXPECT_TRUE(outcome.ok()) << (outcome.ok() ? "" : outcome.error().message);
    std::map<int64_t, int64_t> out;
    if (!outcome.ok()) return out;
    for (const Row& row : outcome.value().rows) out[*row.at("k").get_if<int64_t>()] = *row.at("n").get_if<int64_t>();
    return out;
  }

  int64_t counted() {
    auto outcome = run("MATCH (a:V)-[:E]->(b:V)-[:E]->(c:V) RETURN count(*) AS n");
    EXPECT_TRUE(outcome.ok()) << (outcome.ok() ? "" : outcome.error().message);
    if (!outcome.ok() || outcome.value().rows.size() != 1) return -1;
    return *outcome.value().rows.front().at("n").get_if<int64_t>();
  }

  // Whether the byte cache holds some edge table whole.
  bool an_edge_table_fetched_whole() {
    return db_->with_committed_snapshot([&](const storage::Snapshot& snap) {
      bool whole = false;
      for (const storage::SstDescriptor& table : snap.ssts()) {
        if (table.kind != storage::SstKind::kEdgesFwd && table.kind != storage::SstKind::kEdgesInv) continue;
        auto path = snap.sst_object_path(table.path);
        whole = whole || (path.ok() && db_->cache()->objects().get(path.value()) != nullptr);
      }
      return whole;
    });
  }

  std::shared_ptr<storage::Database> db_;
  std::set<std::pair<int, int>> edges_;
};

TEST_F(TwoPathDegreesTest, CountsFromTheTablesDegreesWithoutFetchingThemWhole) {
  const uint64_t before = events("walker::path_count.table_degrees");
  // The nodes of the one label, tested against the degrees' nodes: from
  // the node table's typed side-car, without decoding the table's ids.
  const uint64_t listed = events("label_nodes_in_place.typed_ids");
  EXPECT_EQ(counted(), plain_two_paths());  // memtable: walked
  EXPECT_EQ(events("walker::path_count.table_degrees"), before);
  flush();
  EXPECT_EQ(counted(), plain_two_paths());
  EXPECT_EQ(events("walker::path_count.table_degrees"), before + 1);
  EXPECT_EQ(events("label_nodes_in_place.typed_ids"), listed + 1);
  EXPECT_FALSE(an_edge_table_fetched_whole());
  EXPECT_EQ(counted(), plain_two_paths());  // again, from the cached degrees
  EXPECT_EQ(events("walker::path_count.table_degrees"), before + 2);
  EXPECT_EQ(events("label_nodes_in_place.typed_ids"), listed + 2);
}

TEST_F(TwoPathDegreesTest, LeavesToTheBlocksWhatDegreesDoNotDecide) {
  flush();
  const uint64_t before = events("walker::path_count.table_degrees");
  // Relationships in the memtable beside the tables.
  add({{1, 2}, {2, 1}, {5, 5}, {40, 0}});
  EXPECT_EQ(counted(), plain_two_paths());
  // Two tables of the type.
  flush();
  EXPECT_EQ(counted(), plain_two_paths());
  // Deleted relationships, in the memtable and then as tombstones.
  ASSERT_TRUE(run("MATCH (a:V {i: 0})-[r:E]->(b:V) WHERE b.i < 10 DELETE r").ok());
  std::erase_if(edges_, [](const std::pair<int, int>& e) { return e.first == 0 && e.second < 10; });
  EXPECT_EQ(counted(), plain_two_paths());
  flush();
  EXPECT_EQ(counted(), plain_two_paths());
  // A relationship to a node of another label.
  ASSERT_TRUE(run("MATCH (a:V {i: 1}) CREATE (a)-[:E]->(:W)").ok());
  flush();
  EXPECT_EQ(counted(), plain_two_paths());
  EXPECT_EQ(events("walker::path_count.table_degrees"), before);
}

TEST_F(TwoPathDegreesTest, CountsEachSourcesPathsFromTheBlocksForGroups) {
  const uint64_t before = events("walker::path_count.source_degrees");
  // In the memtable alone: from the block merged with it.
  EXPECT_EQ(grouped(), plain_grouped_two_paths());
  EXPECT_EQ(events("walker::path_count.source_degrees"), before + 1);
  flush();
  EXPECT_EQ(grouped(), plain_grouped_two_paths());
  EXPECT_EQ(events("walker::path_count.source_degrees"), before + 2);

  // The switch leaves the count to the operators.
  {
    core::testing::ScopedEnv skip("VELKOR_SKIP_PATHS", "path_count");
    EXPECT_EQ(grouped(), plain_grouped_two_paths());
  }
  EXPECT_EQ(events("walker::path_count.source_degrees"), before + 2);

  // Relationships in the memtable beside the tables, then a second table:
  // from the merged blocks.
  add({{1, 2}, {2, 1}, {5, 5}, {40, 0}});
  EXPECT_EQ(grouped(), plain_grouped_two_paths());
  EXPECT_EQ(events("walker::path_count.source_degrees"), before + 3);
  flush();
  EXPECT_EQ(grouped(), plain_grouped_two_paths());
  EXPECT_EQ(events("walker::path_count.source_degrees"), before + 4);
}

}  // namespace
}  // namespace velkor::query
