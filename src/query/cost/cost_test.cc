/*
 * Checks the planner's cost figures at three levels: the share of rows a predicate keeps, the row
 * count of a plan, and the statistics that both read. The predicate and plan tests fill an
 * OptimizerStatistics by hand and compare estimates of parsed queries or hand-built operators with
 * worked-out numbers. The statistics tests start one step earlier, from manifests of table
 * descriptors, and look at what build_statistics merges out of them. Many expected values rest on
 * the estimators' fixed defaults, so changing a default there means reworking the cases here.
 * Tests share helper functions but no state, since each builds its own figures.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "query/cost/cardinality.h"
#include "query/cost/selectivity.h"
#include "query/cost/statistics.h"
#include "query/optimize/test_support.h"

namespace velkor::query::cost {
namespace {

using passes::testing::lowered;
using passes::testing::predicate;

storage::StatScalar int_scalar(int64_t v) {
  storage::StatScalar s;
  s.type = storage::StatScalar::Type::kInt64;
  s.integer = v;
  return s;
}

// Each property carries just one kind of figure, so a case shows which one its estimate came from:
// a range for age, a distinct count for x, a and b, null counts for z. The property q is left out
// on purpose, because the cases on n.q expect the defaults.
OptimizerStatistics statistics() {
  OptimizerStatistics stats;
  auto& l = stats.labels["L"];
  l.node_count = 30;
  auto& age = l.properties["age"];
  age.min = int_scalar(20);
  age.max = int_scalar(40);
  l.properties["x"].ndv = 50;
  l.properties["a"].ndv = 2;
  l.properties["b"].ndv = 5;
  // 25 nulls among 25 + 75 values make the 0.25 and 0.75 expected of the two null tests.
  auto& z = l.properties["z"];
  z.null_count = 25;
  z.non_null_count = 75;
  stats.labels["Person"].node_count = 30;
  // Set by hand rather than summed from the labels, so that Person's share is 30 / 120.
  stats.total_nodes = 120;
  return stats;
}

TEST(Selectivity, HandComputedFigures) {
  OptimizerStatistics stats = statistics();
  SelectivityContext context;
  // The context holds pointers into stats, so stats has to outlive it. Only n is bound to a label;
  // m in the cases has no figures.
  context.variable_labels["n"] = &stats.labels["L"];
  context.statistics = &stats;
  struct Case {
    const char* predicate;
    double expected;
  };
  // Ranges interpolate between min and max: n.age > 30 keeps (40 - 30) / (40 - 20) = 0.5, and a
  // bound outside 20..40 on the empty side keeps nothing. Equality keeps 1 / ndv, so n.x = 7 gives
  // 1 / 50 = 0.02, while n.q without figures falls back to 0.1 and a list of three to 3 * 0.1.
  // With a at 1/2 and b at 1/5, AND multiplies to 0.1, OR gives 0.5 + 0.2 - 0.1 = 0.6, and XOR
  // gives 0.5 + 0.2 - 2 * 0.1 = 0.5.
  const Case cases[] = {
      {"true", 1.0},          {"false", 0.0},           {"null", 0.0},            {"1", 0.5},
      {"n.age > 30", 0.5},    {"30 < n.age", 0.5},      {"n.age <= 25", 0.25},    {"n.age < 10", 0.0},
      {"n.age >= 50", 0.0},   {"n.age < $p", 0.33},     {"n.x = 7", 0.02},        {"n.x <> 7", 0.98},
      {"n.x = $p", 0.02},     {"$p = n.x", 0.02},       {"n.q = $p", 0.1},
      {"n.x = null", 0.1},    {"n.q = 7", 0.1},         {"n.x = m.x", 0.1},       {"n.q IN [1, 2, 3]", 0.3},
      {"n.x IN $l", 0.5},     {"n.z IS NULL", 0.25},    {"n.z IS NOT NULL", 0.75}, {"n.q IS NULL", 0.05},
      {"n.a = 1 AND n.b = 2", 0.1}, {"n.a = 1 OR n.b = 2", 0.6}, {"n.a = 1 XOR n.b = 2", 0.5},
      {"NOT (n.x = 7)", 0.98}, {"n.name STARTS WITH 'a'", 0.1},
      {"__distinct_relationships(n, m)", 0.99}, {"NOT __distinct_relationships(n, m)", 0.01},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(predicate_selectivity(predicate(c.predicate), context), c.expected, 1e-9) << c.predicate;
  }
  // The lowered label alternative: Person has 30 of 120 nodes.
  plan::LogicalPlan alt = lowered("MATCH (a)-[:K]->(b:Person|Robot) RETURN b");
  const auto* filter = passes::testing::find_op<plan::Filter>(alt);
  ASSERT_NE(filter, nullptr);
  const auto& disjunction = *filter->predicate.as<BinaryExpr>();
  EXPECT_NEAR(predicate_selectivity(*disjunction.left, context), 0.25, 1e-9);
  // Robot has no entry among the labels, and the expected share is then 1.0: an unknown label
  // filters nothing here, unlike a scan of an unknown label, which is expected to yield 0 rows.
  EXPECT_NEAR(predicate_selectivity(*disjunction.right, context), 1.0, 1e-9);
}

TEST(Cardinality, HandComputedFigures) {
  OptimizerStatistics stats;
  auto& person = stats.labels["Person"];
  person.node_count = 100;
  person.properties["name"].ndv = 20;
  person.properties["nick"].null_count = 10;
  person.properties["nick"].non_null_count = 90;
  person.properties["city"].ndv = 40;
  stats.total_nodes = 500;
  // Edge count, mean out-degree, mean in-degree. The two means differ so that a mixed-up direction
  // shows in the result: 100 persons give 350 rows one way and 150 the other.
  stats.edge_types["KNOWS"] = EdgeTypeStatistics{350, 3.5, 1.5};

  plan::NodeScan scan{"n", std::string("Person"), {}, std::nullopt};
  scan.predicates.push_back(storage::PropertyPredicate::compare(storage::PropertyPredicate::Op::kEq, "name",
                                                                storage::PredicateScalar::utf8("a")));
  scan.predicates.push_back(storage::PropertyPredicate::is_null("nick"));
  // 100 nodes * 1/20 for the name * 10/100 for the null nick = 0.5. Pushed predicates multiply,
  // and the result stays fractional instead of being raised to one row.
  EXPECT_NEAR(estimate_cardinality(plan::LogicalPlan(scan), stats).rows, 0.5, 1e-9);

  struct Case {
    const char* query;
    double expected;
  };
  // A hop multiplies its input by the mean degree, and an undirected one by the sum of both: 100 *
  // (3.5 + 1.5) = 500. LIKES has no figures: alone it takes the default degree, 100 * 2 = 200, but
  // beside KNOWS it adds nothing, hence 350 again. Grouping and DISTINCT give the distinct count
  // of the key, 40. After SKIP 5, 95 rows remain and LIMIT cuts them to 10. A literal list counts
  // its elements, and a parameter list is taken as 5.
  const Case cases[] = {
      {"MATCH (n) RETURN n", 500},
      {"MATCH (n:Missing) RETURN n", 0},
      {"MATCH (n:Person)-[:KNOWS]->(m) RETURN m", 350},
      {"MATCH (n:Person)<-[:KNOWS]-(m) RETURN m", 150},
      {"MATCH (n:Person)-[:KNOWS]-(m) RETURN m", 500},
      {"MATCH (n:Person)-[:KNOWS|LIKES]->(m) RETURN m", 350},
      {"MATCH (n:Person)-[:LIKES]->(m) RETURN m", 200},
      {"MATCH (n:Person) RETURN count(*)", 1},
      {"MATCH (n:Person) RETURN n.city, count(*)", 40},
      {"MATCH (n:Person) RETURN DISTINCT n.city", 40},
      {"MATCH (n:Person) RETURN n SKIP 5 LIMIT 10", 10},
      {"UNWIND [1, 2, 3] AS x RETURN x", 3},
      {"UNWIND $xs AS x RETURN x", 5},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(estimate_cardinality(lowered(c.query), stats).rows, c.expected, 1e-6) << c.query;
  }
  // A computed expression has no distinct count, so the estimate is the input rows to the power
  // 0.7: 100^0.7 is about 25.
  EXPECT_NEAR(estimate_cardinality(lowered("MATCH (n:Person) RETURN DISTINCT n.city + 1"), stats).rows,
              std::pow(100.0, 0.7), 1e-6);
}

TEST(Cardinality, HashJoinAndTriangle) {
  OptimizerStatistics stats;
  stats.labels["A"].node_count = 1000;
  stats.labels["A"].properties["id"].ndv = 1000;
  stats.labels["B"].node_count = 500;
  stats.labels["B"].properties["id"].ndv = 400;
  plan::HashJoin join;
  join.left = plan::PlanBox(plan::LogicalPlan(plan::NodeScan{"n", std::string("A"), {}, std::nullopt}));
  join.right = plan::PlanBox(plan::LogicalPlan(plan::NodeScan{"m", std::string("B"), {}, std::nullopt}));
  join.keys.push_back(plan::JoinKey{property_access_expr("n", "id"), property_access_expr("m", "id")});
  // The product of both sides over the larger distinct count of the key: 1000 * 500 / max(1000,
  // 400) = 500.
  EXPECT_NEAR(estimate_cardinality(plan::LogicalPlan(join), stats).rows, 500, 1e-6);

  OptimizerStatistics tri;
  tri.labels["P"].node_count = 50;
  tri.edge_types["K"].edge_count = 1000;
  plan::MultiwayJoin mw;
  for (const char* name : {"a", "b", "c"}) mw.vars.push_back(plan::MultiwayVar{name, std::string("P"), {}});
  std::vector<std::string> k{"K"};
  // The numbers are positions in mw.vars, so the order of the names above matters: a to b, b to c
  // and c back to a close the triangle.
  mw.relations = {{k, 0, 1, plan::Direction::kOutgoing}, {k, 1, 2, plan::Direction::kOutgoing},
                  {k, 2, 0, plan::Direction::kOutgoing}};
  // With 1000 relationships on each of the three sides, the expected figure is 1000^(3/2), the
  // worst-case size of a triangle join, which lies below the 50^3 = 125000 combinations of nodes.
  EXPECT_NEAR(estimate_cardinality(plan::LogicalPlan(mw), tri).rows, 31622.7766, 1e-3);
}

// hll_encode returns a string, whereas a column's ndv_estimate holds a byte vector, so the bytes
// are copied across unchanged.
std::vector<uint8_t> encoded(const storage::HllSketch& sketch) {
  std::string bytes = storage::hll_encode(sketch);
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// Describes a table of one label with a single column. The column is stored as prop_v but read
// back from the statistics as v. Its range is rows to 2 * rows, so tables of different sizes have
// different bounds and a merge of them can be checked.
storage::SstDescriptor node_table(const std::string& label, uint64_t rows, std::optional<std::vector<uint8_t>> sketch) {
  storage::SstDescriptor table;
  table.kind = storage::SstKind::kNodes;
  table.scope = label;
  table.row_count = rows;
  table.kind_specific = storage::NodesStats{0};
  storage::PropertyColumnStats column;
  column.name = "prop_v";
  column.min = int_scalar(static_cast<int64_t>(rows));
  column.max = int_scalar(static_cast<int64_t>(rows) * 2);
  column.ndv_estimate = std::move(sketch);
  table.property_stats.push_back(std::move(column));
  return table;
}

TEST(Statistics, MergesSketchesRegisterByRegister) {
  // Two tables with overlapping values 0..5999 and 4000..11999: 12000 distinct.
  storage::HllSketch first = storage::HllSketch::with_precision(12);
  storage::HllSketch second = storage::HllSketch::with_precision(12);
  for (uint64_t v = 0; v < 6000; ++v) first.update_bytes(&v, sizeof v);
  // Values 4000..5999 feed the same eight bytes into both sketches, so they hit the same registers
  // and count once after the merge. Adding two separate estimates would come to about 14000
  // instead.
  for (uint64_t v = 4000; v < 12000; ++v) second.update_bytes(&v, sizeof v);
  storage::Manifest manifest;
  manifest.ssts.push_back(node_table("L", 6000, encoded(first)));
  manifest.ssts.push_back(node_table("L", 8000, encoded(second)));
  OptimizerStatistics stats = build_statistics(manifest);
  const PropertyStatistics& v = stats.labels.at("L").properties.at("v");
  ASSERT_TRUE(v.ndv.has_value());
  // Standard error 1.04 / sqrt(4096) ~ 1.6%; allow three of them.
  EXPECT_NEAR(static_cast<double>(*v.ndv), 12000.0, 12000.0 * 0.05);
  // Row counts are simply added, 6000 + 8000, with no allowance for the overlap that the sketches
  // remove.
  EXPECT_EQ(stats.labels.at("L").node_count, 14000u);
  EXPECT_EQ(stats.total_nodes, 14000u);
  // The merged range takes the smaller minimum, of 6000 and 8000, and the larger maximum, of 12000
  // and 16000.
  EXPECT_EQ(v.min->integer, 6000);
  EXPECT_EQ(v.max->integer, 16000);

  // Mixed precisions, or one table without a sketch: no estimate, either order.
  storage::Manifest mixed;
  // Precision 10 means 1024 registers and precision 12 means 4096, so there is no
  // register-by-register match to merge.
  mixed.ssts.push_back(node_table("L", 10, encoded(storage::HllSketch::with_precision(10))));
  mixed.ssts.push_back(node_table("L", 10, encoded(storage::HllSketch::with_precision(12))));
  EXPECT_FALSE(build_statistics(mixed).labels.at("L").properties.at("v").ndv.has_value());
  storage::Manifest missing;
  // The table without a sketch comes first, so a sketch met later must not be taken as the figure
  // for the whole label.
  missing.ssts.push_back(node_table("L", 10, std::nullopt));
  missing.ssts.push_back(node_table("L", 10, encoded(first)));
  EXPECT_FALSE(build_statistics(missing).labels.at("L").properties.at("v").ndv.has_value());

  // An empty sketch estimates 0 by linear counting; small counts are close.
  EXPECT_EQ(hll_estimate(storage::HllSketch::with_precision(7)), 0u);
  storage::HllSketch small = storage::HllSketch::with_precision(10);
  for (uint64_t v = 0; v < 100; ++v) small.update_bytes(&v, sizeof v);
  EXPECT_NEAR(static_cast<double>(hll_estimate(small)), 100.0, 10.0);
}

// The estimate sums 2^-r over the registers; every register value counts
// exactly as ldexp gives it.
TEST(Statistics, EstimateWeighsEveryRegisterValueExactly) {
  // Precision 4 gives 16 registers, the size for which 0.673 is the standard HyperLogLog constant.
  storage::HllSketch sketch = storage::HllSketch::with_precision(4);
  for (int r = 0; r < 256; ++r) {
    std::fill(sketch.registers.begin(), sketch.registers.end(), static_cast<uint8_t>(r));
    sketch.registers[0] = 0;  // one empty register: linear counting while the raw estimate is small
    const double m = static_cast<double>(sketch.registers.size());
    // The empty register contributes 2^0 = 1 and the other fifteen 2^-r each.
    const double sum = 1.0 + (m - 1) * std::ldexp(1.0, -r);
    const double raw = 0.673 * m * m / sum;
    // At r = 0 all sixteen registers are empty, so linear counting gives 16 * ln(16 / 16) = 0.
    // From r = 1 just the first one is: r = 2 has a raw estimate of about 36, not above 2.5 * 16 =
    // 40, and yields 16 * ln(16), rounded to 44, whereas r = 3 has about 60 and keeps it.
    const double zeros = r == 0 ? m : 1.0;
    double want = raw <= 2.5 * m ? m * std::log(m / zeros) : raw;
    want = std::round(want);
    // Converting a double of 2^64 or more to uint64_t is undefined, so the limit is tested before
    // the cast.
    const uint64_t expected =
        want >= 18446744073709551615.0 ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(want);
    EXPECT_EQ(hll_estimate(sketch), expected) << "register value " << r;
  }
}

TEST(Statistics, OneRecordPerManifestVersion) {
  storage::Manifest manifest;
  manifest.version = 7;
  manifest.ssts.push_back(node_table("L", 10, std::nullopt));
  storage::ManifestVersionMemo memo;
  auto first = memoised_statistics(manifest, &memo);
  EXPECT_EQ(first->labels.at("L").node_count, 10u);
  // Compares the returned handles, not their figures: the same record has to come back. Without a
  // memo, further down, two builds of one manifest compare unequal.
  EXPECT_EQ(memoised_statistics(manifest, &memo), first);

  // A new version is built afresh and replaces the record held.
  manifest.version = 8;
  // The second table raises the count to 10 + 5 = 15, which tells a rebuilt record from the one
  // held for version 7.
  manifest.ssts.push_back(node_table("L", 5, std::nullopt));
  auto second = memoised_statistics(manifest, &memo);
  EXPECT_NE(second, first);
  EXPECT_EQ(second->labels.at("L").node_count, 15u);
  EXPECT_EQ(memoised_statistics(manifest, &memo), second);

  // Without a memo every call builds.
  EXPECT_NE(memoised_statistics(manifest, nullptr), memoised_statistics(manifest, nullptr));
  EXPECT_EQ(memoised_statistics(manifest, nullptr)->labels.at("L").node_count, 15u);
}

TEST(Statistics, EdgeAveragesDivideByKeys) {
  storage::Manifest manifest;
  auto edge_table = [](storage::SstKind kind, uint64_t rows, uint64_t keys, uint64_t sum) {
    storage::SstDescriptor table;
    table.kind = kind;
    table.scope = "KNOWS";
    table.row_count = rows;
    storage::EdgesStats edges;
    edges.key_count = keys;
    edges.degree_histogram.sum_degree = sum;
    table.kind_specific = edges;
    return table;
  };
  // The means divide summed degrees by summed keys: outgoing (10 + 4) / (2 + 2) = 3.5, incoming 14
  // / 7 = 2. The inverse table lists the same relationships from their other end, so edge_count
  // stays 14 and does not become 28.
  manifest.ssts.push_back(edge_table(storage::SstKind::kEdgesFwd, 10, 2, 10));
  manifest.ssts.push_back(edge_table(storage::SstKind::kEdgesFwd, 4, 2, 4));
  manifest.ssts.push_back(edge_table(storage::SstKind::kEdgesInv, 14, 7, 14));
  OptimizerStatistics stats = build_statistics(manifest);
  const EdgeTypeStatistics& knows = stats.edge_types.at("KNOWS");
  EXPECT_EQ(knows.edge_count, 14u);
  EXPECT_DOUBLE_EQ(knows.avg_out_degree, 3.5);
  EXPECT_DOUBLE_EQ(knows.avg_in_degree, 2.0);
}

TEST(Statistics, SquaredDegreesFromTheHistogramsOfEachWay) {
  // Out-degrees: fifty keys of 1, five of 3, one hub of 40: 105 edges,
  // squares 50 + 45 + 1600 = 1695. In-degrees: 105 keys of 1.
  storage::EdgesStats out;
  for (int i = 0; i < 50; ++i) out.degree_histogram.add_key(1);
  for (int i = 0; i < 5; ++i) out.degree_histogram.add_key(3);
  out.degree_histogram.add_key(40);
  // One key for each node that has outgoing relationships: 50 + 5 + 1.
  out.key_count = 56;
  storage::EdgesStats in;
  for (int i = 0; i < 105; ++i) in.degree_histogram.add_key(1);
  in.key_count = 105;
  storage::Manifest manifest;
  for (auto [kind, stats] : {std::pair{storage::SstKind::kEdgesFwd, out}, std::pair{storage::SstKind::kEdgesInv, in}}) {
    storage::SstDescriptor table;
    table.kind = kind;
    table.scope = "KNOWS";
    table.row_count = 105;
    table.kind_specific = stats;
    manifest.ssts.push_back(table);
  }
  const EdgeTypeStatistics knows = build_statistics(manifest).edge_types.at("KNOWS");
  // Each bucket's keys taken as spread over it: near the truth, and far
  // above what the mean degree alone would say (105^2 / 56 = 197).
  EXPECT_NEAR(knows.out_square_sum, 1695.0, 1695.0 * 0.15);
  // Exact, unlike the outgoing figure, because all 105 keys have degree 1 and nothing is spread
  // over a wider bucket.
  EXPECT_DOUBLE_EQ(knows.in_square_sum, 105.0);
  // The two histograms are separate and do not say which in-degree belongs to which out-degree, so
  // the sum of their products stays unset.
  EXPECT_FALSE(knows.out_in_sum.has_value());
}

// Figures for walks of two steps; paired decides whether the sum of in-degree times out-degree per
// node is known, and so whether the estimate can use it or has to approximate. LIKES gets means
// but no squares.
OptimizerStatistics walk_statistics(bool paired) {
  OptimizerStatistics stats;
  stats.labels["Person"].node_count = 100;
  stats.total_nodes = 500;
  EdgeTypeStatistics knows{350, 3.5, 1.5};
  knows.out_square_sum = 2000;
  knows.in_square_sum = 1400;
  if (paired) knows.out_in_sum = 7000;
  stats.edge_types["KNOWS"] = knows;
  stats.edge_types["LIKES"] = EdgeTypeStatistics{200, 2.0, 2.0};
  return stats;
}

// A step that leaves the node the step below reached weighs that node's
// degrees by how often the walk meets it: out x in when it walks on the
// same way, the squares less the relationship it came by when it turns.
TEST(Cardinality, StepsThroughANodeWeighItsDegreesByTheWalksThatMeetIt) {
  const OptimizerStatistics stats = walk_statistics(true);
  struct Case {
    const char* query;
    double expected;
  };
  // Two steps of one type keep their relationships apart: a test that
  // keeps 0.99 of the rows.
  const double apart = 0.99;
  // Walking on the same way, a row that reached m finds 7000 / 350 = 20 partners, so 350 * 20 *
  // 0.99 = 6930. Turning back at m, it finds (1400 - 350) / 350 = 3. The LIKES case lacks the
  // 0.99, since relationships of different types cannot coincide and need no test. Keep the first
  // case in place: its query is used again below.
  const Case cases[] = {
      {"MATCH (n:Person)-[:KNOWS]->(m)-[:KNOWS]->(o) RETURN o", 350.0 * 7000 / 350 * apart},
      {"MATCH (n:Person)<-[:KNOWS]-(m)<-[:KNOWS]-(o) RETURN o", 150.0 * 7000 / 350 * apart},
      {"MATCH (n:Person)-[:KNOWS]->(m)<-[:KNOWS]-(o) RETURN o", 350.0 * (1400 - 350) / 350 * apart},
      {"MATCH (n:Person)<-[:KNOWS]-(m)-[:KNOWS]->(o) RETURN o", 150.0 * (2000 - 350) / 350 * apart},
      // A test of the node between keeps its share; the factor stays.
      {"MATCH (n:Person)-[:KNOWS]->(m)-[:KNOWS]->(o) WHERE m.x = 1 RETURN o", 350.0 * 7000 / 350 * apart * 0.1},
      // Another type, both ways, or a step from another node: the mean.
      {"MATCH (n:Person)-[:KNOWS]->(m)-[:LIKES]->(o) RETURN o", 350.0 * 2.0},
      {"MATCH (n:Person)-[:KNOWS]->(m)-[:KNOWS]-(o) RETURN o", 350.0 * 5.0 * apart},
      {"MATCH (n:Person)-[:KNOWS]->(m), (n)-[:KNOWS]->(o) RETURN o", 350.0 * 3.5 * apart},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(estimate_cardinality(lowered(c.query), stats).rows, c.expected, 1e-6) << c.query;
  }
  // Without the paired degrees: the geometric mean of independent degrees
  // (350^2 / 500) and degrees in step (sqrt(2000 * 1400)).
  const double pairs = std::sqrt(350.0 * 350.0 / 500.0 * std::sqrt(2000.0 * 1400.0));
  // The first step's 350 rows cancel against the division by 350 relationships, leaving the pairs
  // themselves: sqrt(245 * 1673.3) is about 640, far fewer than the 7000 known when paired.
  EXPECT_NEAR(estimate_cardinality(lowered(cases[0].query), walk_statistics(false)).rows, pairs * apart, 1e-6);
  // Entered by an incoming relationship and left by an outgoing one, so the paired sum applies:
  // 7000 / 350 = 20.
  EXPECT_NEAR(*through_step_degree(stats, "KNOWS", true, true), 20.0, 1e-9);
  EXPECT_FALSE(through_step_degree(stats, "MISSING", true, true).has_value());
}

}  // namespace
}  // namespace velkor::query::cost
