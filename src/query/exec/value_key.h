// File: query/exec/value_key.h
//
// value_key: the canonical key text of a value, on which grouping,
// de-duplication and hash joins rest: two values are one group exactly when
// their keys are equal. Forms:
//   <null>  true  false  i:-5  f:1.5000000000  s:text  [k,k]  {a:k,b:k}
//   n:<uuid>  r:TYPE:<src>-><dst>  d:19782  dt:<micros>  p:[k,k,k]
//   b:<len>:<hex bytes>  v:<len>:<f32>;<f32>  v8:<len>:<scale>:<code>;<code>
// Floats print with ten decimals (ties to even, never an exponent); when
// those digits do not read back to the same double the shortest round-trip
// digits follow after "~", so distinct doubles never share a key. Bytes and
// vectors are keyed by content. Inside strings, map keys and edge types the
// characters \ , : ] } are escaped with a backslash, so the key of a compound
// value never mistakes text for structure and keys of different values never
// collide (values_identical values share a key; -0.0 and 0.0 do not, and
// every NaN shares f:NaN).
//
// Pure functions; thread-safe.
#pragma once

#include <string>

#include "core/runtime_value.h"
#include "query/exec/row.h"

namespace velkor::query {

std::string value_key(const core::RuntimeValue& value);
void append_value_key(std::string& out, const core::RuntimeValue& value);

// The key of a row, as the key of a map of its bindings.
std::string row_key(const Row& row);
void append_row_key(std::string& out, const Row& row);

}  // namespace velkor::query
