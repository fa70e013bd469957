// The projection of an expansion's ends answers the statements it is made
// for, as its count event shows, with the rows a plain computation over the
// same graph gives (in the operators' order); other shapes leave it.
#include "query/exec/walker/expand_projection.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/test_support.h"
#include "core/value_debug.h"
#include "query/runner/run_cypher.h"
#include "query/testing/memory_database.h"
#include "storage/database/database.h"

namespace velkor::query {
namespace {

using core::RuntimeValue;

constexpr int64_t kNodes = 40;

// Node i has g = i % 4 and, below 30, s = i * 1.5; it links to
// (7i + 1) % 40 and (i + 3) % 40.
std::set<std::pair<int64_t, int64_t>> relationships() {
  std::set<std::pair<int64_t, int64_t>> out;
  for (int64_t i = 0; i < kNodes; ++i) {
    out.insert({i, (7 * i + 1) % kNodes});
    out.insert({i, (i + 3) % kNodes});
  }
  return out;
}

// A row's values as one text, to compare rows as multisets.
std::string text_of(const std::vector<RuntimeValue>& values) {
  std::string out;
  for (const RuntimeValue& value : values) out += core::runtime_value_debug(value) + "|";
  return out;
}

using core::testing::events;

class ExpandProjectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = testing::open_memory_database("expand-projection-");
    ASSERT_NE(db_, nullptr);
    ASSERT_TRUE(run("UNWIND range(0, 39) AS i CREATE (:P {i: i, g: i % 4})").ok());
    ASSERT_TRUE(run("MATCH (n:P) WHERE n.i < 30 SET n.s = n.i * 1.5").ok());
    ASSERT_TRUE(run("MATCH (a:P), (b:P) WHERE b.i = (7 * a.i + 1) % 40 OR b.i = (a.i + 3) % 40 "
                    "CREATE (a)-[:T]->(b)")
                    .ok());
  }

  StatementOutcome run(const std::string& text) { return run_cypher(*db_, text, {}); }

  std::pair<std::vector<Row>, uint64_t> run_counting(const std::string& text) {
    const uint64_t before = events("walker::expand_projection.ran");
    auto outcome = run(text);
    EXPECT_TRUE(outcome.ok()) << text << ": " << (outcome.ok() ? "" : outcome.error().message);
    if (!outcome.ok()) return {{}, 0};
    return {outcome.value().rows, events("walker::expand_projection.ran") - before};
  }

  std::shared_ptr<storage::Database> db_;
};

TEST_F(ExpandProjectionTest, RunsAndGivesTheRowsOfBothEndsThatPass) {
  // Walked from a as written, whichever end the estimates would start from.
  core::testing::ScopedEnv written_start("VELKOR_ESTIMATED_START", "0");
  for (const bool flushed : {false, true}) {
    if (flushed) {
      ASSERT_TRUE(testing::flush_memtable(*db_));
    }
    std::vector<std::pair<int64_t, int64_t>> pairs;
    for (auto [a, b] : relationships()) {
      if (a % 4 != 0 && b % 4 == 1) pairs.emplace_back(a, b);
    }
    std::multiset<std::string> expected;
    for (auto [a, b] : pairs) {
      expected.insert(text_of({RuntimeValue(a), RuntimeValue(b), b < 30 ? RuntimeValue(b * 1.5) : RuntimeValue()}));
    }
    auto [rows, ran] = run_counting("MATCH (a:P)-[:T]->(b:P) WHERE a.g <> 0 AND b.g = 1 "
                                    "RETURN a.i AS a, b.i AS b, b.s AS s");
    EXPECT_EQ(ran, 1u);
    std::multiset<std::string> got;
    for (const Row& row : rows) {
      ASSERT_EQ(row.size(), 3u);
      got.insert(text_of({row.at("a"), row.at("b"), row.at("s")}));
    }
    EXPECT_EQ(got, expected) << "flushed: " << flushed;
  }
}

TEST_F(ExpandProjectionTest, OtherShapesLeaveIt) {
  for (const char* text : {"MATCH (a:P)-[:T]->(b:P) WHERE a.g < b.g RETURN a.i AS a",
                           "MATCH (a:P)-[:T]->(b:P) RETURN a.i + 1 AS a",
                           "MATCH (a:P)-[:T*1..2]->(b:P) WHERE b.g = 1 RETURN a.i AS a",
                           "MATCH (a:P)-[r:T]->(b:P) RETURN a.i AS a, r AS r",
                           "MATCH (a:P)-[:T]->(b:P) RETURN DISTINCT a.i AS a"}) {
    auto [rows, ran] = run_counting(text);
    EXPECT_EQ(ran, 0u) << text;
  }
}

}  // namespace
}  // namespace velkor::query
