#include "query/exec/limits.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <string>
#include <string_view>

namespace velkor::query {
namespace {

thread_local std::optional<uint64_t> t_row_cap;
thread_local std::optional<uint64_t> t_memory_guard;
thread_local MemoryAccount* t_account = nullptr;

constexpr uint64_t kNoLimit = std::numeric_limits<uint64_t>::max();

uint64_t physical_memory() {
  long pages = sysconf(_SC_PHYS_PAGES);
  long page_size = sysconf(_SC_PAGE_SIZE);
  return pages > 0 && page_size > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size) : kNoLimit;
}

// The first line of a file as a byte count; "max" and anything unreadable
// mean no limit.
uint64_t limit_in_file(const std::string& path) {
  std::ifstream file(path);
  std::string text;
  if (!file || !std::getline(file, text)) return kNoLimit;
  uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end != text.data() ? value : kNoLimit;
}

// The memory limit of this process's control group: cgroup v2's
// memory.max in its own group (from /proc/self/cgroup), else v1's
// memory.limit_in_bytes.
uint64_t cgroup_memory_limit() {
  std::ifstream groups("/proc/self/cgroup");
  std::string line;
  uint64_t limit = kNoLimit;
  while (std::getline(groups, line)) {
    if (line.rfind("0::", 0) == 0) {
      limit = std::min(limit, limit_in_file("/sys/fs/cgroup" + line.substr(3) + "/memory.max"));
    }
  }
  limit = std::min(limit, limit_in_file("/sys/fs/cgroup/memory.max"));
  return std::min(limit, limit_in_file("/sys/fs/cgroup/memory/memory.limit_in_bytes"));
}

uint64_t resource_limit(int resource) {
  rlimit limit{};
  if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kNoLimit;
  return static_cast<uint64_t>(limit.rlim_cur);
}

// A quarter of the memory this process can really have (the least of the
// machine's, its control group's and its address-space and data limits),
// and at least 1 GiB unless that is more than half of what it can have.
uint64_t available_memory_quarter() {
  uint64_t available = std::min({physical_memory(), cgroup_memory_limit(), resource_limit(RLIMIT_AS),
                                 resource_limit(RLIMIT_DATA)});
  if (available == kNoLimit) return 1ull << 30;
  return std::max<uint64_t>(available / 4, std::min<uint64_t>(1ull << 30, available / 2));
}

// VELKOR_MEMORY_GUARD, a positive number of bytes, sets the guard of every
// statement that gives none (an operator's knob, and what tests use to make
// a small guard without starving the process).
std::optional<uint64_t> guard_from_environment() {
  const char* raw = std::getenv("VELKOR_MEMORY_GUARD");
  if (raw == nullptr) return std::nullopt;
  std::string_view text(raw);
  uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value == 0) return std::nullopt;
  return value;
}

}  // namespace

uint64_t default_memory_guard() {
  static const uint64_t guard = guard_from_environment().value_or(available_memory_quarter());
  return guard;
}

LimitsScope::LimitsScope(const QueryLimits& limits)
    : previous_row_cap_(t_row_cap), previous_memory_guard_(t_memory_guard), previous_account_(t_account) {
  if (t_account == nullptr) t_account = &account_;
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
  t_account = previous_account_;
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

bool exceeds_memory_guard(uint64_t bytes) {
  const uint64_t held = accounted_memory();
  return bytes > current_memory_guard() || held > current_memory_guard() - bytes;
}

uint64_t accounted_memory() { return t_account != nullptr ? t_account->held() : 0; }

MemoryCharge::MemoryCharge() : account_(t_account) {}

MemoryCharge::~MemoryCharge() { release_all(); }

bool MemoryCharge::grow(uint64_t bytes) {
  bytes_ += bytes;
  if (account_ == nullptr) return exceeds_memory_guard(bytes_);
  account_->charge(bytes);
  return account_->held() > current_memory_guard();
}

void MemoryCharge::release_all() {
  if (account_ != nullptr) account_->release(bytes_);
  bytes_ = 0;
}

}  // namespace velkor::query
