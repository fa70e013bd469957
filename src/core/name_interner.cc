#include "core/name_interner.h"

#include <cassert>

namespace velkor::core {

NameInterner NameInterner::name_positions(std::vector<std::string> names) {
  assert(names.size() <= kMaxNames);
  NameInterner interner;
  uint32_t position = 0;
  for (const std::string& name : names) {
    // try_emplace keeps the first occurrence's id.
    interner.ids_.try_emplace(name, position);
    ++position;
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
