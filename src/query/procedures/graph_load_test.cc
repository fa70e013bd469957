// The graph copy kept between algo calls: which commits keep it (counted
// by its events), and that a kept copy answers as a fresh one does.
#include "query/procedures/graph_load.h"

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

class GraphCopyReuseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = testing::open_memory_database("graph-copy-reuse-");
    ASSERT_NE(db_, nullptr);
    // A ring of six nodes of label M, a chord of weight 2 and one edge to a node of label Z.
    ok("UNWIND range(0, 5) AS i CREATE (:M {i: i})");
    ok("MATCH (a:M), (b:M) WHERE b.i = (a.i + 1) % 6 CREATE (a)-[:R]->(b)");
    ok("MATCH (a:M {i: 0}), (b:M {i: 3}) CREATE (a)-[:S {weight: 2}]->(b)");
    ok("MATCH (a:M {i: 5}) CREATE (a)-[:R]->(:Z {i: 6})");
    flush();
  }

  void ok(const std::string& text) {
    auto outcome = run_cypher(*db_, text, {}, {});
    ASSERT_TRUE(outcome.ok()) << text << ": " << (outcome.ok() ? "" : outcome.error().message);
  }
  void flush() { ASSERT_TRUE(testing::flush_memtable(*db_)); }

  // The rows of three algorithms (components, pagerank, weighted
  // distances from node 0), as text; and how many of the three calls built
  // their copy (the others took a kept one).
  std::pair<std::string, uint64_t> answers() {
    auto source = run_cypher(*db_, "MATCH (s:M {i: 0}) RETURN s", {}, {});
    EXPECT_TRUE(source.ok() && source.value().rows.size() == 1);
    if (!source.ok() || source.value().rows.size() != 1) return {"", 0};
    const Params params{{"s", source.value().rows.front().at("s")}};
    const uint64_t built = events("graph_copy.built");
    const uint64_t reused = events("graph_copy.reused");
    std::string text;
    for (const char* call : {"CALL algo.scc()", "CALL algo.pagerank()",
                             "CALL algo.shortest_path({source: $s, weighted: true})"}) {
      auto outcome = run_cypher(*db_, call, params, {});
      EXPECT_TRUE(outcome.ok()) << call << ": " << (outcome.ok() ? "" : outcome.error().message);
      if (!outcome.ok()) return {"", 0};
      for (const Row& row : outcome.value().rows) {
        for (const auto& [column, value] : row) text += column + "=" + core::runtime_value_debug(value) + " ";
        text += "\n";
      }
    }
    const uint64_t built_now = events("graph_copy.built") - built;
    EXPECT_EQ(built_now + events("graph_copy.reused") - reused, 3u);
    return {text, built_now};
  }

  std::shared_ptr<storage::Database> db_;
};

TEST_F(GraphCopyReuseTest, CommitsThatLeaveTheGraphAsItIsKeepTheCopy) {
  // The three calls of one state share one copy.
  auto [first, first_built] = answers();
  EXPECT_EQ(first_built, 1u);
  auto [again, again_built] = answers();
  EXPECT_EQ(again_built, 0u);
  EXPECT_EQ(again, first);

  struct Case {
    const char* commit;
    bool rebuilds;
  };
  const Case cases[] = {
      {"MATCH (n:M {i: 2}) SET n.name = 'two'", false},           // a property of a flushed node
      {"MATCH (n:M {i: 2}) SET n.name = 'again'", false},         // and again, now in the memtable
      {"MATCH (n:M {i: 4}) SET n:Q", false},                      // a label after its first one
      {"CREATE (:Other)-[:R]->(:Other)", true},                   // new nodes and an edge
      {"MATCH (a:Other)-[r:R]->() SET r.note = 'x'", true},       // an edge rewritten
      {"MATCH (n:Z) SET n:A", true},                              // a label before its first one
      {"MATCH (n:Other) DETACH DELETE n", true},                  // nodes and an edge gone
      {"MATCH (n:M {i: 1}) SET n.name = 'one'", false},
  };
  for (const Case& c : cases) {
    ok(c.commit);
    auto [kept, built] = answers();
    EXPECT_EQ(built, c.rebuilds ? 1u : 0u) << c.commit;
    EXPECT_EQ(answers().second, 0u) << c.commit;  // then kept
    // What copies built afresh answer: the cache switched off, each call builds.
    setenv("VELKOR_ADJACENCY", "0", 1);
    auto [fresh, fresh_built] = answers();
    unsetenv("VELKOR_ADJACENCY");
    EXPECT_EQ(fresh_built, 3u);
    EXPECT_EQ(kept, fresh) << c.commit;
  }
  flush();
  EXPECT_EQ(answers().second, 1u);  // new tables
}

}  // namespace
}  // namespace velkor::query
