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
#include "storage/manifest/sst_descriptor.h"
#include "storage/read/node_record.h"
#include "storage/read/node_scan_rows.h"
#include "storage/sst/property_predicate.h"

namespace velkor::storage {

// The last-writer-wins resolution shared by the scans: of `count` versions
// in merge order, where key(i) gives version i's (id, LSN), calls
// winner(i) once per id in ascending id order with the version that id
// keeps. Ordered by id, then greater LSN first, then merge order, the first
// of each id's run is the one a strictly-greater rule keeps. `sorted` says
// the ids arrived strictly ascending, so no sort is needed.
template <class Key, class Winner>
void for_each_winner(size_t count, bool sorted, Key&& key, Winner&& winner) {
  std::vector<uint32_t> order;
  if (!sorted) {
    order.resize(count);
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    auto before = [&](uint32_t a, uint32_t b) {
      const auto [x_id, x_lsn] = key(a);
      const auto [y_id, y_lsn] = key(b);
      if (x_id != y_id) return x_id < y_id;
      if (x_lsn != y_lsn) return x_lsn > y_lsn;
      return a < b;
    };
    // The versions mostly come as a few ascending runs (memory's, then
    // each other table's rows): those are merged, not sorted again. The
    // order is total, so either way gives the same sequence.
    constexpr size_t kMergedRunsAtMost = 8;
    std::vector<size_t> runs{0};
    for (size_t i = 1; i < count && runs.size() <= kMergedRunsAtMost; ++i) {
      if (!before(order[i - 1], order[i])) runs.push_back(i);
    }
    if (runs.size() > kMergedRunsAtMost) {
      std::sort(order.begin(), order.end(), before);
    } else {
      for (size_t r = 1; r < runs.size(); ++r) {
        const size_t end = r + 1 < runs.size() ? runs[r + 1] : count;
        std::inplace_merge(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(runs[r]),
                           order.begin() + static_cast<std::ptrdiff_t>(end), before);
      }
    }
  }
  for (size_t i = 0; i < count;) {
    const size_t first = sorted ? i : order[i];
    const core::NodeId& id = key(first).first;
    size_t next = i + 1;
    while (next < count && key(sorted ? next : order[next]).first == id) ++next;
    winner(first);
    i = next;
  }
}

// A few memory versions over tables whose key ranges do not overlap: the
// versions each id keeps (ascending id), and per table of `order` the
// [first, last) of them inside its key range. Tables with no rows (no key
// range) come last in `order` and hold none.
template <class Version>
struct WinnersByTable {
  std::vector<Version> winners;
  std::vector<std::pair<size_t, size_t>> held;
};

template <class Version>
WinnersByTable<Version> winners_by_table(const std::vector<Version>& versions, bool sorted,
                                         const std::vector<SstDescriptor>& ssts, const std::vector<size_t>& order) {
  WinnersByTable<Version> out;
  std::vector<Version>& winners = out.winners;
  for_each_winner(
      versions.size(), sorted,
      [&](size_t i) { return std::pair<const core::NodeId&, uint64_t>(versions[i].id, versions[i].lsn); },
      [&](size_t i) { winners.push_back(versions[i]); });
  out.held.assign(order.size(), {winners.size(), winners.size()});
  for (size_t w = 0, t = 0; t < order.size() && ssts[order[t]].row_count > 0; ++t) {
    while (w < winners.size() && winners[w].id.bytes() < ssts[order[t]].min_key) ++w;
    out.held[t].first = w;
    while (w < winners.size() && !(ssts[order[t]].max_key < winners[w].id.bytes())) ++w;
    out.held[t].second = w;
  }
  return out;
}

// Scans that weigh a few versions against the node tables' rows take the
// largest table as the one read straight through and every other table's
// rows as versions beside memory's (a later flush's table of a few changes
// and deletions over a large first one): the position of that table when
// the versions would be few beside its rows (kFewVersionsShare, at least
// kFewVersionsLeast) and no other table's LSN range meets its own, so that
// an equal LSN never has to choose between a row of it and a version of
// another table; none otherwise.
inline constexpr size_t kFewVersionsLeast = 4096;
inline constexpr size_t kFewVersionsShare = 8;

inline bool few_versions_beside(size_t versions, uint64_t rows) {
  return versions <= kFewVersionsLeast || versions <= rows / kFewVersionsShare;
}

inline std::optional<size_t> overlay_major_table(std::span<const SstDescriptor> ssts,
                                                 std::span<const size_t> positions, size_t memory_versions) {
  if (positions.empty()) return std::nullopt;
  size_t major = positions.front();
  for (size_t position : positions) {
    if (ssts[position].row_count > ssts[major].row_count) major = position;
  }
  const SstDescriptor& big = ssts[major];
  size_t versions = memory_versions;
  for (size_t position : positions) {
    if (position == major) continue;
    const SstDescriptor& other = ssts[position];
    if (other.row_count != 0 && !(other.min_lsn > big.max_lsn || other.max_lsn < big.min_lsn)) return std::nullopt;
    versions += other.row_count;
  }
  if (!few_versions_beside(versions, big.row_count)) return std::nullopt;
  return major;
}

// Where one version of a node came from, for scans that keep their rows in
// columns: the memory record or table row behind it. A dead version (a
// tombstone, a version without the label, or one that fails a predicate)
// still hides older versions of its node.
inline constexpr uint32_t kDeadVersion = UINT32_MAX;
inline constexpr uint32_t kMemoryVersion = kDeadVersion - 1;

struct PlacedVersion {
  core::NodeId id;
  uint64_t lsn = 0;
  uint32_t source = kDeadVersion;  // kMemoryVersion, a table slot, or kDeadVersion
  uint32_t index = 0;              // the memory record or the table row
};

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
    for_each_winner(
        entries_.size(), sorted_,
        [&](size_t i) { return std::pair<const core::NodeId&, uint64_t>(entries_[i].id, entries_[i].lsn); },
        [&](size_t i) { fn(entries_[i].id, entries_[i].version); });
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
