// File: core/name_interner.h
//
// NameInterner gives each distinct name a small, stable 32-bit id: its
// position in `names`. The namespace's label dictionary is one; it travels
// with every manifest version as the list `names`, so an id means the same
// name in every version and process.
//
// Names are compared byte for byte (case matters, no normalisation; the empty
// text is a name like any other). `names` only grows. A list read back from a
// manifest may repeat a name: the repeated name keeps the id of its first
// position, later positions still read back as that name, and they stay
// used (the next new name gets the list's length).
//
// Capacity: ids are 32-bit, so at most 2^32 names; `intern` refuses a name
// beyond that with an Invariant error rather than wrap an id onto another
// name.
//
// Thread safety: none; the owner serialises access (the writer session holds
// its dictionary under the session lock). Const members may run concurrently.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/core_error.h"
#include "core/result.h"

namespace velkor::core {

class NameInterner {
 public:
  // Ids are 32-bit: one more name than this cannot be given an id.
  static constexpr uint64_t kMaxNames = uint64_t{1} << 32;

  NameInterner() = default;

  // The dictionary whose names are `names` (kept as given, duplicates
  // included) and whose ids map each distinct name to its first position.
  // Positions past 2^32 - 1 (which no id can name) get no id.
  static NameInterner name_positions(std::vector<std::string> names);

  // The name's id, adding the name when it is new. Fails (Invariant) only
  // when a new name would need an id past 2^32 - 1; nothing changes then.
  Result<uint32_t, CoreError> intern(std::string_view name);

  // The name's id, or nothing when it has none. Never adds.
  std::optional<uint32_t> lookup(std::string_view name) const;

  // The name with this id, or nullptr for an id at or past the end. The
  // pointer is valid until the next call to intern.
  const std::string* name(uint32_t id) const;

  // Names in id order, duplicates included: the persisted form.
  const std::vector<std::string>& names() const { return names_; }
  // Name to id, ordered by the names' bytes compared unsigned.
  const std::map<std::string, uint32_t, std::less<>>& ids() const { return ids_; }

  size_t size() const { return names_.size(); }

  friend bool operator==(const NameInterner&, const NameInterner&) = default;

 private:
  // Lets a test stand in a shorter limit for 2^32.
  friend class NameInternerTestPeer;
  Result<uint32_t, CoreError> intern_with_limit(std::string_view name, uint64_t max_names);

  std::vector<std::string> names_;
  std::map<std::string, uint32_t, std::less<>> ids_;
};

}  // namespace velkor::core
