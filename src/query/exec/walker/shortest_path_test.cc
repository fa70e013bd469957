// shortestPath and allShortestPaths between two bound nodes search ids
// from both ends: they answer within a memory guard that the expansion's
// walks exceed on the same statement (a hub whose neighbours each fan
// out), as their event shows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/test_support.h"
#include "core/value_debug.h"
#include "query/runner/run_cypher.h"
#include "query/testing/memory_database.h"
#include "storage/database/database.h"

namespace velkor::query {
namespace {

using core::testing::events;

// s - hub - 400 middles - 20 leaves each; t hangs off the first middle's
// first leaf, so the shortest path s, hub, m0, leaf, t has 4 steps.
class ShortestPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = testing::open_memory_database("shortest-path-");
    ASSERT_NE(db_, nullptr);
    ASSERT_TRUE(testing::build_graph(
        *db_, {"CREATE (:V {k: 's'})-[:E {w: 1}]->(:V {k: 'hub'})",
               "MATCH (h:V {k: 'hub'}) UNWIND range(0, 399) AS m "
               "CREATE (h)-[:E {w: 2}]->(mid:V {k: 'm' + toString(m)}) "
               "WITH mid, m UNWIND range(0, 19) AS l CREATE (mid)<-[:E {w: 3}]-(:V {k: 'l' + toString(m) + '.' + toString(l), pad: 'xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx'})",
               "MATCH (l:V {k: 'l0.0'}) CREATE (l)-[:E {w: 4}]->(:V {k: 't'})"}));
  }

  StatementOutcome run(const std::string& text, const QueryLimits& limits = {}) {
    return run_cypher(*db_, text, {}, limits);
  }

  std::shared_ptr<storage::Database> db_;
};

constexpr uint64_t kGuard = 4 << 20;

TEST_F(ShortestPathTest, FindsThePathThroughTheHubWithinTheGuard) {
  QueryLimits limits;
  limits.memory_guard_bytes = kGuard;
  const uint64_t before = events("walker::shortest_path.found");
  auto outcome = run("MATCH (a:V {k: 's'}), (b:V {k: 't'}) MATCH p = shortestPath((a)-[:E*..8]-(b)) "
                     "RETURN length(p) AS n, [x IN nodes(p) | x.k] AS ks, [r IN relationships(p) | r.w] AS ws",
                     limits);
  ASSERT_TRUE(outcome.ok()) << outcome.error().message;
  EXPECT_EQ(events("walker::shortest_path.found") - before, 1u);
  ASSERT_EQ(outcome.value().rows.size(), 1u);
  const Row& row = outcome.value().rows.front();
  EXPECT_EQ(core::runtime_value_debug(row.at("n")), "Integer(4)");
  EXPECT_EQ(core::runtime_value_debug(row.at("ks")), "List([String(\"s\"), String(\"hub\"), String(\"m0\"), String(\"l0.0\"), String(\"t\")])");
  EXPECT_EQ(core::runtime_value_debug(row.at("ws")), "List([Integer(1), Integer(2), Integer(3), Integer(4)])");
  // Directed: the leaves point at their middles, so no path leads from s
  // to t, and an optional match keeps the row with a null path.
  auto none = run("MATCH (a:V {k: 's'}), (b:V {k: 't'}) OPTIONAL MATCH p = shortestPath((a)-[:E*..8]->(b)) "
                  "RETURN p IS NULL AS missing",
                  limits);
  ASSERT_TRUE(none.ok()) << none.error().message;
  ASSERT_EQ(none.value().rows.size(), 1u);
  EXPECT_EQ(core::runtime_value_debug(none.value().rows.front().at("missing")), "Bool(true)");
}

TEST_F(ShortestPathTest, FindsEveryPathThroughTheHubWithinTheGuard) {
  // A second way from the hub to t (through m1 and a node x of its own),
  // over two relationships between x and t, one each way: three paths of 4.
  ASSERT_TRUE(run("MATCH (m:V {k: 'm1'}), (t:V {k: 't'}) CREATE (m)-[:E {w: 5}]->(x:V {k: 'x'})-[:E {w: 6}]->(t), "
                  "(x)<-[:E {w: 7}]-(t)")
                  .ok());
  QueryLimits limits;
  limits.memory_guard_bytes = kGuard;
  const uint64_t before = events("walker::shortest_path.found");
  auto outcome = run("MATCH (a:V {k: 's'}), (b:V {k: 't'}) MATCH p = allShortestPaths((a)-[:E*..8]-(b)) "
                     "RETURN [x IN nodes(p) | x.k] AS ks, [r IN relationships(p) | r.w] AS ws",
                     limits);
  ASSERT_TRUE(outcome.ok()) << outcome.error().message;
  EXPECT_EQ(events("walker::shortest_path.found") - before, 1u);
  std::vector<std::string> got;
  for (const Row& row : outcome.value().rows) {
    got.push_back(core::runtime_value_debug(row.at("ks")) + " " + core::runtime_value_debug(row.at("ws")));
  }
  // In the expansion's order: m0 is listed before m1 from the hub, and
  // x's outgoing relationship before its incoming one.
  const std::string ks0 = "List([String(\"s\"), String(\"hub\"), String(\"m0\"), String(\"l0.0\"), String(\"t\")])";
  const std::string ks1 = "List([String(\"s\"), String(\"hub\"), String(\"m1\"), String(\"x\"), String(\"t\")])";
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], ks0 + " List([Integer(1), Integer(2), Integer(3), Integer(4)])");
  EXPECT_EQ(got[1], ks1 + " List([Integer(1), Integer(2), Integer(5), Integer(6)])");
  EXPECT_EQ(got[2], ks1 + " List([Integer(1), Integer(2), Integer(5), Integer(7)])");


  // Counted in a streamed pipeline, the same search answers, and no
  // expansion walks.
  const uint64_t before_count = events("walker::shortest_path.found");
  const uint64_t before_expand = events("walker::execute_expand");
  auto counted = run("MATCH (a:V {k: 's'}), (b:V {k: 't'}) MATCH p = allShortestPaths((a)-[:E*..8]-(b)) "
                     "RETURN count(*) AS n");
  ASSERT_TRUE(counted.ok()) << counted.error().message;
  EXPECT_EQ(events("walker::shortest_path.found") - before_count, 1u);
  EXPECT_EQ(events("walker::execute_expand") - before_expand, 0u);
  ASSERT_EQ(counted.value().rows.size(), 1u);
  EXPECT_EQ(core::runtime_value_debug(counted.value().rows.front().at("n")), "Integer(3)");

  // With a relationship variable the search answers too, binding the
  // path's relationships.
  auto named = run("MATCH (a:V {k: 's'}), (b:V {k: 't'}) MATCH p = allShortestPaths((a)-[r:E*..8]-(b)) "
                   "RETURN [x IN nodes(p) | x.k] AS ks, [e IN r | e.w] AS ws",
                   limits);
  ASSERT_TRUE(named.ok()) << named.error().message;
  std::vector<std::string> bound;
  for (const Row& row : named.value().rows) {
    bound.push_back(core::runtime_value_debug(row.at("ks")) + " " + core::runtime_value_debug(row.at("ws")));
  }
  EXPECT_EQ(bound, got);

  // A relationship property test leaves the rows to the expansion's walks:
  // they give the same rows in the same order without a guard, and exceed
  // this one.
  auto marked = run("MATCH ()-[e:E]->() SET e.seen = true");
  ASSERT_TRUE(marked.ok()) << marked.error().message;
  const std::string walked = "MATCH (a:V {k: 's'}), (b:V {k: 't'}) "
                             "MATCH p = allShortestPaths((a)-[:E*..8 {seen: true}]-(b)) "
                             "RETURN [x IN nodes(p) | x.k] AS ks, [r IN relationships(p) | r.w] AS ws";
  auto expanded = run(walked);
  ASSERT_TRUE(expanded.ok()) << expanded.error().message;
  std::vector<std::string> expected;
  for (const Row& row : expanded.value().rows) {
    expected.push_back(core::runtime_value_debug(row.at("ks")) + " " + core::runtime_value_debug(row.at("ws")));
  }
  EXPECT_EQ(got, expected);
  auto refused = run(walked, limits);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message.find("memory guard"), std::string::npos) << refused.error().message;
}

}  // namespace
}  // namespace velkor::query
