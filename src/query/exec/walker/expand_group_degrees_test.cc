// An expansion's row counts keyed by one end are read from the per-node
// degrees of the type's tables when those decide them (one flushed table a
// direction, no tombstone, every node of the other end's table among that
// end's nodes, relationships in memory that no table can hold), as the
// count event shows, and
// answer what a plain loop over the relationships gives in every storage
// state; otherwise the expansion lists the relationships, with the same
// answers.
#include <gtest/gtest.h>

#include <map>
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

using core::testing::events;

// Node i of V has g = i % 3; W nodes have none and number from 1000.
class ExpandGroupDegreesTest : public ::testing::Test {
 protected:
  static constexpr int kNodes = 50;

  void SetUp() override {
    db_ = testing::open_memory_database("expand-group-degrees-", 8 << 20);
    ASSERT_NE(db_, nullptr);
    ASSERT_TRUE(run("UNWIND range(0, " + std::to_string(kNodes - 1) + ") AS i CREATE (:V {i: i, g: i % 3})").ok());
    // Skewed ends (low numbers are hubs), a few self-loops.
    std::set<std::pair<int, int>> pairs;
    uint64_t state = 11;
    auto next = [&state](int bound) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      const double u = static_cast<double>(state >> 11) / static_cast<double>(1ULL << 53);
      return static_cast<int>(u * u * bound);
    };
    while (pairs.size() < 300) pairs.insert({next(kNodes), next(kNodes)});
    for (int i : {0, 4, 9}) pairs.insert({i, i});
    add(pairs);
  }

  StatementOutcome run(const std::string& text) { return run_cypher(*db_, text, {}, {}); }

  void add(const std::set<std::pair<int, int>>& pairs) {
    std::string list;
    for (const auto& [a, b] : pairs) {
      list += (list.empty() ? "[" : ", ") + std::string("[") + std::to_string(a) + ", " + std::to_string(b) + "]";
      edges_.insert({a, b});
    }
    ASSERT_TRUE(run("UNWIND " + list + "] AS p MATCH (a {i: p[0]}), (b {i: p[1]}) CREATE (a)-[:E]->(b)").ok());
  }

  void flush() {
    ASSERT_TRUE(testing::flush_memtable(*db_));
  }

  static bool is_v(int i) { return i < 1000; }

  // What each statement asks, and the model's answer: per group (-1 for a
  // node without g), the rows.
  struct Case {
    std::string text;
    bool keyed_by_source;
    bool source_v, target_v;  // the pattern's labels (a V label, or none)
    bool incoming = false;
  };
  std::map<int, int64_t> model(const Case& c) const {
    std::map<int, int64_t> out;
    for (auto [from, to] : edges_) {
      // The pattern's source and target.
      const int a = c.incoming ? to : from;
      const int b = c.incoming ? from : to;
      if ((c.source_v && !is_v(a)) || (c.target_v && !is_v(b))) continue;
      const int keyed = c.keyed_by_source ? a : b;
      out[is_v(keyed) ? keyed % 3 : -1] += 1;
    }
    return out;
  }

  std::map<int, int64_t> counted(const std::string& text) {
    auto outcome = run(text);
    EXPECT_TRUE(outcome.ok()) << text << ": " << (outcome.ok() ? "" : outcome.error().message);
    std::map<int, int64_t> out;
    if (!outcome.ok()) return out;
    for (const Row& row : outcome.value().rows) {
      const core::RuntimeValue& g = row.at("g");
      out[g.get_if<int64_t>() ? static_cast<int>(*g.get_if<int64_t>()) : -1] = *row.at("n").get_if<int64_t>();
    }
    return out;
  }

  static std::vector<Case> cases() {
    return {
        {"MATCH (a:V)-[:E]->(b:V) RETURN b.g AS g, count(*) AS n", false, true, true},
        {"MATCH (a:V)-[:E]->(b:V) RETURN a.g AS g, count(b) AS n", true, true, true},
        {"MATCH (a:V)<-[:E]-(b:V) RETURN b.g AS g, count(*) AS n", false, true, true, true},
        {"MATCH (a:V)-[r:E]->(b) RETURN b.g AS g, count(r) AS n", false, true, false},
    };
  }

  // Runs every case against the model; how many took the degrees.
  uint64_t check_all(const std::string& context) {
    SCOPED_TRACE(context);
    const uint64_t before = events("walker::expand_group_count.degrees");
    for (const Case& c : cases()) EXPECT_EQ(counted(c.text), model(c)) << c.text;
    return events("walker::expand_group_count.degrees") - before;
  }

  std::shared_ptr<storage::Database> db_;
  std::set<std::pair<int, int>> edges_;
};

TEST_F(ExpandGroupDegreesTest, FlushedRelationshipsAreCountedFromDegrees) {
  EXPECT_EQ(check_all("memtable"), 0u);
  flush();
  EXPECT_EQ(check_all("flushed"), cases().size());
  EXPECT_EQ(check_all("flushed, again"), cases().size());
}

TEST_F(ExpandGroupDegreesTest, WhatDegreesDoNotDecideIsListed) {
  // A relationship to a W: the V targets' counts still come from degrees,
  // the V sources' no more (a relationship of theirs ends at no V).
  ASSERT_TRUE(run("CREATE (:W {i: 1000})").ok());
  add({{2, 1000}});
  flush();
  EXPECT_EQ(check_all("a W target"), 2u);
  // Two tables a direction.
  add({{5, 6}});
  flush();
  EXPECT_EQ(check_all("two tables"), 0u);
  // Relationships in memory beside the table.
  add({{1, 3}, {3, 1}, {7, 7}});
  EXPECT_EQ(check_all("relationships in memory"), 0u);
  // Deleted relationships, in memory and then as tombstones.
  ASSERT_TRUE(run("MATCH (a:V {i: 0})-[r:E]->(b:V) WHERE b.i < 10 DELETE r").ok());
  std::erase_if(edges_, [](const std::pair<int, int>& e) { return e.first == 0 && e.second < 10; });
  EXPECT_EQ(check_all("deleted in memory"), 0u);
  flush();
  EXPECT_EQ(check_all("tombstones"), 0u);
  // A deleted node and its relationships.
  ASSERT_TRUE(run("MATCH (a:V {i: 1}) DETACH DELETE a").ok());
  std::erase_if(edges_, [](const std::pair<int, int>& e) { return e.first == 1 || e.second == 1; });
  flush();
  EXPECT_EQ(check_all("a node deleted"), 0u);
}

TEST_F(ExpandGroupDegreesTest, RelationshipsInMemoryCorrectTheDegrees) {
  flush();
  // New nodes related to hubs, to each other and to themselves: no table
  // holds a pair with a new end, so the degrees still decide.
  ASSERT_TRUE(run("UNWIND range(50, 54) AS i CREATE (:V {i: i, g: i % 3})").ok());
  add({{50, 0}, {50, 51}, {1, 52}, {53, 53}, {54, 2}, {3, 54}});
  EXPECT_EQ(check_all("new ends in memory"), cases().size());
  // A relationship to a node of no label, and one created and deleted in
  // memory.
  ASSERT_TRUE(run("CREATE (:W {i: 1001})").ok());
  add({{52, 1001}, {51, 50}});
  ASSERT_TRUE(run("MATCH (a:V {i: 51})-[r:E]->(b:V {i: 50}) DELETE r").ok());
  edges_.erase({51, 50});
  EXPECT_EQ(check_all("a W end and a deleted pair in memory"), cases().size());
  // A relationship between two nodes the table relates may be a pair it
  // holds: listed.
  add({{0, 1}});
  EXPECT_EQ(check_all("both ends in the table"), 0u);
}

}  // namespace
}  // namespace velkor::query
