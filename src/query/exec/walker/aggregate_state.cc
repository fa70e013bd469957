/*
 * Folds the argument values of one group into one aggregate result. Values come in one at a time,
 * repeated, or as a partial state merged with a weight, and the add_integer and add_float
 * shortcuts fall back to add wherever their plain path could answer differently. Sums run in
 * parallel as an exact 128-bit Integer total, a compensated Float total and a plain Float total,
 * and finish chooses among them. Failures such as a non-numeric value are recorded while folding
 * and reported by finish, which moves the kept values out and so is called once. AggregateGroup
 * holds one state per aggregate entry, in the entries' order, and turns them into a row.
 */
#include "query/exec/walker/aggregate_state.h"

#include <cmath>
#include <cstdint>

#include "query/exec/arith.h"
#include "query/exec/value_key.h"
#include "query/exec/value_semantics.h"

namespace velkor::query::walker {

using F = plan::AggregateFunction;

namespace {

// Adds `x` to the compensated sum (sum, compensation): Neumaier's variant
// of Kahan summation, exact enough that the order of the terms does not
// show in the rounded result for ordinary data.
void add_compensated(double& sum, double& compensation, double x) {
  // The smaller operand is the one that loses low bits, so the branch recovers them from that
  // side. With sum 1e16 and x 1, t rounds back to 1e16 and (sum - t) + x puts the lost 1 into the
  // compensation; a second 1 makes it 2, and the final total is 1e16 + 2.
  const double t = sum + x;
  if (std::fabs(sum) >= std::fabs(x)) {
    compensation += (sum - t) + x;
  } else {
    compensation += (x - t) + sum;
  }
  sum = t;
}

// The Float nearest integer + sum + compensation.
double float_total(__int128 integer, double sum, double compensation) {
  // The integer as two doubles whose sum is exact: every 128-bit total of
  // 64-bit values fits 2 x 53 bits closely enough for the rounding here.
  const double high = static_cast<double>(integer);
  // What the first conversion rounded away, with its sign. For 2^63 - 1, high becomes 2^63 and low
  // becomes -1.
  const double low = static_cast<double>(integer - static_cast<__int128>(high));
  double total = 0;
  double total_compensation = 0;
  // The four parts go through compensated addition again, because adding them plainly could lose
  // the small ones beside a large high part.
  for (double part : {high, low, sum, compensation}) add_compensated(total, total_compensation, part);
  return total + total_compensation;
}

}  // namespace

// DISTINCT is switched off for min and max, where a repeated value does not change the extreme,
// and for callers that have already removed duplicates. In those cases no set of seen keys is
// built. The span is kept for the overflow error of finish.
AggregateState::AggregateState(const plan::AggregateEntry& entry, bool deduplicated)
    : function_(entry.function),
      has_argument_(entry.argument.has_value()),
      distinct_(entry.distinct && !deduplicated && entry.function != F::kMin && entry.function != F::kMax),
      argument_span_(entry.argument ? entry.argument->span : Span{}) {}

void AggregateState::add(core::RuntimeValue value) {
  if (value.is_null()) return;
  // The insertion both tests and records the key, so a value's first occurrence passes and later
  // ones stop here, before they are counted.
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
      // After the first non-numeric value the rest are ignored, so the error names the first bad
      // kind and not the last.
      if (bad_kind_ != nullptr) return;
      if (const int64_t* i = value.get_if<int64_t>()) {
        // 2^64 values of at most 2^63 in magnitude cannot leave 128 bits.
        integer_sum_ += *i;
      } else if (const double* d = value.get_if<double>()) {
        floating_ = true;
        add_compensated(float_sum_, float_compensation_, *d);
        // The plain sum runs beside the compensated one because an infinity spoils the
        // compensation: adding inf to 0 computes inf - inf, which is NaN. The plain sum stays inf,
        // and finish tests this one.
        plain_float_sum_ += *d;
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
      // Min replaces the held value just when it is strictly greater, while max also replaces it
      // on a tie: max of 5 then 5.0 is 5.0, and min of 2.0 then 2 is 2.0. For an unordered pair
      // min keeps what it holds and max takes the newcomer.
      if (function_ == F::kMin ? order == ValueOrder::kGreater : order != ValueOrder::kGreater) {
        current_ = std::move(value);
      }
      return;
    }
  }
}

// Requires that current_ is empty or already holds a Number of this same type, since the pointer
// from get_if is dereferenced unchecked. The callers establish this with their plain_extreme test
// and also keep NaN away.
template <class Number>
void AggregateState::keep_extreme(Number value) {
  if (!current_) {
    current_ = core::RuntimeValue(value);
    return;
  }
  // order_values of two numbers: min keeps the first of equals, max the last.
  Number& held = *current_->get_if<Number>();
  if (function_ == F::kMin ? held > value : held <= value) held = value;
}

void AggregateState::add_integer(int64_t value) {
  // The shortcut for min and max holds while the kept value is an Integer too. Once a Float is
  // held, the comparison across kinds is left to order_values through add.
  const bool plain_extreme = (function_ == F::kMin || function_ == F::kMax) &&
                             (!current_ || current_->get_if<int64_t>() != nullptr);
  const bool plain_sum = (function_ == F::kSum || function_ == F::kAvg) && bad_kind_ == nullptr;
  // Falls back to add for DISTINCT, which needs the value key, for collect, for a sum that already
  // met a bad kind, and for an extreme held in another kind.
  if (distinct_ || !(function_ == F::kCount || plain_sum || plain_extreme)) {
    add(core::RuntimeValue(value));
    return;
  }
  ++values_;
  if (plain_sum) {
    integer_sum_ += value;
  } else if (plain_extreme) {
    keep_extreme(value);
  }
}

void AggregateState::add_float(double value) {
  const bool extreme = function_ == F::kMin || function_ == F::kMax;
  const double* kept = extreme && current_ ? current_->get_if<double>() : nullptr;
  // NaN on either side goes through add. There max replaces the held value on an unordered pair,
  // whereas the direct test held <= value is false for NaN and would keep it, so the two paths
  // would disagree.
  const bool plain_extreme = extreme && !std::isnan(value) && (!current_ || (kept != nullptr && !std::isnan(*kept)));
  const bool plain_sum = (function_ == F::kSum || function_ == F::kAvg) && bad_kind_ == nullptr;
  if (distinct_ || !(function_ == F::kCount || plain_sum || plain_extreme)) {
    add(core::RuntimeValue(value));
    return;
  }
  ++values_;
  if (plain_sum) {
    floating_ = true;
    add_compensated(float_sum_, float_compensation_, value);
    plain_float_sum_ += value;
  } else if (plain_extreme) {
    keep_extreme(value);
  }
}

void AggregateState::add_repeated(const core::RuntimeValue& value, uint64_t times) {
  if (times == 0 || value.is_null()) return;
  // DISTINCT, min and max keep a value once however often it comes.
  if (times == 1 || distinct_ || function_ == F::kMin || function_ == F::kMax) {
    add(value);
    return;
  }
  switch (function_) {
    case F::kCount:
      values_ += times;
      return;
    case F::kCollect:
      // Each repetition is stored as its own element, so memory and time grow with times here,
      // unlike in the counting and summing cases.
      for (uint64_t k = 0; k < times; ++k) collected_.push_back(value);
      return;
    case F::kSum:
    case F::kAvg:
      if (bad_kind_ != nullptr) return;
      if (const int64_t* i = value.get_if<int64_t>()) {
        values_ += times;
        // Both factors are widened before the multiplication, so the product is formed in 128 bits
        // and not cut to 64.
        integer_sum_ += static_cast<__int128>(*i) * static_cast<__int128>(times);
      } else if (const double* d = value.get_if<double>()) {
        values_ += times;
        floating_ = true;
        const double total = *d * static_cast<double>(times);
        add_compensated(float_sum_, float_compensation_, total);
        plain_float_sum_ += total;
      } else {
        // One add is enough for a non-numeric value: it records the bad kind, and repeating it
        // would change nothing.
        add(value);
      }
      return;
    default:
      add(value);
      return;
  }
}

void AggregateState::merge(const AggregateState& other, uint64_t times) {
  if (times == 0) return;
  switch (function_) {
    case F::kCount:
      values_ += other.values_ * times;
      rows_ += other.rows_ * times;
      return;
    case F::kSum:
    case F::kAvg: {
      values_ += other.values_ * times;
      // A bad kind met here before the merge wins over one in the other state, which keeps the
      // error on the first bad value.
      if (bad_kind_ != nullptr) return;
      if (other.bad_kind_ != nullptr) {
        bad_kind_ = other.bad_kind_;
        return;
      }
      __int128 scaled = 0;
      // The flag is sticky, and once it is set the short-circuit leaves the Integer total alone.
      // Without overflow, a part holding 3 and -7 merged 5 times adds -4 * 5 = -20 to the total
      // and 2 * 5 = 10 to values_.
      overflowed_ = overflowed_ || other.overflowed_ ||
                    __builtin_mul_overflow(other.integer_sum_, static_cast<__int128>(times), &scaled) ||
                    __builtin_add_overflow(integer_sum_, scaled, &integer_sum_);
      if (other.floating_) {
        floating_ = true;
        const double t = static_cast<double>(times);
        add_compensated(float_sum_, float_compensation_, other.float_sum_ * t);
        // The part's compensation is scaled and added as a term of its own, so the low bits it
        // recovered are carried into this state's sum.
        add_compensated(float_sum_, float_compensation_, other.float_compensation_ * t);
        plain_float_sum_ += other.plain_float_sum_ * t;
      }
      return;
    }
    case F::kMin:
    case F::kMax:
      // The weight does not matter for an extreme, so the other state's value is added once, under
      // the same tie rule as any later value.
      if (other.current_) add(*other.current_);
      return;
    case F::kCollect:
      for (uint64_t k = 0; k < times; ++k) {
        for (const core::RuntimeValue& v : other.collected_) collected_.push_back(v);
      }
      values_ += other.values_ * times;
      return;
  }
}

core::Result<core::RuntimeValue, ExecError> AggregateState::finish() {
  // Without an argument the input was counted in rows_; with one, the non-null values were counted
  // in values_. Functions other than count need an argument.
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
      // No values, or nulls alone, give null for sum and avg, not 0; this also keeps the division
      // below away from zero.
      if (values_ == 0) return core::RuntimeValue();
      // Infinities and NaN make the compensation meaningless; IEEE addition
      // of the Floats alone decides the result then.
      const bool finite = std::isfinite(plain_float_sum_);
      if (function_ == F::kAvg) {
        if (!finite) return core::RuntimeValue(plain_float_sum_ / static_cast<double>(values_));
        // The mean in 64 bits of precision (and the wider exponent range),
        // rounded once to a Float: dividing the rounded total instead
        // would round twice.
        const long double total = static_cast<long double>(integer_sum_) + static_cast<long double>(float_sum_) +
                                  static_cast<long double>(float_compensation_);
        // Integers and Floats share one total and one divisor: for 1, 2 and 4.0 this is (3 + 4) /
        // 3.
        return core::RuntimeValue(static_cast<double>(total / static_cast<long double>(values_)));
      }
      // A single Float turns the whole sum into a Float, so the 64-bit range check below applies
      // to sums of Integers alone.
      if (floating_) {
        if (!finite) return core::RuntimeValue(plain_float_sum_);
        return core::RuntimeValue(float_total(integer_sum_, float_sum_, float_compensation_));
      }
      // The range is tested on the final total, not on the way: 2^63 - 1, then 1, then -1 passes
      // through a value outside 64 bits and still succeeds.
      if (overflowed_ || integer_sum_ > INT64_MAX || integer_sum_ < INT64_MIN) {
        return core::Err(ExecError(integer_overflow_error("sum", argument_span_)));
      }
      return core::RuntimeValue(static_cast<int64_t>(integer_sum_));
    }
    case F::kMin:
    case F::kMax:
      if (!current_) return core::RuntimeValue();
      return std::move(*current_);
  }
  return core::RuntimeValue();
}

// The keys stay empty here. When the plan has grouping keys, the caller must fill one value per
// key before finish, which indexes them by position.
AggregateGroup AggregateGroup::fresh(const plan::Aggregate& op, bool deduplicated) {
  AggregateGroup group;
  group.states.reserve(op.aggregates.size());
  for (const plan::AggregateEntry& entry : op.aggregates) group.states.emplace_back(entry, deduplicated);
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

// The fresh group has no key values, so op must have no grouping keys, or finish would read past
// the end of the empty vector.
core::Result<Row, ExecError> present_rows_row(const plan::Aggregate& op, uint64_t count) {
  AggregateGroup group = AggregateGroup::fresh(op);
  for (AggregateState& state : group.states) state.add_present_rows(count);
  return group.finish(op);
}

}  // namespace velkor::query::walker
