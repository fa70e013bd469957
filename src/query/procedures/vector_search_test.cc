// The VectorSearch operator on hand-built plans (no Cypher lowers to it)
// over a real in-memory database.
#include "query/procedures/vector_search.h"

#include <gtest/gtest.h>

#include "query/exec/expr_test_support.h"


#include "query/exec/walker/walker.h"
#include "query/parser/statement_parser.h"
#include "query/testing/memory_database.h"
#include "storage/database/database.h"

namespace velkor::query::procedures {
namespace {

using core::NodeId;
using core::PropertyValue;

// The number goes into the last byte, where ids() reads it back; the other bytes stay zero.
NodeId id_of(uint8_t n) {
  std::array<uint8_t, 16> bytes{};
  bytes[15] = n;
  return NodeId(bytes);
}

using testing::expr;

// Each test gets its own database from SetUp. node() only stages a write and run() reads a
// committed snapshot, so commit() has to come between them.
class VectorSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = query::testing::open_memory_database("vectorsearch");
    ASSERT_NE(db_, nullptr);
  }
  void node(uint8_t n, std::vector<std::string> labels, PropertyValue v) {
    core::PropertyMap props;
    props.emplace("v", std::move(v));
    db_->with_session([&](storage::WriterSession& s) {
      // A failed ASSERT returns from the lambda only: the test is marked as failed, but its body
      // goes on.
      ASSERT_TRUE(s.stage_node_upsert(labels, id_of(n), storage::WriteInput{std::move(props), 0}).ok());
    });
  }
  void commit() {
    db_->with_session([](storage::WriterSession& s) { ASSERT_TRUE(s.commit_batch().ok()); });
  }
  // Runs the operator through walker::execute, not by calling execute_vector_search, so the
  // walker's handling of the plan is covered too.
  walker::RowsResult run(plan::VectorSearch op, const Params& params = {}) {
    plan::LogicalPlan p(std::move(op));
    plan::NameSet used = walker::plan_used_variables(p);
    return db_->with_committed_snapshot(
        [&](const storage::Snapshot& snapshot) { return walker::execute(p, snapshot, params, used); });
  }
  // The property v matches what node() writes, and the alias n is the binding ids() reads; change
  // them together.
  static plan::VectorSearch search(const std::string& query, VectorMetric metric, plan::Operand k,
                                   std::optional<std::string> label = "Doc") {
    plan::VectorSearch op;
    op.query = expr(query);
    op.label = std::move(label);
    op.property = "v";
    op.k = k;
    op.metric = metric;
    op.node_alias = "n";
    op.score_alias = "score";
    return op;
  }
  std::shared_ptr<storage::Database> db_;
};

std::vector<uint8_t> ids(const walker::Rows& rows) {
  std::vector<uint8_t> out;
  // Every row must bind n to a Node, as the pointer is used without a test.
  for (const Row& row : rows) out.push_back(row.at("n").get_if<core::NodeValue>()->id.data()[15]);
  return out;
}

TEST_F(VectorSearchTest, MetricsRankTiesByIdAndSkipZeroCosineNorms) {
  node(1, {"Doc"}, PropertyValue(std::vector<float>{1, 0}));
  node(2, {"Doc"}, PropertyValue(std::vector<float>{0, 1}));
  node(3, {"Doc"}, PropertyValue(std::vector<float>{2, 0}));
  node(4, {"Doc"}, PropertyValue(std::vector<float>{0, 0}));
  node(5, {"Doc"}, PropertyValue());  // Null: skipped
  node(6, {"Doc"}, PropertyValue(core::VecI8{{10, 0}, 0.1f}));  // decodes to (1, 0)
  commit();
  // Nodes 1, 3 and 6 point the same way as the query, score 1 and come in id order; node 2 is
  // perpendicular and scores 0. Node 4 has a zero norm and is left out. k exceeds the four hits,
  // so all are returned.
  auto cosine = run(search("[1.0, 0.0]", VectorMetric::kCosine, plan::Operand::of(10)));
  ASSERT_TRUE(cosine.ok()) << cosine.error().text();
  EXPECT_EQ(ids(cosine.value()), std::vector<uint8_t>({1, 3, 6, 2}));
  // Node 3 scores 2, nodes 1 and 6 both score 1. With k = 2 the tie for the last place goes to the
  // lower id.
  auto dot = run(search("[1.0, 0.0]", VectorMetric::kDot, plan::Operand::of(2)));
  ASSERT_TRUE(dot.ok());
  EXPECT_EQ(ids(dot.value()), std::vector<uint8_t>({3, 1}));
  EXPECT_EQ(*dot.value()[0].at("score").get_if<double>(), 2.0);
  // The distances are about 0.1 for nodes 1 and 6, 0.9 for node 4, 1.1 for node 3 and 1.35 for
  // node 2. The zero vector of node 4 counts here, as only cosine skips it.
  auto euclid = run(search("[0.9, 0.0]", VectorMetric::kEuclidean, plan::Operand::param("k")), {{"k", int64_t{3}}});
  ASSERT_TRUE(euclid.ok());
  EXPECT_EQ(ids(euclid.value()), std::vector<uint8_t>({1, 6, 4}));
  // A null query is no error: it converts to no vector, and every node is skipped.
  auto none = run(search("null", VectorMetric::kDot, plan::Operand::of(10)));
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none.value().empty());
  // The hits are still computed, then cut to none.
  auto zero = run(search("[1.0, 0.0]", VectorMetric::kDot, plan::Operand::of(0)));
  ASSERT_TRUE(zero.ok());
  EXPECT_TRUE(zero.value().empty());
}

TEST_F(VectorSearchTest, ErrorsHaveExactTexts) {
  node(1, {"Doc"}, PropertyValue(std::vector<float>{1, 0, 0}));
  commit();
  // The node's length comes first in the message, the query's second.
  auto mismatch = run(search("[1.0, 0.0, 0.0, 0.0]", VectorMetric::kDot, plan::Operand::of(10)));
  ASSERT_FALSE(mismatch.ok());
  ASSERT_NE(mismatch.error().eval_error(), nullptr);
  EXPECT_EQ(mismatch.error().eval_error()->message, "vector dimension mismatch (3 vs 4)");
  // The query has the node's length, so the error can only come from converting its elements.
  auto strings = run(search("['a', 'b', 'c']", VectorMetric::kDot, plan::Operand::of(10)));
  ASSERT_FALSE(strings.ok());
  EXPECT_EQ(strings.error().eval_error()->message, "vector: vector elements must be numeric; got STRING at index 0");
  // k is resolved before the scan, so the missing parameter fails the call whatever the nodes
  // hold.
  auto missing_k = run(search("[1.0, 0.0, 0.0]", VectorMetric::kDot, plan::Operand::param("k")));
  ASSERT_FALSE(missing_k.ok());
  EXPECT_EQ(missing_k.error().text(), "runtime: vector search k parameter `$k` not provided");
  // A label without vectors never converts the query.
  auto other = run(search("['a']", VectorMetric::kDot, plan::Operand::of(10), "Nothing"));
  ASSERT_TRUE(other.ok());
  EXPECT_TRUE(other.value().empty());
}

TEST_F(VectorSearchTest, StringPropertyFailsAndEveryLabelCountsOnce) {
  node(1, {"A", "B"}, PropertyValue(std::vector<float>{1, 1}));
  commit();
  // Without a label, node 1 is scanned under A and again under B and gives two hits.
  auto both = run(search("[1.0, 1.0]", VectorMetric::kCosine, plan::Operand::of(10), std::nullopt));
  ASSERT_TRUE(both.ok());
  EXPECT_EQ(ids(both.value()), std::vector<uint8_t>({1, 1}));
  // Unlike a null, a string fails the whole search, although node 1 under the same label holds a
  // usable vector.
  node(2, {"A"}, PropertyValue(std::string("text")));
  commit();
  auto bad = run(search("[1.0, 1.0]", VectorMetric::kCosine, plan::Operand::of(10), "A"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().eval_error()->message, "vector requires vectors; got STRING");
}

}  // namespace
}  // namespace velkor::query::procedures
