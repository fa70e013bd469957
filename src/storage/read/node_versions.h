// File: storage/read/node_versions.h
//
// NodeVersions: the last-writer-wins map of a label scan, by node id
// (ascending bytes) to the newest (LSN, version) met so far; an absent
// version hides older ones (a tombstone, or a version that failed the
// scan's predicates). A version replaces the stored one only with a
// strictly greater LSN: on equal LSNs the version merged first stays.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <utility>

#include "core/node_id.h"
#include "core/property_value.h"
#include "storage/read/node_record.h"
#include "storage/sst/property_predicate.h"

namespace velkor::storage {

using NodeVersions = std::map<core::NodeId, std::pair<uint64_t, std::optional<NodeRecord>>>;

inline void merge_node_lww(NodeVersions& map, const core::NodeId& id, uint64_t lsn,
                           std::optional<NodeRecord> version) {
  auto [it, inserted] = map.try_emplace(id, lsn, std::nullopt);
  if (inserted) {
    it->second.second = std::move(version);
  } else if (it->second.first < lsn) {
    it->second = {lsn, std::move(version)};
  }
}

// True when every predicate holds on `properties` (absent names test as
// missing values).
inline bool matches_all_predicates(const core::PropertyMap& properties,
                                   std::span<const PropertyPredicate> predicates) {
  for (const PropertyPredicate& p : predicates) {
    auto found = properties.find(p.property);
    if (!predicate_matches(p, found == properties.end() ? nullptr : &found->second)) return false;
  }
  return true;
}

}  // namespace velkor::storage
