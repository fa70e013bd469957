// shortestPath between two bound nodes searches ids from both ends: it
// answers within a memory guard that the expansion's walks exceed on the
// same statement (a hub whose neighbours each fan out), as its event shows.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "core/profile.h"
#include "core/value_debug.h"
#include "query/runner/run_cypher.h"
#include "storage/database/database.h"

namespace velkor::query {
namespace {

uint64_t events(const std::string& name) {
  auto table = core::profile::TEST_snapshot();
  auto it = table.find(name);
  return it == table.end() ? 0 : it->second.calls;
}

// s - hub - 400 middles - 20 leaves each; t hangs off the first middle's
// first leaf, so the shortest path s, hub, m0, leaf, t has 4 steps.
class ShortestPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    auto opened = storage::Database::open("memory://shortest-path-" + std::to_string(counter++), 1 << 20);
    ASSERT_TRUE(opened.ok());
    db_ = opened.value();
    ASSERT_TRUE(run("CREATE (:V {k: 's'})-[:E {w: 1}]->(:V {k: 'hub'})").ok());
    ASSERT_TRUE(run("MATCH (h:V {k: 'hub'}) UNWIND range(0, 399) AS m "
                    "CREATE (h)-[:E {w: 2}]->(mid:V {k: 'm' + toString(m)}) "
                    "WITH mid, m UNWIND range(0, 19) AS l CREATE (mid)<-[:E {w: 3}]-(:V {k: 'l' + toString(m) + '.' + toString(l), pad: 'xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx'})")
                    .ok());
    ASSERT_TRUE(run("MATCH (l:V {k: 'l0.0'}) CREATE (l)-[:E {w: 4}]->(:V {k: 't'})").ok());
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

TEST_F(ShortestPathTest, TheExpansionExceedsTheSameGuard) {
  // allShortestPaths is the expansion's: it keeps every walk of a level.
  QueryLimits limits;
  limits.memory_guard_bytes = kGuard;
  auto outcome = run("MATCH (a:V {k: 's'}), (b:V {k: 't'}) MATCH p = allShortestPaths((a)-[:E*..8]-(b)) "
                     "RETURN length(p) AS n",
                     limits);
  ASSERT_FALSE(outcome.ok());
  EXPECT_NE(outcome.error().message.find("memory guard"), std::string::npos) << outcome.error().message;
}

}  // namespace
}  // namespace velkor::query
