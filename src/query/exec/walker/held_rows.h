// File: query/exec/walker/held_rows.h
//
// Rows an operator holds while it makes or keeps them, charged to the
// statement's memory account every few thousand rows (the estimate of
// run.h: first and last row times the count), so an operator that grows
// past the guard stops within a step of it.
//
//   HeldRows held("HashJoin");
//   out.push_back(...);
//   if (auto refused = held.track(out)) return core::Err(std::move(*refused));
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "query/exec/limits_held.h"
#include "query/exec/walker/run.h"

namespace velkor::query::walker {

class HeldRows {
 public:
  explicit HeldRows(std::string_view what) : held_(what) {}

  // Charges `rows` (and `other` bytes the operator holds beside them) once
  // they have grown by a step since the last charge.
  std::optional<ExecError> track(const Rows& rows, uint64_t other = 0) {
    if (rows.size() < next_) return std::nullopt;
    next_ = rows.size() + kStep;
    return held_.hold(estimate_rows_bytes(rows) + other);
  }
  // Charges `rows` now, whatever their count.
  std::optional<ExecError> hold(const Rows& rows, uint64_t other = 0) {
    next_ = rows.size() + kStep;
    return held_.hold(estimate_rows_bytes(rows) + other);
  }
  std::optional<ExecError> hold_bytes(uint64_t bytes) { return held_.hold(bytes); }

 private:
  static constexpr size_t kStep = 4096;
  HeldMemory held_;
  size_t next_ = 0;
};

}  // namespace velkor::query::walker
