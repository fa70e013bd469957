/*
 * Charges values to a HeldMemory account as they are built: small charges gather in pending_ until
 * a full step or a reserve() passes them on, and a refusal comes back as an EvalError before the
 * caller stores more.
 */
#include "query/exec/built_memory.h"

#include <algorithm>

#include "query/exec/stop_poll.h"
#include "query/exec/value_bytes.h"

namespace velkor::query {

std::optional<EvalError> BuiltMemory::reserve(uint64_t bytes) {
  // Takes along what grow() has gathered, which is why grow() flushes with reserve(0): 200000
  // pending plus 100000 passes the 262144 step and charges 300000.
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
  // With size 90, capacity 100 and 20 more, need is 110, next is 200, and 300 is asked for.
  const uint64_t next = std::max<uint64_t>(need, uint64_t{2} * text.capacity());
  pending_ = 0;
  if (auto refused = held_.hold(next + text.capacity())) return eval_stop(std::move(*refused), span_);
  text.reserve(next);
  return std::nullopt;
}

core::Result<core::RuntimeList, EvalError> copy_elements(std::span<const core::RuntimeValue> elements,
                                                         std::string_view what, const Span& span) {
  BuiltMemory built(what, span);
  // The list's own block first, before it is allocated; then what each
  // element owns beyond its slot, as it is copied.
  if (auto refused = built.reserve(elements.size() * kValueBytes)) return core::Err(std::move(*refused));
  core::RuntimeList out;
  out.reserve(elements.size());
  for (const core::RuntimeValue& element : elements) {
    if (auto refused = built.grow(estimate_value_bytes(element) - kValueBytes)) return core::Err(std::move(*refused));
    out.push_back(element);
  }
  return out;
}

}  // namespace velkor::query
