/*
 * Turns a reached statement limit into an ExecError, and wraps such an error for the evaluator.
 */
#include "query/exec/stop_poll.h"

#include <memory>

#include "query/exec/limits.h"

namespace velkor::query {

std::optional<ExecError> stop_error() {
  std::optional<LimitStop> stop = check_deadline();
  if (!stop) return std::nullopt;
  if (*stop == LimitStop::kCancelled) return ExecError::runtime("statement cancelled");
  return ExecError::timeout();
}

EvalError eval_stop(ExecError error, const Span& span) {
  // The text is taken first, because the next line moves `error` into the cause.
  EvalError failure = eval_error(error.text(), span);
  failure.cause = std::make_shared<const ExecError>(std::move(error));
  return failure;
}

}  // namespace velkor::query
