// File: query/exec/built_memory.h
//
// A value the evaluator makes that can grow without bound (a list made by
// range, split, `+` or a comprehension, a list or map literal of computed
// items, a long text), charged to the statement's memory account while it
// is made, so that one expression cannot take more than the memory guard
// allows. The charge ends with the builder: the finished value then
// belongs to a row, and the operators that hold rows charge them.
//
//   BuiltMemory built("range", call.span);
//   if (auto refused = built.reserve(count * kValueBytes)) return core::Err(std::move(*refused));
//   for (...) { if (auto refused = built.grow(estimate_value_bytes(item))) ...; out.push_back(item); }
//
// reserve() tests at once, before the bytes are allocated; grow() tests
// once its bytes add up to a step, so small values cost an addition only.
// The refusal is the guard's error wrapped as an EvalError (eval_stop), so
// it reaches the caller as the guard's ExecError. Not thread-safe; must not
// outlive the statement's LimitsScope.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/runtime_value.h"
#include "query/exec/exec_error.h"
#include "query/exec/limits_held.h"
#include "query/parser/span.h"

namespace velkor::query {

class BuiltMemory {
 public:
  // `what` names the maker in the guard's message; it must outlive the
  // builder (a literal).
  BuiltMemory(std::string_view what, const Span& span) : held_(what), span_(span) {}

  // Charges `bytes` now.
  std::optional<EvalError> reserve(uint64_t bytes);
  // Makes room in `text` for `more` bytes. A text grows by doubling and is
  // copied as it grows, so the larger buffer and the one it is copied from
  // are charged together before the copy: counting only the bytes written
  // would let a text reach about twice the guard.
  std::optional<EvalError> text_room(std::string& text, uint64_t more);
  // Charges `bytes`, tested once a step of them has added up.
  std::optional<EvalError> grow(uint64_t bytes) {
    pending_ += bytes;
    if (pending_ < kStep) return std::nullopt;
    return reserve(0);
  }

 private:
  static constexpr uint64_t kStep = uint64_t{1} << 18;
  HeldMemory held_;
  const Span& span_;
  uint64_t pending_ = 0;
};

// `elements` copied into a list of their own (a tail, a slice), charged as
// a built value: the copy is as large as the part of the list it takes,
// nested lists and texts included, whatever the source cost.
core::Result<core::RuntimeList, EvalError> copy_elements(std::span<const core::RuntimeValue> elements,
                                                         std::string_view what, const Span& span);

}  // namespace velkor::query
