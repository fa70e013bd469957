// File: query/exec/functions/functions.h
//
// call_function: the built-in scalar functions of Cypher expressions,
// selected by exact lower-case name (the evaluator lower-cases A-Z of the
// dotted name). Conventions: one-argument functions check their count first
// ("`{}` expects exactly 1 argument"); a Null argument gives Null unless a
// function says otherwise; one-argument functions give Null on kinds they
// do not handle; an unknown name fails with "function `{}` is not supported
// in v0" and `unsupported` set. Aggregates never reach here.
//
// Families live in one file each (math, string, list, conversion, graph,
// temporal, vector, scoring); each registers its functions in the table.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/runtime_value.h"
#include "query/exec/expr_eval.h"

namespace velkor::query {

EvalResult call_function(std::string_view name, std::vector<core::RuntimeValue>& args,
                         const Span& span, EvalContext& ctx);

// The integers range(start, end[, step]) makes, in order: start + i * step
// for i below count.
struct IntegerRange {
  int64_t start = 0;
  int64_t step = 1;
  uint64_t count = 0;

  int64_t at(uint64_t i) const {
    return static_cast<int64_t>(static_cast<__int128>(start) + static_cast<__int128>(i) * step);
  }
};

// range's arguments checked as range checks them: its integers, nothing
// when it gives Null, or its failure. For a caller that walks the integers
// without building the list.
core::Result<std::optional<IntegerRange>, EvalError> range_arguments(std::vector<core::RuntimeValue>& args,
                                                                     const Span& span, EvalContext& ctx);

// Whether `name` (lower case) is a built-in scalar function.
bool is_builtin_function(std::string_view name);

// The Float vector of a value for the vector functions and vector search:
// Null gives nullopt; Lists of numbers, Vectors and Vector8s give their
// elements; anything else fails, messages prefixed by `context`.
core::Result<std::optional<std::vector<float>>, EvalError> vector_from_value(
    const core::RuntimeValue& value, std::string_view context, const Span& span);

}  // namespace velkor::query
