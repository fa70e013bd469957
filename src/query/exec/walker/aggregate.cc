// Aggregate: grouping by the value keys of the grouping expressions, and
// count, sum, avg, min, max and collect over each group.
#include <map>

#include "query/exec/limits_held.h"
#include "query/exec/value_key.h"
#include "query/exec/walker/aggregate_state.h"
#include "query/exec/walker/run.h"

namespace velkor::query::walker {
namespace {

// Rows are held as indices into the operator's input, not as copies, so the input must outlive the
// grouping and stay unchanged until the last aggregate has been evaluated.
struct Group {
  std::vector<core::RuntimeValue> keys;
  std::vector<size_t> rows;
};

core::Result<core::RuntimeValue, ExecError> finalize_aggregate(Walker& w, const Rows& input,
                                                               const std::vector<size_t>& rows,
                                                               const plan::AggregateEntry& entry,
                                                               HeldMemory& kept) {
  AggregateState state(entry);
  // An entry without an argument has nothing to evaluate, so it counts row positions, and rows
  // that hold nulls count too.
  if (!entry.argument) {
    for (size_t i = 0; i < rows.size(); ++i) state.add_row();
    return state.finish();
  }
  // A collected or distinct value may be kept: charged as if it were.
  const bool grows = entry.distinct || entry.function == plan::AggregateFunction::kCollect;
  StopPoll poll;
  for (size_t index : rows) {
    if (auto stop = poll.step()) return core::Err(std::move(*stop));
    auto value = evaluate(*entry.argument, input[index], w.eval());
    if (!value.ok()) return core::Err(exec_error_from_eval(value.error()));
    if (grows) {
      if (auto refused = kept.grow(estimate_value_bytes(value.value()))) return core::Err(std::move(*refused));
    }
    state.add(std::move(value).value());
  }
  return state.finish();
}

}  // namespace

// Binds the same number under each alias without looking at the entry's function, so it fits just
// those aggregates whose answer is the given count.
Rows count_row(const plan::Aggregate& op, uint64_t count) {
  Rows rows(1);
  for (const plan::AggregateEntry& entry : op.aggregates) row_bind(rows[0], entry.alias, static_cast<int64_t>(count));
  return rows;
}

RowsResult aggregate(Walker& w, const plan::Aggregate& op, Rows input) {
  // The map is ordered by key text, so the output rows come in that order and not in the order in
  // which the groups were first met.
  std::map<std::string, Group> groups;
  StopPoll poll;
  for (size_t r = 0; r < input.size(); ++r) {
    if (auto stop = poll.step()) return core::Err(std::move(*stop));
    std::vector<core::RuntimeValue> keys;
    std::string text;
    for (const plan::GroupKey& key : op.keys) {
      auto value = evaluate(key.expression, input[r], w.eval());
      if (!value.ok()) return core::Err(exec_error_from_eval(value.error()));
      append_value_key(text, value.value());
      text += '|';
      keys.push_back(std::move(value).value());
    }
    auto [it, inserted] = groups.try_emplace(std::move(text));
    // The keys are stored when the group is made, so a group shows the key values of its first
    // row; later rows add just their index.
    if (inserted) it->second.keys = std::move(keys);
    it->second.rows.push_back(r);
  }
  // Without grouping keys an empty input still yields one row, where count is 0 and sum is null.
  // With keys, an empty input yields no rows.
  if (op.keys.empty() && input.empty()) groups.try_emplace(std::string());
  Rows out;
  out.reserve(groups.size());
  // What the collected and distinct values hold, over all groups.
  HeldMemory kept("Aggregate");
  // The key values are moved out here, so each group can be turned into a row once.
  for (auto& [text, group] : groups) {
    Row row;
    for (size_t k = 0; k < op.keys.size(); ++k) row_bind(row, op.keys[k].alias, std::move(group.keys[k]));
    for (const plan::AggregateEntry& entry : op.aggregates) {
      // The first aggregate that fails ends the whole operator, and rows already built are
      // dropped.
      VELKOR_ASSIGN_OR_RETURN(core::RuntimeValue value, finalize_aggregate(w, input, group.rows, entry, kept));
      row_bind(row, entry.alias, std::move(value));
    }
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace velkor::query::walker
