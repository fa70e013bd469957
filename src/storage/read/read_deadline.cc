/*
 * Keeps a read deadline and a cancel flag per thread for reads to poll. Each scope saves the value
 * it finds and puts it back when destroyed, so scopes nest, but must end in reverse order on the
 * thread that opened them.
 */
#include "storage/read/read_deadline.h"

namespace velkor::storage {
namespace {

// The statement's deadline on this thread (a task-local value).
thread_local std::optional<ReadClock::time_point> t_deadline;
// Not owned: the flag must outlive the scope that installed it.
thread_local const std::atomic<bool>* t_cancelled = nullptr;

}  // namespace

ReadDeadlineScope::ReadDeadlineScope(std::optional<ReadClock::time_point> deadline) : previous_(t_deadline) {
  t_deadline = deadline;
}

ReadDeadlineScope::~ReadDeadlineScope() { t_deadline = previous_; }

ReadCancelScope::ReadCancelScope(const std::atomic<bool>* cancelled) : previous_(t_cancelled) {
  t_cancelled = cancelled;
}

ReadCancelScope::~ReadCancelScope() { t_cancelled = previous_; }

const std::atomic<bool>* current_read_cancel() { return t_cancelled; }

std::optional<ReadClock::time_point> current_read_deadline() { return t_deadline; }

StorageResult<void> check_read_deadline() {
  if (t_cancelled != nullptr && t_cancelled->load(std::memory_order_relaxed)) return core::Err(StorageError::timeout());
  // A deadline equal to the current time counts as passed.
  if (t_deadline && ReadClock::now() >= *t_deadline) return core::Err(StorageError::timeout());
  return {};
}

}  // namespace velkor::storage
