// File: query/cost/cardinality.h
//
// estimate_cardinality: the predicted row count of every operator of a plan
// subtree, bottom-up, from the statement's statistics and fixed constants.
// Never fails and never touches storage; each call walks the subtree afresh.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "query/cost/selectivity.h"
#include "query/cost/statistics.h"
#include "query/plan/logical_plan.h"

namespace velkor::query::cost {

struct VariableInfo {
  std::optional<std::string> label;               // a node variable's label
  std::optional<std::vector<std::string>> types;  // a relationship variable's types
};

using VariableMap = std::map<std::string, VariableInfo>;

struct CardinalityEstimate {
  std::string_view op;  // operator_name of the node
  // What a scan, seek or step binds, as a pattern reads: "a:Person",
  // "(a)<-[r1:KNOWS]-(b)" (empty for other operators). EXPLAIN shows it,
  // so where a pattern is walked from reads at its first scan or seek.
  std::string detail;
  double rows = 0.0;
  std::vector<CardinalityEstimate> children;
  VariableMap variables;
};

CardinalityEstimate estimate_cardinality(const plan::LogicalPlan& plan, const OptimizerStatistics& statistics);

// EXPLAIN's detail of a step ("(a)<-[r1:KNOWS]-(b:Person)") and of a
// scanned node ("a:Person"), as CardinalityEstimate::detail reads.
std::string explained_step(const plan::Expand& op);
std::string explained_node(const std::string& variable, const std::optional<std::string>& label);

// Partners per row of one hop over `types` (every type when null) the
// given way, by the types' mean degrees (a fixed default without figures).
double mean_step_degree(const std::vector<std::string>* types, plan::Direction direction,
                        const OptimizerStatistics& statistics);

// Partners per row of one hop of `type`, leaving (`leaves_out`: by its
// outgoing relationships) a node that was entered by one of its
// relationships of the same type (`entered_in`: an incoming one), from the
// degree products; nothing without figures.
std::optional<double> through_step_degree(const OptimizerStatistics& statistics, const std::string& type,
                                          bool entered_in, bool leaves_out);

SelectivityContext build_selectivity_context(const VariableMap& variables, const OptimizerStatistics& statistics);

double distinct_estimate(double rows, const std::vector<plan::ProjectItem>& items,
                         const OptimizerStatistics& statistics, const VariableMap& variables);

std::optional<double> expression_distinct_count(const Expr& expression, const OptimizerStatistics& statistics,
                                                const VariableMap& variables);

Expr property_access_expr(const std::string& variable, const std::string& key);

Expr scalar_to_literal(const storage::PredicateScalar& scalar);

// A scan's pushed predicate as the conjunct over `var` it was made from.
Expr rebuild_predicate(const std::string& var, const storage::PropertyPredicate& predicate);

}  // namespace velkor::query::cost
