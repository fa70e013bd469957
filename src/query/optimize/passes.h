// File: query/optimize/passes.h
//
// The optimiser's rewrite passes. Each takes the whole plan by value and
// returns a plan with the same answer; a plan that matches no rule comes
// back unchanged. None fails; none keeps state between calls.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "query/cost/statistics.h"
#include "query/plan/logical_plan.h"

namespace velkor::query::passes {

using plan::LogicalPlan;

// A count of one directed, typed relationship pattern between two
// unlabelled, unfiltered nodes becomes EdgeTypeCount. Run once, first.
LogicalPlan rewrite_edge_type_count(LogicalPlan plan);

// Filter(v.key = e) over a labelled NodeScan becomes NodeByPropertyValue when
// key is unique or indexed; Filter(id(v) = 'uuid') becomes NodeById.
LogicalPlan select_seeks(LogicalPlan plan, const cost::OptimizerStatistics& statistics);
std::optional<std::pair<std::string, Expr>> match_property_equality(const Expr& predicate, const std::string& var);
std::optional<Expr> match_id_equality(const Expr& predicate, const std::string& var);
bool is_id_call(const Expr& expression, const std::string& var);

// Every Filter conjunct sinks as far as its variables allow; tests of a
// scanned property against a literal become the scan's predicates.
LogicalPlan push_down_predicates(LogicalPlan plan, std::vector<Expr> pending);
std::pair<std::vector<Expr>, std::vector<Expr>> partition_by_vars(std::vector<Expr> conjuncts,
                                                                  const plan::NameSet& names);

// Drops Filter(true) and redundant target label tests; merges stacked Filters.
LogicalPlan normalize_filters(LogicalPlan plan);

// Filter(equalities across both sides) over CrossProduct becomes HashJoin.
LogicalPlan introduce_hash_joins(LogicalPlan plan, const cost::OptimizerStatistics& statistics);

// SemiApply correlated on one labelled node becomes HashSemiJoin on its id.
LogicalPlan decorrelate_semi_applies(LogicalPlan plan);

// Every HashJoin builds on its smaller estimated input.
LogicalPlan choose_build_side(LogicalPlan plan, const cost::OptimizerStatistics& statistics);
std::vector<plan::JoinKey> swap_join_keys(std::vector<plan::JoinKey> keys);

// Which properties of each variable the plan reads.
struct PropertyRequirement {
  bool needs_all = false;
  std::set<std::string> properties;
};
using RequiredProperties = std::map<std::string, PropertyRequirement>;

void collect_required_properties(const LogicalPlan& plan, RequiredProperties& map);
// The same for the expressions of `node` alone, not its inputs.
void collect_own_required_properties(const LogicalPlan& node, RequiredProperties& map);
// The same for one expression.
void collect_expression_required_properties(const Expr& expr, RequiredProperties& map);
LogicalPlan push_down_projections(LogicalPlan plan, const RequiredProperties& map);

// Cyclic chains of single-hop expansions become one MultiwayJoin (only run
// when VELKOR_WCOJ and VELKOR_FACTORIZE are on).
LogicalPlan rewrite_multiway_joins(LogicalPlan plan);
// Only the count(*) of a pattern with more than one cycle through it, which
// both executors count without binding tuples (always on).
LogicalPlan rewrite_multiway_counts(LogicalPlan plan);
bool factorize_enabled();
bool wcoj_enabled();
// What VELKOR_INDEX_SEEKS forces of an indexed property's seek: 'a'
// (always sought), 'n' (never) or '-' (the statistics choose).
char index_seeks_forced();
std::vector<uint32_t> order_variables(const std::vector<plan::MultiwayVar>& vars,
                                      const std::vector<plan::MultiwayRelation>& relations);

// One optimiser round, applied to a copy of `input`.
LogicalPlan run_round(const LogicalPlan& input, const cost::OptimizerStatistics& statistics);

}  // namespace velkor::query::passes
