#include "storage/store/request_deadline.h"

#include <algorithm>

namespace velkor::storage {
namespace {

// The scope stack lives in the scopes themselves; this is its top.
thread_local std::optional<RequestDeadline> current;

}  // namespace

DeadlineScope::DeadlineScope(RequestDeadline deadline) : previous_(current) {
  current = previous_ ? std::min(*previous_, deadline) : deadline;
}

DeadlineScope::~DeadlineScope() { current = previous_; }

std::optional<RequestDeadline> current_request_deadline() { return current; }

}  // namespace velkor::storage
