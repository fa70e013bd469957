// File: query/exec/limits.h
//
// The limits a statement runs under, and the tests that operators make
// against them:
//   deadline      an instant of the monotonic clock after which the work
//                 stops with a time-out; held by the storage layer's read
//                 deadline (storage/read/read_deadline.h) so that snapshot
//                 reads see it as well as operators;
//   row cap       the largest number of rows one operator may produce;
//   memory guard  the largest estimated number of bytes of rows that one
//                 operator may hold (its output, a cross product before it
//                 is built, the frontier and output of an expansion). It
//                 stops a runaway walk or product with a clear error
//                 instead of exhausting the machine. With no guard given,
//                 default_memory_guard() applies: a quarter of the
//                 memory the process can have (the least of physical
//                 memory, its cgroup's limit and RLIMIT_AS/RLIMIT_DATA),
//                 at least 1 GiB unless that is over half of it;
//   cancellation  a flag another thread may raise (a cancelled acypher,
//                 Ctrl-C during cypher); held, like the deadline, by the
//                 storage layer (its ReadCancelScope) so that long reads
//                 stop too; tested with the deadline.
//
//   LimitsScope scope(limits);          // for the statement's execution
//   if (auto stop = check_deadline()) ...
//
// A LimitsScope installs the values for the current thread until it is
// destroyed, restoring what an enclosing scope had installed. Statements
// run synchronously on one thread, so thread-local values are the
// statement's own: other statements (other clients, acypher tasks on the
// pool) have their own or none.
//
// Thread safety: every value is thread-local; the cancellation flag is an
// atomic owned by the caller and must outlive the scope. Long loops test
// these through query/exec/stop_poll.h.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

#include "storage/read/read_deadline.h"

namespace velkor::query {

// A quarter of the physical memory, at least 1 GiB; read once per process.
uint64_t default_memory_guard();

struct QueryLimits {
  std::optional<storage::ReadClock::time_point> deadline;
  std::optional<uint64_t> row_cap;
  std::optional<uint64_t> memory_guard_bytes;
  const std::atomic<bool>* cancelled = nullptr;
};

class LimitsScope {
 public:
  explicit LimitsScope(const QueryLimits& limits);
  ~LimitsScope();
  LimitsScope(const LimitsScope&) = delete;
  LimitsScope& operator=(const LimitsScope&) = delete;

 private:
  std::optional<storage::ReadDeadlineScope> deadline_;
  std::optional<storage::ReadCancelScope> cancel_;
  std::optional<uint64_t> previous_row_cap_;
  std::optional<uint64_t> previous_memory_guard_;
};

enum class LimitStop : unsigned char { kTimeout = 0, kCancelled = 1 };

// kCancelled when the statement was cancelled, kTimeout when the clock has
// reached the deadline, nothing otherwise (also outside any scope).
std::optional<LimitStop> check_deadline();

std::optional<uint64_t> current_row_cap();
// True when a cap is installed and `count` is greater than it.
bool exceeds_row_cap(uint64_t count);

// The guard in force: the installed one, else default_memory_guard().
uint64_t current_memory_guard();
// True when `bytes` is greater than the guard in force.
bool exceeds_memory_guard(uint64_t bytes);

}  // namespace velkor::query
