// CALL { subquery } and CALL procedure. A subquery that starts by importing
// outer names (WITH a, b) runs once per outer row under an Apply, from an
// Argument that carries those names; any other subquery sees no outer name
// and is joined by a CrossProduct.

#include "query/plan/internal/lowering.h"
#include "query/plan/lower.h"

namespace velkor::query::plan {
namespace {

// Turns the two CALL forms into plans and puts the names they yield into the outer scope. For a
// subquery, is_correlated first decides between two paths: lowering the clauses after the
// importing WITH in a scope holding only the imported names, or handing the whole query to
// lower_query. Either path gives a body plan, whose names are exported only if ends_with_return
// holds, and which is then joined to the plan so far, if there is one. A procedure call becomes a
// leaf operator and so must come first.
bool is_correlated(const Query& subquery, const BindingScope& outer) {
  const std::vector<Clause>& clauses = subquery.first.clauses;
  if (clauses.empty() || outer.names.empty()) return false;
  const auto* with = clauses.front().as<WithClause>();
  if (with == nullptr || with->items.empty()) return false;
  for (const ProjectionItem& item : with->items) {
    const auto* var = item.expr.as<VariableExpr>();
    // One bound name is enough. With only a bound, WITH a, z counts as correlated and is rejected
    // later for z, while WITH z alone is lowered as an independent query.
    if (var != nullptr && outer.contains(var->name.text)) return true;
  }
  return false;
}

bool ends_with_return(const std::vector<Clause>& clauses) {
  return !clauses.empty() && clauses.back().kind() == ClauseKind::kReturn;
}

}  // namespace

Lowered<LogicalPlan> lower_call_subquery(const CallSubqueryClause& clause, PlanSoFar plan,
                                         BindingScope& scope) {
  const Query& subquery = *clause.query;
  const bool correlated = is_correlated(subquery, scope);
  PlanSoFar subplan;
  NameSet outputs;
  if (correlated) {
    // This path lowers only subquery.first, so without the check the other UNION parts would be
    // dropped silently.
    if (!subquery.unions.empty()) {
      return lower_fail(LowerErrorKind::kUnsupportedFeature,
                        "a correlated CALL subquery (importing WITH) cannot use UNION yet",
                        subquery.span);
    }
    const Clause& first = subquery.first.clauses.front();
    const auto& with = *first.as<WithClause>();
    bool plain = !with.predicate && with.order_by.empty() && !with.skip && !with.limit &&
                 !with.distinct;
    for (const ProjectionItem& item : with.items) {
      // Also guards the import loop below, which uses the VariableExpr without a null test.
      plain = plain && item.expr.kind() == ExprKind::kVariable && !item.alias;
    }
    if (!plain) {
      return lower_fail(LowerErrorKind::kUnsupportedFeature,
                        "the importing WITH of a correlated CALL subquery may only list "
                        "already-bound variables (no aliases, WHERE, ORDER BY, SKIP, LIMIT or "
                        "DISTINCT)",
                        with.span);
    }
    BindingScope inner;
    // Passed on so that chains inside the body can choose their start by estimate, as
    // orient_chains does only when the scope has statistics.
    inner.statistics = scope.statistics;
    std::vector<std::string> imported;
    for (const ProjectionItem& item : with.items) {
      const std::string& name = item.expr.as<VariableExpr>()->name.text;
      if (!scope.contains(name)) {
        return lower_fail(LowerErrorKind::kInvalidPattern,
                          "CALL subquery imports a variable that is not bound in the outer query",
                          with.span);
      }
      imported.push_back(name);
      inner.add(name, scope.kind_of(name));
    }
    // Leaves out the importing WITH, whose work the Argument takes over.
    const std::vector<Clause> rest(subquery.first.clauses.begin() + 1,
                                   subquery.first.clauses.end());
    VELKOR_ASSIGN_OR_RETURN(
        LogicalPlan body,
        lower_clauses(rest, inner, LogicalPlan(Argument{std::move(imported)}),
                      subquery.first.span));
    // Without the RETURN test, a body ending in CREATE would leak its inner names, since
    // bound_variables reports those as well.
    if (ends_with_return(subquery.first.clauses)) body.bound_variables(outputs);
    subplan = std::move(body);
  } else {
    // Only the statistics are passed, not the scope, which keeps outer names invisible to the
    // body.
    VELKOR_ASSIGN_OR_RETURN(LogicalPlan body, lower_query(subquery, scope.statistics));
    if (ends_with_return(subquery.first.clauses)) body.bound_variables(outputs);
    subplan = std::move(body);
  }
  // Added after the body is lowered, so the clauses that follow see the outputs but the body does
  // not.
  for (const std::string& name : outputs) scope.add(name);
  if (!plan) return std::move(*subplan);
  if (correlated) {
    return LogicalPlan(Apply{PlanBox(std::move(*plan)), PlanBox(std::move(*subplan)), false, {}});
  }
  return LogicalPlan(CrossProduct{PlanBox(std::move(*plan)), PlanBox(std::move(*subplan))});
}

Lowered<LogicalPlan> lower_call_procedure(const CallProcedureClause& clause, PlanSoFar plan,
                                          BindingScope& scope) {
  // CallProcedure has no child, so rows from earlier clauses would have nowhere to go.
  if (plan) {
    return lower_fail(LowerErrorKind::kInvalidPattern, "CALL must be the first clause in a query",
                      clause.span);
  }
  CallProcedure call;
  call.namespace_name = clause.namespace_name;
  call.name = clause.name;
  call.arguments = clause.args;
  for (const YieldItem& item : clause.yields) {
    const std::string& binding = item.alias ? item.alias->text : item.name.text;
    // A name already in scope is an error, so YIELD x AS a, y AS a fails at the second item.
    if (scope.add(binding)) return already_in_scope(binding, clause.span);
    // Keeps both names: node_id AS n is stored as node_id with the binding n, and an item without
    // an alias repeats its own name.
    call.yields.push_back(ProcedureYield{item.name.text, binding});
  }
  return LogicalPlan(std::move(call));
}

}  // namespace velkor::query::plan
