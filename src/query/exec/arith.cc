// File: query/exec/arith.cc
#include "query/exec/arith.h"

#include <string>

namespace velkor::query {

// The view is copied into a std::string since `+` cannot join a literal and a std::string_view.
EvalError integer_overflow_error(std::string_view op, const Span& span) {
  return eval_error("integer overflow in `" + std::string(op) + "`", span);
}

}  // namespace velkor::query
