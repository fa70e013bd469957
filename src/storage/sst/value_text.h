// File: storage/sst/value_text.h
//
// The plain display of a 64-bit float inside the node table writer's
// messages: shortest digits, positional, no exponent (1e39 prints as 1
// followed by 39 zeros, 1.5 as 1.5, 2.0 as 2). Values themselves are shown
// in their debug form, core::property_value_debug.
//
// Pure function; thread-safe.
#pragma once

#include <string>

namespace velkor::storage {

std::string f64_display(double value);

}  // namespace velkor::storage
