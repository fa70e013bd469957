// File: query/plan/internal/lowering.h
//
// What the lowering files share: the binding scope, the error helpers, the
// expression builders and the clause lowerings the clause loop calls. Not a
// public surface: callers use lower_query (query/plan/lower.h).
//
// Every lowering takes the plan built so far by value (none before the first
// clause of a query part), wraps it and hands the new root back; on failure
// the caller drops it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "query/parser/ast.h"
#include "query/parser/expr_children.h"
#include "query/plan/logical_plan.h"
#include "query/plan/lower_error.h"
#include "query/plan/plan_utils.h"

namespace velkor::query::cost {
struct OptimizerStatistics;
}  // namespace velkor::query::cost

namespace velkor::query::plan {

template <class T>
using Lowered = core::Result<T, LowerError>;

using PlanSoFar = std::optional<LogicalPlan>;

// What a bound name is known to hold. A pattern may use a bound name again
// only as what it holds; a name whose value lowering cannot tell (an UNWIND
// alias, a computed column, a procedure's output) may stand for anything.
enum class BindingKind : uint8_t {
  kUnknown,
  kNode,
  kRelationship,
  kRelationships,  // the walk of a variable-length step
  kPath,
  kValue,  // a value that is no node, relationship or path
};

// "a node", "a relationship", ...: how messages name a kind.
std::string_view binding_kind_text(BindingKind kind);

// The names bound at the current point of a query part (or subquery body, or
// subplan), what each is known to hold, plus the counter of the " anon{}"
// names of path patterns.
struct BindingScope {
  NameSet names;
  // Only the names whose kind is known.
  std::map<std::string, BindingKind, std::less<>> kinds;
  uint64_t anon_counter = 0;
  // What the data is known to hold, for choosing where a pattern is
  // walked from (null: the pattern's own tests alone decide).
  const cost::OptimizerStatistics* statistics = nullptr;

  bool contains(const std::string& name) const { return names.count(name) != 0; }
  // Adds `name`, holding `kind` when it is new; true when it was already
  // there (its kind is then kept).
  bool add(const std::string& name, BindingKind kind = BindingKind::kUnknown) {
    if (!names.insert(name).second) return true;
    if (kind == BindingKind::kUnknown) {
      kinds.erase(name);
    } else {
      kinds[name] = kind;
    }
    return false;
  }
  void remove(const std::string& name) {
    names.erase(name);
    kinds.erase(name);
  }
  BindingKind kind_of(const std::string& name) const {
    auto found = kinds.find(name);
    return found == kinds.end() ? BindingKind::kUnknown : found->second;
  }
  // "__anon{N}" with the smallest N not in scope (not added).
  std::string fresh_anon_name() const;
  // " anon{N}" from the counter, which then grows (not checked, not added).
  std::string next_path_anon_name() { return " anon" + std::to_string(anon_counter++); }
};

// --- Errors ----------------------------------------------------------------------

core::Err<LowerError> lower_fail(LowerErrorKind kind, std::string message, Span span);
// "binding `{}` is not in scope" / "binding `{}` is already in scope".
core::Err<LowerError> not_in_scope(const std::string& name, Span span);
core::Err<LowerError> already_in_scope(const std::string& name, Span span);
// A pattern names `name` as `wanted` while the scope holds it as another
// kind: "binding `{}` is already in scope as {} and cannot be used as {}".
core::Err<LowerError> bound_as_other_kind(const std::string& name, BindingKind bound, BindingKind wanted,
                                          Span span);
// What an expression yields, as far as its form tells: a variable what it
// holds; a literal (other than null), a list or map literal, a
// comprehension or an operator no node, relationship or path.
BindingKind expression_kind(const Expr& expr, const BindingScope& scope);
// A node pattern may name a bound name that holds a node or whose kind is
// not known.
Lowered<bool> check_node_reference(const BindingScope& scope, const std::string& name, Span span);
inline constexpr std::string_view kParamsSpreadMessage =
    "$params spread in a MATCH pattern is not supported yet; list the keys explicitly in WHERE";

// --- Expression builders (generated expressions carry the given span) --------------

// Sets `expr.height` from its children.
Expr finish_expr(Expr expr);
Expr variable_expr(const std::string& name, Span span);
Expr string_literal(const std::string& text, Span span);
Expr binary_expr(BinaryOp op, Expr left, Expr right, Span span);
Expr call_expr(const std::string& name, std::vector<Expr> args, Span span);
// name.key = value
Expr property_equals(const std::string& name, const std::string& key, const Expr& value,
                     Span span);
// __label_eq(name, 'label')
Expr label_test(const std::string& name, const std::string& label, Span span);
// The label tests folded left-deep with OR.
Expr lower_label_disjunction(const std::string& name, const std::vector<Ident>& labels,
                             Span span);
// The conjuncts folded left-deep with AND ((c1 AND c2) AND c3); the AND
// nodes span from the first conjunct to their right operand.
Expr and_all(std::vector<Expr> conjuncts);

// --- Scope checks and expression helpers ---------------------------------------------

// for_each_child over an expression the caller owns and rewrites in place,
// handing out its children as mutable.
template <class F>
void for_each_child_mut(Expr& expr, F&& f) {
  for_each_child(std::as_const(expr), [&](const Expr& child) { f(const_cast<Expr&>(child)); });
}

// Every variable the expression reads (outside comprehension bodies,
// quantifier predicates, EXISTS and pattern comprehensions) is in scope.
Lowered<bool> check_expr_bound(const Expr& expr, const BindingScope& scope);
Lowered<bool> check_no_nested_pattern_comprehension(const Expr& expr);
Expr substitute_variables(const Expr& expr, const NameSet& kept,
                          const std::vector<std::pair<std::string, Expr>>& replacements);
void chain_variables(const PatternChain& chain, NameSet& names);

// --- Plan helpers ------------------------------------------------------------------

LogicalPlan empty_plan();
LogicalPlan take_or_empty(PlanSoFar plan);
// No plan so far: the new plan; either side Empty: the other; else
// CrossProduct(plan so far, new plan).
LogicalPlan join_plans(PlanSoFar plan, LogicalPlan right);
// The root Expand (looking through Filters) gets path_variable = name.
void set_path_variable(LogicalPlan& plan, const std::string& name);
// The leaf of a subplan that reads the outer names in `used`: an Argument
// listing them, `first` (when among them) leading, the rest ascending; none
// when no outer name is used.
PlanSoFar subplan_leaf(const NameSet& used, const BindingScope& outer,
                       const std::optional<std::string>& first);

// --- Clause lowerings ------------------------------------------------------------------

Lowered<LogicalPlan> lower_clauses(const std::vector<Clause>& clauses, BindingScope& scope,
                                   PlanSoFar plan, Span span);
Lowered<LogicalPlan> lower_match(const MatchClause& clause, PlanSoFar plan, BindingScope& scope);
// A relationship (or the walk of a variable-length step) that a step of
// the MATCH clause being lowered binds: no later step of the clause may
// bind any relationship it holds.
struct ClauseRelationship {
  std::string variable;            // the relationship, or the walk's path
  std::vector<std::string> types;  // empty: any type
};
struct ClauseRelationships {
  std::vector<ClauseRelationship> bound;
  // The steps that another step of the clause could share a relationship
  // with (those of the chains as lowered).
  std::set<const RelationshipPattern*> shared;
  // The relationship variables the clause's steps bind.
  NameSet named;
};

// Whether two steps of one clause could bind the same relationship: both
// may walk a hop and their types meet.
bool may_share_relationship(const RelationshipPattern& a, const RelationshipPattern& b);
// Marks in `clause` every step of `chains` that another of their steps
// could share a relationship with, and gives the unnamed ones a
// "__anon_r{N}" name, so that the two can be told apart.
void name_shared_relationships(const std::vector<PatternChain*>& chains, BindingScope& scope,
                               ClauseRelationships& clause);

// Turns each plain chain of a clause whose far end is found more directly
// than its start (bound, or looked up by a property equality of the
// pattern or of `predicate`) so that it is walked from that end. With the
// scope's statistics, the chain is walked from the node (either end, or a
// named node between, the chain then split in two there) whose estimated
// rows over the whole walk are clearly fewer than its start's
// (lower_chain_start.cc).
// The node a chain is best walked from by `statistics` (0: its start, i:
// the node of its step i), where another than the start is clearly
// cheaper by estimate; nothing when the statistics know no nodes (nothing
// flushed yet) and cannot tell.
std::optional<size_t> estimated_start(const PatternChain& chain, const std::optional<Expr>& predicate,
                                      const NameSet& bound, const cost::OptimizerStatistics& statistics);

void orient_chains(std::vector<PathPattern>& parts, const std::optional<Expr>& predicate,
                   const BindingScope& scope);

// One pattern chain. `clause` holds the relationships the clause's earlier
// patterns bound (and gains this chain's); without it the chain is a clause
// of its own (a pattern predicate or comprehension). Every step that could
// bind a relationship an earlier step of the clause bound gets a Filter
// (__distinct_relationships) right above its Expand.
// `searched`: the chain is one end of a shortest-path search, whose
// expansion then tests that both ends hold nodes.
Lowered<LogicalPlan> lower_pattern(const PatternChain& chain, PlanSoFar plan, bool optional,
                                   ShortestMode mode, BindingScope& scope,
                                   ClauseRelationships* clause = nullptr, bool searched = false);
// The one step of a shortestPath / allShortestPaths pattern, searched
// between ends bound beforehand (lower_shortest.cc).
Lowered<LogicalPlan> lower_shortest_pattern(const PatternChain& chain, PlanSoFar plan, bool optional,
                                            ShortestMode mode, BindingScope& scope);
Lowered<LogicalPlan> lower_predicate(LogicalPlan plan, const Expr& predicate,
                                     const BindingScope& scope);

struct ProjectionClause {
  const std::vector<ProjectionItem>& items;
  bool distinct;
  const std::vector<query::SortItem>& order_by;
  const std::optional<Expr>& skip;
  const std::optional<Expr>& limit;
  const std::optional<Expr>* where;  // WITH only
};
Lowered<LogicalPlan> lower_projection(const ProjectionClause& clause, LogicalPlan plan,
                                      BindingScope& scope);

Lowered<LogicalPlan> lower_unwind(const UnwindClause& clause, PlanSoFar plan,
                                  BindingScope& scope);
Lowered<LogicalPlan> lower_call_subquery(const CallSubqueryClause& clause, PlanSoFar plan,
                                         BindingScope& scope);
Lowered<LogicalPlan> lower_call_procedure(const CallProcedureClause& clause, PlanSoFar plan,
                                          BindingScope& scope);
// CREATE, MERGE, SET, REMOVE, DELETE and FOREACH.
Lowered<LogicalPlan> lower_write_clause(const Clause& clause, PlanSoFar plan,
                                        BindingScope& scope);

}  // namespace velkor::query::plan
