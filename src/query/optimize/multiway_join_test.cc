// The multiway-join rewrite inside the whole optimiser loop: with both
// switches on, cyclic MATCH patterns (triangles, 4-cycles, 4-cliques, in
// one path or in comma-separated parts) end up as one MultiwayJoin; with
// either switch off, or on an acyclic pattern, none is introduced.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/test_support.h"
#include "query/optimize/optimize.h"
#include "query/optimize/passes.h"
#include "query/optimize/test_support.h"

namespace velkor::query::passes {
namespace {

using testing::find_op;
using testing::lowered;
using testing::shape;

// VELKOR_FACTORIZE and VELKOR_WCOJ for one scope (null: unset).
struct SwitchesScope {
  SwitchesScope(const char* factorize, const char* wcoj)
      : factorize_("VELKOR_FACTORIZE", factorize), wcoj_("VELKOR_WCOJ", wcoj) {}
  core::testing::ScopedEnv factorize_;
  core::testing::ScopedEnv wcoj_;
};

cost::OptimizerStatistics statistics() {
  cost::OptimizerStatistics stats;
  stats.labels["V"].node_count = 1000;
  stats.total_nodes = 1000;
  stats.edge_types["E"] = cost::EdgeTypeStatistics{5000, 5.0, 5.0};
  return stats;
}

TEST(MultiwayJoinRewrite, FiresOnCyclicPatternsThroughTheOptimiser) {
  ::unsetenv("VELKOR_OPTIMIZE");
  struct Case {
    const char* query;
    size_t vars;
    size_t relations;
    bool filter_above = false;
  };
  const Case cases[] = {
      {"MATCH (a:V)-[:E]->(b:V)-[:E]->(c:V)-[:E]->(a) RETURN count(*) AS n", 3, 3},
      {"MATCH (a:V)-[:E]->(b:V)-[:E]->(c:V)-[:E]->(d:V)-[:E]->(a) RETURN a, b, c, d", 4, 4},
      {"MATCH (a:V)-[:E]->(b:V), (b)-[:E]->(c:V), (c)-[:E]->(a) RETURN count(*) AS n", 3, 3},
      {"MATCH (a:V)-[:E]->(b:V), (a)-[:E]->(c:V), (a)-[:E]->(d:V), (b)-[:E]->(c), (b)-[:E]->(d), (c)-[:E]->(d) "
       "RETURN count(*) AS n",
       4, 6},
      {"MATCH (a:V {x: 1})-[:E]->(b:V)<-[:E]-(c:V)-[:E]->(a) WHERE b.y > 2 RETURN c", 3, 3, true},
      {"MATCH (a:V)-[:E]->(b:V)-[:E]->(c:V)-[:E]->(a) WHERE a.x > b.x RETURN a.x AS a, c.x AS c", 3, 3, true},
      // The uniqueness tests of two patterns of one clause, on one chain.
      {"MATCH (x:V)-[:E]->(a:V), (a)-[:E]->(b:V)-[:E]->(a) RETURN count(*) AS n", 3, 3},
  };
  SwitchesScope on("1", "1");
  for (const Case& c : cases) {
    plan::LogicalPlan out = query::optimize(lowered(c.query), statistics());
    const auto* join = find_op<plan::MultiwayJoin>(out);
    ASSERT_NE(join, nullptr) << c.query << "\n" << shape(out);
    EXPECT_EQ(join->vars.size(), c.vars) << c.query;
    EXPECT_EQ(join->relations.size(), c.relations) << c.query;
    EXPECT_EQ(join->ordering.size(), c.vars) << c.query;
    // The clause's relationships are kept apart by the join itself: no
    // uniqueness Filter is left above it.
    EXPECT_FALSE(join->distinct_relations.empty()) << c.query;
    EXPECT_EQ(shape(out).find("Filter(MultiwayJoin)") != std::string::npos, c.filter_above) << shape(out);
    // A WHERE on a later variable is tested above the join, not left
    // between the expansions where it would end the chain.
    if (c.filter_above) {
      EXPECT_NE(shape(out).find("Filter(MultiwayJoin)"), std::string::npos) << shape(out);
    }
  }
}

TEST(MultiwayJoinRewrite, NeedsBothSwitchesAndACycle) {
  ::unsetenv("VELKOR_OPTIMIZE");
  const char* triangle = "MATCH (a:V)-[:E]->(b:V)-[:E]->(c:V)-[:E]->(a) RETURN count(*) AS n";
  struct Case {
    const char* factorize;
    const char* wcoj;
    const char* query;
  };
  const Case cases[] = {
      {"1", nullptr, triangle},
      {nullptr, "1", triangle},
      {"0", "yes", triangle},
      {"1", "1", "MATCH (a:V)-[:E]->(b:V)-[:E]->(c:V) RETURN count(*) AS n"},
  };
  for (const Case& c : cases) {
    SwitchesScope scope(c.factorize, c.wcoj);
    plan::LogicalPlan out = query::optimize(lowered(c.query), statistics());
    EXPECT_EQ(find_op<plan::MultiwayJoin>(out), nullptr) << c.query << "\n" << shape(out);
  }
}

// With the switches off, only a count(*) of a pattern with more than one
// cycle (labels and types or none) becomes a bare MultiwayJoin under the
// Aggregate; a single cycle, rows, or a WHERE left above stay expansions.
TEST(MultiwayJoinRewrite, CountsOfManyCyclesTakeItWithoutSwitches) {
  ::unsetenv("VELKOR_OPTIMIZE");
  struct Case {
    const char* query;
    bool joined;
  };
  const Case cases[] = {
      {"MATCH (a)-->(b), (a)-->(c), (a)-->(d), (b)-->(c), (b)-->(d), (c)-->(d) RETURN count(*)", true},
      {"MATCH (a:V)-[:E]->(b:V), (a)-[:E]->(c:V), (a)-[:E]->(d:V), (b)-[:E]->(c), (b)-[:E]->(d), (c)-[:E]->(d) "
       "RETURN count(*) AS n",
       true},
      {"MATCH (a)-->(b)-->(c)-->(a), (a)-->(c) RETURN count(*)", true},
      {"MATCH (a:V)-[:E]->(b:V)-[:E]->(c:V)-[:E]->(a) RETURN count(*) AS n", false},
      {"MATCH (a)-->(b), (a)-->(c), (a)-->(d), (b)-->(c), (b)-->(d), (c)-->(d) RETURN a, b", false},
      {"MATCH (a)-->(b), (a)-->(c), (b)-->(c), (c)-->(a) WHERE a.x > b.x RETURN count(*)", false},
  };
  SwitchesScope off(nullptr, nullptr);
  for (const Case& c : cases) {
    plan::LogicalPlan out = query::optimize(lowered(c.query), statistics());
    EXPECT_EQ(shape(out).find("Aggregate(MultiwayJoin)") != std::string::npos, c.joined) << c.query << "\n"
                                                                                            << shape(out);
    if (!c.joined) EXPECT_EQ(find_op<plan::MultiwayJoin>(out), nullptr) << c.query << "\n" << shape(out);
  }
}

}  // namespace
}  // namespace velkor::query::passes
