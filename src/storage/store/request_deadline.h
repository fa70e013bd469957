// File: storage/store/request_deadline.h
//
// The deadline of the store requests that the current thread makes. A
// caller bound by a time limit (a statement's deadline) opens a
// DeadlineScope around its storage calls; the HTTP layer under the cloud
// stores then never starts an attempt, nor sleeps a backoff, past it.
// Scopes nest: the inner scope can only shorten the outer deadline.
//
// The value belongs to the thread that opened the scope: work fanned out to
// other threads carries the deadline explicitly by opening its own scope
// with current_request_deadline().
//
// Thread safety: per thread; nothing is shared between threads.
#pragma once

#include <chrono>
#include <optional>

namespace velkor::storage {

using RequestDeadline = std::chrono::steady_clock::time_point;

class DeadlineScope {
 public:
  explicit DeadlineScope(RequestDeadline deadline);
  ~DeadlineScope();
  DeadlineScope(const DeadlineScope&) = delete;
  DeadlineScope& operator=(const DeadlineScope&) = delete;

 private:
  std::optional<RequestDeadline> previous_;
};

// The innermost open scope's deadline on this thread, if any.
std::optional<RequestDeadline> current_request_deadline();

}  // namespace velkor::storage
