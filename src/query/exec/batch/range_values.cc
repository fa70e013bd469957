// A source's values kept sorted for counting comparisons (range_values.h).
#include "query/exec/batch/range_values.h"

#include <algorithm>
#include <cmath>

#include "query/exec/value_semantics.h"

namespace velkor::query::batch {
namespace {

// Integers of this size or more may differ from their nearest Float:
// beside Floats they are compared value by value, as the evaluator does.
constexpr int64_t kExactInFloat = int64_t{1} << 53;

// How many of the sorted `xs` are < bound (`lt`) and <= bound (`le`),
// as `less(x)` and `less_or_equal(x)` tell: both hold for a prefix.
template <class T, class Less, class LessOrEqual>
uint64_t count_sorted(const std::vector<T>& xs, BinaryOp op, Less less, LessOrEqual less_or_equal) {
  // Both predicates hold for a prefix of the ascending values, so a binary search finds where each
  // stops, and duplicates of the bound fall between the two ends. For 1, 3, 3, 5 and bound 3,
  // `less` holds for 1 value and `less_or_equal` for 3: kLt gives 1, kLe 3, kGt 4 - 3 = 1 and kGe
  // 4 - 1 = 3.
  const auto n = static_cast<uint64_t>(xs.size());
  switch (op) {
    case BinaryOp::kLt: return static_cast<uint64_t>(std::partition_point(xs.begin(), xs.end(), less) - xs.begin());
    case BinaryOp::kLe:
      return static_cast<uint64_t>(std::partition_point(xs.begin(), xs.end(), less_or_equal) - xs.begin());
    case BinaryOp::kGt:
      return n - static_cast<uint64_t>(std::partition_point(xs.begin(), xs.end(), less_or_equal) - xs.begin());
    case BinaryOp::kGe: return n - static_cast<uint64_t>(std::partition_point(xs.begin(), xs.end(), less) - xs.begin());
    default: return 0;
  }
}

bool holds(BinaryOp op, ValueOrder o) {
  // This test must come first: kLe and kGe below are written as "not the opposite order" and would
  // otherwise accept an unordered pair.
  if (o == ValueOrder::kUnordered) return false;
  switch (op) {
    case BinaryOp::kLt: return o == ValueOrder::kLess;
    case BinaryOp::kLe: return o != ValueOrder::kGreater;
    case BinaryOp::kGt: return o == ValueOrder::kGreater;
    case BinaryOp::kGe: return o != ValueOrder::kLess;
    default: return false;
  }
}

}  // namespace

// Appends row `i` unsorted, so seal() has to run after the last add() and before count(). Nulls
// are dropped here, which keeps them out of every count.
void RangeValues::add(const Vec& v, uint32_t i) {
  switch (v.kind) {
    case VecKind::kNull: return;
    case VecKind::kInt:
      if (v.nulls[i] == 0) ints_.push_back(v.ints[i]);
      return;
    case VecKind::kFloat:
      if (v.nulls[i] == 0) floats_.push_back(v.floats[i]);
      return;
    case VecKind::kString:
      if (v.nulls[i] == 0) strings_.emplace_back(v.strings[i]);
      return;
    default: break;
  }
  // Other vector kinds are read row by row, and an Integer, Float or String found there still
  // joins its typed vector. Only values of other types go to mixed_.
  core::RuntimeValue value = v.value_at(i);
  if (value.is_null()) return;
  if (const auto* x = value.get_if<int64_t>()) {
    ints_.push_back(*x);
  } else if (const auto* f = value.get_if<double>()) {
    floats_.push_back(*f);
  } else if (auto* s = value.get_if<std::string>()) {
    strings_.push_back(std::move(*s));
  } else {
    mixed_.push_back(std::move(value));
  }
}

// Picks one representation for all the values: a single sorted vector where binary search gives
// the evaluator's answer, else mixed_, which stays unsorted and is scanned.
void RangeValues::seal() {
  const bool numbers = !ints_.empty() || !floats_.empty();
  const bool nan = std::any_of(floats_.begin(), floats_.end(), [](double f) { return std::isnan(f); });
  const bool wide = !floats_.empty() && std::any_of(ints_.begin(), ints_.end(), [](int64_t x) {
    return x >= kExactInFloat || x <= -kExactInFloat;
  });
  // One such value moves the whole set to mixed_. NaN has no place in the order std::sort needs,
  // and numbers beside strings share no typed vector. Large Integers alone stay in ints_, since
  // they are wide only beside Floats.
  if (!mixed_.empty() || (numbers && !strings_.empty()) || nan || wide) {
    for (int64_t x : ints_) mixed_.emplace_back(x);
    for (double f : floats_) mixed_.emplace_back(f);
    for (std::string& s : strings_) mixed_.emplace_back(std::move(s));
    ints_ = {};
    floats_ = {};
    strings_ = {};
    kind_ = Kind::kMixed;
    return;
  }
  if (!strings_.empty()) {
    std::sort(strings_.begin(), strings_.end());
    kind_ = Kind::kStrings;
  } else if (!floats_.empty()) {
    // The Integers left here are below 2^53 in size, so the conversion is exact. Integers 1 and 2
    // with Float 1.5 become 1, 1.5, 2, and kGt 1 counts 2.
    for (int64_t x : ints_) floats_.push_back(static_cast<double>(x));
    ints_ = {};
    std::sort(floats_.begin(), floats_.end());
    kind_ = Kind::kFloats;
  } else if (!ints_.empty()) {
    std::sort(ints_.begin(), ints_.end());
    kind_ = Kind::kInts;
  }
}

uint64_t RangeValues::count(BinaryOp op, const core::RuntimeValue& bound) const {
  // A comparison with null is never true, so no value counts.
  if (bound.is_null()) return 0;
  switch (kind_) {
    case Kind::kEmpty: return 0;
    case Kind::kInts: return count_ints(op, bound);
    case Kind::kFloats:
      // Rounding a large Integer bound cannot reorder it against the converted Integers: they are
      // all below 2^53 in size, and such a bound rounds to 2^53 or beyond.
      if (const auto* x = bound.get_if<int64_t>()) return count_floats(op, static_cast<double>(*x));
      if (const auto* f = bound.get_if<double>()) return count_floats(op, *f);
      return 0;
    case Kind::kStrings:
      if (const auto* s = bound.get_if<std::string>()) return count_strings(op, *s);
      return 0;
    case Kind::kMixed: return count_mixed(op, bound);
  }
  return 0;
}

uint64_t RangeValues::count_ints(BinaryOp op, const core::RuntimeValue& bound) const {
  if (const auto* x = bound.get_if<int64_t>()) {
    const int64_t b = *x;
    return count_sorted(
        ints_, op, [b](int64_t v) { return v < b; }, [b](int64_t v) { return v <= b; });
  }
  if (const auto* f = bound.get_if<double>()) {
    // An Integer meets a Float as a Float, as the evaluator compares them;
    // the conversion keeps the order, so the sorted Integers stay split.
    const double b = *f;
    if (std::isnan(b)) return 0;
    return count_sorted(
        ints_, op, [b](int64_t v) { return static_cast<double>(v) < b; },
        [b](int64_t v) { return static_cast<double>(v) <= b; });
  }
  return 0;
}

uint64_t RangeValues::count_floats(BinaryOp op, double bound) const {
  // Without this test both predicates would be false for each value, and kGt and kGe would count
  // the whole vector.
  if (std::isnan(bound)) return 0;
  return count_sorted(
      floats_, op, [bound](double v) { return v < bound; }, [bound](double v) { return v <= bound; });
}

uint64_t RangeValues::count_strings(BinaryOp op, const std::string& bound) const {
  return count_sorted(
      strings_, op, [&bound](const std::string& v) { return v < bound; },
      [&bound](const std::string& v) { return v <= bound; });
}

// Linear in the number of values for each bound, unlike the binary searches above. Values that
// order_values finds unordered against the bound add nothing.
uint64_t RangeValues::count_mixed(BinaryOp op, const core::RuntimeValue& bound) const {
  uint64_t n = 0;
  for (const core::RuntimeValue& v : mixed_) n += holds(op, order_values(v, bound)) ? 1 : 0;
  return n;
}

// The number and mixed vectors are charged by capacity, so room left over from growth counts too.
size_t RangeValues::bytes() const {
  size_t n = ints_.capacity() * sizeof(int64_t) + floats_.capacity() * sizeof(double) +
             mixed_.capacity() * sizeof(core::RuntimeValue);
  for (const std::string& s : strings_) n += sizeof(std::string) + s.capacity();
  return n + sizeof(RangeValues);
}

}  // namespace velkor::query::batch
