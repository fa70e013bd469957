// File: query/exec/functions/function_support.h
//
// What the function families share: the call record each function receives,
// the table entry that names it, and the common checks and texts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/runtime_value.h"
#include "query/exec/built_memory.h"
#include "query/exec/expr_eval.h"
#include "query/exec/stop_poll.h"
#include "query/exec/value_bytes.h"
#include "query/exec/value_semantics.h"

namespace velkor::query::functions {

struct Call {
  std::string_view name;  // lower case, as called
  std::vector<core::RuntimeValue>& args;
  const Span& span;
  EvalContext& ctx;

  EvalError error(std::string message) const { return eval_error(std::move(message), span); }
  core::Err<EvalError> fail(std::string message) const { return core::Err(error(std::move(message))); }
};

using Function = EvalResult (*)(Call&);

struct FunctionEntry {
  std::string_view name;
  Function fn;
};

// The entries of each family.
std::vector<FunctionEntry> math_functions();
std::vector<FunctionEntry> string_functions();
std::vector<FunctionEntry> conversion_functions();
std::vector<FunctionEntry> list_functions();
std::vector<FunctionEntry> graph_functions();
std::vector<FunctionEntry> temporal_functions();
std::vector<FunctionEntry> vector_functions();
std::vector<FunctionEntry> scoring_functions();

// "`{}` expects exactly 1 argument" unless there is exactly one.
inline bool one_argument(const Call& call, EvalError* error) {
  if (call.args.size() == 1) return true;
  *error = call.error("`" + std::string(call.name) + "` expects exactly 1 argument");
  return false;
}

// Guards a one-argument function: returns its error when the count is off.
#define VELKOR_ONE_ARG(call)                                   \
  do {                                                         \
    ::velkor::query::EvalError velkor_arity_error_;            \
    if (!one_argument(call, &velkor_arity_error_))             \
      return ::velkor::core::Err(std::move(velkor_arity_error_)); \
  } while (0)

// "list of {} elements exceeds the list size limit of {}" when `size` is
// beyond the context's bound.
bool within_list_limit(const Call& call, uint64_t size, EvalError* error);

// The characters (code points) of a UTF-8 text as byte ranges; a byte that
// starts no well-formed character counts as one character of its own.
std::vector<std::string_view> split_chars(std::string_view text);
size_t count_chars(std::string_view text);

// The White_Space characters trimmed by trim, tointeger, tofloat and
// toboolean.
bool is_white_space(char32_t c);
std::string_view trim_white_space(std::string_view text, bool leading, bool trailing);

}  // namespace velkor::query::functions
