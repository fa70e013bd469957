// Aggregate: grouping by the value keys of the grouping expressions, and
// count, sum, avg, min, max and collect over each group.
#include <map>
#include <unordered_set>

#include "query/exec/value_key.h"
#include "query/exec/value_semantics.h"
#include "query/exec/walker/run.h"

namespace velkor::query::walker {
namespace {

struct Group {
  std::vector<core::RuntimeValue> keys;
  std::vector<size_t> rows;
};

core::Result<core::RuntimeValue, ExecError> finalize_aggregate(Walker& w, const Rows& input,
                                                               const std::vector<size_t>& rows,
                                                               const plan::AggregateEntry& entry) {
  using F = plan::AggregateFunction;
  if (!entry.argument) {
    if (entry.function == F::kCount) return core::RuntimeValue(static_cast<int64_t>(rows.size()));
    return core::Err(ExecError::runtime("aggregate without an argument"));
  }
  std::vector<core::RuntimeValue> values;
  std::unordered_set<std::string> seen;
  const bool distinct = entry.distinct && entry.function != F::kMin && entry.function != F::kMax;
  for (size_t index : rows) {
    auto value = evaluate(*entry.argument, input[index], w.eval());
    if (!value.ok()) return core::Err(exec_error_from_eval(value.error()));
    if (value.value().is_null()) continue;
    if (distinct && !seen.insert(value_key(value.value())).second) continue;
    values.push_back(std::move(value).value());
  }
  switch (entry.function) {
    case F::kCount:
      return core::RuntimeValue(static_cast<int64_t>(values.size()));
    case F::kCollect:
      return core::RuntimeValue(core::RuntimeList(std::move(values)));
    case F::kSum:
    case F::kAvg: {
      if (values.empty()) return core::RuntimeValue();
      int64_t integer_sum = 0;
      double float_sum = 0;
      bool floating = false;
      for (const core::RuntimeValue& v : values) {
        if (const int64_t* i = v.get_if<int64_t>()) {
          if (floating) float_sum += static_cast<double>(*i);
          else integer_sum = static_cast<int64_t>(static_cast<uint64_t>(integer_sum) + static_cast<uint64_t>(*i));
        } else if (const double* d = v.get_if<double>()) {
          if (!floating) {
            floating = true;
            float_sum = static_cast<double>(integer_sum);
          }
          float_sum += *d;
        } else {
          return core::Err(ExecError::runtime(std::string("sum/avg requires numeric values, got ") + type_name(v)));
        }
      }
      if (entry.function == F::kAvg) {
        double total = floating ? float_sum : static_cast<double>(integer_sum);
        return core::RuntimeValue(total / static_cast<double>(values.size()));
      }
      if (floating) return core::RuntimeValue(float_sum);
      return core::RuntimeValue(integer_sum);
    }
    case F::kMin:
    case F::kMax: {
      if (values.empty()) return core::RuntimeValue();
      size_t current = 0;
      for (size_t i = 1; i < values.size(); ++i) {
        ValueOrder order = order_values(values[current], values[i]);
        if (entry.function == F::kMin ? order == ValueOrder::kGreater : order != ValueOrder::kGreater) current = i;
      }
      return std::move(values[current]);
    }
  }
  return core::RuntimeValue();
}

}  // namespace

RowsResult aggregate(Walker& w, const plan::Aggregate& op, Rows input) {
  std::map<std::string, Group> groups;
  for (size_t r = 0; r < input.size(); ++r) {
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
    if (inserted) it->second.keys = std::move(keys);
    it->second.rows.push_back(r);
  }
  if (op.keys.empty() && input.empty()) groups.try_emplace(std::string());
  Rows out;
  out.reserve(groups.size());
  for (auto& [text, group] : groups) {
    Row row;
    for (size_t k = 0; k < op.keys.size(); ++k) row_bind(row, op.keys[k].alias, std::move(group.keys[k]));
    for (const plan::AggregateEntry& entry : op.aggregates) {
      VELKOR_ASSIGN_OR_RETURN(core::RuntimeValue value, finalize_aggregate(w, input, group.rows, entry));
      row_bind(row, entry.alias, std::move(value));
    }
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace velkor::query::walker
