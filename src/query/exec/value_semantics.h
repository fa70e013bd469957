// File: query/exec/value_semantics.h
//
// The value semantics of the query engine, fixed once for every operator:
//   cypher_equals      simple CASE and stored-property matches: numbers
//                      across Integer and Float, lists and maps
//                      element-wise by identity, nodes by id, relationships
//                      by type and endpoints; Null, Bytes, vectors and
//                      paths never equal.
//   equality_truth     the three-valued form that `=`, `<>` and IN use:
//                      unknown when a Null decides, at the top or inside
//                      lists and maps ([1, 2] = [1, null] is unknown, but
//                      [1, 2] = [3, null] and [1] = [1, null] are false);
//                      elements keep their kind ([1] = [1.0] is false).
//   values_identical   strict structural identity, kind included ([1] and
//                      [1.0] differ; NaN is not identical to itself).
//   order_values       the partial order of comparisons and sorts: booleans,
//                      numbers, strings (bytes), dates, date-times; every
//                      other pair, and anything with Null or NaN, Unordered.
//   to_display_string  the text of a value in string concatenation and
//                      tostring: shortest positional float digits (1.0 -> 1,
//                      1e21 -> 1 and 21 zeros, -0.0 -> -0), strings as they
//                      are, other compound kinds in their debug form.
//
// Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>

#include "core/runtime_value.h"

namespace velkor::query {

enum class ValueOrder : unsigned char { kLess = 0, kEqual, kGreater, kUnordered };

bool cypher_equals(const core::RuntimeValue& a, const core::RuntimeValue& b);
// std::nullopt is unknown.
std::optional<bool> equality_truth(const core::RuntimeValue& a, const core::RuntimeValue& b);
bool values_identical(const core::RuntimeValue& a, const core::RuntimeValue& b);
bool maps_identical(const core::RuntimeMap& a, const core::RuntimeMap& b);
ValueOrder order_values(const core::RuntimeValue& a, const core::RuntimeValue& b);

std::string to_display_string(const core::RuntimeValue& value);
void append_display_string(std::string& out, const core::RuntimeValue& value);
// The shortest positional text of a double (the Float rule above).
void append_float_display(std::string& out, double value);

// RuntimeValue::type_name: NULL, BOOLEAN, INTEGER, ... (VECTOR for both
// vector kinds).
inline const char* type_name(const core::RuntimeValue& value) {
  return core::runtime_type_name(value.kind());
}

}  // namespace velkor::query
