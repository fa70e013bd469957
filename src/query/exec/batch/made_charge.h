// File: query/exec/batch/made_charge.h
//
// MadeCharge: the values an expression makes for a batch (lists, maps,
// texts) charged to the statement's memory account one by one as they are
// made, and kept charged by the Vec that holds them, so that a batch of
// large values meets the memory guard as the row executor's rows do.
//
// Internal to the batch executor; one thread.
#pragma once

#include <memory>
#include <optional>

#include "core/runtime_value.h"
#include "query/exec/batch/vector.h"
#include "query/exec/limits_held.h"
#include "query/exec/value_bytes.h"

namespace velkor::query::batch {

class MadeCharge {
 public:
  MadeCharge() : held_(std::make_shared<HeldMemory>("Project")) {}
  // Charges `value` when it may be large (a list, a map, a long text: a
  // batch of short texts holds little); the guard's refusal otherwise.
  std::optional<ExecError> add(const core::RuntimeValue& value) {
    using K = core::RuntimeValue::Kind;
    const K kind = value.kind();
    if (kind == K::kString) {
      if (value.get_if<std::string>()->size() < kShortText) return std::nullopt;
    } else if (kind != K::kList && kind != K::kMap) {
      return std::nullopt;
    }
    return held_->grow(estimate_value_bytes(value));
  }
  // Hands the charge to the Vec made of the values.
  void keep_in(Vec& out) { out.charge = std::move(held_); }

 private:
  static constexpr size_t kShortText = 256;
  std::shared_ptr<HeldMemory> held_;
};

}  // namespace velkor::query::batch
