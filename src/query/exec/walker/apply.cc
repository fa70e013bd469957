// The operators that run a subplan once per input row, with that row as
// the subplan's outer row: SemiApply, AntiSemiApply, Apply, PatternList,
// and the subplan's leaf, Argument. Each charges its input to the
// statement's memory account while the subplan runs; Apply charges the rows
// it makes as they grow, PatternList the lists it makes.
#include "query/exec/walker/expand_into.h"
#include "query/exec/walker/held_rows.h"
#include "query/exec/walker/run.h"

namespace velkor::query::walker {

RowsResult argument(const plan::Argument& op, const Row* outer) {
  if (outer == nullptr) {
    return core::Err(ExecError::runtime("Argument operator requires an outer row from a containing SemiApply / PatternList"));
  }
  Row row;
  for (const std::string& name : op.variables) {
    auto it = outer->find(name);
    if (it != outer->end()) row.emplace(it->first, it->second);
  }
  Rows rows;
  rows.push_back(std::move(row));
  return rows;
}

RowsResult semi_apply(Walker& w, const plan::SemiApply& op, Rows input) {
  HeldMemory held(op.anti ? "AntiSemiApply" : "SemiApply");
  if (auto refused = held.grow(estimate_rows_bytes(input))) return core::Err(std::move(*refused));
  Rows out;
  for (Row& row : input) {
    // A step between two bound nodes is a lookup (expand_into.h).
    if (auto linked = bound_link_exists(w, *op.subplan, row)) {
      if (!linked->ok()) return core::Err(std::move(*linked).error());
      if (linked->value() != op.anti) out.push_back(std::move(row));
      continue;
    }
    VELKOR_ASSIGN_OR_RETURN(Rows found, w.run(*op.subplan, &row));
    if (found.empty() == op.anti) out.push_back(std::move(row));
  }
  return out;
}

RowsResult apply(Walker& w, const plan::Apply& op, Rows input) {
  HeldMemory held_input("Apply");
  if (auto refused = held_input.grow(estimate_rows_bytes(input))) return core::Err(std::move(*refused));
  HeldRows held("Apply");
  HeldMemory held_found("Apply");  // one input row's subplan rows, while they are merged
  Rows out;
  for (const Row& row : input) {
    VELKOR_ASSIGN_OR_RETURN(Rows found, w.run(*op.subplan, &row));
    if (auto refused = held_found.set(estimate_rows_bytes(found))) return core::Err(std::move(*refused));
    if (found.empty() && op.optional) {
      Row kept = row;
      for (const std::string& name : op.null_variables) row_bind(kept, name, core::RuntimeValue());
      out.push_back(std::move(kept));
      if (auto refused = held.track(out)) return core::Err(std::move(*refused));
      continue;
    }
    for (const Row& sub : found) {
      Row merged = row;
      merge_row(merged, sub);
      out.push_back(std::move(merged));
      if (auto refused = held.track(out)) return core::Err(std::move(*refused));
    }
  }
  return out;
}

RowsResult pattern_list(Walker& w, const plan::PatternList& op, Rows input) {
  // The lists made so far, held by their rows until the operator returns:
  // each value alone was charged only while it was built.
  HeldMemory made("PatternList");
  for (Row& row : input) {
    VELKOR_ASSIGN_OR_RETURN(Rows found, w.run(*op.subplan, &row));
    if (auto refused = made.grow(found.size() * kValueBytes)) return core::Err(std::move(*refused));
    core::RuntimeList values;
    values.reserve(found.size());
    for (const Row& sub : found) {
      auto value = evaluate(op.projection, sub, w.eval());
      if (!value.ok()) return core::Err(exec_error_from_eval(value.error()));
      if (auto refused = made.grow(estimate_value_bytes(value.value()) - kValueBytes)) {
        return core::Err(std::move(*refused));
      }
      values.push_back(std::move(value).value());
    }
    row_bind(row, op.alias, std::move(values));
  }
  return input;
}

}  // namespace velkor::query::walker
