// File: query/procedures/procedure_support.h
//
// What every procedure shares: the error of a bad call (the Eval case with
// the span 0..0, printed "EvalError: {message} at [0..0)"), result records
// (one value per declared column, in declared order) and their projection
// onto the columns a YIELD asks for, the evaluation of an option argument,
// the stop check that the graph algorithms poll, and the result orders.
//
// Every order here is total: ties end with NodeId ascending, and a NaN
// score sorts after every number.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/runtime_value.h"
#include "graph/step_poll.h"
#include "query/exec/exec_error.h"
#include "query/exec/row.h"
#include "query/parser/ast.h"
#include "query/plan/logical_plan.h"

namespace velkor::query::procedures {

using Record = std::vector<core::RuntimeValue>;
using Records = std::vector<Record>;

ExecError procedure_error(std::string message);

// Rows of `records` carrying the columns the items name under their
// bindings (every declared column under its own name when no item is
// given). An item naming an undeclared column fails the call, also when
// there are no records.
core::Result<std::vector<Row>, ExecError> project_procedure_columns(std::string_view display_name,
                                                                   std::span<const std::string_view> columns,
                                                                   Records records,
                                                                   const std::vector<plan::ProcedureYield>& items);

// The value of an option argument: evaluated against an empty row, so only
// literals and parameters are bound.
core::Result<core::RuntimeValue, ExecError> evaluate_option(const Expr& expr, const Params& params);

// Stops when the statement's deadline passed or it was cancelled.
graph::StopCheck statement_stop_check();
// The error of an algorithm that gave up: Timeout, or the cancellation.
ExecError stopped_error();

// A Node value carrying only the id.
core::RuntimeValue id_node(const core::NodeId& id);

// a before b: score descending, NaN last, then id ascending.
bool score_desc_before(double a, const core::NodeId& ia, double b, const core::NodeId& ib);
// a before b: value ascending, NaN last, then id ascending.
bool value_asc_before(double a, const core::NodeId& ia, double b, const core::NodeId& ib);

}  // namespace velkor::query::procedures
