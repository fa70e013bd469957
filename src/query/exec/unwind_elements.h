// File: query/exec/unwind_elements.h
//
// The elements UNWIND makes rows of for one input row: those of the list
// its expression gives, or, when the expression is a call of range, the
// integers themselves, made one at a time instead of held as a list (so
// `UNWIND range(1, n)` holds nothing per element). range's arguments are
// checked exactly as the function checks them, so the failures are the
// same either way. A list bound in the row or given as a parameter is read
// in place, not copied.
//
//   auto elements = UnwindElements::of(op.list, row, ctx);
//   if (!elements.ok()) ...;
//   if (elements.value().is_null()) continue;
//   if (const auto* other = elements.value().non_list()) ... UNWIND's type failure
//   for (uint64_t i = 0; i < elements.value().size(); ++i) bind(elements.value().take(i));
//
// A plain value owned by one loop; it may point into `row` or the
// context's parameters, which must outlive it unchanged.
#pragma once

#include <cstdint>
#include <optional>

#include "core/result.h"
#include "core/runtime_value.h"
#include "query/exec/expr_eval.h"
#include "query/exec/functions/functions.h"

namespace velkor::query {

class UnwindElements {
 public:
  static core::Result<UnwindElements, EvalError> of(const Expr& list, const Row& row, EvalContext& ctx);

  bool is_null() const { return !range_ && in_row_ == nullptr && value_.is_null(); }
  // The value when it is neither Null nor a list.
  const core::RuntimeValue* non_list() const {
    return range_ || in_row_ != nullptr || value_.is_null() || value_.get_if<core::RuntimeList>() != nullptr
               ? nullptr
               : &value_;
  }
  uint64_t size() const {
    if (range_) return range_->count;
    return in_row_ != nullptr ? in_row_->size() : value_.get_if<core::RuntimeList>()->size();
  }
  // The integers of a call of range, when the elements are those.
  const IntegerRange* range() const { return range_ ? &*range_ : nullptr; }
  // Element `i` (moved out of a list of its own): each is taken once.
  core::RuntimeValue take(uint64_t i) {
    if (range_) return core::RuntimeValue{range_->at(i)};
    if (in_row_ != nullptr) return (*in_row_)[i];
    return std::move((*value_.get_if<core::RuntimeList>())[i]);
  }

 private:
  core::RuntimeValue value_;
  std::optional<IntegerRange> range_;
  const core::RuntimeList* in_row_ = nullptr;  // a list bound in the row or a parameter
};

}  // namespace velkor::query
