// File: storage/read/label_value_indexes.h
//
// LabelValueIndexes: value indexes of the committed nodes of a label by one
// property, kept for the newest manifest version, that the lookups of
// staged views (staged_value_lookup.h) build once per version instead of
// scanning the label for every row.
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

// The LabelValueIndex of the newest manifest version seen, by (label,
// property); like PropertyIndexRegistry, an index answers only the version
// it was built from. Thread safety: one lock per operation.
class LabelValueIndexes {
 public:
  std::shared_ptr<const LabelValueIndex> get(uint64_t version, const std::string& label,
                                             const std::string& property) const;
  void insert(uint64_t version, const std::string& label, const std::string& property,
              std::shared_ptr<const LabelValueIndex> index);

 private:
  mutable std::mutex mutex_;
  uint64_t version_ = 0;  // guarded by mutex_
  std::unordered_map<std::string, std::shared_ptr<const LabelValueIndex>> entries_;  // guarded by mutex_
};

}  // namespace velkor::storage
