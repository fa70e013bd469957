// sum and avg over one group, against totals worked out by hand: Integers
// add exactly whatever their order, an Integer total outside 64 bits fails,
// and Floats give the Float nearest the exact total or mean.
#include "query/exec/walker/aggregate_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace velkor::query::walker {
namespace {

using core::RuntimeValue;
using F = plan::AggregateFunction;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

core::Result<RuntimeValue, ExecError> fold(F function, std::vector<RuntimeValue> values, bool distinct = false) {
  Expr argument;
  argument.span = Span{7, 10};
  AggregateState state(plan::AggregateEntry{"s", function, distinct, argument});
  for (RuntimeValue& v : values) state.add(std::move(v));
  return state.finish();
}

TEST(AggregateStateSum, IntegersAddExactlyInAnyOrder) {
  struct Case {
    std::vector<RuntimeValue> values;
    std::optional<int64_t> sum;  // none: overflow
  };
  const Case cases[] = {
      {{kMax, int64_t{1}}, std::nullopt},
      {{kMin, int64_t{-1}}, std::nullopt},
      {{kMax, int64_t{1}, int64_t{-1}}, kMax},
      {{kMax, kMin, kMax}, kMax - 1},
      {{kMax - 1, int64_t{1}}, kMax},
      {{kMin + 1, int64_t{-1}, RuntimeValue()}, kMin},
  };
  for (const Case& c : cases) {
    std::vector<RuntimeValue> values = c.values;
    // Every order of the values, nulls last.
    auto before = [](const RuntimeValue& a, const RuntimeValue& b) {
      return a.is_null() ? false : b.is_null() ? true : *a.get_if<int64_t>() < *b.get_if<int64_t>();
    };
    std::sort(values.begin(), values.end(), before);
    do {
      auto sum = fold(F::kSum, values);
      if (c.sum) {
        ASSERT_TRUE(sum.ok()) << sum.error().text();
        EXPECT_EQ(*sum, RuntimeValue(*c.sum));
      } else {
        ASSERT_FALSE(sum.ok());
        EXPECT_EQ(sum.error().text(), "EvalError: integer overflow in `sum` at [7..10)");
      }
    } while (std::next_permutation(values.begin(), values.end(), before));
  }
  EXPECT_EQ(fold(F::kSum, {kMax, kMax, int64_t{1}}, /*distinct=*/true).error().text(),
            "EvalError: integer overflow in `sum` at [7..10)");
  EXPECT_EQ(*fold(F::kSum, {kMax, kMax}, /*distinct=*/true), RuntimeValue(kMax));
}

TEST(AggregateStateSum, FloatsAndMeansAreTheNearestToTheExactValue) {
  // 2^63 - 1 + 0.5 is nearest 2^63; 1e16 + 1 + 1 is 1e16 + 2 exactly.
  EXPECT_EQ(*fold(F::kSum, {kMax, 0.5}), RuntimeValue(9223372036854775808.0));
  EXPECT_EQ(*fold(F::kSum, {1e16, int64_t{1}, int64_t{1}}), RuntimeValue(1e16 + 2));
  EXPECT_EQ(*fold(F::kSum, {0.1, 0.2, 0.3}), RuntimeValue(0.6));
  EXPECT_EQ(*fold(F::kAvg, {0.1, 0.2, 0.3}), RuntimeValue(0.2));
  EXPECT_EQ(*fold(F::kAvg, {kMax, kMax, kMax, kMax}), RuntimeValue(9223372036854775808.0));
  EXPECT_EQ(*fold(F::kAvg, {kMax, int64_t{1}}), RuntimeValue(4611686018427387904.0));
  EXPECT_EQ(*fold(F::kAvg, {kMin, kMin}), RuntimeValue(-9223372036854775808.0));
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(*fold(F::kSum, {inf, int64_t{1}}), RuntimeValue(inf));
  EXPECT_TRUE(std::isnan(*fold(F::kSum, {inf, -inf})->get_if<double>()));
  EXPECT_EQ(*fold(F::kSum, {RuntimeValue(), RuntimeValue()}), RuntimeValue());
}

// A partial state merged `times` times answers as its values added that
// many times one by one: count, sum, avg, min and max, nulls skipped, an
// Integer total past 64 bits an overflow, no values a null.
TEST(AggregateStateMerge, AnswersAsTheRepeatedValues) {
  struct Case {
    F function;
    std::vector<RuntimeValue> values;
    uint64_t times;
  };
  const Case cases[] = {
      {F::kCount, {int64_t{3}, RuntimeValue(), 2.5}, 4},
      {F::kSum, {int64_t{3}, RuntimeValue(), int64_t{-7}}, 5},
      {F::kSum, {int64_t{3}, 0.25}, 3},
      {F::kSum, {RuntimeValue()}, 2},
      {F::kSum, {kMax / 2, int64_t{1}}, 2},
      {F::kSum, {kMax / 2, int64_t{2}}, 2},
      {F::kAvg, {int64_t{1}, int64_t{2}, 4.0}, 3},
      {F::kMin, {int64_t{5}, 2.0, int64_t{2}}, 2},
      {F::kMax, {int64_t{5}, RuntimeValue(), 5.0}, 6},
  };
  for (const Case& c : cases) {
    Expr argument;
    argument.span = Span{7, 10};
    const plan::AggregateEntry entry{"s", c.function, false, argument};
    AggregateState part(entry);
    for (const RuntimeValue& v : c.values) part.add(v);
    // A value before the merge, but where it would decide min or max.
    const bool extreme = c.function == F::kMin || c.function == F::kMax;
    AggregateState merged(entry);
    if (!extreme) merged.add(int64_t{1});
    merged.merge(part, c.times);
    AggregateState repeated(entry);
    if (!extreme) repeated.add(int64_t{1});
    for (uint64_t k = 0; k < c.times; ++k) {
      for (const RuntimeValue& v : c.values) repeated.add(v);
    }
    auto got = merged.finish();
    auto want = repeated.finish();
    ASSERT_EQ(got.ok(), want.ok());
    if (got.ok()) {
      EXPECT_EQ(*got, *want);
    } else {
      EXPECT_EQ(got.error().text(), want.error().text());
    }
  }
}

}  // namespace
}  // namespace velkor::query::walker
