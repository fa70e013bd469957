// The plan model: operator names, children order, bound variables, deep
// clone and structural equality.

#include <gtest/gtest.h>

#include <functional>
#include <tuple>

#include "query/plan/testing/plan_text.h"
#include "query/stack_budget.h"

namespace velkor::query::plan {
namespace {

// Builds plans by hand from small operator structs, or lowers query text with parse_statement and
// lower_query, then checks what the plan model reports about them. The hand-built plans reach
// shapes and flags directly, while the lowered ones show how operators are nested for real
// queries. Besides names, children and bound variables, the tests cover cloning, equality, the
// stack estimate and the split between read and write plans. Variables made here share the span
// {0, 1}: equality compares spans, so two variables of the same name are equal wherever a test
// builds them.
Expr var(const std::string& name) {
  return Expr{VariableExpr{Ident{name, {0, 1}, false}}, {0, 1}};
}

// Only the variable name is set, so the name serves as a marker by which a test recognises a child
// or a bound name.
PlanBox scan(const std::string& name) { return PlanBox(LogicalPlan(NodeScan{name, {}, {}, {}})); }

// Uses EXPECT because gtest's ASSERT macros return without a value and so cannot stand in a
// function that returns a plan. It calls lower_query, not lower_statement, so the check on a
// query's last clause does not run, and with no statistics passed the plan depends on the text
// alone.
LogicalPlan lowered(std::string_view statement) {
  auto parsed = parse_statement(statement);
  EXPECT_TRUE(parsed.ok()) << statement;
  auto plan = lower_query(parsed.value());
  EXPECT_TRUE(plan.ok()) << statement << ": " << (plan.ok() ? "" : plan.error().to_string());
  return std::move(plan).value();
}

// Starts from an empty set because bound_variables adds to the set it is given and does not clear
// it.
NameSet bound(const LogicalPlan& plan) {
  NameSet names;
  plan.bound_variables(names);
  return names;
}

// The reported name depends on the operator's flags as well as its kind: one Expand struct answers
// to six names here.
TEST(OperatorName, FlaggedKindsHaveTheirOwnNames) {
  Expand expand;
  expand.optional = true;
  EXPECT_EQ(operator_name(LogicalPlan(std::move(expand))), "OptionalExpand");
  EXPECT_EQ(operator_name(LogicalPlan(Expand{})), "Expand");
  // The mode and the optional flag vary independently, so the four rows cover both shortest modes
  // with and without optional.
  for (auto [mode, optional, name] : {std::tuple{ShortestMode::kShortest, false, "ShortestPath"},
                                      std::tuple{ShortestMode::kShortest, true, "OptionalShortestPath"},
                                      std::tuple{ShortestMode::kAllShortest, false, "AllShortestPaths"},
                                      std::tuple{ShortestMode::kAllShortest, true, "OptionalAllShortestPaths"}}) {
    Expand shortest;
    shortest.shortest = mode;
    shortest.optional = optional;
    EXPECT_EQ(operator_name(LogicalPlan(std::move(shortest))), name);
  }
  EXPECT_EQ(operator_name(LogicalPlan(Delete{PlanBox(), true, {}})), "DetachDelete");
  EXPECT_EQ(operator_name(LogicalPlan(Delete{})), "Delete");
  EXPECT_EQ(operator_name(LogicalPlan(Union{})), "Union");
  EXPECT_EQ(operator_name(LogicalPlan(Union{PlanBox(), PlanBox(), true})), "UnionAll");
  // The third field selects the Distinct name. The fourth does not affect it here; it decides
  // whether the input's names stay bound, as BoundVariables checks.
  EXPECT_EQ(operator_name(LogicalPlan(Project{PlanBox(), {}, true, true})), "ProjectDistinct");
  EXPECT_EQ(operator_name(LogicalPlan(SemiApply{PlanBox(), PlanBox(), true})), "AntiSemiApply");
  HashSemiJoin anti;
  anti.anti = true;
  EXPECT_EQ(operator_name(LogicalPlan(std::move(anti))), "AntiHashSemiJoin");
  // Every kind has a name, in tag order.
  const char* names[] = {"NodeScan", "NodeById", "NodeByPropertyValue", "Expand", "Filter",
                         "Project", "Aggregate", "TopN", "Distinct", "Union", "Unwind", "Empty",
                         "CrossProduct", "HashJoin", "HashSemiJoin", "Argument", "SemiApply",
                         "Apply", "PatternList", "Create", "Merge", "Set", "Remove", "Delete",
                         "Foreach", "MultiwayJoin", "EdgeTypeCount", "VectorSearch",
                         "CallProcedure"};
  // Ties the enum's numeric order to the list: tag 3 must be Expand, for example. Inserting a kind
  // in the middle means inserting its name at the same position.
  for (size_t tag = 0; tag < std::size(names); ++tag) {
    EXPECT_EQ(plan_kind_name(static_cast<PlanKind>(tag)), names[tag]);
  }
  // The loop above runs over the list, so it would miss an operator added at the end without a
  // name. Comparing with the variant's size catches that.
  EXPECT_EQ(std::variant_size_v<PlanNode>, std::size(names));
}

// The input comes before the body, subplan or right side. Code that follows children().front(),
// like the walk in CloneIsDeepAndEqual, relies on this order.
TEST(Children, FixedOrder) {
  LogicalPlan foreach(Foreach{scan("in"), "x", var("l"), scan("body")});
  auto children = foreach.children();
  // ASSERT stops the test here, before the lines below index a child that does not exist.
  ASSERT_EQ(children.size(), 2u);
  EXPECT_EQ(children[0]->as<NodeScan>()->variable, "in");
  EXPECT_EQ(children[1]->as<NodeScan>()->variable, "body");

  // A named local, because children() returns pointers into the plan and they must not outlive it.
  // The temporaries further down are only asked for a count within one expression.
  LogicalPlan semi(SemiApply{scan("input"), scan("sub"), false});
  children = semi.children();
  ASSERT_EQ(children.size(), 2u);
  EXPECT_EQ(children[0]->as<NodeScan>()->variable, "input");
  EXPECT_EQ(children[1]->as<NodeScan>()->variable, "sub");

  LogicalPlan join(HashJoin{scan("l"), scan("r"), {}, std::nullopt});
  children = join.children();
  ASSERT_EQ(children.size(), 2u);
  EXPECT_EQ(children[0]->as<NodeScan>()->variable, "l");
  EXPECT_EQ(children[1]->as<NodeScan>()->variable, "r");

  EXPECT_TRUE(LogicalPlan(CallProcedure{}).children().empty());
  EXPECT_TRUE(LogicalPlan(Empty{}).children().empty());
  EXPECT_TRUE(LogicalPlan(Argument{}).children().empty());
  EXPECT_TRUE(LogicalPlan(MultiwayJoin{}).children().empty());
  EXPECT_TRUE(LogicalPlan(EdgeTypeCount{}).children().empty());
  EXPECT_TRUE(LogicalPlan(VectorSearch{}).children().empty());
  EXPECT_TRUE(LogicalPlan(NodeScan{}).children().empty());
  // The predicate is an expression, not a plan, so only the scan counts.
  EXPECT_EQ(LogicalPlan(Filter{scan("n"), var("n")}).children().size(), 1u);
  EXPECT_EQ(LogicalPlan(Create{}).children().size(), 1u);
  EXPECT_EQ(LogicalPlan(PatternList{}).children().size(), 2u);
}

TEST(BoundVariables, ByOperator) {
  // Union: only the names both sides bind.
  LogicalPlan both(Union{PlanBox(LogicalPlan(CrossProduct{scan("a"), scan("b")})),
                         PlanBox(LogicalPlan(CrossProduct{scan("b"), scan("c")})), false});
  // The left side binds {a, b} and the right side {b, c}, which leaves b.
  EXPECT_EQ(bound(both), (NameSet{"b"}));
  EXPECT_EQ(bound(LogicalPlan(Union{scan("a"), scan("c"), true})), NameSet{});
  // Aggregate: keys and aggregates, nothing of the input.
  EXPECT_EQ(bound(lowered("MATCH (n) RETURN n.x AS k, count(*) AS c").as<Project>()->input.get()[0]),
            (NameSet{"__agg0", "k"}));
  // Project: with and without the input's names.
  EXPECT_EQ(bound(LogicalPlan(Project{scan("n"), {ProjectItem{"x", var("n")}}, false, true})),
            (NameSet{"x"}));
  EXPECT_EQ(bound(LogicalPlan(Project{scan("n"), {ProjectItem{"x", var("n")}}, false, false})),
            (NameSet{"n", "x"}));
  // Semi joins and SemiApply: the kept side only.
  EXPECT_EQ(bound(LogicalPlan(SemiApply{scan("a"), scan("b"), false})), (NameSet{"a"}));
  HashSemiJoin semi;
  semi.left = scan("a");
  semi.right = scan("b");
  EXPECT_EQ(bound(LogicalPlan(std::move(semi))), (NameSet{"a"}));
  // Expand: target, relationship and path, not re-adding the source.
  EXPECT_EQ(bound(lowered("MATCH (a)-->(b) RETURN b").as<Project>()->input.get()[0]),
            (NameSet{"a", "b"}));
  // The named path and relationship join the two nodes; in the query before, the unnamed
  // relationship adds nothing.
  EXPECT_EQ(bound(lowered("MATCH p = (a)-[r*]->(b) RETURN b").as<Project>()->input.get()[0]),
            (NameSet{"a", "b", "p", "r"}));
  // Sources of rows.
  EXPECT_EQ(bound(LogicalPlan(Argument{{"x", "y"}})), (NameSet{"x", "y"}));
  // The relationship type R is not a variable, so only the second field is bound.
  EXPECT_EQ(bound(LogicalPlan(EdgeTypeCount{{"R"}, "n"})), (NameSet{"n"}));
  VectorSearch search;
  search.node_alias = "node";
  search.score_alias = "score";
  EXPECT_EQ(bound(LogicalPlan(std::move(search))), (NameSet{"node", "score"}));
  // The alias n replaces the procedure's own column name node_id, while component has no alias and
  // keeps its name.
  EXPECT_EQ(bound(lowered("CALL algo.wcc() YIELD node_id AS n, component RETURN n")
                      .as<Project>()->input.get()[0]),
            (NameSet{"component", "n"}));
  EXPECT_EQ(bound(LogicalPlan(Empty{})), NameSet{});
  MultiwayJoin multiway;
  multiway.vars = {MultiwayVar{"a", {}, {}}, MultiwayVar{"b", {}, {}}};
  EXPECT_EQ(bound(LogicalPlan(std::move(multiway))), (NameSet{"a", "b"}));
  // Write operators: created elements join the input's names; a Foreach
  // body's names stay inside.
  Create create;
  create.input = scan("a");
  create.elements.push_back(CreateNode{"b", {"L"}, {}});
  create.elements.push_back(CreateRelationship{std::string("r"), "R", "a", "b",
                                               Direction::kOutgoing, {}});
  // A relationship without a variable is created too but binds no name, so the result gains only b
  // and r.
  create.elements.push_back(CreateRelationship{std::nullopt, "R", "a", "b",
                                               Direction::kOutgoing, {}});
  EXPECT_EQ(bound(LogicalPlan(std::move(create))), (NameSet{"a", "b", "r"}));
  // Neither the loop variable x nor the body's inner may reach the operators above.
  EXPECT_EQ(bound(LogicalPlan(Foreach{scan("a"), "x", var("l"), scan("inner")})), (NameSet{"a"}));
  // Filling keeps what the set held.
  NameSet names{"keep"};
  LogicalPlan(NodeScan{"n", {}, {}, {}}).bound_variables(names);
  EXPECT_EQ(names, (NameSet{"keep", "n"}));
}

TEST(CloneAndEquality, CloneIsDeepAndEqual) {
  // One statement mixes many constructs so that the clone has to copy nested expressions, a
  // pattern comprehension, sorting with SKIP and LIMIT, and both sides of a UNION.
  const LogicalPlan plan = lowered(
      "MATCH (a:A {x: 1})-[r:R*1..3 {w: 2}]->(b) WHERE EXISTS((b)-->()) "
      "WITH a, count(b) AS c ORDER BY c DESC SKIP $s LIMIT 10 "
      "RETURN DISTINCT a, c, [(a)-->(z) | z.v] AS zs UNION RETURN 1 AS a, 2 AS c, 3 AS zs");
  LogicalPlan copy = clone_plan(plan);
  EXPECT_TRUE(plan_equals(plan, copy));
  // A second check beside plan_equals: a difference that equality failed to compare could still
  // show in the text.
  EXPECT_EQ(testing::plan_text(plan), testing::plan_text(copy));
  // Changing the copy leaves the original alone, and equality notices.
  LogicalPlan* node = &copy;
  while (node->kind() != PlanKind::kNodeScan) node = node->children().front();
  // The walk has no other stopping condition, so the statement must lower to a plan whose path of
  // first children ends in a NodeScan.
  node->as<NodeScan>()->label = "B";
  EXPECT_FALSE(plan_equals(plan, copy));
  const LogicalPlan* original = &plan;
  while (original->kind() != PlanKind::kNodeScan) original = original->children().front();
  // The same walk on the original reaches the matching scan. Had the two plans shared nodes, it
  // would read B here.
  EXPECT_EQ(original->as<NodeScan>()->label, std::optional<std::string>("A"));
}

TEST(CloneAndEquality, EveryFieldCounts) {
  // The relationship is named and typed so that the changes below have a variable to reset and a
  // type list to append to.
  const LogicalPlan base = lowered("MATCH (a)-[r:R]->(b) RETURN a");
  auto expand_of = [](LogicalPlan& plan) -> Expand& {
    // Relies on the Project sitting directly on the Expand; a base query that lowers to another
    // shape would give a null pointer here.
    return *plan.as<Project>()->input->as<Expand>();
  };
  // Each entry alters one field to a value the base does not have, so a field left out of the
  // comparison fails its own entry. A new Expand field needs an entry here.
  const std::vector<std::function<void(Expand&)>> changes = {
      [](Expand& e) { e.optional = true; },
      [](Expand& e) { e.target_bound = true; },
      [](Expand& e) { e.shortest = ShortestMode::kShortest; },
      [](Expand& e) { e.path_variable = "p"; },
      [](Expand& e) { e.types->push_back("S"); },
      [](Expand& e) { e.direction = Direction::kBoth; },
      [](Expand& e) { e.range = HopRange{}; },
      [](Expand& e) { e.target_labels.push_back("L"); },
      [](Expand& e) { e.rel_variable.reset(); },
      [](Expand& e) { e.rel_properties.push_back(PropertyEquality{"k", Expr{}}); },
      [](Expand& e) { e.target_properties.push_back(PropertyEquality{"k", Expr{}}); },
  };
  for (size_t i = 0; i < changes.size(); ++i) {
    // A fresh clone per change keeps the changes from adding up, so the index in the message
    // points at one field: change 4 is types.
    LogicalPlan changed = clone_plan(base);
    changes[i](expand_of(changed));
    EXPECT_FALSE(plan_equals(base, changed)) << "change " << i;
  }
  // Expressions are compared with their spans.
  LogicalPlan moved = clone_plan(base);
  // Only the position moves, not the variable's name, so the same expression at another place in
  // the text counts as different.
  moved.as<Project>()->items[0].expression.span.end += 1;
  EXPECT_FALSE(plan_equals(base, moved));
  // Different kinds are never equal.
  EXPECT_FALSE(plan_equals(LogicalPlan(Empty{}), LogicalPlan(Argument{})));
  EXPECT_TRUE(plan_equals(LogicalPlan(Empty{}), LogicalPlan(Empty{})));
}

// The deepest path's levels summed, write operators at their larger share:
// a Foreach (write) over a scan, its body a Create over another scan, is
// deeper along the body.
TEST(PlanStackBytes, SumsTheDeepestPath) {
  EXPECT_EQ(plan_stack_bytes(LogicalPlan(NodeScan{})), kPlanLevelStackBytes);
  Create create;
  create.input = scan("b");
  LogicalPlan foreach(Foreach{scan("in"), "x", var("l"), PlanBox(LogicalPlan(std::move(create)))});
  // Foreach, Create and the scan under it give two write shares and one plain share. The other
  // path, Foreach and its input scan, gives one of each and is not added.
  EXPECT_EQ(plan_stack_bytes(foreach), 2 * kWritePlanLevelStackBytes + kPlanLevelStackBytes);
  const LogicalPlan reads = lowered("MATCH (a)-->(b) WHERE a.x = 1 RETURN b");
  // With no write operator in the plan the levels cost the same, so the sum is the depth times one
  // share.
  EXPECT_EQ(plan_stack_bytes(reads), plan_depth(reads) * kPlanLevelStackBytes);
}

TEST(CloneAndEquality, WritePayloads) {
  Merge merge;
  merge.input = PlanBox(LogicalPlan(Empty{}));
  merge.pattern.push_back(CreateNode{"n", {"L"}, PropertySpec{{PropertyEquality{"k", var("v")}}, {}}});
  merge.on_create.push_back(SetProperty{"n", "c", var("v")});
  merge.on_match.push_back(SetLabels{"n", {"A", "B"}});
  Remove remove;
  // The Merge must be filled in before this line, which moves it into the Remove.
  remove.input = PlanBox(LogicalPlan(std::move(merge)));
  remove.items.push_back(RemoveProperty{"n", "x"});
  remove.items.push_back(RemoveLabels{"n", {"A"}});
  const LogicalPlan plan(std::move(remove));
  EXPECT_TRUE(is_write_plan(plan));
  EXPECT_FALSE(is_write_plan(lowered("MATCH (n) RETURN n")));
  LogicalPlan copy = clone_plan(plan);
  EXPECT_TRUE(plan_equals(plan, copy));
  // Index 1 holds the RemoveLabels pushed second; std::get throws if the order of the items
  // changes.
  std::get<RemoveLabels>(copy.as<Remove>()->items[1]).labels.push_back("B");
  EXPECT_FALSE(plan_equals(plan, copy));
  // Starts from a new clone because copy already differs, which would hide the result of the next
  // change.
  LogicalPlan other = clone_plan(plan);
  auto& on_create = other.as<Remove>()->input->as<Merge>()->on_create;
  // Keeps the variable and the value but swaps the kind of action, one level below the root, so
  // equality must descend into the Merge and compare which alternative is held.
  on_create[0] = ReplaceProperties{"n", var("v")};
  EXPECT_FALSE(plan_equals(plan, other));
}

}  // namespace
}  // namespace velkor::query::plan
