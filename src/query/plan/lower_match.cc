// MATCH and OPTIONAL MATCH: path patterns become node scans, id lookups,
// expansions and filters, left-deep in written order; WHERE comes last.
//
// OPTIONAL MATCH keeps optional semantics (one row with nulls when nothing
// matches the whole clause). A clause of one single-relationship pattern
// from a bound node without WHERE or path variable becomes an optional
// expansion, whose target properties are tested inside the expansion; any
// other optional clause is lowered as an ordinary MATCH under an optional
// Apply, which passes each outer row on once, with the clause's new names
// null, when the clause finds nothing for it.

#include "query/plan/internal/lowering.h"

namespace velkor::query::plan {
namespace {

core::Err<LowerError> shortest_fail(const char* message, Span span) {
  return lower_fail(LowerErrorKind::kUnsupportedFeature, message, span);
}

Lowered<bool> check_shortest(const PathPattern& part) {
  if (!part.variable) {
    return shortest_fail(
        "shortestPath / allShortestPaths require a path variable (e.g. `MATCH p = "
        "shortestPath(...)`)",
        part.span);
  }
  if (part.chain.steps.size() != 1) {
    return shortest_fail(
        "shortestPath accepts a single relationship hop; split multi-leg paths across separate "
        "MATCH clauses",
        part.span);
  }
  const PatternStep& step = part.chain.steps.front();
  const RelationshipPattern& rel = step.relationship;
  if (!rel.range || rel.range->upper.kind == RangeBound::Kind::kParameter ||
      rel.range->upper.value == kOpenUpperBound) {
    return shortest_fail(
        "shortestPath requires a finite upper bound (e.g. `*..15` or `*1..5`); unbounded `*` is "
        "rejected",
        rel.span);
  }
  if (!part.chain.start.variable) {
    return shortest_fail(
        "shortestPath source must reference a previously bound node (e.g. `MATCH (a:Person ...) "
        "MATCH p = shortestPath((a)-[*..15]-(b))`)",
        part.chain.start.span);
  }
  if (!step.node.variable) {
    return shortest_fail("shortestPath target must reference a previously bound node",
                         step.node.span);
  }
  return true;
}

// The part with a " anon{}" name on every element written without one.
PathPattern name_path_elements(const PathPattern& part, BindingScope& scope) {
  PathPattern copy = part;
  auto name = [&](std::optional<Ident>& variable, Span span) {
    if (!variable) variable = Ident{scope.next_path_anon_name(), span, false};
  };
  name(copy.chain.start.variable, copy.chain.start.span);
  for (PatternStep& step : copy.chain.steps) {
    name(step.relationship.variable, step.relationship.span);
    name(step.node.variable, step.node.span);
  }
  return copy;
}

// The path of a named pattern from its elements. A variable-length step
// contributes its walk (a path from its source to its target, named in
// `walks` by step), which __path splices in place of the step.
Expr path_expr(const PathPattern& named, const std::vector<std::optional<std::string>>& walks) {
  std::vector<Expr> args;
  args.push_back(variable_expr(named.chain.start.variable->text, named.chain.start.span));
  for (size_t i = 0; i < named.chain.steps.size(); ++i) {
    const PatternStep& step = named.chain.steps[i];
    if (walks[i]) {
      args.push_back(variable_expr(*walks[i], step.relationship.span));
      continue;
    }
    args.push_back(variable_expr(step.relationship.variable->text, step.relationship.span));
    args.push_back(variable_expr(step.node.variable->text, step.node.span));
  }
  return call_expr("__path", std::move(args), named.span);
}

// Names the walk of every variable-length step of a pattern lowered onto
// `plan`: its Expands are the pattern's last steps down the input chain
// (Filters of node properties and labels sit between them).
std::vector<std::optional<std::string>> name_walks(LogicalPlan& plan, const PatternChain& chain,
                                                   BindingScope& scope) {
  std::vector<std::optional<std::string>> walks(chain.steps.size());
  LogicalPlan* node = &plan;
  for (size_t i = chain.steps.size(); i-- > 0;) {
    while (auto* filter = node->as<Filter>()) node = filter->input.get();
    auto* expand = node->as<Expand>();
    if (expand == nullptr) break;
    if (chain.steps[i].relationship.range) {
      // A walk already named (for relationship uniqueness) keeps its name.
      if (!expand->path_variable) expand->path_variable = scope.next_path_anon_name();
      walks[i] = *expand->path_variable;
    }
    node = expand->input.get();
  }
  return walks;
}

// The walk of the Expand at the root of `plan` (looking through Filters),
// when it already has a name.
std::optional<std::string> root_walk(LogicalPlan& plan) {
  LogicalPlan* node = &plan;
  while (auto* filter = node->as<Filter>()) node = filter->input.get();
  auto* expand = node->as<Expand>();
  return expand == nullptr ? std::nullopt : expand->path_variable;
}

// One part of a clause, its elements already named as the clause needs
// (lower_match_body).
Lowered<LogicalPlan> lower_part(const PathPattern& part, PlanSoFar plan, bool optional,
                                BindingScope& scope, ClauseRelationships& clause) {
  if (part.kind != ShortestKind::kPlain) {
    VELKOR_TRY(check_shortest(part));
    if (scope.add(part.variable->text, BindingKind::kPath)) {
      return already_in_scope(part.variable->text, part.variable->span);
    }
    const ShortestMode mode =
        part.kind == ShortestKind::kShortestPath ? ShortestMode::kShortest : ShortestMode::kAllShortest;
    VELKOR_ASSIGN_OR_RETURN(LogicalPlan lowered,
                            lower_shortest_pattern(part.chain, std::move(plan), optional, mode, scope));
    set_path_variable(lowered, part.variable->text);
    return lowered;
  }
  if (!part.variable) {
    return lower_pattern(part.chain, std::move(plan), optional, ShortestMode::kNone, scope, &clause);
  }
  VELKOR_ASSIGN_OR_RETURN(
      LogicalPlan lowered,
      lower_pattern(part.chain, std::move(plan), optional, ShortestMode::kNone, scope, &clause));
  const std::string& path = part.variable->text;
  if (scope.add(path, BindingKind::kPath)) return already_in_scope(path, part.variable->span);
  if (part.chain.steps.size() == 1 && part.chain.steps.front().relationship.range && !root_walk(lowered)) {
    set_path_variable(lowered, path);
    return lowered;
  }
  const std::vector<std::optional<std::string>> walks = name_walks(lowered, part.chain, scope);
  std::vector<ProjectItem> items;
  items.push_back(ProjectItem{path, path_expr(part, walks)});
  return LogicalPlan(Project{PlanBox(std::move(lowered)), std::move(items), false, false});
}

// Patterns and WHERE of one clause, with the clause's own optional flag.
// Every element of a named path gets a name; so does every relationship
// that another step of the clause could share (relationship uniqueness).
Lowered<LogicalPlan> lower_match_body(const MatchClause& clause, PlanSoFar plan, bool optional,
                                      BindingScope& scope) {
  std::vector<PathPattern> parts;
  for (const PathPattern& part : clause.patterns) {
    parts.push_back(part.kind == ShortestKind::kPlain && part.variable ? name_path_elements(part, scope) : part);
  }
  // An optional expansion keeps its bound start; it is walked from there.
  if (!optional) orient_chains(parts, clause.predicate, scope);
  std::vector<PatternChain*> plain;
  for (PathPattern& part : parts) {
    if (part.kind == ShortestKind::kPlain) plain.push_back(&part.chain);
  }
  ClauseRelationships relationships;
  name_shared_relationships(plain, scope, relationships);
  for (const PathPattern& part : parts) {
    VELKOR_ASSIGN_OR_RETURN(LogicalPlan lowered,
                            lower_part(part, std::move(plan), optional, scope, relationships));
    plan = std::move(lowered);
  }
  LogicalPlan result = std::move(*plan);
  if (clause.predicate) {
    VELKOR_TRY(check_expr_bound(*clause.predicate, scope));
    VELKOR_ASSIGN_OR_RETURN(result, lower_predicate(std::move(result), *clause.predicate, scope));
  }
  return result;
}

// One pattern, one relationship, from a node bound before the clause, no
// WHERE, no path variable: an optional expansion serves it.
bool is_optional_expansion(const MatchClause& clause, const BindingScope& scope) {
  if (clause.predicate || clause.patterns.size() != 1) return false;
  const PathPattern& part = clause.patterns.front();
  if (part.variable || part.kind != ShortestKind::kPlain || part.chain.steps.size() != 1) {
    return false;
  }
  // A relationship an earlier clause bound is tested by a Filter, which
  // would drop the row that keeps optional semantics.
  const RelationshipPattern& rel = part.chain.steps.front().relationship;
  if (rel.variable && scope.contains(rel.variable->text)) return false;
  const NodePattern& start = part.chain.start;
  // Labels or properties written on the bound start are tests of the whole
  // clause: a row that fails them still passes, with nulls, under an Apply.
  if (!start.labels.labels.empty() || !start.properties.entries.empty() ||
      start.properties.kind == PatternProperties::Kind::kParameter) {
    return false;
  }
  return start.variable && scope.contains(start.variable->text);
}

Lowered<bool> check_optional_targets(const MatchClause& clause) {
  for (const PathPattern& part : clause.patterns) {
    for (const PatternStep& step : part.chain.steps) {
      if (step.node.labels.any && step.node.labels.labels.size() >= 2) {
        return lower_fail(LowerErrorKind::kUnsupportedFeature,
                          "a `|` label disjunction on the target of an OPTIONAL MATCH is not "
                          "supported yet",
                          step.node.span);
      }
    }
  }
  return true;
}

}  // namespace

Lowered<LogicalPlan> lower_match(const MatchClause& clause, PlanSoFar plan, BindingScope& scope) {
  if (!clause.optional) return lower_match_body(clause, std::move(plan), false, scope);
  VELKOR_TRY(check_optional_targets(clause));
  if (is_optional_expansion(clause, scope)) {
    return lower_match_body(clause, std::move(plan), true, scope);
  }
  // The whole clause runs per outer row from an Argument of the outer names
  // it reads; its new names are null on the row that finds nothing.
  NameSet used;
  for (const PathPattern& part : clause.patterns) chain_variables(part.chain, used);
  if (clause.predicate) expression_variables(*clause.predicate, used);
  const std::optional<std::string> first =
      clause.patterns.front().chain.start.variable
          ? std::optional<std::string>(clause.patterns.front().chain.start.variable->text)
          : std::nullopt;
  BindingScope inner = scope;
  PlanSoFar leaf = subplan_leaf(used, scope, first);
  VELKOR_ASSIGN_OR_RETURN(LogicalPlan subplan,
                          lower_match_body(clause, std::move(leaf), false, inner));
  std::vector<std::string> new_names;
  for (const std::string& name : inner.names) {
    if (!scope.contains(name)) new_names.push_back(name);
  }
  scope.names = inner.names;
  scope.kinds = inner.kinds;
  scope.anon_counter = inner.anon_counter;
  return LogicalPlan(Apply{PlanBox(take_or_empty(std::move(plan))), PlanBox(std::move(subplan)),
                           true, std::move(new_names)});
}

}  // namespace velkor::query::plan
