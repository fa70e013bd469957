// The used-variable set: every name the plan's expressions and write items
// refer to. Expand reads relationship properties only for a relationship
// or path variable in it.
#include "query/parser/expr_children.h"
#include "query/exec/walker/walker.h"

namespace velkor::query::walker {
namespace {

// Property values come both from single entries and from an optional spread expression; either can
// refer to variables.
void property_spec_names(const plan::PropertySpec& spec, plan::NameSet& names) {
  for (const auto& entry : spec.entries) expr_used_variables(entry.value, names);
  if (spec.spread) expr_used_variables(*spec.spread, names);
}

// Adds only what the property expressions refer to. The variable a created element binds is not
// added by this step.
void create_elements(const std::vector<plan::CreateElement>& elements, plan::NameSet& names) {
  for (const auto& element : elements) {
    std::visit([&](const auto& e) { property_spec_names(e.properties, names); }, element);
  }
}

void set_items(const std::vector<plan::SetItem>& items, plan::NameSet& names) {
  for (const auto& item : items) {
    std::visit(
        [&](const auto& i) {
          // The variable written to counts as used even when no expression reads it.
          names.insert(i.variable);
          // Item kinds without a `value` member add just their variable; the check is made at
          // compile time for each alternative.
          if constexpr (requires { i.value; }) expr_used_variables(i.value, names);
        },
        item);
  }
}

// Whether count(v) or count(DISTINCT v) of a plain variable: it reads
// only whether v is bound, and for DISTINCT which node it is (a node's key
// is its id).
bool counts_presence_only(const plan::AggregateEntry& entry) {
  // count(*) has no argument and count(q.age) is no plain variable, so both give false; the first
  // then adds no name anyway, the second adds q.
  return entry.function == plan::AggregateFunction::kCount && entry.argument &&
         entry.argument->as<VariableExpr>() != nullptr;
}

// The names whose values `expr` reads beyond which node they are: an
// equality of two plain variables compares nodes by id alone.
void expr_value_used_variables(const Expr& expr, plan::NameSet& names) {
  // For `p <> q` neither name is added. For `q = p.best` the right side is no plain variable, so
  // the walk goes on into both sides and adds q and p.
  if (const auto* binary = expr.as<BinaryExpr>();
      binary != nullptr && (binary->op == BinaryOp::kEq || binary->op == BinaryOp::kNotEq) &&
      binary->left->as<VariableExpr>() != nullptr && binary->right->as<VariableExpr>() != nullptr) {
    return;
  }
  // A function may read anything of its arguments, so a call goes whole to expr_used_variables,
  // and an equality inside it counts both names. That function also holds the exception for
  // relationship uniqueness, which the walk below would lose.
  if (expr.as<VariableExpr>() != nullptr || expr.as<FunctionCallExpr>() != nullptr) {
    expr_used_variables(expr, names);
    return;
  }
  // Each part is judged by itself: in `p <> q AND q.age > 3` the left side adds nothing and the
  // right side adds q.
  for_each_child(expr, [&](const Expr& child) { expr_value_used_variables(child, names); });
}

// Adds the names of this one operator; collect() goes on to its children. An operator without a
// branch here adds nothing, so a new one that holds expressions needs its own branch.
// `skip_counts` selects the narrower reading, where presence and identity do not count as a use.
void node_names(const plan::LogicalPlan& node, plan::NameSet& names, bool skip_counts) {
  std::visit(
      [&](const auto& op) {
        using T = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<T, plan::NodeById>) expr_used_variables(op.id, names);
        else if constexpr (std::is_same_v<T, plan::NodeByPropertyValue>) expr_used_variables(op.value, names);
        else if constexpr (std::is_same_v<T, plan::Filter>) {
          // Only a Filter's predicate gets the narrower reading of equality; `p = q` in a Project
          // still adds both names.
          if (skip_counts) {
            expr_value_used_variables(op.predicate, names);
          } else {
            expr_used_variables(op.predicate, names);
          }
        }
        else if constexpr (std::is_same_v<T, plan::Unwind>) expr_used_variables(op.list, names);
        else if constexpr (std::is_same_v<T, plan::Project>) {
          for (const auto& item : op.items) expr_used_variables(item.expression, names);
        } else if constexpr (std::is_same_v<T, plan::Aggregate>) {
          for (const auto& key : op.keys) expr_used_variables(key.expression, names);
          for (const auto& entry : op.aggregates) {
            // Skips the entry, not the grouping keys: `RETURN p.x AS x, count(q) AS n` adds p and
            // leaves q out.
            if (skip_counts && counts_presence_only(entry)) continue;
            if (entry.argument) expr_used_variables(*entry.argument, names);
          }
        } else if constexpr (std::is_same_v<T, plan::TopN>) {
          for (const auto& item : op.sort_items) expr_used_variables(item.expression, names);
        } else if constexpr (std::is_same_v<T, plan::HashJoin> || std::is_same_v<T, plan::HashSemiJoin>) {
          for (const auto& key : op.keys) {
            expr_used_variables(key.build, names);
            expr_used_variables(key.probe, names);
          }
          // The residual is a further condition beside the key pairs and may refer to names that
          // no key has.
          if (op.residual) expr_used_variables(*op.residual, names);
        } else if constexpr (std::is_same_v<T, plan::PatternList>) {
          expr_used_variables(op.projection, names);
        } else if constexpr (std::is_same_v<T, plan::Expand>) {
          // A zero-hop walk reads the source's labels and properties; a path
          // holds the source and a back-referenced target as values.
          if (skip_counts && op.range && (op.range->min == 0 || op.range->min_parameter)) names.insert(op.source);
          // These additions belong to the narrower reading alone, so its set can hold names the
          // full one lacks: for `path = (p:P)-[:K]->(q)` with count(path), p and q come from here.
          if (skip_counts && op.path_variable) {
            names.insert(op.source);
            names.insert(op.target);
          }
          for (const auto& test : op.rel_properties) expr_used_variables(test.value, names);
          for (const auto& test : op.target_properties) expr_used_variables(test.value, names);
        } else if constexpr (std::is_same_v<T, plan::VectorSearch>) {
          expr_used_variables(op.query, names);
        } else if constexpr (std::is_same_v<T, plan::CallProcedure>) {
          for (const auto& arg : op.arguments) expr_used_variables(arg, names);
        } else if constexpr (std::is_same_v<T, plan::Create>) {
          create_elements(op.elements, names);
        } else if constexpr (std::is_same_v<T, plan::Merge>) {
          // Which of the two item lists applies is known only when the statement runs, so the
          // names of both are added.
          create_elements(op.pattern, names);
          set_items(op.on_create, names);
          set_items(op.on_match, names);
        } else if constexpr (std::is_same_v<T, plan::Set>) {
          set_items(op.items, names);
        } else if constexpr (std::is_same_v<T, plan::Remove>) {
          for (const auto& item : op.items) std::visit([&](const auto& i) { names.insert(i.variable); }, item);
        } else if constexpr (std::is_same_v<T, plan::Delete>) {
          for (const auto& target : op.targets) expr_used_variables(target, names);
        } else if constexpr (std::is_same_v<T, plan::Foreach>) {
          expr_used_variables(op.list, names);
        }
      },
      node.node);
}

// One set gathers the names of the whole tree with no regard to scope, so a name read in one place
// counts as read wherever else it is bound.
void collect(const plan::LogicalPlan& node, plan::NameSet& names, bool skip_counts) {
  node_names(node, names, skip_counts);
  for (const plan::LogicalPlan* child : node.children()) collect(*child, names, skip_counts);
}

}  // namespace

// Adds to `names` without clearing it, so callers can gather over several expressions. Where a
// variable is bound is not checked.
void expr_used_variables(const Expr& expr, plan::NameSet& names) {
  if (const auto* variable = expr.as<VariableExpr>()) {
    names.insert(variable->name.text);
    return;
  }
  // Relationship uniqueness compares relationships by their type and ends
  // alone: it reads none of their properties.
  if (const auto* call = expr.as<FunctionCallExpr>(); call != nullptr && call->name.size() == 1 && call->name.front().text == "__distinct_relationships") {
    // Going on to the arguments would add the relationship variables, and Expand would then read
    // properties nobody needs.
    return;
  }
  for_each_child(expr, [&](const Expr& child) { expr_used_variables(child, names); });
}

// Every reference counts here, including count(v) and equality of two variables.
plan::NameSet plan_used_variables(const plan::LogicalPlan& plan) {
  plan::NameSet names;
  collect(plan, names, false);
  return names;
}

// A target outside this set may be bound by its id alone, so leaving out a name whose labels or
// properties are read would be an error, while an extra name only costs reads. This is not simply
// a subset of plan_used_variables: for `(p:P)-[:K*0..2]->(q)` with count(q) it holds p, the source
// of a walk that may have no hops.
plan::NameSet plan_value_used_variables(const plan::LogicalPlan& plan) {
  plan::NameSet names;
  collect(plan, names, true);
  return names;
}

}  // namespace velkor::query::walker
