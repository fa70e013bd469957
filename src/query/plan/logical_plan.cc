#include "query/plan/logical_plan.h"

namespace velkor::query::plan {

std::string_view plan_kind_name(PlanKind kind) {
  switch (kind) {
    case PlanKind::kNodeScan: return "NodeScan";
    case PlanKind::kNodeById: return "NodeById";
    case PlanKind::kNodeByPropertyValue: return "NodeByPropertyValue";
    case PlanKind::kExpand: return "Expand";
    case PlanKind::kFilter: return "Filter";
    case PlanKind::kProject: return "Project";
    case PlanKind::kAggregate: return "Aggregate";
    case PlanKind::kTopN: return "TopN";
    case PlanKind::kDistinct: return "Distinct";
    case PlanKind::kUnion: return "Union";
    case PlanKind::kUnwind: return "Unwind";
    case PlanKind::kEmpty: return "Empty";
    case PlanKind::kCrossProduct: return "CrossProduct";
    case PlanKind::kHashJoin: return "HashJoin";
    case PlanKind::kHashSemiJoin: return "HashSemiJoin";
    case PlanKind::kArgument: return "Argument";
    case PlanKind::kSemiApply: return "SemiApply";
    case PlanKind::kApply: return "Apply";
    case PlanKind::kPatternList: return "PatternList";
    case PlanKind::kCreate: return "Create";
    case PlanKind::kMerge: return "Merge";
    case PlanKind::kSet: return "Set";
    case PlanKind::kRemove: return "Remove";
    case PlanKind::kDelete: return "Delete";
    case PlanKind::kForeach: return "Foreach";
    case PlanKind::kMultiwayJoin: return "MultiwayJoin";
    case PlanKind::kEdgeTypeCount: return "EdgeTypeCount";
    case PlanKind::kVectorSearch: return "VectorSearch";
    case PlanKind::kCallProcedure: return "CallProcedure";
  }
  return "NodeScan";
}

std::string_view operator_name(const LogicalPlan& plan) {
  if (const auto* p = plan.as<Expand>(); p && p->optional) return "OptionalExpand";
  if (const auto* p = plan.as<Project>(); p && p->distinct) return "ProjectDistinct";
  if (const auto* p = plan.as<Union>(); p && p->all) return "UnionAll";
  if (const auto* p = plan.as<HashSemiJoin>(); p && p->anti) return "AntiHashSemiJoin";
  if (const auto* p = plan.as<SemiApply>(); p && p->anti) return "AntiSemiApply";
  if (const auto* p = plan.as<Delete>(); p && p->detach) return "DetachDelete";
  return plan_kind_name(plan.kind());
}

LogicalPlan clone_plan(const LogicalPlan& plan) { return LogicalPlan(plan); }

bool is_write_plan(const LogicalPlan& plan) {
  const PlanKind kind = plan.kind();
  if (kind >= PlanKind::kCreate && kind <= PlanKind::kForeach) return true;
  for (const LogicalPlan* child : plan.children()) {
    if (is_write_plan(*child)) return true;
  }
  return false;
}

}  // namespace velkor::query::plan
