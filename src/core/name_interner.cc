#include "core/name_interner.h"

#include <algorithm>

namespace velkor::core {

NameInterner NameInterner::name_positions(std::vector<std::string> names) {
  NameInterner interner;
  // Positions past 2^32 - 1 cannot be named by an id, so they get none (and
  // intern then refuses new names) instead of wrapping onto early ids.
  const size_t addressable = std::min<uint64_t>(names.size(), kMaxNames);
  for (size_t position = 0; position < addressable; ++position) {
    // try_emplace keeps the first occurrence's id.
    interner.ids_.try_emplace(names[position], static_cast<uint32_t>(position));
  }
  interner.names_ = std::move(names);
  return interner;
}

Result<uint32_t, CoreError> NameInterner::intern(std::string_view name) {
  return intern_with_limit(name, kMaxNames);
}

Result<uint32_t, CoreError> NameInterner::intern_with_limit(std::string_view name,
                                                            uint64_t max_names) {
  if (auto it = ids_.find(name); it != ids_.end()) return it->second;
  if (names_.size() >= max_names) {
    return Err{CoreError::invariant("name dictionary is full (" + std::to_string(max_names) +
                                    " names); cannot add a new name")};
  }
  auto id = static_cast<uint32_t>(names_.size());
  names_.emplace_back(name);
  ids_.emplace(std::string(name), id);
  return id;
}

std::optional<uint32_t> NameInterner::lookup(std::string_view name) const {
  auto it = ids_.find(name);
  if (it == ids_.end()) return std::nullopt;
  return it->second;
}

const std::string* NameInterner::name(uint32_t id) const {
  return id < names_.size() ? &names_[id] : nullptr;
}

}  // namespace velkor::core
