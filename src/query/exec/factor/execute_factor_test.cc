// The factorised executor against the row executor on one small graph:
// every statement gives the same rows in the same order with the switch on
// as with it off; and the limits inside the factorised cross product.
#include "query/exec/factor/execute_factor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <set>

#include "core/test_support.h"
#include "query/cost/statistics.h"
#include "query/exec/limits.h"
#include "query/optimize/optimize.h"
#include "query/parser/statement_parser.h"
#include "query/plan/lower.h"
#include "query/runner/run_cypher.h"
#include "query/testing/memory_database.h"
#include "storage/database/database.h"

namespace velkor::query {
namespace {

using core::RuntimeValue;

// Builds a 16-byte id that varies only in its last byte, so different values of n give different
// ids and the same n gives the same id again: id_of(3) is 0x01, fourteen zero bytes, then 0x03.
// SetUp relies on this to name an edge's ends without keeping the ids of the nodes it staged.
core::NodeId id_of(uint8_t n) {
  std::array<uint8_t, 16> bytes{};
  bytes[0] = 0x01;
  bytes[15] = n;
  return core::NodeId(bytes);
}

// googletest builds a new fixture object for each test and calls SetUp before the body, so every
// test starts from the same freshly opened five-node graph. Tests send statements through run(),
// while plan_kinds() shows which operators a statement is planned with.
class FactorExecutorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = query::testing::open_memory_database("factor-test-");
    ASSERT_NE(db_, nullptr);
    // A: 1, 2, 3 (3 also B); B: 4, 5. Values mix kinds, nulls and NaN.
    const std::vector<std::pair<std::vector<std::string>, core::PropertyMap>> nodes{
        {{"A"}, {{"x", core::PropertyValue(int64_t{2})}, {"name", core::PropertyValue("one")}}},
        {{"A"}, {{"x", core::PropertyValue(1.5)}, {"name", core::PropertyValue("two")}}},
        {{"A", "B"}, {{"x", core::PropertyValue("s")}}},
        {{"B"}, {{"x", core::PropertyValue(std::nan(""))}, {"name", core::PropertyValue("one")}}},
        {{"B"}, {{"x", core::PropertyValue(int64_t{2})}}},
    };
    // Nodes and edges are staged in one session and committed together. An ASSERT inside the
    // lambda returns from the lambda alone, but the fatal failure is still recorded, and
    // googletest then skips the test body.
    db_->with_session([&](storage::WriterSession& s) {
      for (size_t i = 0; i < nodes.size(); ++i) {
        // Ids count from 1 while the vector counts from 0, so nodes[0] becomes node 1. The edge
        // list below uses the same numbers; reordering the vector would silently rewire the graph.
        ASSERT_TRUE(
            s.stage_node_upsert(nodes[i].first, id_of(static_cast<uint8_t>(i + 1)), storage::WriteInput{nodes[i].second, 0})
                .ok());
      }
      // The R edges form the cycle 1, 2, 3, 1 with an exit from 3 to 4 and a loop on 5, so
      // variable-length walks come back to nodes they have already met. S adds 4 to 5 and 1 to 4.
      // That makes seven directed edges, five R and two S, and the row counts in the tests below
      // depend on them.
      for (auto [type, src, dst] : std::vector<std::tuple<const char*, uint8_t, uint8_t>>{
               {"R", 1, 2}, {"R", 2, 3}, {"R", 3, 1}, {"R", 3, 4}, {"S", 4, 5}, {"S", 1, 4}, {"R", 5, 5}}) {
        ASSERT_TRUE(s.stage_edge_upsert(type, id_of(src), id_of(dst), storage::WriteInput{}).ok());
      }
      ASSERT_TRUE(s.commit_batch().ok());
    });
  }

  // Runs one statement with the switch set to the given text; a null pointer stands for the
  // variable being unset. The ScopedEnv is a local, so the setting is in place for the whole
  // run_cypher call.
  StatementOutcome run(const char* factorize, const std::string& text, const Params& params = {},
                       const QueryLimits& limits = {}) {
    core::testing::ScopedEnv on("VELKOR_FACTORIZE", factorize);
    return run_cypher(*db_, text, params, limits);
  }

  // The operator kinds of the statement's optimised plan.
  std::set<plan::PlanKind> plan_kinds(const std::string& text) {
    // EXPECT is used here because googletest's ASSERT macros return void and this function returns
    // a set.
    auto parsed = parse_statement(text);
    EXPECT_TRUE(parsed.ok()) << text;
    auto lowered = plan::lower_query(parsed.value());
    EXPECT_TRUE(lowered.ok()) << text;
    std::set<plan::PlanKind> kinds;
    // The statistics come from the manifest of the test's own database, so the optimiser plans for
    // the graph the statements run on. The plan lives inside the lambda and the pending pointers
    // borrow from it, hence the kinds are gathered into the outer set before the lambda ends.
    db_->with_session([&](storage::WriterSession& s) {
      plan::LogicalPlan plan = optimize(std::move(lowered).value(), cost::build_statistics(s.manifest().manifest));
      // An explicit stack walks the plan tree from its root. The visiting order has no effect,
      // because the set drops order and repeats.
      std::vector<const plan::LogicalPlan*> pending{&plan};
      while (!pending.empty()) {
        const plan::LogicalPlan* node = pending.back();
        pending.pop_back();
        kinds.insert(node->kind());
        for (const plan::LogicalPlan* child : node->children()) pending.push_back(child);
      }
    });
    return kinds;
  }

  std::shared_ptr<storage::Database> db_;
};

TEST_F(FactorExecutorTest, ReturnsTheRowExecutorsRowsInItsOrder) {
  const char* queries[] = {
      "MATCH (a:A)-[r:R]->(b) RETURN a.name AS a, b.x AS b, type(r) AS t",
      "MATCH (a)-[:R*1..3]->(b) RETURN a.x AS a, b.x AS b",
      "MATCH (a:A)-[*0..2]-(b) RETURN a.name AS a, b.name AS b",
      "MATCH (a)-[r*]->(b) RETURN size(r) AS n, b.x AS b",
      "MATCH (a)-[:R]->(b {x: a.x}) RETURN a.name AS a, b.name AS b",
      "MATCH (a)--(b)-[r]-(c) RETURN a.name AS a, type(r) AS t, c.x AS c",  // inner nodes met again
      "MATCH (a)-[:R*0..1 {}]->(b {x: 2}) RETURN a.name AS a, b.name AS b",
      "MATCH p = (a:A)-[:R*1..2]->(b) RETURN length(p) AS n, b.x AS b",
      "MATCH p = shortestPath((a:A)-[*..4]->(b:B)) RETURN a.x AS a, b.x AS b, length(p) AS n",
      "MATCH (a:A) OPTIONAL MATCH (a)-[:S]->(b) RETURN a.x AS a, b.x AS b",
      "MATCH (a:A), (b:B) RETURN a.x AS a, b.x AS b",
      "MATCH (a:A) MATCH (b:B) WHERE a.name = b.name RETURN a.x AS a, b.x AS b",
      "MATCH (a:A) WHERE (a)-[:S]->() RETURN a.x AS a",
      "MATCH (a:A) WHERE NOT (a)-[:S]->() RETURN a.x AS a",
      "MATCH (a) RETURN a.x AS x ORDER BY x",
      "MATCH (a) RETURN a.x AS x ORDER BY x DESC LIMIT 3",
      "MATCH (a) RETURN a.x AS x ORDER BY x SKIP 1 LIMIT 2",
      "MATCH (a)-->(b) RETURN a.name AS a ORDER BY a LIMIT 2",
      "MATCH (a) RETURN a.x AS x SKIP 2 LIMIT 2",
      "MATCH (a)-->(b) RETURN count(*) AS c, count(b) AS d",
      "MATCH (a)-->(b) RETURN a.name AS a, collect(b.x) AS xs",
      "MATCH (a:A) UNWIND [1, 2, a.x] AS u RETURN a.name AS a, u",
      "MATCH (a:A) RETURN DISTINCT a.name AS n UNION MATCH (b:B) RETURN b.name AS n",
      "MATCH (a:A) RETURN a.name AS n UNION ALL MATCH (b:B) RETURN b.name AS n",
      "MATCH (a:A) RETURN a.x AS x, [(a)-->(b) | b.x] AS xs",
      "MATCH (a:A) CALL { WITH a MATCH (a)-->(b) RETURN count(b) AS c } RETURN a.x AS x, c",
      "MATCH ()-[r:R]->() RETURN count(r) AS c",
      "MATCH (a:A)-[:R]->(b)-[:R]->(c) WHERE c <> a RETURN a.x AS a, c.x AS c",
      "MATCH (a)-[:R]->(b), (b)-[:S]->(c) RETURN a.x AS a, c.x AS c",
      "WITH 1 AS a MATCH (b:B) WITH a, b MATCH (c:A) RETURN a, b.x AS b, c.x AS c",
  };
  std::set<plan::PlanKind> covered;
  for (const char* query : queries) {
    // The kinds of all statements accumulate in one set, so the check after the loop asks whether
    // the list as a whole reaches an operator, not which statement does. Removing a statement from
    // the list can therefore fail that check.
    covered.merge(plan_kinds(query));
    auto off = run(nullptr, query);
    auto on = run("1", query);
    ASSERT_TRUE(off.ok()) << query << ": " << off.error().message;
    ASSERT_TRUE(on.ok()) << query << ": " << on.error().message;
    // Two empty results would compare equal and prove nothing, so each statement must yield at
    // least one row on this graph.
    EXPECT_FALSE(off.value().rows.empty()) << query;
    EXPECT_EQ(off.value().columns, on.value().columns) << query;
    // The rows are compared as sequences, so the same rows in another order fail, even for
    // statements without ORDER BY.
    EXPECT_EQ(off.value().rows, on.value().rows) << query;
  }
  // The statements reach every arm that keeps the table factorised or
  // rebuilds it, not only the simple ones.
  for (plan::PlanKind kind : {plan::PlanKind::kExpand, plan::PlanKind::kFilter, plan::PlanKind::kHashJoin,
                              plan::PlanKind::kHashSemiJoin, plan::PlanKind::kCrossProduct, plan::PlanKind::kTopN,
                              plan::PlanKind::kAggregate, plan::PlanKind::kUnion, plan::PlanKind::kUnwind,
                              plan::PlanKind::kApply, plan::PlanKind::kPatternList, plan::PlanKind::kEdgeTypeCount}) {
    EXPECT_TRUE(covered.contains(kind)) << "plan kind " << static_cast<int>(kind);
  }
}

// Reads a running event count. Callers take the difference around a statement, so runs made
// earlier in the process do not matter.
uint64_t factorised_runs() {
  return core::testing::events("walker::execute_factor");
}

TEST_F(FactorExecutorTest, TheSwitchIsReadAtEachStatementAndOnOnlyForItsOnWords) {
  struct Case {
    const char* value;
    bool on;
  };
  // The on words match in any letter case and with blanks around them, as " ON " and "True" show.
  // An unknown word, an empty value and an unset variable all leave the switch off.
  for (const Case& c : {Case{"1", true}, Case{" ON ", true}, Case{"yes", true}, Case{"True", true},
                        Case{"0", false}, Case{"maybe", false}, Case{"", false}, Case{nullptr, false}}) {
    const uint64_t before = factorised_runs();
    ASSERT_TRUE(run(c.value, "MATCH (a) RETURN a.x AS x").ok());
    // The difference must be exactly 1, so a statement enters the executor once and not once per
    // operator. The null check keeps a null pointer out of the failure message's stream.
    EXPECT_EQ(factorised_runs() - before, c.on ? 1u : 0u) << (c.value ? c.value : "unset");
  }
  const uint64_t before = factorised_runs();
  ASSERT_TRUE(run("1", "CREATE (:C)").ok());
  EXPECT_EQ(factorised_runs(), before) << "a write never runs factorised";
}

TEST_F(FactorExecutorTest, AnExpiredDeadlineStopsBeforeAnyOperatorRuns) {
  QueryLimits expired;
  expired.deadline = storage::ReadClock::now() - std::chrono::seconds(1);
  // The statement reads no graph data and yields a single row, so no long loop is there to notice
  // the deadline.
  auto outcome = run("1", "RETURN 1 AS x", {}, expired);
  ASSERT_FALSE(outcome.ok());
  EXPECT_NE(outcome.error().message.find("query exceeded the configured timeout"), std::string::npos);
}

TEST_F(FactorExecutorTest, SkipAndLimitParametersFailBeforeTheInputRuns) {
  // SKIP is checked ahead of LIMIT: in the first two cases $l is missing as well, yet the error
  // names $s. The third case supplies a valid $s to get as far as LIMIT.
  for (auto [params, message] : std::vector<std::pair<Params, std::string>>{
           {{}, "SKIP parameter `$s` not provided"},
           {{{"s", RuntimeValue(-1)}}, "SKIP parameter `$s` must be non-negative"},
           {{{"s", RuntimeValue(1)}, {"l", RuntimeValue("x")}}, "LIMIT parameter `$l` must be an integer, got STRING"}}) {
    auto outcome = run("1", "MATCH (a) RETURN a.x AS x ORDER BY x SKIP $s LIMIT $l", params);
    ASSERT_FALSE(outcome.ok());
    EXPECT_NE(outcome.error().message.find(message), std::string::npos) << outcome.error().message;
  }
}

TEST_F(FactorExecutorTest, TheRowCapFailsOnlyAboveTheCap) {
  QueryLimits capped;
  // Node 3 carries both labels and so counts on each side: nodes 1, 2, 3 by nodes 3, 4, 5 give 9
  // rows. A result equal to the cap passes; with a cap of 8 the same rows are refused.
  capped.row_cap = 9;  // 3 A by 3 B
  ASSERT_TRUE(run("1", "MATCH (a:A), (b:B) RETURN a, b", {}, capped).ok());
  capped.row_cap = 8;
  auto refused = run("1", "MATCH (a:A), (b:B) RETURN a, b", {}, capped);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message.find("query exceeded the configured row cap of 8"), std::string::npos);
  // SKIP and LIMIT without ORDER BY page the scan and the expansion below
  // them, as in the row executor, so a cap below the scan's size holds.
  for (auto [query, cap] : std::vector<std::pair<const char*, uint64_t>>{
           {"MATCH (a) RETURN a.x AS x SKIP 1 LIMIT 1", 2},  // 5 nodes
           {"MATCH (a:A)-[:R]->(b) RETURN b.x AS x LIMIT 1", 3}}) {  // 3 A nodes, 4 R hops
    // The caps are the tightest that still fit: SKIP 1 LIMIT 1 needs 2 of the 5 nodes, and the
    // three A nodes just fill a cap of 3, which all 4 hops would exceed.
    capped.row_cap = cap;
    auto off = run(nullptr, query, {}, capped);
    auto on = run("1", query, {}, capped);
    ASSERT_TRUE(off.ok() && on.ok()) << query;
    EXPECT_EQ(off.value().rows, on.value().rows) << query;
  }
}

TEST_F(FactorExecutorTest, FlatRowsAreHeldToTheMemoryGuard) {
  // 1-hop rows are small in the table (one node per row under a shared
  // parent) but each flat row repeats the source node.
  QueryLimits guarded;
  guarded.memory_guard_bytes = 2000;
  // Seven edges give seven flat rows of three values each. The same statement passes below under a
  // guard of 1 MiB, which ties the refusal to the guard and not to the statement.
  auto refused = run("1", "MATCH (a)-[r]->(b) RETURN a, r, b", {}, guarded);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message.find("query exceeded its memory guard of 2000 bytes"), std::string::npos)
      << refused.error().message;
  guarded.memory_guard_bytes = 1 << 20;
  EXPECT_TRUE(run("1", "MATCH (a)-[r]->(b) RETURN a, r, b", {}, guarded).ok());
}

FactorizedTable table_of(std::vector<Row> rows) { return FactorizedTable::from_rows(std::move(rows)); }

TEST(FactorCrossProduct, PairsLeftMajorAndTheRightValueWinsASharedName) {
  // A name clash is settled row by row, not for the whole table. The first right row has its own
  // s, so r1 replaces l1 and l2; the other two have none, so the left value stays.
  auto product = FactorizedTable::cross_product(table_of({{{"a", 1}, {"s", "l1"}}, {{"a", 2}, {"s", "l2"}}}),
                                                table_of({{{"b", 1}, {"s", "r1"}}, {{"b", 2}}, {{"b", 3}}}));
  ASSERT_TRUE(product.ok());
  std::vector<Row> expected{
      {{"a", 1}, {"b", 1}, {"s", "r1"}}, {{"a", 1}, {"b", 2}, {"s", "l1"}}, {{"a", 1}, {"b", 3}, {"s", "l1"}},
      {{"a", 2}, {"b", 1}, {"s", "r1"}}, {{"a", 2}, {"b", 2}, {"s", "l2"}}, {{"a", 2}, {"b", 3}, {"s", "l2"}}};
  // The comparison covers order too: all three right rows appear for a = 1 before the first one
  // for a = 2.
  EXPECT_EQ(FactorizedTable::flatten(product.value()), expected);
}

TEST(FactorCrossProduct, TheRowCapIsTestedOnTheProductBeforeBuilding) {
  // The tables come from lambdas so that each call below gets fresh temporaries and no case
  // depends on what an earlier product did with its inputs.
  auto left = [] { return table_of({{{"a", 1}}, {{"a", 2}}}); };
  auto right = [] { return table_of({{{"b", 1}}, {{"b", 2}}, {{"b", 3}}}); };
  QueryLimits limits;
  limits.row_cap = 6;
  {
    // cross_product takes no limits argument; it finds them through the enclosing LimitsScope.
    // Each block ends its scope before limits is changed for the next case.
    LimitsScope scope(limits);
    auto product = FactorizedTable::cross_product(left(), right());
    ASSERT_TRUE(product.ok());
    EXPECT_EQ(product.value().leaves.size(), 6u);
  }
  limits.row_cap = 5;
  {
    LimitsScope scope(limits);
    auto product = FactorizedTable::cross_product(left(), right());
    ASSERT_FALSE(product.ok());
    EXPECT_EQ(product.error().kind(), ExecError::Kind::kRowCap);
    // With an empty right side the product is 2 by 0, which is under the cap of 5, so the result
    // is an empty table and not an error.
    auto empty = FactorizedTable::cross_product(left(), table_of({}));
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty.value().leaves.empty());
  }
  // Clearing the cap leaves the memory guard as the limit that can refuse the six rows.
  limits.row_cap.reset();
  limits.memory_guard_bytes = 64;
  LimitsScope scope(limits);
  auto guarded = FactorizedTable::cross_product(left(), right());
  ASSERT_FALSE(guarded.ok());
  EXPECT_NE(guarded.error().text().find("memory guard"), std::string::npos);
}

}  // namespace
}  // namespace velkor::query
