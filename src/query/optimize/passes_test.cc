/*
 * Checks the plan rewrite passes one by one, then the optimizer that drives them. Queries are
 * lowered from text, or plans are built by hand, and the result is judged by its printed shape, by
 * an operator found in it, or by equality with the plan that went in when a pass has to decline.
 * Passes that weigh costs share one statistics fixture, whose labels and properties are those the
 * queries name, so the two have to change together. Some cases feed one pass with the output of
 * another: hash joins are looked for after predicates were pushed down, and projections are
 * applied from a map collected beforehand.
 */
#include "query/optimize/passes.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "query/optimize/optimize.h"
#include "query/optimize/test_support.h"
#include "query/plan/plan_utils.h"

namespace velkor::query::passes {
namespace {

using testing::find_op;
using testing::lowered;
using testing::shape;

// The Person properties cover the cases a seek decision meets: email is unique, code is indexed
// without being unique, and age is neither. Changing a flag here changes which queries below are
// expected to seek.
cost::OptimizerStatistics person_statistics() {
  cost::OptimizerStatistics stats;
  auto& person = stats.labels["Person"];
  person.node_count = 1000;
  person.properties["email"].unique = true;
  person.properties["code"].indexed = true;
  // The bare subscript inserts a default entry, so age is known to the statistics without a flag
  // being set for it.
  person.properties["age"];
  // Indexed, with few values over a larger label: the scan reads them.
  auto& city = stats.labels["Resident"];
  city.node_count = 100000;
  // With 20 values over 100000 nodes, one city stands for about 5000 nodes, while one tag below
  // stands for 100000 / 20000 = 5. Both are indexed, so the spread alone decides that tag seeks
  // and city stays a scan.
  city.properties["city"] = cost::PropertyStatistics{.ndv = 20, .non_null_count = 100000, .indexed = true};
  city.properties["tag"] = cost::PropertyStatistics{.ndv = 20000, .non_null_count = 100000, .indexed = true};
  // Ten nodes against the 1000 of Person make City the smaller input, which the hash join test
  // relies on when it names the build side.
  stats.labels["City"].node_count = 10;
  stats.total_nodes = 1010;
  stats.edge_types["KNOWS"] = cost::EdgeTypeStatistics{2000, 2.0, 2.0};
  return stats;
}

// A count can be answered from edge types alone only if the pattern filters nothing but type and
// direction: one typed, directed hop, bare ends, no predicate and no grouping key.
TEST(EdgeTypeCount, RewritesTypedDirectedCounts) {
  struct Case {
    const char* query;
    bool rewritten;
  };
  // Each false row departs from the accepted form in a single respect, such as a missing type, a
  // label on one end or a second hop, so a failing row points at the condition that was lost.
  const Case cases[] = {
      {"MATCH ()-[r:KNOWS]->() RETURN count(r)", true},
      {"MATCH (a)<-[:KNOWS|LIKES]-(b) RETURN count(*) AS n", true},
      {"MATCH ()-[r:KNOWS]->() RETURN count(*)", true},
      {"MATCH ()-[r:KNOWS]->() RETURN count(r) ORDER BY count(r) LIMIT 3", true},
      {"MATCH ()-[r]->() RETURN count(r)", false},
      {"MATCH ()-[r:KNOWS]-() RETURN count(r)", false},
      {"MATCH (a:Person)-[r:KNOWS]->() RETURN count(r)", false},
      {"MATCH ()-[r:KNOWS]->(:Person) RETURN count(r)", false},
      {"MATCH ()-[r:KNOWS*1..2]->() RETURN count(*)", false},
      {"MATCH (a)-[r:KNOWS]->(b) RETURN a, count(*)", false},
      {"MATCH (a)-[r:KNOWS]->(b) RETURN count(a)", false},
      {"MATCH (a)-[r:KNOWS]->(b) RETURN sum(1)", false},
      {"MATCH (a)-[r:KNOWS]->(b) WHERE a.x = 1 RETURN count(*)", false},
      {"MATCH (a)-[:KNOWS]->(b)-[:KNOWS]->(c) RETURN count(*)", false},
  };
  for (const Case& c : cases) {
    plan::LogicalPlan out = rewrite_edge_type_count(lowered(c.query));
    // Comparing with the flag tests both directions: a rewrite that fires on a false row fails
    // just as one that misses a true row does.
    EXPECT_EQ(find_op<plan::EdgeTypeCount>(out) != nullptr, c.rewritten) << c.query << " -> " << shape(out);
  }
  plan::LogicalPlan two = rewrite_edge_type_count(lowered("MATCH (a)<-[:KNOWS|LIKES]-(b) RETURN count(*) AS n"));
  const auto* count = find_op<plan::EdgeTypeCount>(two);
  ASSERT_NE(count, nullptr);
  // The types keep the order in which the pattern lists them.
  EXPECT_EQ(count->types, (std::vector<std::string>{"KNOWS", "LIKES"}));
  // The leaf has taken the place of the scan, the walk and the aggregation, and only the Project
  // is left above it.
  EXPECT_EQ(shape(two), "Project(EdgeTypeCount)");
}

TEST(SelectSeeks, UniqueIndexedAndIdSeeks) {
  auto stats = person_statistics();
  plan::LogicalPlan unique = select_seeks(lowered("MATCH (n:Person) WHERE n.email = $e RETURN n"), stats);
  const auto* seek = find_op<plan::NodeByPropertyValue>(unique);
  ASSERT_NE(seek, nullptr) << shape(unique);
  EXPECT_EQ(seek->property, "email");
  // equality_lookup tells the two property seeks apart: false for the unique email, true for the
  // merely indexed code below.
  EXPECT_FALSE(seek->equality_lookup);
  // The Filter is gone because its one conjunct became the seek, and the seek reads from Empty
  // because no earlier clause supplies rows.
  EXPECT_EQ(shape(unique), "Project(NodeByPropertyValue(Empty))");

  // The literal stands on the left here, so the property has to be recognised on either side of
  // the equality.
  plan::LogicalPlan indexed = select_seeks(lowered("MATCH (n:Person) WHERE 'x' = n.code RETURN n"), stats);
  ASSERT_NE(find_op<plan::NodeByPropertyValue>(indexed), nullptr);
  EXPECT_TRUE(find_op<plan::NodeByPropertyValue>(indexed)->equality_lookup);

  // These must come back unchanged: for each of them a seek is either impossible or, by the
  // statistics, not worth it.
  const char* kept[] = {
      "MATCH (n:Person) WHERE n.age = 3 RETURN n",                  // neither unique nor indexed
      "MATCH (n:City) WHERE n.email = 'a' RETURN n",                // not declared on that label
      "MATCH (n:Person) WHERE n.email = n.code RETURN n",           // value reads the row
      "MATCH (n) WHERE id(n, 1) = '0190a0b0-0000-7000-8000-000000000000' RETURN n",
      "MATCH (n:Resident) WHERE n.city = $c RETURN count(*)",          // few values, each on many nodes
  };
  for (const char* query : kept) {
    plan::LogicalPlan in = lowered(query);
    // The pass consumes its argument, so it gets a clone and the original stays for the
    // comparison. Plan equality is stricter than the shape string, which shows only the operators.
    EXPECT_TRUE(plan::plan_equals(select_seeks(plan::clone_plan(in), stats), in)) << query;
  }
  // The query has the same form as the city case above, but a value now stands for five nodes
  // instead of 5000, so the seek pays.
  EXPECT_NE(find_op<plan::NodeByPropertyValue>(
                select_seeks(lowered("MATCH (n:Resident) WHERE n.tag = $t RETURN count(*)"), stats)),
            nullptr);
  // A conjunct of the Filter seeks and the others stay over the seek; an id
  // seek compares as id() = does, so any value (null, a malformed text) is
  // sought and finds what the equality would.
  struct Sought {
    const char* query;
    const char* shape;
  };
  // A Filter appears in the expected shape just where the query has a second conjunct beside the
  // sought one.
  const Sought sought[] = {
      {"MATCH (n:Person) WHERE n.email = 'a' AND n.age > 3 RETURN n", "Project(Filter(NodeByPropertyValue(Empty)))"},
      {"MATCH (n) WHERE id(n) = $id RETURN n", "Project(NodeById(Empty))"},
      {"MATCH (n) WHERE id(n) = 'not-a-uuid' RETURN n", "Project(NodeById(Empty))"},
      {"MATCH (n) WHERE n.age > 3 AND id(n) IN $ids RETURN n", "Project(Filter(NodeById(Empty)))"},
      {"MATCH (n:Person) WHERE n.email IN $e RETURN n", "Project(NodeByPropertyValue(Empty))"},
  };
  for (const Sought& want : sought) {
    EXPECT_EQ(shape(select_seeks(lowered(want.query), stats)), want.shape) << want.query;
  }
  plan::LogicalPlan in_list = select_seeks(lowered("MATCH (n) WHERE id(n) IN $ids RETURN n"), stats);
  const auto* listed = find_op<plan::NodeById>(in_list);
  ASSERT_NE(listed, nullptr);
  // A list of ids and a single id share the NodeById operator, so match has to record which
  // comparison is meant.
  EXPECT_EQ(listed->match, plan::IdMatch::kInList);
  plan::LogicalPlan by_id =
      select_seeks(lowered("MATCH (n:Person) WHERE ID(n) = '0190a0b0-0000-7000-8000-000000000000' RETURN n"), stats);
  const auto* id_seek = find_op<plan::NodeById>(by_id);
  ASSERT_NE(id_seek, nullptr) << shape(by_id);
  // The label has to move from the scan onto the seek. Without it, an id that belongs to a node of
  // another label would be returned as a Person.
  EXPECT_EQ(id_seek->label, std::optional<std::string>("Person"));
}

TEST(PushDown, ConvertsLiteralComparisonsIntoTheScan) {
  plan::LogicalPlan out = push_down_predicates(
      lowered("MATCH (n:Person) WHERE n.age > 30 AND 'Ann' = n.name AND 30 >= n.k AND n.x IN [1, 'a', 2.5, true] "
              "AND n.y IS NOT NULL RETURN n"),
      {});
  // All five conjuncts convert, so no Filter remains above the scan.
  EXPECT_EQ(shape(out), "Project(NodeScan)");
  const auto* scan = find_op<plan::NodeScan>(out);
  // This is an ASSERT because the lines below index the vector. Predicates are appended in the
  // order of the conjuncts, so the indices follow the query text.
  ASSERT_EQ(scan->predicates.size(), 5u);
  using Op = storage::PropertyPredicate::Op;
  EXPECT_EQ(scan->predicates[0].op, Op::kGt);
  EXPECT_EQ(scan->predicates[0].value, storage::PredicateScalar::int64(30));
  EXPECT_EQ(scan->predicates[1].op, Op::kEq);
  // The query says 30 >= n.k. Read from the property's side this is n.k <= 30, so the operator has
  // to be mirrored when the literal comes first.
  EXPECT_EQ(scan->predicates[2].op, Op::kLe);
  EXPECT_EQ(scan->predicates[3].op, Op::kIn);
  // The list mixes an integer, a string, a float and a boolean; items need to be literals, not of
  // one type.
  EXPECT_EQ(scan->predicates[3].values.size(), 4u);
  EXPECT_EQ(scan->predicates[4].op, Op::kIsNotNull);

  // Each query breaks one condition of the conversion: <> and STARTS WITH have no scan operator,
  // $min and n.b are not literals, null has no scalar even inside a list, and _id is not a stored
  // property.
  const char* stays[] = {
      "MATCH (n) WHERE n.age <> 30 RETURN n",     "MATCH (n) WHERE n.age > $min RETURN n",
      "MATCH (n) WHERE n.age = null RETURN n",    "MATCH (n) WHERE n.name STARTS WITH 'A' RETURN n",
      "MATCH (n) WHERE n.a = n.b RETURN n",       "MATCH (n) WHERE n.x IN [1, null] RETURN n",
      "MATCH (n) WHERE n._id = 'x' RETURN n",
  };
  for (const char* query : stays) {
    plan::LogicalPlan p = push_down_predicates(lowered(query), {});
    EXPECT_EQ(shape(p), "Project(Filter(NodeScan))") << query;
    // The shape alone would not notice a conjunct that was both converted and kept, so the scan is
    // checked as well.
    EXPECT_TRUE(find_op<plan::NodeScan>(p)->predicates.empty()) << query;
  }
}

TEST(PushDown, SinksByVariablesAndStopsAtBarriers) {
  plan::LogicalPlan expand = push_down_predicates(
      lowered("MATCH (a:Person)-[r:KNOWS]->(b) WHERE a.age > 30 AND b.name = 'Ann' AND a.x = b.x RETURN a"), {});
  // Only a.age > 30 passes below the Expand. The test of b.name needs the target that the Expand
  // binds, and a.x = b.x needs both ends.
  EXPECT_EQ(shape(expand), "Project(Filter(Expand(NodeScan)))");
  EXPECT_EQ(find_op<plan::NodeScan>(expand)->predicates.size(), 1u);

  // A keyless Aggregate yields its row even for no input: nothing sinks.
  plan::LogicalPlan keyless = push_down_predicates(lowered("MATCH (n) WITH count(*) AS c WHERE false RETURN c"), {});
  const auto* filter = find_op<plan::Filter>(keyless);
  ASSERT_NE(filter, nullptr) << shape(keyless);
  // The constant false names no variable, so name checks alone would let it sink anywhere. Below
  // the Aggregate it would empty the input, and count(*) would then yield a row with c = 0 where
  // the query yields none.
  EXPECT_EQ(filter->input->kind(), plan::PlanKind::kAggregate);

  plan::LogicalPlan grouped =
      push_down_predicates(lowered("MATCH (n) WITH n, count(*) AS c WHERE n.age > 30 AND c > 2 RETURN n"), {});
  EXPECT_EQ(find_op<plan::NodeScan>(grouped)->predicates.size(), 1u);
  // c > 2 stays above the aggregation; n.age > 30 reached the scan.
  EXPECT_EQ(shape(grouped), "Project(Filter(Project(Aggregate(NodeScan))))");
  // Only c > 2 is left in the Filter. It rests above the inner Project because c does not pass
  // through that Project under its own name, while n does.
  EXPECT_EQ(plan::split_conjuncts(find_op<plan::Filter>(grouped)->predicate).size(), 1u);

  plan::LogicalPlan cross =
      push_down_predicates(lowered("MATCH (a), (b) WHERE a.x = 1 AND b.y = 2 AND a.z = b.z RETURN a"), {});
  // The one-sided tests of a.x and b.y go to their own scans; a.z = b.z spans both inputs and can
  // only be tested on the combined row.
  EXPECT_EQ(shape(cross), "Project(Filter(CrossProduct(NodeScan, NodeScan)))");

  plan::LogicalPlan once = push_down_predicates(lowered("MATCH (a), (b) WHERE a.z = b.z AND a.q STARTS WITH 'x' RETURN a"), {});
  // A conjunct that cannot convert is lifted off and wrapped again on each run, so a second run
  // has to rebuild the very same plan; repeated rounds could not settle otherwise.
  EXPECT_TRUE(plan::plan_equals(push_down_predicates(plan::clone_plan(once), {}), once));
}

TEST(Normalize, DropsTrueAndMergesStacks) {
  plan::LogicalPlan scan = plan::LogicalPlan(plan::NodeScan{"n", std::nullopt, {}, std::nullopt});
  Expr a = testing::predicate("n.a = 1");
  Expr b = testing::predicate("n.b = 2");
  Expr t = testing::predicate("true");
  // Reading from the inside out, the true Filter sits on the scan, then comes n.b = 2, then n.a =
  // 1.
  plan::LogicalPlan stacked = plan::LogicalPlan(plan::Filter{
      plan::PlanBox(plan::LogicalPlan(plan::Filter{
          plan::PlanBox(plan::LogicalPlan(plan::Filter{plan::PlanBox(plan::clone_plan(scan)), t})), b})),
      a});
  plan::LogicalPlan out = normalize_filters(std::move(stacked));
  ASSERT_EQ(shape(out), "Filter(NodeScan)");
  std::vector<Expr> conjuncts = plan::split_conjuncts(out.as<plan::Filter>()->predicate);
  // Three stacked predicates give two conjuncts, since true disappears instead of being merged.
  ASSERT_EQ(conjuncts.size(), 2u);

  plan::LogicalPlan label = normalize_filters(lowered("MATCH (a)-[:K]->(b:Person|Robot) RETURN b"));
  EXPECT_NE(find_op<plan::Filter>(label), nullptr);  // an OR of label tests stays
}

TEST(HashJoin, EqualitiesAcrossSidesBecomeKeys) {
  cost::OptimizerStatistics stats = person_statistics();
  // Pushing down first leaves the conjuncts that span both inputs in a Filter directly over the
  // CrossProduct.
  plan::LogicalPlan in = push_down_predicates(
      lowered("MATCH (a:Person), (b:City) WHERE a.x = b.y AND a.k > b.k RETURN a, b"), {});
  plan::LogicalPlan out = introduce_hash_joins(std::move(in), stats);
  const auto* join = find_op<plan::HashJoin>(out);
  ASSERT_NE(join, nullptr) << shape(out);
  // City (10 rows) builds; the key pair follows the sides.
  EXPECT_EQ(join->left->as<plan::NodeScan>()->variable, "b");
  ASSERT_EQ(join->keys.size(), 1u);
  // The query writes a.x = b.y, but b is the build side, so the build half of the pair has to be
  // b.y although it stands on the right.
  EXPECT_EQ(join->keys[0].build.as<PropertyExpr>()->key.text, "y");
  // a.k > b.k is no equality and cannot be a key, so the join has to test it on each matching
  // pair.
  ASSERT_TRUE(join->residual.has_value());

  // Neither conjunct offers a key: the first is an inequality, and the right side of the second
  // reads both a and b, so it cannot be computed from one input.
  plan::LogicalPlan residual_only =
      push_down_predicates(lowered("MATCH (a), (b) WHERE a.x < b.y AND a.x = a.y + b.q - b.q RETURN a"), {});
  EXPECT_TRUE(plan::plan_equals(introduce_hash_joins(plan::clone_plan(residual_only), stats), residual_only));

  // The build side is already the smaller one, so this pass must not flip it. The plan is moved
  // away here, so the join is looked up again instead of through the earlier pointer.
  plan::LogicalPlan swapped = choose_build_side(std::move(out), stats);
  EXPECT_EQ(find_op<plan::HashJoin>(swapped)->left->as<plan::NodeScan>()->variable, "b");
}

TEST(Decorrelation, LabelledCorrelatedExistsBecomesSemiJoin) {
  plan::LogicalPlan out =
      decorrelate_semi_applies(lowered("MATCH (n:Person) WHERE EXISTS { (n)-[:KNOWS]->(m) } RETURN n"));
  const auto* join = find_op<plan::HashSemiJoin>(out);
  ASSERT_NE(join, nullptr) << shape(out);
  EXPECT_FALSE(join->anti);
  // The right input has a scan of its own: it no longer starts from the current outer row but is
  // computed independently and matched by key.
  EXPECT_NE(find_op<plan::NodeScan>(*join->right), nullptr);

  plan::LogicalPlan anti =
      decorrelate_semi_applies(lowered("MATCH (n:Person) WHERE NOT EXISTS { (n)-[:KNOWS]->(m) } RETURN n"));
  ASSERT_NE(find_op<plan::HashSemiJoin>(anti), nullptr) << shape(anti);
  EXPECT_TRUE(find_op<plan::HashSemiJoin>(anti)->anti);

  // Without a label on n the pass has to decline and hand back the correlated form as it was.
  plan::LogicalPlan unlabelled = lowered("MATCH (n) WHERE EXISTS { (n)-[:KNOWS]->(m) } RETURN n");
  EXPECT_TRUE(plan::plan_equals(decorrelate_semi_applies(plan::clone_plan(unlabelled)), unlabelled));
}

TEST(RequiredProperties, ScansReadOnlyWhatIsUsed) {
  // The map has to be complete before the plan is moved into the projection pass, so collecting is
  // a separate statement.
  auto projected = [](const std::string& query) {
    plan::LogicalPlan p = lowered(query);
    RequiredProperties map;
    collect_required_properties(p, map);
    return push_down_projections(std::move(p), map);
  };
  plan::LogicalPlan names = projected("MATCH (n:Person) RETURN n.name, n.age");
  // The names come out sorted, not in the order of the RETURN clause.
  EXPECT_EQ(find_op<plan::NodeScan>(names)->required_properties, (std::vector<std::string>{"age", "name"}));
  // An unset list means that every property is read, which a whole use of n requires. The
  // temporary plan lives until the end of the full expression, so the pointer may be followed here
  // but not stored.
  EXPECT_FALSE(find_op<plan::NodeScan>(projected("MATCH (n:Person) RETURN n"))->required_properties.has_value());
  EXPECT_FALSE(
      find_op<plan::NodeScan>(projected("MATCH (n:Person) RETURN labels(n)"))->required_properties.has_value());
  // A walk of zero hops binds b to a's node value itself.
  EXPECT_FALSE(find_op<plan::NodeScan>(projected("MATCH (a:Person)-[:K*0..2]->(b) RETURN b.name"))
                   ->required_properties.has_value());
  plan::LogicalPlan expand = projected("MATCH (a:Person)-[:K]->(b) RETURN a.name");
  EXPECT_EQ(find_op<plan::NodeScan>(expand)->required_properties, (std::vector<std::string>{"name"}));
  // A source read by nothing but its walk is still read projected, with no property.
  plan::LogicalPlan bare = projected("MATCH (a:Person)-[:K]->(b) RETURN b.name");
  // An empty list is not the same as an unset one: empty reads no property, unset reads them all.
  EXPECT_EQ(find_op<plan::NodeScan>(bare)->required_properties, (std::vector<std::string>{}));
}

TEST(MultiwayJoin, OrdersConnectedAndReadsSwitches) {
  std::vector<plan::MultiwayVar> vars(4);
  const char* names[] = {"h", "x", "y", "z"};
  for (int i = 0; i < 4; ++i) vars[i].name = names[i];
  // h-x, x-y, y-z, z-y: y has the highest degree but no relation to h.
  std::vector<plan::MultiwayRelation> relations = {
      {std::nullopt, 0, 1, plan::Direction::kOutgoing}, {std::nullopt, 1, 2, plan::Direction::kOutgoing},
      {std::nullopt, 2, 3, plan::Direction::kOutgoing}, {std::nullopt, 3, 2, plan::Direction::kOutgoing}};
  // From h onwards only one variable touches those already placed: x, then y, then z. Ordering by
  // degree alone would put y first, with three relation ends, and leave h to be combined without a
  // relation.
  EXPECT_EQ(order_variables(vars, relations), (std::vector<uint32_t>{0, 1, 2, 3}));

  plan::LogicalPlan triangle = lowered("MATCH (a:P)-[:K]->(b:P)-[:K]->(c:P)-[:K]->(a) RETURN a, b, c");
  plan::LogicalPlan out = rewrite_multiway_joins(plan::clone_plan(triangle));
  const auto* join = find_op<plan::MultiwayJoin>(out);
  ASSERT_NE(join, nullptr) << shape(out);
  EXPECT_EQ(join->vars.size(), 3u);
  EXPECT_EQ(join->relations.size(), 3u);
  EXPECT_TRUE(join->factorize_required);
  // The same chain without the closing step has no cycle, so it has to stay as it is.
  plan::LogicalPlan path = lowered("MATCH (a:P)-[:K]->(b:P)-[:K]->(c:P) RETURN a, b, c");
  EXPECT_TRUE(plan::plan_equals(rewrite_multiway_joins(plan::clone_plan(path)), path));

  ::setenv("VELKOR_WCOJ", " TRUE ", 1);
  // Surrounding blanks and letter case do not matter.
  EXPECT_TRUE(wcoj_enabled());
  ::setenv("VELKOR_WCOJ", "enabled", 1);
  EXPECT_FALSE(wcoj_enabled());
  ::unsetenv("VELKOR_WCOJ");
  // Unset counts as off. Clearing the variable also keeps the setting from leaking into tests that
  // run later in the same process.
  EXPECT_FALSE(wcoj_enabled());
}

TEST(Optimize, ReachesAFixedPointAndKeepsTheRowExecutorsOperators) {
  cost::OptimizerStatistics stats = person_statistics();
  ::unsetenv("VELKOR_OPTIMIZE");
  plan::LogicalPlan out = query::optimize(lowered("MATCH (n:Person)-[:KNOWS]->(m:Person) WHERE n.email = 'a@b' AND "
                                           "m.age > 3 RETURN m.name"),
                                   stats);
  EXPECT_EQ(find_op<plan::MultiwayJoin>(out), nullptr);
  // One more round over the result must change nothing; that is what makes it a fixed point.
  EXPECT_TRUE(plan::plan_equals(run_round(out, stats), out));
}

// Each end of a comma pattern found by its unique property is a seek, also
// once the projections pass has narrowed the other end's scan.
TEST(Optimize, EveryEndOfACrossProductIsSought) {
  cost::OptimizerStatistics stats = person_statistics();
  ::unsetenv("VELKOR_OPTIMIZE");
  // Adjacent string literals join into one query, so the commas alone decide where a case ends.
  for (const char* query :
       {"MATCH (a:Person {email: $a}), (b:Person {email: $b}) RETURN a.age, b.age",
        "MATCH (a:Person {email: $a}), (b:Person {email: $b}) MATCH p = shortestPath((a)-[:KNOWS*..5]->(b)) "
        "RETURN length(p)",
        "MATCH p = shortestPath((a:Person {email: $a})-[:KNOWS*..5]->(b:Person {email: $b})) RETURN length(p)",
        // ids from a parameter, an UNWIND, an earlier MATCH; a chain written
        // towards the sought end; a unique value of another node
        "MATCH (a:Person), (b:Person) WHERE id(a) = $a AND id(b) = $b MATCH p = shortestPath((a)-[:KNOWS*..5]->(b)) "
        "RETURN length(p)",
        "MATCH (a:Person)-[:KNOWS]->()-[:KNOWS]->(c) WHERE id(a) = $id RETURN count(DISTINCT c)",
        "MATCH (c)<-[:KNOWS]-()<-[:KNOWS]-(a:Person) WHERE id(a) = $id RETURN count(DISTINCT c)",
        "UNWIND $ids AS i MATCH (a:Person)-[:KNOWS]->(b) WHERE id(a) = i RETURN b.age",
        "MATCH (a:Person {email: $e}) WITH a.code AS c MATCH (b:Person) WHERE b.email = c RETURN b.age",
        "MATCH (a:Person {email: $e}) MATCH (b) WHERE id(b) = a.code RETURN b.age"}) {
    plan::LogicalPlan out = query::optimize(lowered(query), stats);
    // No scan may remain anywhere in the plan, so each pattern end has to be reached by a seek or
    // by a walk from a sought node.
    EXPECT_EQ(find_op<plan::NodeScan>(out), nullptr) << query << " -> " << shape(out);
  }
}

}  // namespace
}  // namespace velkor::query::passes
