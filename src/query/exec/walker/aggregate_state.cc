#include "query/exec/walker/aggregate_state.h"

#include "query/exec/value_key.h"
#include "query/exec/value_semantics.h"

namespace velkor::query::walker {

using F = plan::AggregateFunction;

AggregateState::AggregateState(const plan::AggregateEntry& entry)
    : function_(entry.function),
      has_argument_(entry.argument.has_value()),
      distinct_(entry.distinct && entry.function != F::kMin && entry.function != F::kMax) {}

void AggregateState::add(core::RuntimeValue value) {
  if (value.is_null()) return;
  if (distinct_ && !seen_.insert(value_key(value)).second) return;
  ++values_;
  switch (function_) {
    case F::kCount:
      return;
    case F::kCollect:
      collected_.push_back(std::move(value));
      return;
    case F::kSum:
    case F::kAvg:
      if (bad_kind_ != nullptr) return;
      if (const int64_t* i = value.get_if<int64_t>()) {
        if (floating_) float_sum_ += static_cast<double>(*i);
        else integer_sum_ = static_cast<int64_t>(static_cast<uint64_t>(integer_sum_) + static_cast<uint64_t>(*i));
      } else if (const double* d = value.get_if<double>()) {
        if (!floating_) {
          floating_ = true;
          float_sum_ = static_cast<double>(integer_sum_);
        }
        float_sum_ += *d;
      } else {
        bad_kind_ = type_name(value);
      }
      return;
    case F::kMin:
    case F::kMax: {
      if (!current_) {
        current_ = std::move(value);
        return;
      }
      ValueOrder order = order_values(*current_, value);
      if (function_ == F::kMin ? order == ValueOrder::kGreater : order != ValueOrder::kGreater) {
        current_ = std::move(value);
      }
      return;
    }
  }
}

core::Result<core::RuntimeValue, ExecError> AggregateState::finish() {
  if (!has_argument_) {
    if (function_ == F::kCount) return core::RuntimeValue(static_cast<int64_t>(rows_));
    return core::Err(ExecError::runtime("aggregate without an argument"));
  }
  switch (function_) {
    case F::kCount:
      return core::RuntimeValue(static_cast<int64_t>(values_));
    case F::kCollect:
      return core::RuntimeValue(std::move(collected_));
    case F::kSum:
    case F::kAvg: {
      if (bad_kind_ != nullptr) {
        return core::Err(ExecError::runtime(std::string("sum/avg requires numeric values, got ") + bad_kind_));
      }
      if (values_ == 0) return core::RuntimeValue();
      if (function_ == F::kAvg) {
        double total = floating_ ? float_sum_ : static_cast<double>(integer_sum_);
        return core::RuntimeValue(total / static_cast<double>(values_));
      }
      if (floating_) return core::RuntimeValue(float_sum_);
      return core::RuntimeValue(integer_sum_);
    }
    case F::kMin:
    case F::kMax:
      if (!current_) return core::RuntimeValue();
      return std::move(*current_);
  }
  return core::RuntimeValue();
}

AggregateGroup AggregateGroup::fresh(const plan::Aggregate& op) {
  AggregateGroup group;
  group.states.reserve(op.aggregates.size());
  for (const plan::AggregateEntry& entry : op.aggregates) group.states.emplace_back(entry);
  return group;
}

core::Result<Row, ExecError> AggregateGroup::finish(const plan::Aggregate& op) {
  Row row;
  for (size_t k = 0; k < op.keys.size(); ++k) row_bind(row, op.keys[k].alias, std::move(keys[k]));
  for (size_t a = 0; a < op.aggregates.size(); ++a) {
    VELKOR_ASSIGN_OR_RETURN(core::RuntimeValue value, states[a].finish());
    row_bind(row, op.aggregates[a].alias, std::move(value));
  }
  return row;
}

}  // namespace velkor::query::walker
