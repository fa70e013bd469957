// File: storage/sst/value_text.h
//
// Texts of property values inside the node table writer's messages: the
// debug rendering (kind name with its payload in parentheses, e.g. I64(5),
// Str("a"), F64(1e39), VecI8 { codes: [1, -2], scale: 0.5 }) and the plain
// display of a 64-bit float (shortest digits, positional, no exponent:
// 1e39 prints as 1 followed by 39 zeros, 1.5 as 1.5, 2.0 as 2).
//
// Pure functions; thread-safe.
#pragma once

#include <string>

#include "core/property_value.h"

namespace velkor::storage {

std::string property_value_debug(const core::PropertyValue& value);
std::string f64_display(double value);

}  // namespace velkor::storage
