// File: storage/read/label_value_indexes.h
//
// LabelValueIndexes: value indexes of the committed nodes of a label by one
// property, that the lookups of staged views (staged_value_lookup.h) build
// once instead of scanning the label for every row.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/node_id.h"

namespace velkor::storage {

// Value key (staged_value_index.h) -> ids of committed nodes of one label
// holding the value under one property.
using LabelValueIndex = std::unordered_map<std::string, std::vector<core::NodeId>>;

// LabelValueIndexes by (label, property), each with the manifest version
// it was built at. An index answers for that version; a caller that also
// has every node put committed since (WriterSession::committed_puts_from)
// may use it for a later one.
// Thread safety: one lock per operation.
class LabelValueIndexes {
 public:
  // The index of (label, property) built at `oldest` or later; null if none.
  std::shared_ptr<const LabelValueIndex> get(uint64_t oldest, const std::string& label,
                                             const std::string& property) const;
  // Keeps `index`, built at `version`, and drops every index built before
  // `oldest` (no caller can use them any more).
  void insert(uint64_t version, uint64_t oldest, const std::string& label, const std::string& property,
              std::shared_ptr<const LabelValueIndex> index);

 private:
  struct Built {
    uint64_t version = 0;
    std::shared_ptr<const LabelValueIndex> index;
  };
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Built> entries_;  // guarded by mutex_
};

}  // namespace velkor::storage
