/*
 * Shared steps of a procedure call, from reading its arguments to returning its rows.
 * evaluate_option turns an argument into a value, statement_stop_check gives an algorithm its
 * poll, and stopped_error supplies the error once that poll says stop. The two comparators order
 * results, and project_procedure_columns turns finished records into rows.
 */
#include "query/procedures/procedure_support.h"

#include <cmath>
#include <optional>
#include <utility>

#include "query/exec/expr_eval.h"
#include "query/exec/limits.h"
#include "query/exec/walker/run.h"

namespace velkor::query::procedures {

ExecError procedure_error(std::string message) { return ExecError::eval(eval_error(std::move(message), Span{0, 0})); }

core::Result<std::vector<Row>, ExecError> project_procedure_columns(std::string_view display_name,
                                                                   std::span<const std::string_view> columns,
                                                                   Records records,
                                                                   const std::vector<plan::ProcedureYield>& items) {
  // Pairs of a record index and the name to bind, worked out once for all records. With columns
  // node and score, an item score with alias s gives the one pair (1, s).
  std::vector<std::pair<size_t, std::string>> map;
  if (items.empty()) {
    for (size_t i = 0; i < columns.size(); ++i) map.emplace_back(i, std::string(columns[i]));
  } else {
    for (const plan::ProcedureYield& item : items) {
      size_t at = columns.size();
      for (size_t i = 0; i < columns.size(); ++i) {
        if (columns[i] == item.column) {
          at = i;
          break;
        }
      }
      if (at == columns.size()) {
        std::string available;
        for (size_t i = 0; i < columns.size(); ++i) {
          if (i > 0) available += ", ";
          available += columns[i];
        }
        return core::Err(procedure_error("procedure `" + std::string(display_name) + "` has no output column `" +
                                         item.column + "` (available: " + available + ")"));
      }
      map.emplace_back(at, item.alias.empty() ? item.column : item.alias);
    }
  }
  std::vector<Row> rows;
  rows.reserve(records.size());
  for (Record& record : records) {
    Row row;
    // The value is not moved out of the record, because two items may name the same column.
    for (const auto& [at, name] : map) row_bind(row, name, record[at]);
    rows.push_back(std::move(row));
  }
  return rows;
}

core::Result<core::RuntimeValue, ExecError> evaluate_option(const Expr& expr, const Params& params) {
  EvalResult value = evaluate(expr, Row(), params);
  if (!value.ok()) return core::Err(exec_error_from_eval(std::move(value).error()));
  return std::move(value).value();
}

graph::StopCheck statement_stop_check() {
  return graph::StopCheck([] { return check_deadline().has_value(); });
}

ExecError stopped_error() {
  std::optional<ExecError> error = walker::deadline_error();
  // The caller has already given up, so it gets an error even when deadline_error() reports none.
  return error ? std::move(*error) : ExecError::timeout();
}

core::RuntimeValue id_node(const core::NodeId& id) { return core::RuntimeValue(core::NodeValue{id, {}, {}}); }

// When just one side is NaN, the other goes first. Two NaNs skip the score comparison, which could
// not order them, and fall through to the ids, as equal scores do.
bool score_desc_before(double a, const core::NodeId& ia, double b, const core::NodeId& ib) {
  const bool na = std::isnan(a), nb = std::isnan(b);
  if (na != nb) return nb;
  if (!na && a != b) return a > b;
  return ia < ib;
}

// Not score_desc_before with its arguments swapped: that would put NaN first and reverse the order
// of ids.
bool value_asc_before(double a, const core::NodeId& ia, double b, const core::NodeId& ib) {
  const bool na = std::isnan(a), nb = std::isnan(b);
  if (na != nb) return nb;
  if (!na && a != b) return a < b;
  return ia < ib;
}

}  // namespace velkor::query::procedures
