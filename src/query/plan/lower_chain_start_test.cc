// Where a chain is walked from, by the estimates of hand-made statistics:
// the node its first scan or seek binds.
#include <gtest/gtest.h>

#include <string>

#include "core/test_support.h"
#include "query/cost/statistics.h"
#include "query/optimize/test_support.h"
#include "query/parser/statement_parser.h"
#include "query/plan/lower.h"

namespace velkor::query::plan {
namespace {

using passes::testing::find_op;
using passes::testing::shape;

cost::OptimizerStatistics statistics() {
  cost::OptimizerStatistics stats;
  cost::LabelStatistics& person = stats.labels["Person"];
  person.node_count = 1000;
  person.properties["age"].ndv = 100;
  person.properties["city"].ndv = 50;
  person.properties["name"].ndv = 1000;
  person.properties["name"].unique = true;
  storage::StatScalar low;
  low.type = storage::StatScalar::Type::kFloat64;
  low.real = 0.0;
  storage::StatScalar high = low;
  high.real = 1000.0;
  person.properties["score"].min = low;
  person.properties["score"].max = high;
  stats.total_nodes = 1000;
  cost::EdgeTypeStatistics knows{5000, 5.0, 5.0};
  knows.out_square_sum = 100000;
  knows.in_square_sum = 100000;
  knows.out_in_sum = 80000;
  stats.edge_types["KNOWS"] = knows;
  return stats;
}

LogicalPlan lowered_with(const std::string& text, const cost::OptimizerStatistics* stats) {
  auto parsed = parse_statement(text);
  EXPECT_TRUE(parsed.ok()) << text;
  if (!parsed.ok()) return LogicalPlan(Empty{});
  auto plan = lower_query(parsed.value(), stats);
  EXPECT_TRUE(plan.ok()) << text;
  if (!plan.ok()) return LogicalPlan(Empty{});
  return std::move(plan).value();
}

// The variable the walk starts from: the first scan met depth first.
std::string start_of(const LogicalPlan& plan) {
  const auto* scan = find_op<NodeScan>(plan);
  return scan != nullptr ? scan->variable : "";
}

TEST(EstimatedStart, TheNodeWithTheFewestRowsOverTheWalkStarts) {
  const cost::OptimizerStatistics stats = statistics();
  struct Case {
    const char* query;
    const char* start;
  };
  const Case cases[] = {
      // A filtered end: the walk goes backwards from it.
      {"MATCH (a:Person)-->(b) WHERE b.age = 42 RETURN count(*)", "b"},
      // A filtered node between: the chain is split there.
      {"MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c) WHERE b.age = 42 RETURN count(*)", "b"},
      // Without a label too: a scan of every node, tested as a label's.
      {"MATCH (a:Person)-->(b)-->(c) WHERE b.name ENDS WITH '0' RETURN count(*)", "b"},
      {"MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c) WHERE c.name CONTAINS 'bb' RETURN count(*)", "c"},
      // Found by its id, or sought by a unique property.
      {"MATCH (a:Person)-[:KNOWS]->(b:Person) WHERE id(b) = $id RETURN a", "b"},
      {"MATCH (a:Person)-[:KNOWS]->(b:Person) WHERE b.name = $name RETURN a", "b"},
      // A score range keeping 1% beats three cities of fifty (6%), either way written.
      {"MATCH (a:Person)-[:KNOWS]->(b:Person) WHERE a.city IN ['c1', 'c2', 'c3'] AND b.score > 990 "
       "RETURN count(*)", "b"},
      {"MATCH (b:Person)<-[:KNOWS]-(a:Person) WHERE a.city IN ['c1', 'c2', 'c3'] AND b.score > 990 "
       "RETURN count(*)", "b"},
      {"MATCH (a:Person)-[:KNOWS]->(b:Person) WHERE a.score > 990 AND b.city IN ['c1', 'c2', 'c3'] "
       "RETURN count(*)", "a"},
      // Two steps through a node met often: the filtered start is cheaper than
      // the many walks that reach its far end.
      {"MATCH (a:Person)<-[:KNOWS]-(b)<-[:KNOWS]-(c:Person) WHERE a.score > 990 AND c.name CONTAINS '31' "
       "RETURN count(*)", "a"},
      // Found by the id or the unique property an earlier clause gives.
      {"UNWIND $ids AS i MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person) "
       "WHERE id(a) = i AND c.city IN ['c1', 'c2', 'c3'] RETURN count(*)", "a"},
      {"UNWIND $names AS n MATCH (a:Person)-[:KNOWS]->(b:Person) WHERE b.name = n AND a.age = 42 RETURN a", "b"},
      // No test anywhere: as written.
      {"MATCH (a:Person)-[:KNOWS]->(b:Person) RETURN count(*)", "a"},
      // A named path, a walk of several hops: as written.
      {"MATCH p = (a:Person)-->(b) WHERE b.age = 42 RETURN p", "a"},
      {"MATCH (a:Person)-[:KNOWS*1..2]->(b) WHERE b.age = 42 RETURN b", "a"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(start_of(lowered_with(c.query, &stats)), c.start) << c.query;
  }
  // Without statistics a filtered start keeps its place.
  EXPECT_EQ(start_of(lowered_with(cases[0].query, nullptr)), "a");
  // Nothing flushed (no nodes counted): as without statistics.
  cost::OptimizerStatistics empty = stats;
  empty.total_nodes = 0;
  EXPECT_EQ(start_of(lowered_with(cases[0].query, &empty)), "a");
}

// The split chain is two parts of one clause: b is scanned once, both of
// its steps expand from it, and the relationships stay apart.
TEST(EstimatedStart, ASplitChainExpandsBothWaysFromTheNodeBetween) {
  const cost::OptimizerStatistics stats = statistics();
  const LogicalPlan plan = lowered_with(
      "MATCH (a:Person)-[r:KNOWS]->(b:Person)-[s:KNOWS]->(c:Person) WHERE b.name = 'p1' RETURN a, c", &stats);
  EXPECT_EQ(shape(plan), "Project(Filter(Filter(Expand(Expand(NodeScan)))))");
  const auto* top = find_op<Expand>(plan);
  ASSERT_NE(top, nullptr);
  const auto* below = top->input->as<Expand>();
  ASSERT_NE(below, nullptr);
  EXPECT_EQ(below->source, "b");
  EXPECT_EQ(below->target, "a");
  EXPECT_EQ(below->direction, Direction::kIncoming);
  EXPECT_EQ(top->source, "b");
  EXPECT_EQ(top->target, "c");
  EXPECT_EQ(top->direction, Direction::kOutgoing);
}

// A cycle keeps its written walk, which closes it at its first node with
// a link test: walked the other way round, the closing step would bind the
// labelled first node afresh and test it.
TEST(EstimatedStart, ACycleIsWalkedAsWritten) {
  const cost::OptimizerStatistics stats = statistics();
  for (const char* query : {
           "MATCH (a:Person)-[:KNOWS]->(b)-[:KNOWS]->(c:Person)-[:KNOWS]->(a) WHERE a.score > 990 AND "
           "c.name = 'p1' RETURN count(*)",
           "UNWIND $ids AS i MATCH (a:Person)<-[:KNOWS]-(b)<-[:KNOWS]-(c:Person)<-[:KNOWS]-(a) "
           "WHERE id(a) = i AND b.age = 42 AND c.city = 'c1' RETURN c.name",
       }) {
    auto moved = [] {
      return core::testing::events("plan::chain_start.turned") + core::testing::events("plan::chain_start.split");
    };
    const uint64_t before = moved();
    const LogicalPlan plan = lowered_with(query, &stats);
    EXPECT_EQ(moved(), before) << query;
    const auto* closing = find_op<Expand>(plan);
    ASSERT_NE(closing, nullptr) << query;
    EXPECT_TRUE(expands_into(*closing)) << query << ": " << shape(plan);
  }
}

}  // namespace
}  // namespace velkor::query::plan
