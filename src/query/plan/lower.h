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

namespace velkor::query::plan {

using LowerResult = core::Result<LogicalPlan, LowerError>;

LowerResult lower_query(const Query& query);

// A whole statement: lower_query, after checking that every query part
// ends in RETURN, an update clause or a CALL (a statement that only reads
// and returns nothing is a mistake, such as a forgotten RETURN). Subquery
// bodies are lowered by lower_query and may end in any clause.
// Error: InvalidClauseComposition "a query cannot end with {}: ...".
LowerResult lower_statement(const Query& query);

// The same as lower_query.
inline LowerResult lower(const Query& query) { return lower_query(query); }

}  // namespace velkor::query::plan
