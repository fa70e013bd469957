/*
 * Turns a charge that takes the account over the guard into an error naming the holder; the
 * refused bytes stay charged.
 */
#include "query/exec/limits_held.h"

#include <algorithm>
#include <string>

namespace velkor::query {

ExecError memory_guard_error(std::string_view what, uint64_t bytes) {
  return ExecError::runtime("query exceeded its memory guard of " + std::to_string(current_memory_guard()) +
                            " bytes (`" + std::string(what) + "` would hold about " + std::to_string(bytes) +
                            " bytes of rows)");
}

std::optional<ExecError> HeldMemory::grow(uint64_t bytes) {
  if (!charge_.grow(bytes)) return std::nullopt;
  // Outside a LimitsScope accounted_memory() is 0, so the maximum falls back to this holder's own
  // bytes.
  return memory_guard_error(what_, std::max(accounted_memory(), charge_.bytes()));
}

std::optional<ExecError> HeldMemory::hold(uint64_t total) {
  if (total <= charge_.bytes()) return std::nullopt;
  return grow(total - charge_.bytes());
}

}  // namespace velkor::query
