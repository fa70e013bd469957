// File: query/exec/stop_poll.h
//
// How a long loop of the executors and the evaluator notices that its
// statement must stop (it was cancelled, or its deadline passed) without
// paying for the test on every iteration.
//
//   stop_error()   the statement's stop as an ExecError: Runtime
//                  "statement cancelled" or Timeout; nothing otherwise.
//   StopPoll       counts iterations and makes that test once per stride;
//                  a cheap test (a thread-local read and an atomic load,
//                  plus a clock read only when a deadline is set), so the
//                  stride is short enough that a cancelled statement stops
//                  within milliseconds whatever the loop does per step.
//
//   StopPoll poll;
//   for (...) { if (auto stop = poll.step()) return core::Err(std::move(*stop)); ... }
//
// In the evaluator, eval_stop() wraps the stop in an EvalError whose cause
// carries it, so that it reaches the caller in its own case.
//
// Thread safety: a StopPoll belongs to the loop (one thread) that owns it.
#pragma once

#include <cstdint>
#include <optional>

#include "query/exec/exec_error.h"
#include "query/parser/span.h"

namespace velkor::query {

std::optional<ExecError> stop_error();

// `error` as an evaluation failure at `span` that hands `error` back.
EvalError eval_stop(ExecError error, const Span& span);

class StopPoll {
 public:
  static constexpr uint32_t kStride = 1024;

  // Counts one step; the stop when this step reached the stride and the
  // statement must stop.
  std::optional<ExecError> step() {
    if (++count_ < kStride) return std::nullopt;
    count_ = 0;
    return stop_error();
  }
  // Counts `steps` steps at once (at most one test): for steps of uneven
  // weight, such as bytes copied.
  std::optional<ExecError> steps(uint64_t steps) {
    count_ += steps;
    if (count_ < kStride) return std::nullopt;
    count_ = 0;
    return stop_error();
  }

 private:
  uint64_t count_ = 0;
};

}  // namespace velkor::query
