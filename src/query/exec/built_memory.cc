#include "query/exec/built_memory.h"

#include "query/exec/stop_poll.h"

namespace velkor::query {

std::optional<EvalError> BuiltMemory::reserve(uint64_t bytes) {
  bytes += pending_;
  pending_ = 0;
  if (bytes == 0) return std::nullopt;
  auto refused = held_.grow(bytes);
  if (!refused) return std::nullopt;
  return eval_stop(std::move(*refused), span_);
}

}  // namespace velkor::query
