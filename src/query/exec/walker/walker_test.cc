// The row executor's operators on hand-built plans over a real in-memory
// database.
#include "query/exec/walker/walker.h"

#include <gtest/gtest.h>

#include "query/exec/expr_test_support.h"

#include <atomic>

#include "query/exec/limits.h"
#include "query/parser/statement_parser.h"
#include "query/testing/memory_database.h"
#include "storage/database/database.h"

namespace velkor::query::walker {
namespace {

using core::NodeId;
using core::RuntimeValue;
using plan::LogicalPlan;

// Every id shares its first byte and differs only in the last, so ids sort in the order of n and
// node_numbers can read n back from byte 15.
NodeId id_of(uint8_t n) {
  std::array<uint8_t, 16> bytes{};
  bytes[0] = 0x01;
  bytes[15] = n;
  return NodeId(bytes);
}

using testing::expr;

// Holds one database per test. node() and edge() only stage their writes, and run() reads the
// committed snapshot, so a test over stored data must call commit() before it runs a plan. Plans
// built on Unwind over Empty take their rows from a list expression and need no stored data.
class WalkerTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the helpers may use db_ without
  // testing it.
  void SetUp() override {
    db_ = query::testing::open_memory_database("walker-test-");
    ASSERT_NE(db_, nullptr);
  }

  // The assertion sits in a lambda, so a failure leaves the lambda only: the test is marked failed
  // but goes on to its next statement.
  void node(uint8_t n, std::vector<std::string> labels, core::PropertyMap props = {}) {
    db_->with_session([&](storage::WriterSession& s) {
      ASSERT_TRUE(s.stage_node_upsert(labels, id_of(n), storage::WriteInput{std::move(props), 0}).ok());
    });
  }
  // Neither endpoint has to exist as a node. The expansion test relies on this to stage a
  // relationship to node 9, which it never writes.
  void edge(const std::string& type, uint8_t src, uint8_t dst) {
    db_->with_session([&](storage::WriterSession& s) {
      ASSERT_TRUE(s.stage_edge_upsert(type, id_of(src), id_of(dst), storage::WriteInput{}).ok());
    });
  }
  void commit() {
    db_->with_session([](storage::WriterSession& s) { ASSERT_TRUE(s.commit_batch().ok()); });
  }

  // The used-variable set is worked out afresh from the same plan that is executed, so the two
  // cannot disagree about which names are read.
  RowsResult run(const LogicalPlan& plan, const Params& params = {}) {
    plan::NameSet used = plan_used_variables(plan);
    return db_->with_committed_snapshot(
        [&](const storage::Snapshot& snapshot) { return execute(plan, snapshot, params, used); });
  }

  std::shared_ptr<storage::Database> db_;
};

// Gives the numbers in row order, so comparing with a vector checks order as well as content. A
// missing variable or a value that is not a node gives 0, which is why tests number their nodes
// from 1: a 0 then shows up as a mismatch instead of a null dereference.
std::vector<uint8_t> node_numbers(const Rows& rows, const std::string& name) {
  std::vector<uint8_t> out;
  for (const Row& row : rows) {
    auto it = row.find(name);
    const auto* node = it == row.end() ? nullptr : it->second.get_if<core::NodeValue>();
    out.push_back(node == nullptr ? 0 : node->id.data()[15]);
  }
  return out;
}

LogicalPlan scan(const std::string& variable, std::optional<std::string> label = std::nullopt) {
  return plan::NodeScan{variable, std::move(label), {}, std::nullopt};
}

// Source, target and type are fixed, so the input plan must bind "a", test edges must have type
// "T", and results are read from "b". Leaving the range out asks for a plain single-hop expansion.
LogicalPlan expand_of(LogicalPlan input, plan::Direction direction, std::optional<plan::HopRange> range = {},
                      bool optional = false) {
  plan::Expand e;
  e.input = std::move(input);
  e.source = "a";
  e.target = "b";
  e.types = std::vector<std::string>{"T"};
  e.direction = direction;
  e.range = range;
  e.optional = optional;
  return e;
}

// Node 1 carries two labels and node 2 none, so a scan assembled label by label would repeat the
// first and lose the second.
TEST_F(WalkerTest, UnlabelledScanYieldsEveryNodeOnceWhateverItsLabels) {
  node(1, {"A", "B"});
  node(2, {});
  node(3, {"B"});
  commit();
  auto rows = run(scan("n"));
  ASSERT_TRUE(rows.ok()) << rows.error().text();
  EXPECT_EQ(node_numbers(rows.value(), "n"), (std::vector<uint8_t>{1, 2, 3}));
  auto labelled = run(scan("n", "B"));
  ASSERT_TRUE(labelled.ok());
  EXPECT_EQ(node_numbers(labelled.value(), "n"), (std::vector<uint8_t>{1, 3}));
}

// Around node 1 there is one outgoing edge to 2, one incoming from 3, and one outgoing to the
// unwritten 9. No direction may return 9, and kBoth must give the outgoing partner before the
// incoming one.
TEST_F(WalkerTest, ExpandFollowsDirectionsAndSkipsPartnersStorageDoesNotHold) {
  node(1, {"N"});
  node(2, {"N"});
  node(3, {"N"});
  edge("T", 1, 2);
  edge("T", 3, 1);
  edge("T", 1, 9);  // node 9 was never written
  commit();
  struct Case {
    plan::Direction direction;
    std::vector<uint8_t> targets;
  };
  for (const Case& c : {Case{plan::Direction::kOutgoing, {2}}, Case{plan::Direction::kIncoming, {3}},
                        Case{plan::Direction::kBoth, {2, 3}}}) {
    // Narrows the sources to node 1. Without it the other nodes would expand too: outgoing from 3,
    // for example, would add a row with target 1.
    plan::Filter only_first{scan("a"), expr("id(a) = '" + core::format_node_id(id_of(1)) + "'")};
    auto rows = run(expand_of(LogicalPlan(std::move(only_first)), c.direction));
    ASSERT_TRUE(rows.ok()) << rows.error().text();
    EXPECT_EQ(node_numbers(rows.value(), "b"), c.targets);
  }
}

// The edges form the ring 1 to 2 to 3 to 1. With 1 to 3 hops from node 1, one hop reaches 2, two
// reach 3 and three come back to 1, so the start node is itself a valid target.
TEST_F(WalkerTest, VariableLengthWalksTheCycleByHopCount) {
  node(1, {"N"});
  node(2, {"N"});
  node(3, {"N"});
  edge("T", 1, 2);
  edge("T", 2, 3);
  edge("T", 3, 1);
  commit();
  plan::Filter from_first{scan("a"), expr("id(a) = '" + core::format_node_id(id_of(1)) + "'")};
  auto rows = run(expand_of(LogicalPlan(from_first), plan::Direction::kOutgoing, plan::HopRange{1, 3}));
  ASSERT_TRUE(rows.ok()) << rows.error().text();
  EXPECT_EQ(node_numbers(rows.value(), "b"), (std::vector<uint8_t>{2, 3, 1}));

  // A walk uses each relationship once, so an open range goes round once.
  auto open = run(expand_of(LogicalPlan(from_first), plan::Direction::kOutgoing, plan::HopRange{1, kOpenUpperBound}));
  ASSERT_TRUE(open.ok());
  EXPECT_EQ(node_numbers(open.value(), "b"), (std::vector<uint8_t>{2, 3, 1}));

  // The upper bound comes from the parameter "hi", so it is known only when the plan runs. Its
  // value of 2^40 has to be refused with an error, not cut down to the largest count allowed.
  plan::HopRange by_parameter{1, 0, std::nullopt, std::string("hi")};
  Params params{{"hi", RuntimeValue(int64_t{1} << 40)}};
  auto refused = run(expand_of(LogicalPlan(from_first), plan::Direction::kOutgoing, by_parameter), params);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().text().find("above the largest hop count"), std::string::npos);
}

// Node 1 has no relationships, so a plain expansion would drop its row. The optional form keeps
// it, with b bound to null.
TEST_F(WalkerTest, OptionalExpandKeepsARowWithoutMatches) {
  node(1, {"N"});
  commit();
  auto rows = run(expand_of(scan("a"), plan::Direction::kOutgoing, std::nullopt, true));
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows.value().size(), 1u);
  EXPECT_TRUE(rows.value()[0].at("b").is_null());
}

Rows values_rows(const std::string& name, std::vector<RuntimeValue> values) {
  Rows rows;
  for (auto& v : values) rows.push_back(Row{{name, std::move(v)}});
  return rows;
}

// Of the eight list items, the second 2, the second 'a' and the last 1 are repeats, and none of
// them is next to its first occurrence. Removing only neighbouring duplicates would therefore
// leave all eight.
TEST_F(WalkerTest, DistinctRemovesEveryDuplicateAndSortIsStableOnMixedKinds) {
  plan::Unwind unwind{LogicalPlan(plan::Empty{}), expr("[2, 'a', 1, 2, 'a', 1.0, null, 1]"), "x"};
  plan::Project project{LogicalPlan(unwind), {{"x", expr("x")}}, true, true};
  auto distinct = run(LogicalPlan(project));
  ASSERT_TRUE(distinct.ok()) << distinct.error().text();
  EXPECT_EQ(distinct.value().size(), 5u);  // 1, 1.0, 2, 'a', null

  // With neither skip nor limit set, TopN only sorts, so all six rows must come back.
  plan::TopN top;
  top.input = LogicalPlan(plan::Unwind{LogicalPlan(plan::Empty{}), expr("[3, null, 'b', 1, 'a', 2]"), "x"});
  top.sort_items.push_back(plan::SortItem{expr("x"), false});
  auto sorted = run(LogicalPlan(std::move(top)));
  ASSERT_TRUE(sorted.ok()) << sorted.error().text();
  ASSERT_EQ(sorted.value().size(), 6u);
  EXPECT_TRUE(sorted.value().back().at("x").is_null());  // nulls last
}

// An aggregate with no grouping keys forms one group even when its input is empty. Each function
// then shows its empty value: count 0, sum null, collect an empty list.
TEST_F(WalkerTest, AggregateWithoutKeysOverNoRowsGivesOneRow) {
  plan::Aggregate agg;
  agg.input = LogicalPlan(plan::Unwind{LogicalPlan(plan::Empty{}), expr("[]"), "x"});
  // There is no argument expression here, so this entry counts rows, while the sum and collect
  // below evaluate x.
  agg.aggregates.push_back(plan::AggregateEntry{"c", plan::AggregateFunction::kCount, false, std::nullopt});
  agg.aggregates.push_back(plan::AggregateEntry{"s", plan::AggregateFunction::kSum, false, expr("x")});
  agg.aggregates.push_back(plan::AggregateEntry{"l", plan::AggregateFunction::kCollect, false, expr("x")});
  auto rows = run(LogicalPlan(std::move(agg)));
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows.value().size(), 1u);
  EXPECT_EQ(rows.value()[0].at("c"), RuntimeValue(int64_t{0}));
  EXPECT_TRUE(rows.value()[0].at("s").is_null());
  EXPECT_EQ(rows.value()[0].at("l"), RuntimeValue(core::RuntimeList{}));
}

// The two left 1s each pair with the right 1 and 1.0, giving 2 * 2 = 4 rows; 2 and 3 find no
// partner. Join keys thus treat 1 and 1.0 as equal, although DISTINCT keeps them apart.
TEST_F(WalkerTest, JoinsKeyByValueAndNullNeverMatches) {
  plan::HashJoin join;
  join.left = LogicalPlan(plan::Unwind{LogicalPlan(plan::Empty{}), expr("[1, 1, 2, null]"), "a"});
  join.right = LogicalPlan(plan::Unwind{LogicalPlan(plan::Empty{}), expr("[1, 1.0, 3, null]"), "b"});
  join.keys.push_back(plan::JoinKey{expr("a"), expr("b")});
  auto rows = run(LogicalPlan(std::move(join)));
  ASSERT_TRUE(rows.ok()) << rows.error().text();
  // Keys follow `=`: both 1s meet 1 and 1.0; null meets nothing.
  EXPECT_EQ(rows.value().size(), 4u);
}

// Both sides bind the same name, so each output row can keep one value only. There are 2 * 3 = 6
// rows; the right side's values put 3 in the first and 5 in the last, where the left side's would
// have put 1 and 2.
TEST_F(WalkerTest, CrossProductIsLeftMajorAndRightWins) {
  plan::CrossProduct product{
      LogicalPlan(plan::Unwind{LogicalPlan(plan::Empty{}), expr("[1, 2]"), "a"}),
      LogicalPlan(plan::Unwind{LogicalPlan(plan::Empty{}), expr("[3, 4, 5]"), "a"})};
  auto rows = run(LogicalPlan(std::move(product)));
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows.value().size(), 6u);
  EXPECT_EQ(rows.value()[0].at("a"), RuntimeValue(int64_t{3}));
  EXPECT_EQ(rows.value()[5].at("a"), RuntimeValue(int64_t{5}));
}

// Each block puts its own limits in force through a LimitsScope that ends with the block, so no
// limit carries over to the next case.
TEST_F(WalkerTest, LimitsStopRunawayWorkWithClearErrors) {
  LogicalPlan big(plan::Unwind{LogicalPlan(plan::Empty{}), expr("range(1, 1000)"), "a"});
  plan::CrossProduct product{big, LogicalPlan(plan::Unwind{LogicalPlan(plan::Empty{}), expr("range(1, 1000)"), "b"})};
  {
    QueryLimits limits;
    // The guard is 1,048,576 bytes and the product has 1000 * 1000 rows, which leaves about one
    // byte per row, so the run has to stop before the product is complete.
    limits.memory_guard_bytes = 1 << 20;
    LimitsScope scope(limits);
    auto rows = run(LogicalPlan(product));
    ASSERT_FALSE(rows.ok());
    EXPECT_NE(rows.error().text().find("memory guard"), std::string::npos) << rows.error().text();
  }
  {
    QueryLimits limits;
    // One below the 1000 rows that the list gives, so the cap is passed by a single row.
    limits.row_cap = 999;
    LimitsScope scope(limits);
    auto rows = run(big);
    ASSERT_FALSE(rows.ok());
    EXPECT_EQ(rows.error().text(), "query exceeded the configured row cap of 999");
  }
  {
    // The limits hold only a pointer to this flag, so it is declared first and outlives them. It
    // is already set when the run starts, so the run has to fail even though the plan is small.
    std::atomic<bool> cancelled{true};
    QueryLimits limits;
    limits.cancelled = &cancelled;
    LimitsScope scope(limits);
    auto rows = run(big);
    ASSERT_FALSE(rows.ok());
    EXPECT_EQ(rows.error().text(), "runtime: statement cancelled");
  }
  EXPECT_TRUE(run(big).ok());  // the scopes are gone
}

// Skipping 3 and keeping 2 needs only the first 5 of the 20 nodes, and the rows kept are nodes 4
// and 5.
TEST_F(WalkerTest, TopNWithoutSortStopsTheScanAtTheBudget) {
  for (uint8_t n = 1; n <= 20; ++n) node(n, {"N"});
  commit();
  plan::TopN top;
  top.input = scan("n", "N");
  top.skip = plan::Operand::of(3);
  top.limit = plan::Operand::of(2);
  auto rows = run(LogicalPlan(std::move(top)));
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(node_numbers(rows.value(), "n"), (std::vector<uint8_t>{4, 5}));
}

}  // namespace
}  // namespace velkor::query::walker
