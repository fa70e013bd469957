// File: storage/read/node_versions.h
//
// NodeVersions: the last-writer-wins merge of a label scan, by node id
// (ascending bytes) to the newest (LSN, version) met; an absent version
// hides older ones (a tombstone, or a version that failed the scan's
// predicates). A version wins only with a strictly greater LSN: on equal
// LSNs the version merged first stays.
//
// Versions are gathered in merge order and resolved once at the end (a
// scan meets most ids once, so a sort of positions, skipped when they
// arrive sorted, costs less than a tree node per id).
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/node_id.h"
#include "core/property_value.h"
#include "storage/read/node_record.h"
#include "storage/read/node_scan_rows.h"
#include "storage/sst/property_predicate.h"

namespace velkor::storage {

// `Version` is what a scan keeps per id: an optional record, or a pointer
// to a record held elsewhere (null hides older versions).
template <class Version>
class BasicNodeVersions {
 public:
  void merge(const core::NodeId& id, uint64_t lsn, Version version) {
    if (!entries_.empty() && !(entries_.back().id < id)) sorted_ = false;
    entries_.push_back(Entry{id, lsn, std::move(version)});
  }

  void reserve(size_t count) { entries_.reserve(count); }

  // Calls fn(id, winning version) once per id in ascending id order; the
  // versions are moved out, so this runs once.
  template <class Fn>
  void take_winners(Fn&& fn) {
    std::vector<uint32_t> order;
    if (!sorted_) {
      order.resize(entries_.size());
      for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
      // By id, then greater LSN first, then merge order: the first of each
      // id's run is the one a strictly-greater rule keeps.
      std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
        const Entry& x = entries_[a];
        const Entry& y = entries_[b];
        if (x.id != y.id) return x.id < y.id;
        if (x.lsn != y.lsn) return x.lsn > y.lsn;
        return a < b;
      });
    }
    const size_t n = entries_.size();
    for (size_t i = 0; i < n;) {
      Entry& winner = entries_[sorted_ ? i : order[i]];
      size_t next = i + 1;
      while (next < n && entries_[sorted_ ? next : order[next]].id == winner.id) ++next;
      fn(winner.id, winner.version);
      i = next;
    }
  }

 private:
  struct Entry {
    core::NodeId id;
    uint64_t lsn = 0;
    Version version;
  };
  std::vector<Entry> entries_;
  bool sorted_ = true;  // ids strictly ascending in merge order
};

using NodeVersions = BasicNodeVersions<std::optional<NodeRecord>>;
// Versions by reference: the records live in a cache or in the scan's own
// storage, which outlives the merge.
using NodeRefVersions = BasicNodeVersions<NodeScanRows::Ref>;

inline void merge_node_lww(NodeVersions& versions, const core::NodeId& id, uint64_t lsn,
                           std::optional<NodeRecord> version) {
  versions.merge(id, lsn, std::move(version));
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
