// File: storage/sst/property_predicate.h
//
// Property predicates pushed down into label scans: a comparison of one
// named property with typed constants. They are tested twice:
//   - against column-chunk statistics (stats_may_match), to skip row groups
//     that provably hold no match; this only prunes, so it may keep too much;
//   - against each decoded row value (predicate_matches), which decides.
//
// The row test follows the query engine's comparison rules, so a pushed-down
// predicate keeps exactly the rows the engine's own filter would: a NaN on
// either side has no order and satisfies no comparison (=, <, <=, >, >=,
// IN), and an integer meets a float as the nearest double (1 = 1.0).
// The statistics test orders NaN as Equal to everything, and never prunes
// on a NaN bound or literal (such a bound says nothing about the chunk).
//
// All functions are pure; predicates are read-only values safe to share.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/property_value.h"

namespace velkor::storage {

// A typed constant. Kinds in their fixed order (the first ten data types).
struct PredicateScalar {
  enum class Kind : unsigned char {
    kBool = 0, kInt32, kInt64, kFloat32, kFloat64, kUtf8, kLargeUtf8, kBytes, kDate, kTimestamp
  };
  Kind kind = Kind::kBool;
  bool b = false;
  int64_t i = 0;        // Int32, Int64, Date, Timestamp
  double f = 0.0;       // Float32 (held exactly), Float64
  std::string s;        // Utf8, LargeUtf8, Bytes

  static PredicateScalar boolean(bool v) { PredicateScalar p; p.kind = Kind::kBool; p.b = v; return p; }
  static PredicateScalar int32(int32_t v) { return integral(Kind::kInt32, v); }
  static PredicateScalar int64(int64_t v) { return integral(Kind::kInt64, v); }
  static PredicateScalar date(int32_t v) { return integral(Kind::kDate, v); }
  static PredicateScalar timestamp(int64_t v) { return integral(Kind::kTimestamp, v); }
  static PredicateScalar float32(float v) { return floating(Kind::kFloat32, v); }
  static PredicateScalar float64(double v) { return floating(Kind::kFloat64, v); }
  static PredicateScalar utf8(std::string v) { return text(Kind::kUtf8, std::move(v)); }
  static PredicateScalar large_utf8(std::string v) { return text(Kind::kLargeUtf8, std::move(v)); }
  static PredicateScalar bytes(std::string v) { return text(Kind::kBytes, std::move(v)); }

  friend bool operator==(const PredicateScalar&, const PredicateScalar&) = default;

 private:
  static PredicateScalar integral(Kind k, int64_t v) { PredicateScalar p; p.kind = k; p.i = v; return p; }
  static PredicateScalar floating(Kind k, double v) { PredicateScalar p; p.kind = k; p.f = v; return p; }
  static PredicateScalar text(Kind k, std::string v) { PredicateScalar p; p.kind = k; p.s = std::move(v); return p; }
};

// The kind name: "Bool", "Int32", "Int64", "Float32", "Float64", "Utf8",
// "LargeUtf8", "Binary", "Date32", "TimestampMicrosUtc" (the statistics JSON names).
const char* predicate_scalar_kind_name(PredicateScalar::Kind kind);

struct PropertyPredicate {
  enum class Op : unsigned char { kEq = 0, kLt, kLe, kGt, kGe, kIsNull, kIsNotNull, kIn };
  Op op = Op::kEq;
  std::string property;  // the plain property name (no "prop_" prefix)
  PredicateScalar value;               // Eq, Lt, Le, Gt, Ge
  std::vector<PredicateScalar> values;  // In (possibly empty)

  static PropertyPredicate compare(Op op, std::string property, PredicateScalar value) {
    return {op, std::move(property), std::move(value), {}};
  }
  static PropertyPredicate is_null(std::string property) { return {Op::kIsNull, std::move(property), {}, {}}; }
  static PropertyPredicate is_not_null(std::string property) {
    return {Op::kIsNotNull, std::move(property), {}, {}};
  }
  static PropertyPredicate in(std::string property, std::vector<PredicateScalar> values) {
    return {Op::kIn, std::move(property), {}, std::move(values)};
  }

  friend bool operator==(const PropertyPredicate&, const PropertyPredicate&) = default;
};

// What one column chunk's statistics say about one property.
struct ChunkStats {
  std::string property;
  std::optional<PredicateScalar> min;
  std::optional<PredicateScalar> max;
  std::optional<uint64_t> null_count;
};

// Orders a relative to b; nullopt when the kinds differ (no widening). For
// statistics: a float NaN on either side orders as Equal.
std::optional<std::weak_ordering> compare_scalars(const PredicateScalar& a,
                                                  const PredicateScalar& b);

// Orders a stored value relative to a scalar, under the row rules: Bool with
// Bool; I64 with Int32, Date (sign-extended), Int64, Timestamp; I64 and F64
// with Float32, Float64, and F64 with Int32, Int64, as doubles (NaN has no
// order); Str with Utf8, LargeUtf8; Bytes with Bytes. Every other pairing
// has no order.
std::optional<std::weak_ordering> compare_value_with_scalar(const core::PropertyValue& value,
                                                            const PredicateScalar& scalar);

// The row test; `value` is the row's value of the property, or null when the
// row has none.
bool predicate_matches(const PropertyPredicate& predicate, const core::PropertyValue* value);

// False only when the statistics prove no row of the chunk satisfies the predicate.
bool stats_may_match(const PropertyPredicate& predicate, const ChunkStats& stats);

// Smallest and largest element of a non-empty In list; nullopt when two
// elements cannot be ordered.
std::optional<std::pair<PredicateScalar, PredicateScalar>> in_list_bounds(
    const std::vector<PredicateScalar>& values);

}  // namespace velkor::storage
