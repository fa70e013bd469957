// A count of one step from a node found by its unique property sums the
// node's degree with the memtable's relationships and nodes weighed in, as
// its count event shows, wherever storage can tell that is exact; its
// answers are a plain count over the same relationships and node labels in
// every state: memtable alone, one table, new relationships to nodes only
// in memory (of either label), a partner relabelled, a relationship of the
// table deleted, a node deleted, and two tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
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

constexpr int kNodes = 40;

using core::testing::events;

struct Case {
  int hub;
  bool outgoing;
  bool labelled;  // the partner must carry V
  std::string text() const {
    const std::string arrow = outgoing ? "-[:E]->" : "<-[:E]-";
    return "MATCH (h:V {i: " + std::to_string(hub) + "})" + arrow + (labelled ? "(x:V)" : "(x)") +
           " RETURN count(*) AS n";
  }
};

class SeededDegreesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = testing::open_memory_database("seeded-degrees-", 8 << 20);
    ASSERT_NE(db_, nullptr);
    ASSERT_TRUE(run("CREATE CONSTRAINT FOR (v:V) REQUIRE v.i IS UNIQUE").ok());
    ASSERT_TRUE(run("UNWIND range(0, " + std::to_string(kNodes - 1) + ") AS i CREATE (:V {i: i})").ok());
    for (int i = 0; i < kNodes; ++i) label_[i] = "V";
    edges_ = testing::skewed_pairs(5, kNodes, 200, {0, 3});
    ASSERT_TRUE(run(testing::create_pairs_statement(edges_)).ok());
  }

  StatementOutcome run(const std::string& text) { return run_cypher(*db_, text, {}, {}); }

  void flush() {
    ASSERT_TRUE(testing::flush_memtable(*db_));
  }

  int64_t plain(const Case& c) const {
    int64_t n = 0;
    for (const auto& [a, b] : edges_) {
      const int at = c.outgoing ? a : b;
      const int other = c.outgoing ? b : a;
      auto found = label_.find(other);
      if (at == c.hub && found != label_.end() && (!c.labelled || found->second == "V")) ++n;
    }
    return n;
  }

  // Runs every case against the plain count; how many summed degrees.
  uint64_t check_all(const std::string& state) {
    const uint64_t before = events("walker::expand_count.seeded_degrees");
    for (int hub : {0, 1, 3, 17}) {
      for (bool outgoing : {false, true}) {
        for (bool labelled : {false, true}) {
          const Case c{hub, outgoing, labelled};
          auto outcome = run(c.text());
          EXPECT_TRUE(outcome.ok()) << c.text();
          if (!outcome.ok() || outcome.value().rows.size() != 1) continue;
          EXPECT_EQ(*outcome.value().rows.front().at("n").get_if<int64_t>(), plain(c)) << state << ": " << c.text();
        }
      }
    }
    return events("walker::expand_count.seeded_degrees") - before;
  }

  std::shared_ptr<storage::Database> db_;
  std::set<std::pair<int, int>> edges_;
  std::map<int, std::string> label_;  // live nodes
};

constexpr uint64_t kCases = 16;

TEST_F(SeededDegreesTest, SumsDegreesWithTheMemtableWeighedIn) {
  EXPECT_EQ(check_all("memtable alone"), 0u);
  flush();
  EXPECT_EQ(check_all("one table"), kCases);
  // New nodes related to hubs both ways, one of them of another label.
  ASSERT_TRUE(run("UNWIND range(40, 45) AS i CREATE (:V {i: i})").ok());
  ASSERT_TRUE(run("CREATE (:W {i: 46})").ok());
  for (int i = 40; i <= 46; ++i) label_[i] = i == 46 ? "W" : "V";
  ASSERT_TRUE(run("UNWIND range(40, 46) AS i MATCH (a {i: i}), (h:V {i: 0}), (k:V {i: 17}) "
                  "CREATE (a)-[:E]->(h), (k)-[:E]->(a)").ok());
  for (int i = 40; i <= 46; ++i) edges_.insert({{i, 0}, {17, i}});
  // A new node's relationship deleted again.
  ASSERT_TRUE(run("MATCH (:V {i: 41})-[r:E]->(:V {i: 0}) DELETE r").ok());
  edges_.erase({41, 0});
  // Old nodes' values changed: still V.
  ASSERT_TRUE(run("MATCH (v:V) WHERE v.i < 10 SET v.seen = true").ok());
  EXPECT_EQ(check_all("new relationships in memory"), kCases);
}

TEST_F(SeededDegreesTest, ExpandsWhatTheDegreesDoNotDecide) {
  flush();
  // A node with relationships both ways relabelled: it is a partner the
  // tables list either way round, so the counts to V expand, the others
  // still sum degrees.
  int partner = -1;
  for (int i = kNodes - 1; i > 17 && partner < 0; --i) {
    const bool out = std::any_of(edges_.begin(), edges_.end(), [i](const auto& e) { return e.first == i; });
    const bool in = std::any_of(edges_.begin(), edges_.end(), [i](const auto& e) { return e.second == i; });
    if (out && in) partner = i;
  }
  ASSERT_GE(partner, 0);
  ASSERT_TRUE(run("MATCH (v:V {i: " + std::to_string(partner) + "}) REMOVE v:V SET v:W").ok());
  label_[partner] = "W";
  EXPECT_EQ(check_all("a partner relabelled"), kCases / 2);
  // A relationship of the table deleted, and a node deleted with its own.
  ASSERT_TRUE(run("MATCH (:V {i: 1})-[r:E]->(:V {i: 0}) DELETE r").ok());
  edges_.erase({1, 0});
  ASSERT_TRUE(run("MATCH (v:V {i: 5}) DETACH DELETE v").ok());
  label_.erase(5);
  std::erase_if(edges_, [](const std::pair<int, int>& e) { return e.first == 5 || e.second == 5; });
  check_all("deleted in memory");
  flush();
  EXPECT_EQ(check_all("two tables"), 0u);
}

}  // namespace
}  // namespace velkor::query
