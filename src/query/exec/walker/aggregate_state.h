// File: query/exec/walker/aggregate_state.h
//
// AggregateState: one aggregate (count, sum, avg, min, max, collect) of one
// group, fed its argument values in row order and finished once. Aggregate
// and the fused scan aggregation (scan_aggregate.cc) both fold through it,
// so the two give the same values and the same failures:
//   - null values are dropped; with DISTINCT (ignored by min and max) a
//     value whose value key was already met in the group is dropped;
//   - sum and avg add Integers exactly (in 128 bits) and Floats with
//     compensated summation, so the result does not depend on the order the
//     values come in (the fused paths feed them in their own orders): sum of
//     Integers alone is an Integer, and one outside the 64-bit range fails
//     with "integer overflow in `sum`" as `+` does; with any Float, sum is
//     the Float nearest the exact total; avg is the Float nearest the exact
//     mean. A value of another kind fails at finish with "sum/avg requires
//     numeric values, got {}" naming the first such value;
//   - min keeps the first of equal values, max the last.
//
// Thread safety: a plain value, used by one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/result.h"
#include "core/runtime_value.h"
#include "query/exec/exec_error.h"
#include "query/exec/row.h"
#include "query/plan/logical_plan.h"

namespace velkor::query::walker {

class AggregateState {
 public:
  // `deduplicated`: the caller hands a DISTINCT aggregate each value of
  // the group once (batch/distinct_pairs.h), so the state keeps none.
  explicit AggregateState(const plan::AggregateEntry& entry, bool deduplicated = false);

  // One input row of count(*) (an entry without argument).
  void add_row() { ++rows_; }
  // `count` input rows at once.
  void add_rows(uint64_t count) { rows_ += count; }
  // `count` argument values known not to be null and all different, as a
  // count of scanned nodes sees them; only for count.
  void add_distinct_present(uint64_t count) { values_ += count; }
  // `count` input rows whose argument, when there is one, is present (a
  // node or relationship of the row, never null); only for count.
  void add_present_rows(uint64_t count) {
    if (has_argument_) {
      values_ += count;
    } else {
      rows_ += count;
    }
  }
  // One argument value.
  void add(core::RuntimeValue value);
  // One Integer argument value: add(value) without making a value of it.
  void add_integer(int64_t value);
  // One Float argument value: add(value) without making a value of it.
  void add_float(double value);
  // The same argument value of `times` input rows: add(value) that many
  // times, with sum, avg and count taking them at once.
  void add_repeated(const core::RuntimeValue& value, uint64_t times);
  // What `other` (a state of the same entry, not DISTINCT but for min and
  // max, no collect) was given, as if given `times` times: a partial state
  // folded apart (a row's relationships) merged with the row's weight.
  void merge(const AggregateState& other, uint64_t times);
  // The aggregate over what was added; the state is spent afterwards.
  core::Result<core::RuntimeValue, ExecError> finish();

 private:
  // min/max of plain numbers of one kind, kept in place in current_.
  template <class Number>
  void keep_extreme(Number value);
  plan::AggregateFunction function_;
  bool has_argument_;
  bool distinct_;
  uint64_t rows_ = 0;
  uint64_t values_ = 0;
  std::unordered_set<std::string> seen_;
  // sum and avg: the Integers' exact total, and the Floats' running sum
  // with its compensation (Neumaier) beside a plain sum that keeps
  // infinities and NaN as IEEE addition gives them.
  __int128 integer_sum_ = 0;
  double float_sum_ = 0;
  double float_compensation_ = 0;
  double plain_float_sum_ = 0;
  bool floating_ = false;
  // A merged Integer total left 128 bits: the sum overflows.
  bool overflowed_ = false;
  Span argument_span_;
  const char* bad_kind_ = nullptr;
  // min, max and collect
  std::optional<core::RuntimeValue> current_;
  core::RuntimeList collected_;
};

// One group of an Aggregate: its key values and a state per aggregate.
struct AggregateGroup {
  std::vector<core::RuntimeValue> keys;
  std::vector<AggregateState> states;

  // A group of fresh states for `op`'s aggregates, its keys still to come
  // (`deduplicated`: as for AggregateState).
  static AggregateGroup fresh(const plan::Aggregate& op, bool deduplicated = false);
  // The group's row: its keys, then each aggregate finished, under their
  // aliases; the first failure. The states are spent afterwards.
  core::Result<Row, ExecError> finish(const plan::Aggregate& op);
};

// The one row of an Aggregate without keys over `count` input rows whose
// arguments are all present (a count of scanned nodes): every aggregate
// takes them at once.
core::Result<Row, ExecError> present_rows_row(const plan::Aggregate& op, uint64_t count);

}  // namespace velkor::query::walker
