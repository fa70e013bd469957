// File: query/optimize/rewrite_support.h
//
// Small helpers the passes share: which inputs of a node a pass enters, and
// expression builders for generated expressions (empty spans).
#pragma once

#include <string>
#include <vector>

#include "query/plan/logical_plan.h"

namespace velkor::query::passes {

enum EnterFlags : unsigned { kInputsOnly = 0, kEnterSubplan = 1, kEnterBody = 2 };

// The node's children without the subplan of SemiApply / Apply / PatternList
// (unless kEnterSubplan) and without the body of Foreach (unless kEnterBody).
inline std::vector<plan::LogicalPlan*> pass_inputs(plan::LogicalPlan& node, unsigned enter) {
  std::vector<plan::LogicalPlan*> out = node.children();
  auto kind = node.kind();
  bool has_subplan = kind == plan::PlanKind::kSemiApply || kind == plan::PlanKind::kApply ||
                     kind == plan::PlanKind::kPatternList;
  if ((has_subplan && !(enter & kEnterSubplan)) || (kind == plan::PlanKind::kForeach && !(enter & kEnterBody))) {
    out.resize(1);
  }
  return out;
}

inline Expr variable_ref(const std::string& name) {
  Expr e;
  e.node = VariableExpr{Ident{name, Span{}, false}};
  return e;
}

inline const std::string* variable_name(const Expr& e) {
  const auto* v = e.as<VariableExpr>();
  return v == nullptr ? nullptr : &v->name.text;
}

// v.key where the base is exactly the variable `var`.
inline const PropertyExpr* property_of(const Expr& e, const std::string& var) {
  const auto* access = e.as<PropertyExpr>();
  if (access == nullptr) return nullptr;
  const std::string* base = variable_name(*access->base);
  return base != nullptr && *base == var ? access : nullptr;
}

}  // namespace velkor::query::passes
