// File: query/stack_budget.h
//
// What a statement's recursive walks take of the running thread's stack.
// The parser, the optimiser's passes, the executors' builders and the
// evaluator recurse once per expression nesting level and once per plan
// operator level; the fixed limits (kMaxNesting, kMaxPlanDepth) keep that
// within an ordinary thread's stack, and these figures let a statement on a
// thread with a smaller stack be refused with the same kinds of error before
// it would run out.
//
// The per-level figures are the largest measured over the walks (threads of
// stepped sizes, each statement shape at two depths), with about a third
// more for margin; a sanitizer build's frames are several times larger.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velkor::query {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr size_t kStackFrameScale = 3;
#else
inline constexpr size_t kStackFrameScale = 1;
#endif

// One open expression level, parsing through evaluation (measured: 3.7 KiB).
inline constexpr size_t kExpressionLevelStackBytes = 4608 * kStackFrameScale;
// One operator level of a plan (measured: 2.6 KiB), and one of a write
// operator, whose executor frames are larger (measured: 3.1 KiB).
inline constexpr size_t kPlanLevelStackBytes = 3072 * kStackFrameScale;
inline constexpr size_t kWritePlanLevelStackBytes = 4096 * kStackFrameScale;
// Everything else a statement runs on the thread: the binding's and the
// runner's frames, storage reads, sorts and the conversion of results.
inline constexpr size_t kStatementStackReserve = 64 * 1024 * kStackFrameScale;

// The stack a statement's walks take: the reserve, its expression nesting
// and its plan's levels (plan::plan_stack_bytes).
inline size_t statement_stack_bytes(uint32_t nesting, size_t plan_bytes) {
  return kStatementStackReserve + nesting * kExpressionLevelStackBytes + plan_bytes;
}

}  // namespace velkor::query
