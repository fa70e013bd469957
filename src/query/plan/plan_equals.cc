// plan_equals: structural equality over every field of every operator. The
// optimiser stops its rounds when a round leaves the plan equal to the one
// it started with, so nothing may be skipped here.

#include "query/plan/expr_equals.h"
#include "query/plan/logical_plan.h"

namespace velkor::query::plan {
namespace {

// Compares two plans from the root down to the leaves. plan_equals first requires the same
// operator type on both sides, then calls the node_eq overload for that type; node_eq compares the
// fields and passes child links to eq, which calls plan_equals again, so the recursion is as deep
// as the plan. Fields holding expressions or plans go through eq, most others through their own
// ==. A field added to an operator needs a term in its node_eq, because the compiler does not
// notice one left out.
bool eq(const LogicalPlan& a, const LogicalPlan& b);
bool eq(const PlanBox& a, const PlanBox& b);
bool eq(const Expr& a, const Expr& b);
bool eq(const std::string& a, const std::string& b);
bool eq(const storage::PropertyPredicate& a, const storage::PropertyPredicate& b);
bool eq(const PropertyEquality& a, const PropertyEquality& b);
bool eq(const ProjectItem& a, const ProjectItem& b);
bool eq(const GroupKey& a, const GroupKey& b);
bool eq(const AggregateEntry& a, const AggregateEntry& b);
bool eq(const SortItem& a, const SortItem& b);
bool eq(const JoinKey& a, const JoinKey& b);
bool eq(const PropertySpec& a, const PropertySpec& b);
bool eq(const CreateElement& a, const CreateElement& b);
bool eq(const SetItem& a, const SetItem& b);
bool eq(const RemoveItem& a, const RemoveItem& b);
bool eq(const MultiwayVar& a, const MultiwayVar& b);
// The templates call eq on their elements, and argument-dependent lookup does not look into an
// unnamed namespace. An overload for a new element type must therefore be declared above the
// template definitions, or it is not found.
template <class T>
bool eq(const std::optional<T>& a, const std::optional<T>& b);
template <class T>
bool eq(const std::vector<T>& a, const std::vector<T>& b);

bool eq(const LogicalPlan& a, const LogicalPlan& b) { return plan_equals(a, b); }
// Compares the plans behind the links, not their addresses, so a deep copy counts as equal. Both
// links must hold a plan, as they are dereferenced without a test.
bool eq(const PlanBox& a, const PlanBox& b) { return plan_equals(*a, *b); }
bool eq(const Expr& a, const Expr& b) { return expr_equals(a, b); }
bool eq(const std::string& a, const std::string& b) { return a == b; }

template <class T>
bool eq(const std::optional<T>& a, const std::optional<T>& b) {
  if (a.has_value() != b.has_value()) return false;
  // The presence flags agree at this point, so an empty a means an empty b, and neither is
  // dereferenced.
  return !a || eq(*a, *b);
}

// Order counts: the items of `SET n.a = 1, n.b = 2` differ from the same two items swapped. Two
// empty vectors are equal.
template <class T>
bool eq(const std::vector<T>& a, const std::vector<T>& b) {
  // Must come before the loop, which indexes b by the size of a.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!eq(a[i], b[i])) return false;
  }
  return true;
}

bool eq(const storage::PropertyPredicate& a, const storage::PropertyPredicate& b) { return a == b; }
bool eq(const PropertyEquality& a, const PropertyEquality& b) {
  return a.key == b.key && eq(a.value, b.value);
}
bool eq(const ProjectItem& a, const ProjectItem& b) {
  return a.alias == b.alias && eq(a.expression, b.expression);
}
bool eq(const GroupKey& a, const GroupKey& b) {
  return a.alias == b.alias && eq(a.expression, b.expression);
}
// Without the distinct term, `count(x)` and `count(DISTINCT x)` under one alias would compare
// equal.
bool eq(const AggregateEntry& a, const AggregateEntry& b) {
  return a.alias == b.alias && a.function == b.function && a.distinct == b.distinct &&
         eq(a.argument, b.argument);
}
bool eq(const SortItem& a, const SortItem& b) {
  return a.descending == b.descending && eq(a.expression, b.expression);
}
// The two sides are not interchangeable: build a with probe b differs from build b with probe a.
bool eq(const JoinKey& a, const JoinKey& b) { return eq(a.build, b.build) && eq(a.probe, b.probe); }
bool eq(const PropertySpec& a, const PropertySpec& b) {
  return eq(a.entries, b.entries) && eq(a.spread, b.spread);
}
// Once the indexes agree, b holds the same alternative as a, so the std::get calls on b cannot
// throw.
bool eq(const CreateElement& a, const CreateElement& b) {
  if (a.index() != b.index()) return false;
  if (const auto* x = std::get_if<CreateNode>(&a)) {
    const auto& y = std::get<CreateNode>(b);
    return x->variable == y.variable && x->labels == y.labels && eq(x->properties, y.properties);
  }
  const auto& x = std::get<CreateRelationship>(a);
  const auto& y = std::get<CreateRelationship>(b);
  // The written form is compared, not the edge it describes: `(a)-[:R]->(b)` and `(b)<-[:R]-(a)`
  // differ in left, right and direction.
  return x.variable == y.variable && x.edge_type == y.edge_type && x.left == y.left &&
         x.right == y.right && x.direction == y.direction && eq(x.properties, y.properties);
}
// ReplaceProperties and MergeProperties are compared on the same two fields, so only the index
// test tells `n = {a: 1}` from `n += {a: 1}`.
bool eq(const SetItem& a, const SetItem& b) {
  if (a.index() != b.index()) return false;
  if (const auto* x = std::get_if<SetProperty>(&a)) {
    const auto& y = std::get<SetProperty>(b);
    return x->variable == y.variable && x->key == y.key && eq(x->value, y.value);
  }
  if (const auto* x = std::get_if<ReplaceProperties>(&a)) {
    const auto& y = std::get<ReplaceProperties>(b);
    return x->variable == y.variable && eq(x->value, y.value);
  }
  if (const auto* x = std::get_if<MergeProperties>(&a)) {
    const auto& y = std::get<MergeProperties>(b);
    return x->variable == y.variable && eq(x->value, y.value);
  }
  // Labels are compared in written order, so `n:A:B` and `n:B:A` are not equal.
  const auto& x = std::get<SetLabels>(a);
  const auto& y = std::get<SetLabels>(b);
  return x.variable == y.variable && x.labels == y.labels;
}
// Same scheme as for SetItem: the index is settled first, and what is not a property removal must
// be a label removal.
bool eq(const RemoveItem& a, const RemoveItem& b) {
  if (a.index() != b.index()) return false;
  if (const auto* x = std::get_if<RemoveProperty>(&a)) {
    const auto& y = std::get<RemoveProperty>(b);
    return x->variable == y.variable && x->key == y.key;
  }
  const auto& x = std::get<RemoveLabels>(a);
  const auto& y = std::get<RemoveLabels>(b);
  return x.variable == y.variable && x.labels == y.labels;
}
bool eq(const MultiwayVar& a, const MultiwayVar& b) {
  return a.name == b.name && a.label == b.label && a.predicates == b.predicates;
}

// The visit in plan_equals is compiled for every operator type, so an operator without a node_eq
// overload is a compile error.
bool node_eq(const NodeScan& a, const NodeScan& b) {
  return a.variable == b.variable && a.label == b.label && a.predicates == b.predicates &&
         a.required_properties == b.required_properties;
}
bool node_eq(const NodeById& a, const NodeById& b) {
  return eq(a.input, b.input) && eq(a.id, b.id) && a.label == b.label && a.variable == b.variable &&
         a.match == b.match;
}
bool node_eq(const NodeByPropertyValue& a, const NodeByPropertyValue& b) {
  return eq(a.input, b.input) && a.label == b.label && a.property == b.property &&
         eq(a.value, b.value) && a.variable == b.variable && a.equality_lookup == b.equality_lookup &&
         a.in_list == b.in_list;
}
// The && chain stops at the first difference. With the input last, the plan below is walked only
// when this operator's own fields agree.
bool node_eq(const Expand& a, const Expand& b) {
  return a.source == b.source && a.rel_variable == b.rel_variable && a.target == b.target &&
         a.types == b.types && a.direction == b.direction && a.range == b.range &&
         a.target_labels == b.target_labels && a.optional == b.optional &&
         a.target_bound == b.target_bound && a.shortest == b.shortest &&
         a.path_variable == b.path_variable && eq(a.rel_properties, b.rel_properties) &&
         eq(a.target_properties, b.target_properties) && eq(a.input, b.input);
}
bool node_eq(const Filter& a, const Filter& b) {
  return eq(a.predicate, b.predicate) && eq(a.input, b.input);
}
bool node_eq(const Project& a, const Project& b) {
  return a.distinct == b.distinct && a.columns_only == b.columns_only && eq(a.items, b.items) &&
         eq(a.input, b.input);
}
bool node_eq(const Aggregate& a, const Aggregate& b) {
  return eq(a.keys, b.keys) && eq(a.aggregates, b.aggregates) && eq(a.input, b.input);
}
bool node_eq(const TopN& a, const TopN& b) {
  return a.skip == b.skip && a.limit == b.limit && eq(a.sort_items, b.sort_items) &&
         eq(a.input, b.input);
}
bool node_eq(const Distinct& a, const Distinct& b) { return eq(a.input, b.input); }
// The all flag is what separates UNION ALL from UNION over the same two branches.
bool node_eq(const Union& a, const Union& b) {
  return a.all == b.all && eq(a.left, b.left) && eq(a.right, b.right);
}
bool node_eq(const Unwind& a, const Unwind& b) {
  return a.alias == b.alias && eq(a.list, b.list) && eq(a.input, b.input);
}
// There are no fields to compare, so matching types are enough.
bool node_eq(const Empty&, const Empty&) { return true; }
// Swapped sides count as a difference, so an optimiser round that only exchanges the inputs is
// still seen as a change, unless both inputs are equal.
bool node_eq(const CrossProduct& a, const CrossProduct& b) {
  return eq(a.left, b.left) && eq(a.right, b.right);
}
bool node_eq(const HashJoin& a, const HashJoin& b) {
  return eq(a.keys, b.keys) && eq(a.residual, b.residual) && eq(a.left, b.left) &&
         eq(a.right, b.right);
}
// The anti flag turns the match test round while every other field may stay the same, so it has to
// be compared.
bool node_eq(const HashSemiJoin& a, const HashSemiJoin& b) {
  return a.anti == b.anti && eq(a.keys, b.keys) && eq(a.residual, b.residual) &&
         eq(a.left, b.left) && eq(a.right, b.right);
}
// A leaf that names what its surrounding plan supplies; the list is compared as it stands, so `[b,
// x]` and `[x, b]` differ.
bool node_eq(const Argument& a, const Argument& b) { return a.variables == b.variables; }
bool node_eq(const SemiApply& a, const SemiApply& b) {
  return a.anti == b.anti && eq(a.input, b.input) && eq(a.subplan, b.subplan);
}
// Both child plans count: the input that supplies the rows and the subplan.
bool node_eq(const Apply& a, const Apply& b) {
  return a.optional == b.optional && a.null_variables == b.null_variables &&
         eq(a.input, b.input) && eq(a.subplan, b.subplan);
}
bool node_eq(const PatternList& a, const PatternList& b) {
  return a.alias == b.alias && eq(a.projection, b.projection) && eq(a.input, b.input) &&
         eq(a.subplan, b.subplan);
}
bool node_eq(const Create& a, const Create& b) {
  return eq(a.elements, b.elements) && eq(a.input, b.input);
}
// The action lists are compared separately, so moving an item from ON CREATE to ON MATCH makes the
// plans differ.
bool node_eq(const Merge& a, const Merge& b) {
  return eq(a.pattern, b.pattern) && eq(a.on_create, b.on_create) &&
         eq(a.on_match, b.on_match) && eq(a.input, b.input);
}
bool node_eq(const Set& a, const Set& b) { return eq(a.items, b.items) && eq(a.input, b.input); }
bool node_eq(const Remove& a, const Remove& b) {
  return eq(a.items, b.items) && eq(a.input, b.input);
}
// The detach flag is the only difference between `DETACH DELETE a` and `DELETE a`.
bool node_eq(const Delete& a, const Delete& b) {
  return a.detach == b.detach && eq(a.targets, b.targets) && eq(a.input, b.input);
}
// The loop variable is compared by name, so two loops that differ only in that name are unequal.
// The body is walked as well as the input.
bool node_eq(const Foreach& a, const Foreach& b) {
  return a.variable == b.variable && eq(a.list, b.list) && eq(a.input, b.input) &&
         eq(a.body, b.body);
}
bool node_eq(const MultiwayJoin& a, const MultiwayJoin& b) {
  return eq(a.vars, b.vars) && a.relations == b.relations && a.ordering == b.ordering &&
         a.factorize_required == b.factorize_required && a.distinct_relations == b.distinct_relations;
}
bool node_eq(const EdgeTypeCount& a, const EdgeTypeCount& b) {
  return a.types == b.types && a.alias == b.alias;
}
bool node_eq(const VectorSearch& a, const VectorSearch& b) {
  return eq(a.query, b.query) && a.label == b.label && a.property == b.property && a.k == b.k &&
         a.metric == b.metric && a.node_alias == b.node_alias && a.score_alias == b.score_alias;
}
bool node_eq(const CallProcedure& a, const CallProcedure& b) {
  return a.namespace_name == b.namespace_name && a.name == b.name &&
         eq(a.arguments, b.arguments) && a.yields == b.yields;
}

}  // namespace

// The index test has to come first, because std::get throws when b holds another operator. It also
// settles unlike roots at once: a Filter over a NodeScan against a bare NodeScan is false without
// going deeper.
bool plan_equals(const LogicalPlan& a, const LogicalPlan& b) {
  if (a.node.index() != b.node.index()) return false;
  return std::visit(
      [&](const auto& left) {
        using T = std::decay_t<decltype(left)>;
        // T is the type held by a, and the test above showed that b holds it too; it also selects
        // the overload at compile time.
        return node_eq(left, std::get<T>(b.node));
      },
      a.node);
}

}  // namespace velkor::query::plan
