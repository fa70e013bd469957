// File: query/exec/limits.h
//
// The limits a statement runs under, and the tests that operators make
// against them:
//   deadline      an instant of the monotonic clock after which the work
//                 stops with a time-out; held by the storage layer's read
//                 deadline (storage/read/read_deadline.h) so that snapshot
//                 reads see it as well as operators;
//   row cap       the largest number of rows one operator may produce;
//   memory guard  the largest number of bytes of rows that the statement
//                 may hold. State that a statement keeps while its input
//                 streams by (groups, sort buffers, distinct sets, kept
//                 rows, the collected result, the walks of an
//                 expansion) is charged to the statement's memory account
//                 as it grows; an operator that is about to hold more (its
//                 output, a cross product before it is built) tests that
//                 amount on top of the account. It
//                 stops a runaway walk or product with a clear error
//                 instead of exhausting the machine. With no guard given,
//                 default_memory_guard() applies: a quarter of the
//                 memory the process can have (the least of physical
//                 memory, its cgroup's limit and RLIMIT_AS/RLIMIT_DATA),
//                 at least 1 GiB unless that is over half of it
//                 (VELKOR_MEMORY_GUARD, in bytes, sets it instead);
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

// VELKOR_MEMORY_GUARD (bytes) when set, else a quarter of the memory the
// process can have, at least 1 GiB unless that is over half of it; read
// once per process.
uint64_t default_memory_guard();

struct QueryLimits {
  std::optional<storage::ReadClock::time_point> deadline;
  std::optional<uint64_t> row_cap;
  std::optional<uint64_t> memory_guard_bytes;
  const std::atomic<bool>* cancelled = nullptr;
};

// What a statement holds: the bytes its operators have charged and not
// yet released.
class MemoryAccount {
 public:
  uint64_t held() const { return held_; }
  void charge(uint64_t bytes) { held_ += bytes; }
  void release(uint64_t bytes) { held_ -= bytes < held_ ? bytes : held_; }

 private:
  uint64_t held_ = 0;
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
  // The statement's account, installed unless an enclosing scope's is in
  // force (a statement run inside another charges the outer one).
  MemoryAccount account_;
  MemoryAccount* previous_account_ = nullptr;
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
// True when `bytes` on top of what the statement's account holds is
// greater than the guard in force.
bool exceeds_memory_guard(uint64_t bytes);

// The bytes the statement's account holds (0 outside any scope).
uint64_t accounted_memory();

// Bytes charged to the statement's account by one holder, released when
// the holder lets go of them or ends (so the account is back to what it
// was when the statement ends, whatever way it ends).
//
//   MemoryCharge charge;
//   if (charge.grow(row_bytes)) ... refuse: the account exceeds the guard
class MemoryCharge {
 public:
  MemoryCharge();
  ~MemoryCharge();
  MemoryCharge(const MemoryCharge&) = delete;
  MemoryCharge& operator=(const MemoryCharge&) = delete;
  // The bytes move with the holder (an operator's state built, then kept).
  MemoryCharge(MemoryCharge&& other) noexcept : account_(other.account_), bytes_(other.bytes_) { other.bytes_ = 0; }

  // Charges `bytes` more; true when the account then exceeds the guard
  // (the bytes stay charged until released).
  [[nodiscard]] bool grow(uint64_t bytes);
  void release_all();
  uint64_t bytes() const { return bytes_; }

 private:
  MemoryAccount* account_;
  uint64_t bytes_ = 0;
};

}  // namespace velkor::query
