// File: storage/read/read_deadline.h
//
// The deadline of the statement a read runs for, and its cancellation
// flag. The statement pipeline opens a ReadDeadlineScope (and, for a
// statement that can be cancelled, a ReadCancelScope) around a statement's
// execution on the thread that runs it; reads test them before each
// whole-table fetch, before each record batch of a label scan and once per
// 1,024 edges of a whole-type edge read. Outside any scope, or in a scope
// without a deadline or flag, nothing stops.
//
// Thread safety: the values are thread-local; work fanned out to other
// threads carries them explicitly by opening scopes there. The flag is an
// atomic owned by the caller and must outlive the scope.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>

#include "storage/storage_error.h"

namespace velkor::storage {

using ReadClock = std::chrono::steady_clock;

class ReadDeadlineScope {
 public:
  explicit ReadDeadlineScope(std::optional<ReadClock::time_point> deadline);
  ~ReadDeadlineScope();
  ReadDeadlineScope(const ReadDeadlineScope&) = delete;
  ReadDeadlineScope& operator=(const ReadDeadlineScope&) = delete;

 private:
  std::optional<ReadClock::time_point> previous_;
};

class ReadCancelScope {
 public:
  explicit ReadCancelScope(const std::atomic<bool>* cancelled);
  ~ReadCancelScope();
  ReadCancelScope(const ReadCancelScope&) = delete;
  ReadCancelScope& operator=(const ReadCancelScope&) = delete;

 private:
  const std::atomic<bool>* previous_;
};

// The current thread's deadline, if any.
std::optional<ReadClock::time_point> current_read_deadline();
// The current thread's cancellation flag, if any.
const std::atomic<bool>* current_read_cancel();

// Timeout ("read query exceeded its deadline") when the clock has reached
// the current deadline or the statement was cancelled (the query layer
// tells the two apart by its own test).
StorageResult<void> check_read_deadline();

}  // namespace velkor::storage
