// RangeValues' counts against a plain count of the values for which the
// comparison holds, worked out here from Cypher's rules (numbers by value,
// Strings with Strings, Booleans with Booleans, anything with Null or NaN
// never), over lists of one kind and of mixed kinds, with ties, and bounds
// of every kind.
#include "query/exec/batch/range_values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace velkor::query::batch {
namespace {

using core::RuntimeValue;

// -1, 0, 1, or none when the pair is not ordered.
std::optional<int> order(const RuntimeValue& a, const RuntimeValue& b) {
  // Integers go through double before the comparison, so an Integer beside a Float is rounded as a
  // Float holds it: 2^53 + 1 becomes 2^53 and ties with the Float 2^53.
  auto number = [](const RuntimeValue& v) -> std::optional<long double> {
    if (const auto* i = v.get_if<int64_t>()) return static_cast<long double>(static_cast<double>(*i));
    if (const auto* f = v.get_if<double>()) return *f;
    return std::nullopt;
  };
  // Asks only `<`, so neither side smaller means a tie: -0.0 and 0.0 give 0, and Strings follow
  // std::string's byte order.
  auto sign = [](auto x, auto y) { return x < y ? -1 : (y < x ? 1 : 0); };
  const auto* ai = a.get_if<int64_t>();
  const auto* bi = b.get_if<int64_t>();
  // Two Integers must be compared before `number` can round them: 2^53 + 1 and 2^53 would tie as
  // doubles, yet here the first is greater.
  if (ai != nullptr && bi != nullptr) return sign(*ai, *bi);
  if (auto x = number(a), y = number(b); x && y) {
    // A NaN has to leave here, since `sign` would find neither side smaller and call it a tie,
    // which <= and >= would count.
    if (std::isnan(static_cast<double>(*x)) || std::isnan(static_cast<double>(*y))) return std::nullopt;
    return sign(*x, *y);
  }
  if (const auto* x = a.get_if<std::string>(); x != nullptr && b.get_if<std::string>() != nullptr) {
    return sign(*x, *b.get_if<std::string>());
  }
  if (const auto* x = a.get_if<bool>(); x != nullptr && b.get_if<bool>() != nullptr) {
    return sign(*x, *b.get_if<bool>());
  }
  return std::nullopt;
}

uint64_t plain_count(const std::vector<RuntimeValue>& values, BinaryOp op, const RuntimeValue& bound) {
  uint64_t n = 0;
  for (const RuntimeValue& v : values) {
    std::optional<int> o = order(v, bound);
    // An unordered pair counts for no operator, so the counts of < and >= need not add up to the
    // list's size.
    if (!o) continue;
    // For the list 3, 1, 2, 2, Null, -5, 2 and the bound 2 this gives 2 for <, 5 for <=, 1 for >
    // and 4 for >=. The last arm stands for kGe, the only other operator the test passes.
    const bool holds = op == BinaryOp::kLt   ? *o < 0
                       : op == BinaryOp::kLe ? *o <= 0
                       : op == BinaryOp::kGt ? *o > 0
                                             : *o >= 0;
    n += holds ? 1 : 0;
  }
  return n;
}

TEST(RangeValues, CountsAsTheComparisonOfEachValue) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // 2^53 + 1 is the smallest positive Integer a double cannot hold. Beside 2.5 it makes a list of
  // numbers that cannot all become Floats exactly.
  const int64_t big = (int64_t{1} << 53) + 1;
  const std::vector<std::vector<RuntimeValue>> lists = {
      {},
      {RuntimeValue{}},
      {3, 1, 2, 2, RuntimeValue{}, -5, 2},
      {1.5, 2.0, -0.0, 0.0, 2.0, 7.25},
      {2, 2.0, 1.5, 3, -1, 2, RuntimeValue{}},
      {"b", "a", "ab", "", "b", "\xc3\xa9"},
      {1, "1", 2.5},
      {true, false, true},
      {1, true},
      {1.0, nan, 3},
      {big, big - 2, 3},
      {big, 2.5, 3},
      {RuntimeValue{core::RuntimeList{}}, 1},
  };
  // The bounds big - 1 and the Float of big have the same value as doubles, but big is greater
  // than the first and ties with the second.
  const std::vector<RuntimeValue> bounds = {RuntimeValue{}, 2, 2.0, 1.75, -0.0, nan, -100, big, big - 1,
                                            static_cast<double>(big), "b", "", "1", true, false,
                                            RuntimeValue{core::RuntimeList{}}};
  for (size_t l = 0; l < lists.size(); ++l) {
    const std::vector<RuntimeValue>& list = lists[l];
    RangeValues values;
    Vec v = vec_from_values(list, [&] {
      std::vector<uint32_t> all(list.size());
      for (uint32_t i = 0; i < all.size(); ++i) all[i] = i;
      return all;
    }());
    // Nulls are added like any other row, so that `add` itself has to leave them out.
    for (uint32_t i = 0; i < list.size(); ++i) values.add(v, i);
    values.seal();
    for (const RuntimeValue& bound : bounds) {
      for (BinaryOp op : {BinaryOp::kLt, BinaryOp::kLe, BinaryOp::kGt, BinaryOp::kGe}) {
        EXPECT_EQ(values.count(op, bound), plain_count(list, op, bound))
            << "list " << l << " op " << static_cast<int>(op) << " bound kind " << static_cast<int>(bound.kind());
      }
    }
  }
}

}  // namespace
}  // namespace velkor::query::batch
