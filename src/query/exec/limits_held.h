// File: query/exec/limits_held.h
//
// What one operator holds (a hash table, a frontier, rows it has made),
// charged to the statement's memory account as it grows and released when
// the holder ends, with the memory guard's error once the account is over
// the guard. Charge per batch or growth step, not per row:
//
//   HeldMemory held("HashJoin");
//   if (auto refused = held.hold(table_bytes)) return refused;   // now holds table_bytes in all
//
// The holder must not outlive the statement's LimitsScope. Not thread-safe:
// one holder per thread, like the account it charges.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "query/exec/exec_error.h"
#include "query/exec/limits.h"

namespace velkor::query {

// The guard's error for `what` when the statement holds `bytes`.
ExecError memory_guard_error(std::string_view what, uint64_t bytes);

class HeldMemory {
 public:
  explicit HeldMemory(std::string_view what) : what_(what) {}

  // Charges `bytes` more.
  std::optional<ExecError> grow(uint64_t bytes);
  // Charges up to `total` in all (a smaller total charges nothing: what was
  // held stays charged until release_all).
  std::optional<ExecError> hold(uint64_t total);
  // Charges exactly `total` in all, releasing what was held beyond it.
  std::optional<ExecError> set(uint64_t total) {
    if (total < charge_.bytes()) charge_.release_all();
    return hold(total);
  }
  void release_all() { charge_.release_all(); }
  uint64_t bytes() const { return charge_.bytes(); }

 private:
  std::string_view what_;
  MemoryCharge charge_;
};

}  // namespace velkor::query
