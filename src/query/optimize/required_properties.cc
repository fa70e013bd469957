// Label scans decode only the properties that the rest of the plan reads. A
// variable used whole anywhere (returned, compared, passed to a function or
// named in a pattern) keeps every property; names are not scoped, so one use
// of a name anywhere counts for every scan that binds it.
#include <algorithm>

#include "query/optimize/passes.h"
#include "query/optimize/rewrite_support.h"
#include "query/parser/expr_children.h"

namespace velkor::query::passes {
namespace {

// A requirement only grows: once the variable is needed whole, single names add nothing, so the
// order in which uses are met does not matter.
void require_property(RequiredProperties& map, const std::string& var, const std::string& name) {
  auto [it, inserted] = map.try_emplace(var);
  if (it->second.needs_all) return;
  it->second.properties.insert(name);
}

// The names are cleared because needs_all covers them; from then on require_property returns early
// and the set stays empty.
void require_whole(RequiredProperties& map, const std::string& var) {
  PropertyRequirement& entry = map[var];
  entry.needs_all = true;
  entry.properties.clear();
}

// Declared ahead because patterns contain expressions and expressions contain patterns, so walk
// and walk_chain call each other.
void walk(const Expr& e, RequiredProperties& map);

void walk_chain(const PatternChain& chain, RequiredProperties& map) {
  auto node = [&](const NodePattern& n) {
    if (n.variable) require_whole(map, n.variable->text);
  };
  node(chain.start);
  for (const PatternStep& step : chain.steps) {
    if (step.relationship.variable) require_whole(map, step.relationship.variable->text);
    node(step.node);
  }
  // Expressions inside the pattern are walked like any other, so a read such as n.age there asks
  // for that property alone.
  auto f = [&](const Expr& value) { walk(value, map); };
  for_each_chain_expr(chain, f);
}

void walk(const Expr& e, RequiredProperties& map) {
  switch (e.kind()) {
    case ExprKind::kVariable:
      require_whole(map, e.as<VariableExpr>()->name.text);
      return;
    case ExprKind::kProperty: {
      const auto& access = *e.as<PropertyExpr>();
      // Only a property read directly from a name narrows that name. For n.address.city the base
      // is itself a property read, so the walk goes one level down and records address for n; city
      // is not recorded.
      if (const std::string* var = variable_name(*access.base)) {
        require_property(map, *var, access.key.text);
      } else {
        walk(*access.base, map);
      }
      return;
    }
    case ExprKind::kExistsPattern:
      walk_chain(*e.as<ExistsPatternExpr>()->chain, map);
      return;
    case ExprKind::kExistsSubquery: {
      // Names inside the subquery go into the same map as those outside, so an outer node that the
      // inner pattern mentions is kept whole.
      const MatchClause& match = *e.as<ExistsSubqueryExpr>()->match;
      for (const PathPattern& pattern : match.patterns) {
        if (pattern.variable) require_whole(map, pattern.variable->text);
        walk_chain(pattern.chain, map);
      }
      if (match.predicate) walk(*match.predicate, map);
      return;
    }
    case ExprKind::kPatternComprehension: {
      const auto& comprehension = *e.as<PatternComprehensionExpr>();
      walk_chain(*comprehension.chain, map);
      if (comprehension.predicate) walk(**comprehension.predicate, map);
      walk(*comprehension.projection, map);
      return;
    }
    default:
      // Any other expression is the sum of its operands. In labels(n) the child is the bare
      // variable, which ends up as a whole use of n.
      for_each_child(e, [&](const Expr& child) { walk(child, map); });
      return;
  }
}

void walk_spec(const plan::PropertySpec& spec, RequiredProperties& map) {
  for (const auto& entry : spec.entries) walk(entry.value, map);
  // The spread is an expression too: spreading a bare variable needs all of its properties, while
  // the entries above need only what their values read.
  if (spec.spread) walk(*spec.spread, map);
}

void walk_elements(const std::vector<plan::CreateElement>& elements, RequiredProperties& map) {
  for (const auto& element : elements) {
    // The variable of a created node is not recorded, since it is made here and not read. The ends
    // of a relationship may name nodes matched earlier, so those are kept whole.
    if (const auto* node = std::get_if<plan::CreateNode>(&element)) {
      walk_spec(node->properties, map);
    } else if (const auto* rel = std::get_if<plan::CreateRelationship>(&element)) {
      require_whole(map, rel->left);
      require_whole(map, rel->right);
      if (rel->variable) require_whole(map, *rel->variable);
      walk_spec(rel->properties, map);
    }
  }
}

void walk_set_items(const std::vector<plan::SetItem>& items, RequiredProperties& map) {
  for (const auto& item : items) {
    std::visit(
        [&](const auto& i) {
          require_whole(map, i.variable);
          // The items are of several types and only some carry a value. The requires check drops
          // the walk for the others at compile time.
          if constexpr (requires { i.value; }) walk(i.value, map);
        },
        item);
  }
}

// Records what one operator reads, without its children. An operator type with no branch here adds
// nothing, so a new operator that holds expressions needs its own branch, or the scans below it
// may leave out properties it reads.
void collect_own(const LogicalPlan& node, RequiredProperties& map) {
  std::visit(
      [&](const auto& op) {
        using T = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<T, plan::NodeScan>) {
          // Push down took these conjuncts out of the Filter, so the scan's own predicates are the
          // only place left that names their properties.
          for (const auto& p : op.predicates) require_property(map, op.variable, p.property);
        } else if constexpr (std::is_same_v<T, plan::NodeById>) {
          walk(op.id, map);
        } else if constexpr (std::is_same_v<T, plan::NodeByPropertyValue>) {
          require_property(map, op.variable, op.property);
          walk(op.value, map);
        } else if constexpr (std::is_same_v<T, plan::Expand>) {
          // The source is walked from by its id alone, which every node
          // value holds: it needs no property, but its scan may then be a
          // projected one.
          map.try_emplace(op.source);
          // A path holds the source node as read; a walk that may take no
          // hop binds the target to that very node value.
          bool zero_hops = op.range && (op.range->min == 0 || op.range->min_parameter);
          // A minimum given by a parameter is known only when the query runs, so it is treated as
          // possibly zero.
          if (op.path_variable || zero_hops) require_whole(map, op.source);
          for (const auto& eq : op.rel_properties) walk(eq.value, map);
          for (const auto& eq : op.target_properties) walk(eq.value, map);
        } else if constexpr (std::is_same_v<T, plan::Filter>) {
          walk(op.predicate, map);
        } else if constexpr (std::is_same_v<T, plan::Project>) {
          for (const auto& item : op.items) walk(item.expression, map);
        } else if constexpr (std::is_same_v<T, plan::Aggregate>) {
          for (const auto& key : op.keys) walk(key.expression, map);
          for (const auto& agg : op.aggregates) {
            // An aggregate may come without an argument and then reads no variable.
            if (!agg.argument) continue;
            // A count of a bare name reads whether it is bound (and, when
            // distinct, its identity), which every value of it holds.
            const std::string* counted =
                agg.function == plan::AggregateFunction::kCount ? variable_name(*agg.argument) : nullptr;
            if (counted != nullptr) {
              map.try_emplace(*counted);
            } else {
              walk(*agg.argument, map);
            }
          }
        } else if constexpr (std::is_same_v<T, plan::TopN>) {
          for (const auto& item : op.sort_items) walk(item.expression, map);
        } else if constexpr (std::is_same_v<T, plan::Unwind>) {
          walk(op.list, map);
        } else if constexpr (std::is_same_v<T, plan::HashJoin> || std::is_same_v<T, plan::HashSemiJoin>) {
          for (const auto& key : op.keys) {
            // Both halves of a key pair are evaluated, each on its own input, so the properties of
            // both sides are needed.
            walk(key.build, map);
            walk(key.probe, map);
          }
          if (op.residual) walk(*op.residual, map);
        } else if constexpr (std::is_same_v<T, plan::PatternList>) {
          walk(op.projection, map);
        } else if constexpr (std::is_same_v<T, plan::Apply>) {
          // A name the subplan leaves unmatched is bound to null: nothing
          // of its value is read for that.
          for (const auto& name : op.null_variables) map.try_emplace(name);
        } else if constexpr (std::is_same_v<T, plan::Create>) {
          walk_elements(op.elements, map);
        } else if constexpr (std::is_same_v<T, plan::Merge>) {
          walk_elements(op.pattern, map);
          // A merged node's own variable is matched on its properties.
          for (const auto& element : op.pattern) {
            if (const auto* n = std::get_if<plan::CreateNode>(&element)) require_whole(map, n->variable);
          }
          walk_set_items(op.on_create, map);
          walk_set_items(op.on_match, map);
        } else if constexpr (std::is_same_v<T, plan::Set>) {
          walk_set_items(op.items, map);
        } else if constexpr (std::is_same_v<T, plan::Remove>) {
          // The variable a removal applies to is kept whole, as with the set items.
          for (const auto& item : op.items) std::visit([&](const auto& i) { require_whole(map, i.variable); }, item);
        } else if constexpr (std::is_same_v<T, plan::Delete>) {
          for (const auto& target : op.targets) walk(target, map);
        } else if constexpr (std::is_same_v<T, plan::Foreach>) {
          walk(op.list, map);
        } else if constexpr (std::is_same_v<T, plan::MultiwayJoin>) {
          for (const auto& var : op.vars) {
            require_property(map, var.name, "id");
            for (const auto& p : var.predicates) require_property(map, var.name, p.property);
          }
        } else if constexpr (std::is_same_v<T, plan::VectorSearch>) {
          walk(op.query, map);
        } else if constexpr (std::is_same_v<T, plan::CallProcedure>) {
          for (const auto& arg : op.arguments) walk(arg, map);
        }
      },
      node.node);
}

// The uses of a scan's variable mostly lie in operators above it, so the map is complete only
// after the whole tree was visited, and no scan should be narrowed before that.
void collect(const LogicalPlan& node, RequiredProperties& map) {
  collect_own(node, map);
  for (const LogicalPlan* child : node.children()) collect(*child, map);
}

void push(LogicalPlan& node, const RequiredProperties& map) {
  for (LogicalPlan* child : pass_inputs(node, kEnterSubplan)) push(*child, map);
  auto* scan = node.as<plan::NodeScan>();
  if (scan == nullptr) return;
  auto it = map.find(scan->variable);
  // No entry and an entry without names are different cases. A name that was never recorded leaves
  // its scan reading everything, whereas an empty entry, as an Expand makes for its source,
  // narrows the scan to no property.
  if (it == map.end() || it->second.needs_all) return;
  std::vector<std::string> wanted(it->second.properties.begin(), it->second.properties.end());
  if (!scan->required_properties) {
    scan->required_properties = std::move(wanted);
    return;
  }
  // A scan that already has a list can only be narrowed further: with age and name on the scan and
  // only name wanted now, name is left. A wanted name that is not on the list is not added.
  std::vector<std::string> kept;
  for (const std::string& name : wanted) {
    if (std::find(scan->required_properties->begin(), scan->required_properties->end(), name) !=
        scan->required_properties->end()) {
      kept.push_back(name);
    }
  }
  scan->required_properties = std::move(kept);
}

}  // namespace

// Adds to the map without clearing it, so several calls can build up one set of requirements.
void collect_required_properties(const LogicalPlan& plan, RequiredProperties& map) { collect(plan, map); }

// Covers this operator alone; requirements of its inputs have to be collected separately.
void collect_own_required_properties(const LogicalPlan& node, RequiredProperties& map) { collect_own(node, map); }

void collect_expression_required_properties(const Expr& expr, RequiredProperties& map) { walk(expr, map); }

// The map has to cover every reader of the plan's variables, including those above the given root,
// since a property missing from an entry is not read by the scan.
LogicalPlan push_down_projections(LogicalPlan plan, const RequiredProperties& map) {
  push(plan, map);
  return plan;
}

}  // namespace velkor::query::passes
