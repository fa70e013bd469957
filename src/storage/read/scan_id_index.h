// File: storage/read/scan_id_index.h
//
// ScanIdIndex: the id index (core/id_index.h) of one scan's ascending ids,
// made on the first ask and then shared: a scan kept for later statements
// (kept_label_scans.h) carries one, so each statement that looks targets
// up by id there finds the index made, instead of hashing every id again.
//
//   const core::IdIndex& index = nodes.id_index->of(nodes.ids);
//
// Thread safety: of() may be called from several threads at once; the
// index is made once.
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

  // What the index holds once made, for the cache's budget.
  static uint64_t bytes_for(size_t ids) { return uint64_t{ids} * 2 * (sizeof(core::NodeId) + sizeof(uint32_t)); }

 private:
  mutable std::once_flag made_;
  mutable core::IdIndex index_;
};

}  // namespace velkor::storage
