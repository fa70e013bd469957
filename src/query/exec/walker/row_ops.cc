// The row-at-a-time operators: Filter, Project and Unwind.
#include "query/exec/limits_held.h"
#include "query/exec/unwind_elements.h"
#include "query/exec/value_semantics.h"
#include "query/exec/walker/run.h"

namespace velkor::query::walker {
namespace {

// A value an expression can make as large as it likes (a list, a map, a
// text); nodes, relationships and paths are as large as what was read.
bool made_unbounded(const core::RuntimeValue& value) {
  using K = core::RuntimeValue::Kind;
  const K kind = value.kind();
  return kind == K::kList || kind == K::kMap || kind == K::kString;
}

}  // namespace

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
  // Values the items make (a list, a text) held by the rows made, while
  // they are this operator's: each alone was charged only while it was
  // built.
  HeldMemory made("Project");
  for (Row& row : input) {
    if (auto stop = poll.step()) return core::Err(std::move(*stop));
    // Items see the input row only, never an alias bound by an earlier item.
    values.clear();
    for (const plan::ProjectItem& item : items) {
      auto value = evaluate(item.expression, row, w.eval());
      if (!value.ok()) return core::Err(exec_error_from_eval(value.error()));
      if (made_unbounded(value.value())) {
        if (auto refused = made.grow(estimate_value_bytes(value.value()))) return core::Err(std::move(*refused));
      }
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

RowsResult unwind(Walker& w, const plan::Unwind& op, Rows input, const plan::NameSet* kept) {
  Rows out;
  StopPoll poll;
  // What the rows made so far hold, summed as they are made: one wide row
  // with a long list makes as many copies of itself as the list has
  // elements, so the guard is tested before each copy, not after the list.
  uint64_t held = 0;
  for (const Row& row : input) {
    if (auto stop = poll.step()) return core::Err(std::move(*stop));
    auto made = UnwindElements::of(op.list, row, w.eval());
    if (!made.ok()) return core::Err(exec_error_from_eval(made.error()));
    UnwindElements& elements = made.value();
    if (elements.is_null()) continue;
    if (const auto* other = elements.non_list()) {
      return core::Err(ExecError::runtime(std::string("UNWIND requires a list; got ") + type_name(*other)));
    }
    // The copies keep only what is read above (the walked list itself
    // seldom is); the elements may still point into the input row.
    const bool drops = kept != nullptr && has_dead_bindings(row, *kept);
    const Row live = drops ? copy_live_bindings(row, *kept) : Row();
    const Row& base = drops ? live : row;
    const uint64_t row_bytes = estimate_row_bytes(base) + op.alias.size();
    const uint64_t input_bytes = estimate_row_bytes(row);
    for (uint64_t i = 0; i < elements.size(); ++i) {
      if (auto stop = poll.step()) return core::Err(std::move(*stop));
      core::RuntimeValue element = elements.take(i);
      held += row_bytes + estimate_value_bytes(element);
      // The input row is held beside its copies.
      if (auto refused = memory_error(held + input_bytes, "Unwind")) return core::Err(std::move(*refused));
      Row copy = base;
      row_bind(copy, op.alias, std::move(element));
      out.push_back(std::move(copy));
    }
  }
  return out;
}

}  // namespace velkor::query::walker
