// File: query/exec/join_key.h
//
// join_key: the hash key of one join key value. Every two values that `=`
// holds equal get the same key (1 and 1.0, -0.0 and 0.0 meet; nodes by id;
// strings by bytes), and a null gets none, as `=` with null never holds.
// The key may also be shared by values that `=` keeps apart (all lists
// share one, NaN shares one with NaN, large integers may meet through their
// nearest double): the optimiser keeps every join equality in the join's
// residual, which decides.
//
// Pure; thread-safe.
#pragma once

#include <optional>
#include <string>

#include "core/runtime_value.h"

namespace velkor::query {

std::optional<std::string> join_key(const core::RuntimeValue& value);

}  // namespace velkor::query
