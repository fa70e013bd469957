// Aggregates over one-hop expansions fold the expanded rows as they are
// made: same groups, values and failures as the operators one after the
// other (here forced by a SKIP between MATCH and RETURN, which holds the
// rows it passes on), without holding the expansion's rows.
#include <gtest/gtest.h>

#include <string>

#include "core/test_support.h"
#include "query/exec/limits.h"
#include "query/runner/run_cypher.h"
#include "query/testing/memory_database.h"

namespace velkor::query {
namespace {

class StreamAggregateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = testing::open_memory_database("stream-aggregate-");
    ASSERT_NE(db_, nullptr);
    // Five relationships from each node, a few of them to itself.
    ASSERT_TRUE(testing::build_graph(
        *db_, {"UNWIND range(0, 29) AS i CREATE (:P {i: i, g: i % 4, name: 'n' + toString(i % 3)})",
               "MATCH (a:P), (b:P) WHERE b.i IN [a.i, (a.i * 7 + 1) % 30, (a.i * 7 + 2) % 30, "
               "(a.i * 7 + 3) % 30, (a.i + 5) % 30] CREATE (a)-[:T {w: a.i + b.i}]->(b)"}));
  }

  // The rows of `match` + `ret`, and of the same with the expansion's rows
  // held whole before the aggregate.
  std::pair<StatementOutcome, StatementOutcome> both(const std::string& match, const std::string& ret,
                                                     const QueryLimits& limits = {}) {
    return {run_cypher(*db_, match + " " + ret, {}, limits),
            run_cypher(*db_, match + " WITH a, r, b, 1 AS one SKIP 0 " + ret, {}, limits)};
  }

  std::shared_ptr<storage::Database> db_;
};

TEST_F(StreamAggregateTest, GroupsAndValuesMatchTheOperators) {
  const std::string match = "MATCH (a:P)-[r:T]->(b:P)";
  for (const char* ret : {
           "RETURN count(*) AS n",
           "RETURN a.g AS g, count(*) AS n, sum(b.i) AS s, collect(b.i) AS c",
           "RETURN b.name AS name, avg(r.w) AS w, min(a.i) AS lo, max(a.i) AS hi",
           "RETURN count(DISTINCT b) AS n, collect(DISTINCT b.g) AS gs",
           "RETURN a.g + b.g AS g, count(b) AS n",
       }) {
    for (const char* where : {"", "WHERE a.i < b.i", "WHERE b.g = 1 AND a.name <> 'n0'"}) {
      auto [streamed, operators] = both(match + " " + where, ret);
      ASSERT_TRUE(streamed.ok()) << ret << " " << streamed.error().message;
      ASSERT_TRUE(operators.ok()) << ret << " " << operators.error().message;
      EXPECT_EQ(streamed.value().rows, operators.value().rows) << ret << " " << where;
    }
  }
  // Nothing expanded: one group of zero counts, or none at all.
  auto [none, none_operators] = both("MATCH (a:P)-[r:T]->(b:P) WHERE a.i > 100", "RETURN count(*) AS n");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none.value().rows, none_operators.value().rows);
  EXPECT_EQ(none.value().rows.size(), 1u);
}

TEST_F(StreamAggregateTest, TheExpansionIsNeverHeldWhole) {
  // The operators one after the other hold the expanded rows; on batches
  // (the default) neither statement holds them.
  QueryLimits limits;
  limits.memory_guard_bytes = 48 * 1024;
  auto [batched, batched_operators] = both("MATCH (a:P)-[r:T]->(b:P) WHERE a.i <> b.i", "RETURN a.g AS g, count(*) AS n",
                                           limits);
  ASSERT_TRUE(batched.ok()) << batched.error().message;
  ASSERT_TRUE(batched_operators.ok()) << batched_operators.error().message;
  EXPECT_EQ(batched.value().rows, batched_operators.value().rows);
  core::testing::ScopedEnv rows_only("VELKOR_BATCH_EXEC", "0");
  limits.memory_guard_bytes = 48 * 1024;  // the 30 scanned nodes, not the 150 expanded rows
  auto [streamed, operators] = both("MATCH (a:P)-[r:T]->(b:P) WHERE a.i <> b.i", "RETURN a.g AS g, count(*) AS n",
                                    limits);
  ASSERT_TRUE(streamed.ok()) << streamed.error().message;
  EXPECT_EQ(streamed.value().rows.size(), 4u);
  ASSERT_FALSE(operators.ok());
  EXPECT_NE(operators.error().message.find("memory guard"), std::string::npos) << operators.error().message;
}

TEST_F(StreamAggregateTest, FailuresAreTheOperators) {
  // A value that cannot be summed, a failing filter, a failing key, and
  // the row cap counting the expanded rows.
  const std::string match = "MATCH (a:P)-[r:T]->(b:P)";
  for (const auto& [where, ret] : std::vector<std::pair<std::string, std::string>>{
           {"", "RETURN a.g AS g, sum(b.name) AS s"},
           {"WHERE b.i / (a.i - 3) > 0", "RETURN count(*) AS n"},
           {"", "RETURN 10 / (b.i - 4) AS k, count(*) AS n"},
       }) {
    auto [streamed, operators] = both(match + " " + where, ret);
    ASSERT_FALSE(streamed.ok()) << ret;
    ASSERT_FALSE(operators.ok()) << ret;
    // The same failure; its position differs with the projection's text.
    auto without_position = [](const std::string& message) { return message.substr(0, message.find(" at [")); };
    EXPECT_EQ(without_position(streamed.error().message), without_position(operators.error().message));
  }
  QueryLimits capped;
  capped.row_cap = 100;
  auto over = run_cypher(*db_, match + " RETURN a.g AS g, count(*) AS n", {}, capped);
  ASSERT_FALSE(over.ok());
  EXPECT_NE(over.error().message.find("row cap of 100"), std::string::npos) << over.error().message;
}

}  // namespace
}  // namespace velkor::query
