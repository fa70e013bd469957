// lower_query: the query parts, each with a scope of its own, joined by
// Union; and lower_clauses, the clause loop of one query part.

#include <optional>
#include <string>
#include <string_view>

#include "query/plan/internal/lowering.h"
#include "query/plan/lower.h"

namespace velkor::query::plan {
namespace {

core::Err<LowerError> schema_command(const char* what, Span span) {
  return lower_fail(LowerErrorKind::kUnsupportedFeature,
                    std::string(what) +
                        " is a schema command and must be the sole statement; it cannot be "
                        "lowered to a query plan",
                    span);
}

Lowered<LogicalPlan> lower_clause(const Clause& clause, PlanSoFar plan, BindingScope& scope) {
  switch (clause.kind()) {
    case ClauseKind::kMatch:
      return lower_match(*clause.as<MatchClause>(), std::move(plan), scope);
    case ClauseKind::kReturn: {
      const auto& c = *clause.as<ReturnClause>();
      return lower_projection({c.items, c.distinct, c.order_by, c.skip, c.limit, nullptr},
                              take_or_empty(std::move(plan)), scope);
    }
    case ClauseKind::kWith: {
      const auto& c = *clause.as<WithClause>();
      return lower_projection({c.items, c.distinct, c.order_by, c.skip, c.limit, &c.predicate},
                              take_or_empty(std::move(plan)), scope);
    }
    case ClauseKind::kWhere:
      return lower_fail(LowerErrorKind::kInvalidPattern,
                        "free-standing WHERE clause should be attached to MATCH or WITH",
                        clause.span());
    case ClauseKind::kUnwind:
      return lower_unwind(*clause.as<UnwindClause>(), std::move(plan), scope);
    case ClauseKind::kSet:
    case ClauseKind::kRemove:
    case ClauseKind::kDelete:
      if (!plan) {
        return lower_fail(LowerErrorKind::kInvalidPattern,
                          "this clause requires a preceding MATCH/WITH/UNWIND", clause.span());
      }
      return lower_write_clause(clause, std::move(plan), scope);
    case ClauseKind::kCreate:
    case ClauseKind::kMerge:
    case ClauseKind::kForeach:
      return lower_write_clause(clause, std::move(plan), scope);
    case ClauseKind::kCreateVectorIndex:
      return schema_command("CREATE VECTOR INDEX", clause.span());
    case ClauseKind::kCreateFulltextIndex:
      return schema_command("CREATE FULLTEXT INDEX", clause.span());
    case ClauseKind::kCreateConstraint:
      return schema_command("CREATE CONSTRAINT", clause.span());
    case ClauseKind::kCreateIndex:
      return schema_command("CREATE INDEX", clause.span());
    case ClauseKind::kShow:
      return schema_command("SHOW CONSTRAINTS / SHOW INDEXES", clause.span());
    case ClauseKind::kCallSubquery:
      return lower_call_subquery(*clause.as<CallSubqueryClause>(), std::move(plan), scope);
    case ClauseKind::kCallProcedure:
      return lower_call_procedure(*clause.as<CallProcedureClause>(), std::move(plan), scope);
  }
  return lower_fail(LowerErrorKind::kUnsupportedFeature, "unknown clause", clause.span());
}

// The clause a statement's part may not end with, or none.
std::optional<std::string_view> reading_clause_name(const Clause& clause) {
  switch (clause.kind()) {
    case ClauseKind::kMatch:
      return clause.as<MatchClause>()->optional ? "OPTIONAL MATCH" : "MATCH";
    case ClauseKind::kWith:
      return "WITH";
    case ClauseKind::kUnwind:
      return "UNWIND";
    default:
      return std::nullopt;
  }
}

std::optional<LowerError> check_part_end(const std::vector<Clause>& clauses) {
  if (clauses.empty()) return std::nullopt;
  const Clause& last = clauses.back();
  const std::optional<std::string_view> name = reading_clause_name(last);
  if (!name) return std::nullopt;
  return LowerError::make(LowerErrorKind::kInvalidClauseComposition,
                          "a query cannot end with " + std::string(*name) +
                              ": it must end with RETURN, an update clause or a CALL",
                          last.span());
}

core::Err<LowerError> too_large_to_plan(Span span) {
  return lower_fail(LowerErrorKind::kUnsupportedFeature,
                    "the query is too large to plan: its plan would be more than " +
                        std::to_string(kMaxPlanDepth) + " operators deep",
                    span);
}

}  // namespace

Lowered<LogicalPlan> lower_clauses(const std::vector<Clause>& clauses, BindingScope& scope,
                                   PlanSoFar plan, Span span) {
  for (const Clause& clause : clauses) {
    VELKOR_ASSIGN_OR_RETURN(LogicalPlan next, lower_clause(clause, std::move(plan), scope));
    plan = std::move(next);
    // Every clause puts its operators over the plan so far, so a statement
    // too large to plan is known long before its last clause: stopping here
    // keeps work that grows with the scope (each clause copies it) from
    // running for minutes on a statement that will be refused anyway.
    if (plan_depth(*plan) > kMaxPlanDepth) return too_large_to_plan(span);
  }
  if (!plan) return lower_fail(LowerErrorKind::kInvalidPattern, "query produced no operators", span);
  return std::move(*plan);
}

LowerResult lower_query(const Query& query, const cost::OptimizerStatistics* statistics) {
  BindingScope first_scope;
  first_scope.statistics = statistics;
  VELKOR_ASSIGN_OR_RETURN(LogicalPlan plan,
                          lower_clauses(query.first.clauses, first_scope, std::nullopt, query.span));
  bool any_distinct = false;
  for (const UnionPart& part : query.unions) {
    // Names of earlier parts are not visible in a later one.
    BindingScope part_scope;
    part_scope.statistics = statistics;
    VELKOR_ASSIGN_OR_RETURN(
        LogicalPlan right,
        lower_clauses(part.part.clauses, part_scope, std::nullopt, part.part.span));
    plan = LogicalPlan(Union{PlanBox(std::move(plan)), PlanBox(std::move(right)), part.all});
    // A query that mixes UNION and UNION ALL removes duplicates across all
    // its parts: one UNION anywhere makes the whole result distinct.
    any_distinct = any_distinct || !part.all;
  }
  if (any_distinct) plan = LogicalPlan(Distinct{PlanBox(std::move(plan))});
  if (plan_depth(plan) > kMaxPlanDepth) return too_large_to_plan(query.span);
  return plan;
}

LowerResult lower_statement(const Query& query, const cost::OptimizerStatistics* statistics) {
  if (auto refused = check_part_end(query.first.clauses)) return core::Err(std::move(*refused));
  for (const UnionPart& part : query.unions) {
    if (auto refused = check_part_end(part.part.clauses)) return core::Err(std::move(*refused));
  }
  return lower_query(query, statistics);
}

}  // namespace velkor::query::plan
