// LogicalPlan::bound_variables: the names that the rows of a subtree carry.
// Lowering asks it for the output names of a CALL subquery; the optimiser
// compares it with the variables a predicate reads.

#include "query/plan/logical_plan.h"

namespace velkor::query::plan {
namespace {

// Collects what Create and Merge add on top of their input. A node's variable goes in
// unconditionally, while a relationship may be unnamed and then adds nothing.
void element_names(const std::vector<CreateElement>& elements, NameSet& names) {
  for (const CreateElement& element : elements) {
    if (const auto* node = std::get_if<CreateNode>(&element)) {
      names.insert(node->variable);
    } else if (const auto& rel = std::get<CreateRelationship>(element); rel.variable) {
      names.insert(*rel.variable);
    }
  }
}

}  // namespace

// Adds to `names` without clearing it, so a caller that wants this subtree alone starts with an
// empty set. Operators that pass their input's rows on recurse into it; those that build new rows
// list their own outputs. The switch has no default: a kind without a case would add nothing.
void LogicalPlan::bound_variables(NameSet& names) const {
  switch (kind()) {
    case PlanKind::kNodeScan:
      names.insert(as<NodeScan>()->variable);
      return;
    case PlanKind::kNodeById: {
      const auto& p = *as<NodeById>();
      p.input->bound_variables(names);
      names.insert(p.variable);
      return;
    }
    case PlanKind::kNodeByPropertyValue: {
      const auto& p = *as<NodeByPropertyValue>();
      p.input->bound_variables(names);
      names.insert(p.variable);
      return;
    }
    case PlanKind::kExpand: {
      const auto& p = *as<Expand>();
      p.input->bound_variables(names);
      names.insert(p.target);
      // Unlike the target, the relationship and the path may be unnamed.
      if (p.rel_variable) names.insert(*p.rel_variable);
      if (p.path_variable) names.insert(*p.path_variable);
      return;
    }
    case PlanKind::kProject: {
      const auto& p = *as<Project>();
      for (const ProjectItem& item : p.items) names.insert(item.alias);
      // Decides whether the input's names survive beside the aliases. Projecting `n.age AS x` over
      // rows that carry `n` gives {x} with columns_only set and {x, n} without it.
      if (!p.columns_only) p.input->bound_variables(names);
      return;
    }
    case PlanKind::kAggregate: {
      // Grouping replaces the rows, so the input is not visited: a variable that is neither a key
      // nor an aggregate is gone above this point.
      const auto& p = *as<Aggregate>();
      for (const GroupKey& key : p.keys) names.insert(key.alias);
      for (const AggregateEntry& entry : p.aggregates) names.insert(entry.alias);
      return;
    }
    case PlanKind::kUnion: {
      const auto& p = *as<Union>();
      // Each side fills a set of its own so that just the shared names are kept: {a, b} and {b, c}
      // give {b}. Passing `names` to both sides would yield all three.
      NameSet left;
      NameSet right;
      p.left->bound_variables(left);
      p.right->bound_variables(right);
      for (const std::string& name : left) {
        if (right.count(name) != 0) names.insert(name);
      }
      return;
    }
    case PlanKind::kUnwind: {
      const auto& p = *as<Unwind>();
      p.input->bound_variables(names);
      names.insert(p.alias);
      return;
    }
    case PlanKind::kEmpty:
      return;
    case PlanKind::kCrossProduct: {
      const auto& p = *as<CrossProduct>();
      p.left->bound_variables(names);
      p.right->bound_variables(names);
      return;
    }
    case PlanKind::kHashJoin: {
      const auto& p = *as<HashJoin>();
      p.left->bound_variables(names);
      p.right->bound_variables(names);
      return;
    }
    // The right side of a semi join only decides which left rows stay, so its names do not come
    // out.
    case PlanKind::kHashSemiJoin:
      as<HashSemiJoin>()->left->bound_variables(names);
      return;
    // A leaf: the names are the ones recorded in the node itself.
    case PlanKind::kArgument:
      for (const std::string& name : as<Argument>()->variables) names.insert(name);
      return;
    case PlanKind::kSemiApply:
      as<SemiApply>()->input->bound_variables(names);
      return;
    // Here the subplan's names join those of the input, in contrast to SemiApply above, which
    // reports its input alone.
    case PlanKind::kApply: {
      const auto& p = *as<Apply>();
      p.input->bound_variables(names);
      p.subplan->bound_variables(names);
      return;
    }
    case PlanKind::kPatternList: {
      const auto& p = *as<PatternList>();
      p.input->bound_variables(names);
      names.insert(p.alias);
      return;
    }
    case PlanKind::kCreate: {
      const auto& p = *as<Create>();
      p.input->bound_variables(names);
      element_names(p.elements, names);
      return;
    }
    case PlanKind::kMerge: {
      const auto& p = *as<Merge>();
      p.input->bound_variables(names);
      element_names(p.pattern, names);
      return;
    }
    case PlanKind::kMultiwayJoin:
      for (const MultiwayVar& var : as<MultiwayJoin>()->vars) names.insert(var.name);
      return;
    case PlanKind::kEdgeTypeCount:
      names.insert(as<EdgeTypeCount>()->alias);
      return;
    case PlanKind::kVectorSearch: {
      const auto& p = *as<VectorSearch>();
      names.insert(p.node_alias);
      names.insert(p.score_alias);
      return;
    }
    case PlanKind::kCallProcedure:
      for (const ProcedureYield& yield : as<CallProcedure>()->yields) names.insert(yield.alias);
      return;
    // These operators leave the set of names unchanged and share one path, which relies on the
    // input being the first child.
    case PlanKind::kFilter:
    case PlanKind::kTopN:
    case PlanKind::kDistinct:
    case PlanKind::kSet:
    case PlanKind::kRemove:
    case PlanKind::kDelete:
    case PlanKind::kForeach:
      // Only the input's names; a Foreach body's names stay in the body.
      children().front()->bound_variables(names);
      return;
  }
}

}  // namespace velkor::query::plan
