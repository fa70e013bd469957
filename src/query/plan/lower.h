// File: query/plan/lower.h
//
// Lowering: one parsed query becomes one LogicalPlan or one LowerError.
// Lowering reads no storage and no parameters; its result depends on the
// query text alone. The query parts are lowered in order with scopes of
// their own and joined by Union (wrapped once in Distinct when any UNION
// lacks ALL).
//
// Thread safety: pure; independent calls may run concurrently.
#pragma once

#include "core/result.h"
#include "query/parser/ast.h"
#include "query/plan/logical_plan.h"
#include "query/plan/lower_error.h"

namespace velkor::query::cost {
struct OptimizerStatistics;
}  // namespace velkor::query::cost

namespace velkor::query::plan {

using LowerResult = core::Result<LogicalPlan, LowerError>;

// With `statistics`, a pattern is walked from where they estimate the
// fewest rows (the plan then depends on them as well as on the text).
LowerResult lower_query(const Query& query, const cost::OptimizerStatistics* statistics = nullptr);

// A whole statement: lower_query, after checking that every query part
// ends in RETURN, an update clause or a CALL (a statement that only reads
// and returns nothing is a mistake, such as a forgotten RETURN). Subquery
// bodies are lowered by lower_query and may end in any clause.
// Error: InvalidClauseComposition "a query cannot end with {}: ...".
LowerResult lower_statement(const Query& query, const cost::OptimizerStatistics* statistics = nullptr);

// Whether a MATCH of the query (its unions and CALL subqueries included)
// has a pattern of two steps or more: its estimates want the statistics'
// degree products (cost::add_walk_degrees).
bool walks_through_nodes(const Query& query);

// Whether VELKOR_ESTIMATED_START leaves the estimated starts on (anything
// but "0", "off", "false", "no"): off, the statement runner lowers without
// statistics, and a chain is walked from its written start unless its far
// end is bound or looked up.
bool estimated_starts_enabled();

// The same as lower_query.
inline LowerResult lower(const Query& query) { return lower_query(query); }

}  // namespace velkor::query::plan
