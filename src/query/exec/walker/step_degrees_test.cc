// A count of one step from a labelled scan filtered on its nodes'
// properties tests the scan's columns and, once the relationships lie in
// one edge table, sums the passing sources' degrees (by the rows of the one
// node table where that decides, else by the passing ids), as its count
// events show; its answers are a plain count over the same relationships
// in every state (memtable, one table, tables and memtable, deletions, a
// partner of another label, a node deleted before the flush).
#include "query/exec/walker/step_degrees.h"
#include "query/exec/walker/skewed_pairs_test_graph.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/node_id.h"
#include "core/test_support.h"
#include "query/runner/run_cypher.h"
#include "query/testing/memory_database.h"
#include "storage/database/database.h"

namespace velkor::query {
namespace {

constexpr int kNodes = 60;

int age_of(int i) { return i % 7; }

using core::testing::events;

// A statement, and which relationships (from, to, whether `to` is a V) it
// counts.
struct Case {
  std::string text;
  bool (*counts)(int source, int target, bool target_v);
};

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"MATCH (a:V)-[:E]->(b:V) WHERE a.age < 3 RETURN count(*) AS n",
       [](int a, int, bool v) { return v && age_of(a) < 3; }},
      {"MATCH (a:V)-[:E]->(b) WHERE a.age >= 2 AND a.age <> 5 RETURN count(b) AS n",
       [](int a, int, bool) { return age_of(a) >= 2 && age_of(a) != 5; }},
      {"MATCH (a:V)<-[r:E]-(b:V) WHERE a.age IN [0, 6] RETURN count(r) AS n",
       [](int, int t, bool v) { return v && (age_of(t) == 0 || age_of(t) == 6); }},
      {"MATCH (a:V {age: 4})-[:E]->(b:V) RETURN count(*) AS n", [](int a, int, bool v) { return v && age_of(a) == 4; }},
      {"MATCH (a:V)<-[:E]-(b) WHERE a.age < 5 RETURN count(*) AS n", [](int, int t, bool v) { return v && age_of(t) < 5; }},
  };
  return all;
}

class StepDegreesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = testing::open_memory_database("step-degrees-", 8 << 20);
    ASSERT_NE(db_, nullptr);
    ASSERT_TRUE(run("UNWIND range(0, " + std::to_string(kNodes - 1) + ") AS i CREATE (:V {i: i, age: i % 7})").ok());
    add(testing::skewed_pairs(11, kNodes, 300, {0, 4, 13}));
  }

  void add(const std::set<std::pair<int, int>>& pairs) {
    edges_.insert(pairs.begin(), pairs.end());
    ASSERT_TRUE(run(testing::create_pairs_statement(pairs)).ok());
  }

  StatementOutcome run(const std::string& text) { return run_cypher(*db_, text, {}, {}); }

  void flush() {
    ASSERT_TRUE(testing::flush_memtable(*db_));
  }

  int64_t plain(const Case& c) const {
    int64_t n = 0;
    for (const auto& [a, b] : edges_) {
      if (deleted_.count(a) == 0 && deleted_.count(b) == 0) n += c.counts(a, b, true) ? 1 : 0;
    }
    // A relationship whose target is the node of another label.
    for (int a : to_other_) n += c.counts(a, kNodes, false) ? 1 : 0;
    return n;
  }

  // How many statements summed degrees, and how many of those by rows.
  struct Taken {
    uint64_t degrees = 0;
    uint64_t by_rows = 0;
  };

  // Each case's answer against the plain count; how many of them summed
  // degrees.
  Taken check_all(const std::string& state) {
    const uint64_t before = events("walker::expand_count.degrees");
    const uint64_t rows_before = events("walker::expand_count.row_degrees");
    const uint64_t tested = events("walker::expand_count.column_tests");
    for (const Case& c : cases()) {
      auto outcome = run(c.text);
      EXPECT_TRUE(outcome.ok()) << c.text << ": " << (outcome.ok() ? "" : outcome.error().message);
      if (!outcome.ok()) continue;
      EXPECT_EQ(outcome.value().rows.size(), 1u);
      if (outcome.value().rows.size() != 1) continue;
      EXPECT_EQ(*outcome.value().rows.front().at("n").get_if<int64_t>(), plain(c)) << state << ": " << c.text;
    }
    EXPECT_EQ(events("walker::expand_count.column_tests") - tested, cases().size()) << state;
    return Taken{events("walker::expand_count.degrees") - before,
                 events("walker::expand_count.row_degrees") - rows_before};
  }

  // Every case with the route switched off: the expansion answers alone.
  void check_skipped(const std::string& state) {
    core::testing::ScopedEnv skip("VELKOR_SKIP_PATHS", "step_degrees");
    EXPECT_EQ(check_all(state + ", degrees skipped").degrees, 0u);
  }

  // Deletes node `i`'s record alone, leaving its relationships in place (as
  // a writer that deletes a node without its relationships does).
  void delete_record(int i) {
    auto found = run("MATCH (n:V {i: " + std::to_string(i) + "}) RETURN id(n) AS id");
    ASSERT_TRUE(found.ok() && found.value().rows.size() == 1);
    auto id = core::parse_node_id(*found.value().rows.front().at("id").get_if<std::string>());
    ASSERT_TRUE(id.ok());
    ASSERT_TRUE(db_->with_session([&](storage::WriterSession& s) -> storage::StorageResult<void> {
                     VELKOR_TRY(s.stage_node_tombstone(id.value()));
                     VELKOR_TRY(s.commit_batch());
                     return {};
                   }).ok());
    deleted_.insert(i);
  }

  std::shared_ptr<storage::Database> db_;
  std::set<std::pair<int, int>> edges_;
  std::vector<int> to_other_;
  std::set<int> deleted_;
};

TEST_F(StepDegreesTest, SumsTheDegreesOfTheTestedRowsOnceTheTablesDecide) {
  const Taken in_memory = check_all("memtable");
  EXPECT_EQ(in_memory.degrees, 0u);
  EXPECT_EQ(in_memory.by_rows, 0u);
  flush();
  const uint64_t listed = events("storage::row_aligned_degrees.listed_ids");
  const uint64_t stored = events("storage::row_aligned_degrees.stored");
  const uint64_t arrays = events("storage::select_label_rows.arrays_alone");
  const Taken flushed = check_all("one table");
  EXPECT_EQ(flushed.degrees, cases().size());
  EXPECT_EQ(flushed.by_rows, cases().size());
  // The flush laid the degrees out by the rows: no id of a row is read.
  // The age tests need no column of the table itself.
  EXPECT_GE(events("storage::row_aligned_degrees.stored") - stored, 1u);
  EXPECT_EQ(events("storage::row_aligned_degrees.listed_ids"), listed);
  EXPECT_EQ(events("storage::select_label_rows.arrays_alone") - arrays, cases().size());
}

TEST_F(StepDegreesTest, LaysTheDegreesOutByTheRowsWithoutTheFlushsSidecars) {
  flush();
  const storage::NamespaceStore& ns = db_->store();
  auto listed_objects = ns.store->list(std::nullopt);
  ASSERT_TRUE(listed_objects.ok());
  size_t removed = 0;
  for (const storage::ObjectMeta& object : listed_objects.value()) {
    if (!object.location.text().ends_with(".rowdeg.bin")) continue;
    ASSERT_TRUE(ns.store->delete_object(object.location).ok());
    ++removed;
  }
  EXPECT_EQ(removed, 2u);
  const uint64_t listed = events("storage::row_aligned_degrees.listed_ids");
  const uint64_t stored = events("storage::row_aligned_degrees.stored");
  const Taken flushed = check_all("one table, no side-cars");
  EXPECT_EQ(flushed.by_rows, cases().size());
  // Every node carries V: the label index lists the rows' ids.
  EXPECT_GE(events("storage::row_aligned_degrees.listed_ids") - listed, 1u);
  EXPECT_EQ(events("storage::row_aligned_degrees.stored"), stored);
}

TEST_F(StepDegreesTest, TheSwitchLeavesTheCountToTheExpansion) {
  flush();
  check_skipped("one table");
}

TEST_F(StepDegreesTest, ExpandsWhatTheDegreesDoNotDecide) {
  flush();
  add({{1, 2}, {2, 1}, {5, 5}, {40, 0}});
  EXPECT_EQ(check_all("a table and the memtable").degrees, 0u);
  flush();
  EXPECT_EQ(check_all("two tables").degrees, 0u);
  ASSERT_TRUE(run("MATCH (a:V {i: 0})-[r:E]->(b:V) WHERE b.i < 10 DELETE r").ok());
  std::erase_if(edges_, [](const std::pair<int, int>& e) { return e.first == 0 && e.second < 10; });
  EXPECT_EQ(check_all("deleted in the memtable").degrees, 0u);
  flush();
  EXPECT_EQ(check_all("deleted in a table").degrees, 0u);
}

TEST_F(StepDegreesTest, ANodeDeletedBeforeTheFlushCountsOnNeitherEnd) {
  // A node with relationships out and none in: a tombstone row among the
  // sources, and a stray among the partners of the steps read backwards.
  int gone = -1;
  for (int i = kNodes - 1; i >= 0 && gone < 0; --i) {
    const bool out = std::any_of(edges_.begin(), edges_.end(), [i](const auto& e) { return e.first == i; });
    const bool in = std::any_of(edges_.begin(), edges_.end(), [i](const auto& e) { return e.second == i; });
    if (out && !in && age_of(i) < 3) gone = i;
  }
  ASSERT_GE(gone, 0);
  delete_record(gone);
  flush();
  const uint64_t arrays = events("storage::select_label_rows.arrays_alone");
  const Taken taken = check_all("a tombstone row");
  EXPECT_EQ(events("storage::select_label_rows.arrays_alone") - arrays, 0u);
  // Which statements sum degrees (by rows or by ids) and which expand is
  // the route's own choice: some of them do, and every answer, with the
  // route on and switched off, is the plain count.
  EXPECT_GE(taken.degrees, 1u);
  check_skipped("a tombstone row");
}

TEST_F(StepDegreesTest, APartnerOfAnotherLabelLeavesOnlyTheLabelledTargetsToTheExpansion) {
  ASSERT_TRUE(run("MATCH (a:V {i: 1}) CREATE (a)-[:E]->(:W)").ok());
  to_other_.push_back(1);
  flush();
  // The cases without a target label (by rows: W is a live row), or
  // reading the step backwards (whose partners are all V; by ids, as V
  // does not list every row), still sum degrees.
  const Taken taken = check_all("a partner of another label");
  EXPECT_GE(taken.degrees, 1u);
  EXPECT_GE(taken.by_rows, 1u);
  check_skipped("a partner of another label");
}

}  // namespace
}  // namespace velkor::query
