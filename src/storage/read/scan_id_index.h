// File: storage/read/scan_id_index.h
//
// ScanIdIndex: the id index (core/id_index.h) of one scan's ascending ids,
// and their fingerprint, each made on the first ask and then shared: a
// scan kept for later statements (kept_label_scans.h) carries one, so each
// statement that looks targets up by id there, or matches the ids with
// places kept for them (partner_scan_places.h), finds the work done
// instead of going over every id again.
//
//   const core::IdIndex& index = nodes.id_index->of(nodes.ids);
//
// Thread safety: both may be called from several threads at once; each is
// made once.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>

#include "core/id_index.h"
#include "core/node_id.h"

namespace velkor::storage {

class ScanIdIndex {
 public:
  // REQUIRES: every call passes the same ids (the scan's own), fewer than
  // core::IdIndex::kMissing of them.
  const core::IdIndex& of(std::span<const core::NodeId> ids) const {
    std::call_once(made_, [&] {
      index_.reserve(ids.size());
      for (size_t k = 0; k < ids.size(); ++k) index_.insert(ids[k], static_cast<uint32_t>(k));
    });
    return index_;
  }

  // `print` of the ids. REQUIRES: every call passes the same ids and print.
  uint64_t fingerprint(std::span<const core::NodeId> ids, uint64_t (*print)(std::span<const core::NodeId>)) const {
    std::call_once(printed_, [&] { fingerprint_ = print(ids); });
    return fingerprint_;
  }

  // What the index holds once made, for the cache's budget.
  static uint64_t bytes_for(size_t ids) { return uint64_t{ids} * 2 * (sizeof(core::NodeId) + sizeof(uint32_t)); }

 private:
  mutable std::once_flag made_;
  mutable core::IdIndex index_;
  mutable std::once_flag printed_;
  mutable uint64_t fingerprint_ = 0;
};

}  // namespace velkor::storage
