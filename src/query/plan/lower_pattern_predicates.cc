// lower_predicate: each top-level EXISTS conjunct of a WHERE becomes a
// SemiApply (AntiSemiApply under NOT) whose subplan runs per input row; the
// other conjuncts form one Filter above them.
//
// A subplan starts from an Argument of the outer names it reads (its start
// node first), so every outer binding that its pattern, property values or
// WHERE use is present in its rows.

#include "query/plan/internal/lowering.h"

namespace velkor::query::plan {
namespace {

// The pattern or EXISTS body of a conjunct, with its NOT peeled; none for an
// ordinary conjunct.
struct ExistsConjunct {
  const PatternChain* chain = nullptr;
  const MatchClause* body = nullptr;
  bool anti = false;
};

std::optional<ExistsConjunct> exists_form(const Expr& conjunct) {
  const Expr* expr = &conjunct;
  bool anti = false;
  if (const auto* unary = expr->as<UnaryExpr>(); unary && unary->op == UnaryOp::kNot) {
    expr = unary->operand.get();
    anti = true;
  }
  if (const auto* pattern = expr->as<ExistsPatternExpr>()) {
    return ExistsConjunct{pattern->chain.get(), nullptr, anti};
  }
  if (const auto* subquery = expr->as<ExistsSubqueryExpr>()) {
    return ExistsConjunct{nullptr, subquery->match.get(), anti};
  }
  return std::nullopt;
}

std::optional<std::string> start_name(const PatternChain& chain) {
  if (!chain.start.variable) return std::nullopt;
  return chain.start.variable->text;
}

Lowered<LogicalPlan> lower_exists(const ExistsConjunct& form, const BindingScope& scope) {
  BindingScope inner = scope;
  NameSet used;
  if (form.chain != nullptr) {
    chain_variables(*form.chain, used);
    PlanSoFar leaf = subplan_leaf(used, scope, start_name(*form.chain));
    return lower_pattern(*form.chain, std::move(leaf), false, ShortestMode::kNone, inner);
  }
  MatchClause body = *form.body;
  body.optional = false;
  for (const PathPattern& part : body.patterns) chain_variables(part.chain, used);
  if (body.predicate) expression_variables(*body.predicate, used);
  PlanSoFar leaf = subplan_leaf(used, scope, start_name(body.patterns.front().chain));
  return lower_match(body, std::move(leaf), inner);
}

}  // namespace

Lowered<LogicalPlan> lower_predicate(LogicalPlan plan, const Expr& predicate,
                                     const BindingScope& scope) {
  std::vector<Expr> residual;
  for (Expr& conjunct : split_conjuncts(predicate)) {
    const std::optional<ExistsConjunct> form = exists_form(conjunct);
    if (!form) {
      residual.push_back(std::move(conjunct));
      continue;
    }
    VELKOR_ASSIGN_OR_RETURN(LogicalPlan subplan, lower_exists(*form, scope));
    plan = LogicalPlan(SemiApply{PlanBox(std::move(plan)), PlanBox(std::move(subplan)), form->anti});
  }
  if (residual.empty()) return plan;
  return LogicalPlan(Filter{PlanBox(std::move(plan)), and_all(std::move(residual))});
}

}  // namespace velkor::query::plan
