#include "query/exec/built_memory.h"

#include <algorithm>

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

std::optional<EvalError> BuiltMemory::text_room(std::string& text, uint64_t more) {
  const uint64_t need = text.size() + more;
  if (need <= text.capacity()) return std::nullopt;
  const uint64_t next = std::max<uint64_t>(need, uint64_t{2} * text.capacity());
  pending_ = 0;
  if (auto refused = held_.hold(next + text.capacity())) return eval_stop(std::move(*refused), span_);
  text.reserve(next);
  return std::nullopt;
}

}  // namespace velkor::query
