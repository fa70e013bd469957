// File: storage/read/property_index_registry.h
//
// PropertyIndexRegistry: whole value-to-node indexes of unique string
// properties, by (label, property), built from committed state by the
// label-scan path of the unique property lookup. One per writer session.
// Every index carries the manifest version it was built from and answers
// only a snapshot of that version: each commit, flush and schema command
// publishes a new version, so a lookup after any of them builds afresh
// instead of trusting an index that misses the new writes. Holding only the
// newest version's indexes keeps the registry small; nothing needs to be
// cleared by hand. Snapshots that see staged writes carry none.
//
// Thread safety: a read-write lock held for one map operation; indexes are
// immutable and shared, so dropping one never disturbs a lookup holding it.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/node_id.h"

namespace velkor::storage {

// Value text -> node id, over texts held elsewhere (by `holder`): one
// flat table instead of a string and a map node per value, which over a
// label of a million distinct values was most of the first lookup.
class UniqueValueIndex {
 public:
  // Indexes texts[i] -> ids[i]; of equal texts the last one wins.
  UniqueValueIndex(std::vector<std::string_view> texts, std::vector<core::NodeId> ids,
                   std::shared_ptr<const void> holder);
  std::optional<core::NodeId> find(std::string_view text) const;

 private:
  static uint64_t hash_of(std::string_view text);
  std::vector<std::string_view> texts_;
  std::vector<core::NodeId> ids_;
  std::vector<uint32_t> slots_;  // 0: empty, else 1 + an index into texts_
  int shift_ = 64;
  std::shared_ptr<const void> holder_;
};

class PropertyIndexRegistry {
 public:
  // The index built from manifest `version`, or null.
  std::shared_ptr<const UniqueValueIndex> get(uint64_t version, const std::string& label,
                                              const std::string& property) const;
  // Keeps `index` as built from `version`; a newer version drops every
  // index of older ones, an older one is not kept.
  void insert(uint64_t version, const std::string& label, const std::string& property,
              std::shared_ptr<const UniqueValueIndex> index);
  void clear();
  size_t size() const;

 private:
  struct KeyHash {
    size_t operator()(const std::pair<std::string, std::string>& key) const {
      return std::hash<std::string>()(key.first) * 31 + std::hash<std::string>()(key.second);
    }
  };
  mutable std::shared_mutex mutex_;
  uint64_t version_ = 0;  // guarded by mutex_: the version every entry was built from
  std::unordered_map<std::pair<std::string, std::string>, std::shared_ptr<const UniqueValueIndex>, KeyHash>
      entries_;  // guarded by mutex_
};

}  // namespace velkor::storage
