/*
 * Evaluates property predicates at two levels: against one row's value, and against a column
 * chunk's statistics to decide whether the chunk can be skipped. The two levels use separate
 * comparisons, since a row test must be exact while a chunk test may only rule out what cannot
 * match. A missing order therefore fails a row comparison but keeps a chunk. An IN list is reduced
 * to its smallest and largest literal for the chunk test, and the row test then tries each
 * literal.
 */
#include "storage/sst/property_predicate.h"

#include <cmath>

namespace velkor::storage {
namespace {

using Kind = PredicateScalar::Kind;
using Ordering = std::optional<std::weak_ordering>;

// Needs only operator<, and two values that are not less either way come out equivalent. NaN would
// therefore equal everything, so float callers test for it first.
template <class T>
std::weak_ordering order(const T& a, const T& b) {
  return a < b ? std::weak_ordering::less : b < a ? std::weak_ordering::greater
                                                  : std::weak_ordering::equivalent;
}

// Unsigned byte-wise order; std::string compares as unsigned char.
std::weak_ordering order_bytes(std::string_view a, std::string_view b) {
  int c = a.compare(b);
  return c < 0 ? std::weak_ordering::less : c > 0 ? std::weak_ordering::greater
                                                  : std::weak_ordering::equivalent;
}

// The query engine's float order: NaN against anything has no order.
Ordering order_floats(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::nullopt;
  return order(a, b);
}

// An empty ordering makes this and the next two helpers false, so an unordered pair satisfies no
// comparison, not even <= or >=.
bool is_equal(Ordering o) { return o && *o == 0; }
bool is_less(Ordering o) { return o && *o < 0; }
bool is_greater(Ordering o) { return o && *o > 0; }

bool is_nan(const PredicateScalar& s) {
  return (s.kind == Kind::kFloat32 || s.kind == Kind::kFloat64) && std::isnan(s.f);
}

}  // namespace

const char* predicate_scalar_kind_name(Kind kind) {
  switch (kind) {
    case Kind::kBool: return "Bool";
    case Kind::kInt32: return "Int32";
    case Kind::kInt64: return "Int64";
    case Kind::kFloat32: return "Float32";
    case Kind::kFloat64: return "Float64";
    case Kind::kUtf8: return "Utf8";
    case Kind::kLargeUtf8: return "LargeUtf8";
    case Kind::kBytes: return "Binary";
    case Kind::kDate: return "Date32";
    case Kind::kTimestamp: return "TimestampMicrosUtc";
  }
  return "Bool";
}

// Orders two literals or statistics bounds, which must be of the same kind: even Int32 against
// Int64 gives nullopt, and the callers then keep the chunk.
Ordering compare_scalars(const PredicateScalar& a, const PredicateScalar& b) {
  if (a.kind != b.kind) return std::nullopt;
  switch (a.kind) {
    case Kind::kBool: return order(a.b, b.b);
    case Kind::kInt32:
    case Kind::kInt64:
    case Kind::kDate:
    case Kind::kTimestamp: return order(a.i, b.i);
    case Kind::kFloat32:
    case Kind::kFloat64:
      // Pruning stays conservative: an unordered pair counts as Equal.
      if (std::isnan(a.f) || std::isnan(b.f)) return std::weak_ordering::equivalent;
      return order(a.f, b.f);
    case Kind::kUtf8:
    case Kind::kLargeUtf8:
    case Kind::kBytes: return order_bytes(a.s, b.s);
  }
  return std::nullopt;
}

// Looser than compare_scalars: a stored value has fewer kinds than a literal, so one integer value
// can meet Int32, Int64, date or timestamp literals. Pairs that do not fit give nullopt and so
// match nothing.
Ordering compare_value_with_scalar(const core::PropertyValue& value, const PredicateScalar& s) {
  using VK = core::PropertyValue::Kind;
  switch (value.kind()) {
    case VK::kBool:
      if (s.kind == Kind::kBool) return order(*value.get_if<bool>(), s.b);
      return std::nullopt;
    case VK::kI64: {
      int64_t v = *value.get_if<int64_t>();
      if (s.kind == Kind::kInt32 || s.kind == Kind::kDate || s.kind == Kind::kInt64 ||
          s.kind == Kind::kTimestamp) {
        return order(v, s.i);
      }
      // As in the query engine: the integer as the nearest double.
      if (s.kind == Kind::kFloat32 || s.kind == Kind::kFloat64) return order_floats(static_cast<double>(v), s.f);
      return std::nullopt;
    }
    case VK::kF64: {
      double v = *value.get_if<double>();
      if (s.kind == Kind::kFloat32 || s.kind == Kind::kFloat64) return order_floats(v, s.f);
      // The literal is rounded to a double, so 9007199254740993 compares as 9007199254740992. Date
      // and timestamp literals are not accepted against a float value.
      if (s.kind == Kind::kInt32 || s.kind == Kind::kInt64) return order_floats(v, static_cast<double>(s.i));
      return std::nullopt;
    }
    case VK::kStr:
      if (s.kind == Kind::kUtf8 || s.kind == Kind::kLargeUtf8) {
        return order_bytes(*value.get_if<std::string>(), s.s);
      }
      return std::nullopt;
    case VK::kBytes:
      if (s.kind == Kind::kBytes) {
        const auto& data = value.get_if<core::Bytes>()->data;
        return order_bytes(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()),
                           s.s);
      }
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

bool predicate_matches(const PropertyPredicate& p, const core::PropertyValue* value) {
  using Op = PropertyPredicate::Op;
  // A missing property and a stored null are treated alike. Both null operators must be answered
  // before the early return, which makes every other operator false for an absent value.
  bool absent = value == nullptr || value->is_null();
  if (p.op == Op::kIsNull) return absent;
  if (p.op == Op::kIsNotNull) return !absent;
  if (absent) return false;
  if (p.op == Op::kIn) {
    for (const PredicateScalar& s : p.values) {
      // A literal of an unsuitable kind, or a NaN, is never equal, so it is passed over and the
      // rest of the list still counts.
      if (is_equal(compare_value_with_scalar(*value, s))) return true;
    }
    return false;
  }
  Ordering c = compare_value_with_scalar(*value, p.value);
  switch (p.op) {
    case Op::kEq: return is_equal(c);
    case Op::kLt: return is_less(c);
    case Op::kLe: return is_less(c) || is_equal(c);
    case Op::kGt: return is_greater(c);
    case Op::kGe: return is_greater(c) || is_equal(c);
    default: return false;
  }
}

// False means that no row of the chunk can match; true only means that this cannot be ruled out.
// Missing bounds, differing kinds and statistics of another property therefore all give true.
bool stats_may_match(const PropertyPredicate& p, const ChunkStats& stats) {
  using Op = PropertyPredicate::Op;
  if (stats.property != p.property) return true;
  // A NaN bound says nothing about where the chunk's values lie, and a NaN
  // literal is left to the row test: neither prunes.
  bool comparison = p.op <= Op::kGe;
  // `comparison` relies on the declaration order of Op, so an operator added before kGe would be
  // included in this test.
  if (comparison && (is_nan(p.value) || (stats.min && is_nan(*stats.min)) ||
                     (stats.max && is_nan(*stats.max)))) {
    return true;
  }
  switch (p.op) {
    case Op::kEq: {
      if (!stats.min || !stats.max) return true;
      Ordering lo = compare_scalars(*stats.min, p.value);
      Ordering hi = compare_scalars(p.value, *stats.max);
      if (!lo || !hi) return true;
      // Keeps the chunk when min <= literal <= max. For bounds 10 and 20, the literal 15 keeps it,
      // while 25 fails the second test and prunes it.
      return *lo <= 0 && *hi <= 0;
    }
    case Op::kLt: {
      if (!stats.min) return true;
      Ordering c = compare_scalars(*stats.min, p.value);
      // The smallest value decides: if it is not below the literal, no other value is. With a
      // minimum of 10, `< 10` prunes and `<= 10` does not.
      return !c || *c < 0;
    }
    case Op::kLe: {
      if (!stats.min) return true;
      Ordering c = compare_scalars(*stats.min, p.value);
      return !c || *c <= 0;
    }
    case Op::kGt: {
      if (!stats.max) return true;
      Ordering c = compare_scalars(*stats.max, p.value);
      // Mirrors the less-than case with the largest value: a maximum of 20 prunes `> 20` but keeps
      // `>= 20`.
      return !c || *c > 0;
    }
    case Op::kGe: {
      if (!stats.max) return true;
      Ordering c = compare_scalars(*stats.max, p.value);
      return !c || *c >= 0;
    }
    // An unknown null count keeps the chunk; only a known count of 0 rules out nulls.
    case Op::kIsNull: return !stats.null_count || *stats.null_count > 0;
    case Op::kIsNotNull: return true;
    case Op::kIn: {
      // An empty list matches no row in predicate_matches either, so the chunk can go whatever its
      // statistics say.
      if (p.values.empty()) return false;
      auto bounds = in_list_bounds(p.values);
      if (!bounds) return true;
      // Tests whether the list's range overlaps the chunk's. For a chunk of 10 to 20, the list {1,
      // 5} prunes, but {5, 100} keeps the chunk though neither literal lies inside it.
      return stats_may_match(PropertyPredicate::compare(Op::kGe, p.property, bounds->first), stats) &&
             stats_may_match(PropertyPredicate::compare(Op::kLe, p.property, bounds->second), stats);
    }
  }
  return true;
}

// Finds both ends in one pass; a single literal is both. A NaN in first place compares as
// equivalent to every float of its kind, so it stays as both bounds and stats_may_match then keeps
// the chunk.
std::optional<std::pair<PredicateScalar, PredicateScalar>> in_list_bounds(
    const std::vector<PredicateScalar>& values) {
  if (values.empty()) return std::nullopt;
  const PredicateScalar* lo = &values[0];
  const PredicateScalar* hi = &values[0];
  for (size_t i = 1; i < values.size(); ++i) {
    Ordering c = compare_scalars(values[i], *lo);
    // Literals of mixed kinds have no common range, so no bounds are given.
    if (!c) return std::nullopt;
    if (*c < 0) lo = &values[i];
    Ordering d = compare_scalars(values[i], *hi);
    if (!d) return std::nullopt;
    if (*d > 0) hi = &values[i];
  }
  // Copies both literals, so the result does not depend on the list staying alive.
  return std::make_pair(*lo, *hi);
}

}  // namespace velkor::storage
