// The row-at-a-time operators: Filter, Project and Unwind.
#include "query/exec/value_semantics.h"
#include "query/exec/walker/run.h"

namespace velkor::query::walker {

RowsResult filter(Walker& w, const plan::Filter& op, Rows input) {
  // The kept rows move to the front of the input itself: no second vector.
  size_t kept = 0;
  StopPoll poll;
  for (size_t r = 0; r < input.size(); ++r) {
    if (auto stop = poll.step()) return core::Err(std::move(*stop));
    auto value = evaluate(op.predicate, input[r], w.eval());
    if (!value.ok()) return core::Err(exec_error_from_eval(value.error()));
    if (!is_true(value.value())) continue;
    if (kept != r) input[kept] = std::move(input[r]);
    ++kept;
  }
  const size_t had = input.size();
  input.resize(kept);
  if (kept < had / 4) input.shrink_to_fit();
  return input;
}

const plan::LogicalPlan& under_filters(const plan::LogicalPlan& top, std::vector<const plan::Filter*>& filters) {
  const plan::LogicalPlan* input = &top;
  while (const auto* filter_op = input->as<plan::Filter>()) {
    filters.push_back(filter_op);
    input = filter_op->input.get();
  }
  return *input;
}

RowsResult project(Walker& w, const std::vector<plan::ProjectItem>& items, bool columns_only, Rows input) {
  Rows out;
  out.reserve(input.size());
  StopPoll poll;
  std::vector<core::RuntimeValue> values;
  values.reserve(items.size());
  for (Row& row : input) {
    if (auto stop = poll.step()) return core::Err(std::move(*stop));
    // Items see the input row only, never an alias bound by an earlier item.
    values.clear();
    for (const plan::ProjectItem& item : items) {
      auto value = evaluate(item.expression, row, w.eval());
      if (!value.ok()) return core::Err(exec_error_from_eval(value.error()));
      values.push_back(std::move(value).value());
    }
    // The input row is let go as its output is made, so that the two are
    // never held whole together.
    Row built;
    if (!columns_only) built = std::move(row);
    row = Row();
    for (size_t i = 0; i < items.size(); ++i) row_bind(built, items[i].alias, std::move(values[i]));
    out.push_back(std::move(built));
  }
  return out;
}

RowsResult unwind(Walker& w, const plan::Unwind& op, Rows input) {
  Rows out;
  StopPoll poll;
  for (const Row& row : input) {
    if (auto stop = poll.step()) return core::Err(std::move(*stop));
    auto value = evaluate(op.list, row, w.eval());
    if (!value.ok()) return core::Err(exec_error_from_eval(value.error()));
    if (value.value().is_null()) continue;
    auto* list = value.value().get_if<core::RuntimeList>();
    if (list == nullptr) {
      return core::Err(ExecError::runtime(std::string("UNWIND requires a list; got ") + type_name(value.value())));
    }
    for (core::RuntimeValue& element : *list) {
      if (auto stop = poll.step()) return core::Err(std::move(*stop));
      Row copy = row;
      row_bind(copy, op.alias, std::move(element));
      out.push_back(std::move(copy));
    }
    if (auto refused = memory_error(estimate_rows_bytes(out), "Unwind")) return core::Err(std::move(*refused));
  }
  return out;
}

}  // namespace velkor::query::walker
