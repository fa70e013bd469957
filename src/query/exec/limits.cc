#include "query/exec/limits.h"

#include <unistd.h>

#include <algorithm>

namespace velkor::query {
namespace {

thread_local std::optional<uint64_t> t_row_cap;
thread_local std::optional<uint64_t> t_memory_guard;

uint64_t physical_memory_quarter() {
  long pages = sysconf(_SC_PHYS_PAGES);
  long page_size = sysconf(_SC_PAGE_SIZE);
  uint64_t total = pages > 0 && page_size > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size) : 0;
  return std::max<uint64_t>(total / 4, 1ull << 30);
}

}  // namespace

uint64_t default_memory_guard() {
  static const uint64_t guard = physical_memory_quarter();
  return guard;
}

LimitsScope::LimitsScope(const QueryLimits& limits)
    : previous_row_cap_(t_row_cap), previous_memory_guard_(t_memory_guard) {
  // An absent deadline enters no deadline scope, so an enclosing one stays
  // in force.
  if (limits.deadline) deadline_.emplace(limits.deadline);
  if (limits.row_cap) t_row_cap = limits.row_cap;
  if (limits.memory_guard_bytes) t_memory_guard = limits.memory_guard_bytes;
  if (limits.cancelled != nullptr) cancel_.emplace(limits.cancelled);
}

LimitsScope::~LimitsScope() {
  t_row_cap = previous_row_cap_;
  t_memory_guard = previous_memory_guard_;
}

std::optional<LimitStop> check_deadline() {
  const std::atomic<bool>* cancelled = storage::current_read_cancel();
  if (cancelled != nullptr && cancelled->load(std::memory_order_relaxed)) return LimitStop::kCancelled;
  std::optional<storage::ReadClock::time_point> deadline = storage::current_read_deadline();
  if (deadline && storage::ReadClock::now() >= *deadline) return LimitStop::kTimeout;
  return std::nullopt;
}

std::optional<uint64_t> current_row_cap() { return t_row_cap; }

bool exceeds_row_cap(uint64_t count) { return t_row_cap && count > *t_row_cap; }

uint64_t current_memory_guard() { return t_memory_guard ? *t_memory_guard : default_memory_guard(); }

bool exceeds_memory_guard(uint64_t bytes) { return bytes > current_memory_guard(); }

}  // namespace velkor::query
