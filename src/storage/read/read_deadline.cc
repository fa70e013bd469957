#include "storage/read/read_deadline.h"

namespace velkor::storage {
namespace {

// The statement's deadline on this thread (a task-local value).
thread_local std::optional<ReadClock::time_point> t_deadline;

}  // namespace

ReadDeadlineScope::ReadDeadlineScope(std::optional<ReadClock::time_point> deadline) : previous_(t_deadline) {
  t_deadline = deadline;
}

ReadDeadlineScope::~ReadDeadlineScope() { t_deadline = previous_; }

std::optional<ReadClock::time_point> current_read_deadline() { return t_deadline; }

StorageResult<void> check_read_deadline() {
  if (t_deadline && ReadClock::now() >= *t_deadline) return core::Err(StorageError::timeout());
  return {};
}

}  // namespace velkor::storage
