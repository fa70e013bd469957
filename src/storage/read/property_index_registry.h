// File: storage/read/property_index_registry.h
//
// PropertyIndexRegistry: whole value-to-node indexes of unique string
// properties, by (label, property), built from committed state by the
// label-scan path of the unique property lookup. One per writer session;
// the session clears it after every commit, flush and schema command, so a
// registered index always describes the committed state it was built from.
// Snapshots that see staged writes carry none.
//
// Thread safety: a read-write lock held for one map operation; indexes are
// immutable and shared, so a clear never disturbs a lookup holding one.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "core/node_id.h"

namespace velkor::storage {

// Value text -> node id.
using UniqueValueIndex = std::unordered_map<std::string, core::NodeId>;

class PropertyIndexRegistry {
 public:
  std::shared_ptr<const UniqueValueIndex> get(const std::string& label, const std::string& property) const;
  void insert(const std::string& label, const std::string& property, std::shared_ptr<const UniqueValueIndex> index);
  void clear();
  size_t size() const;

 private:
  struct KeyHash {
    size_t operator()(const std::pair<std::string, std::string>& key) const {
      return std::hash<std::string>()(key.first) * 31 + std::hash<std::string>()(key.second);
    }
  };
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::pair<std::string, std::string>, std::shared_ptr<const UniqueValueIndex>, KeyHash>
      entries_;  // guarded by mutex_
};

}  // namespace velkor::storage
