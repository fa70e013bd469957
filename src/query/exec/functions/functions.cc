// File: query/exec/functions/functions.cc
#include "query/exec/functions/functions.h"

namespace velkor::query {

EvalResult call_function(std::string_view name, std::vector<core::RuntimeValue>&, const Span& span,
                         EvalContext&) {
  EvalError e = eval_error("function `" + std::string(name) + "` is not supported in v0", span);
  e.unsupported = true;
  return core::Err(std::move(e));
}

bool is_builtin_function(std::string_view) { return false; }

}  // namespace velkor::query
