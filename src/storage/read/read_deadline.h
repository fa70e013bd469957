// File: storage/read/read_deadline.h
//
// The deadline of the statement a read runs for. The statement pipeline
// opens a ReadDeadlineScope around a statement's execution on the thread
// that runs it; reads test it before each whole-table fetch, before each
// record batch of a label scan and once per 1,024 edges of a whole-type
// edge read. Outside any scope, or in a scope without a deadline, nothing
// times out.
//
// Thread safety: the deadline is thread-local; work fanned out to other
// threads carries it explicitly by opening a scope there.
#pragma once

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

// The current thread's deadline, if any.
std::optional<ReadClock::time_point> current_read_deadline();

// Timeout ("read query exceeded its deadline") when the clock has reached
// the current deadline.
StorageResult<void> check_read_deadline();

}  // namespace velkor::storage
