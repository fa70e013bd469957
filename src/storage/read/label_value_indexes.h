// File: storage/read/label_value_indexes.h
//
// LabelValueIndexes: value indexes of the committed nodes of a label by one
// property, that the lookups of staged views (staged_value_lookup.h) build
// once instead of scanning the label for every row.
#pragma once

#include <cstdint>
#include <memory>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/node_id.h"

namespace velkor::storage {

// The committed nodes of one label by their value under one property, as
// flat arrays sorted by a hash of the value key (staged_value_index.h), so
// that a label of millions of nodes costs two arrays, not a string and a
// list per value. find gives every node whose key hashes alike: a superset
// of those holding the value, which callers compare themselves.
// Immutable once built; any number of threads may read it.
class LabelValueIndex {
 public:
  struct Entry {
    uint64_t hash = 0;
    core::NodeId id;
  };
  static uint64_t hash_key(std::string_view key) { return std::hash<std::string_view>{}(key); }

  LabelValueIndex() = default;
  // Takes entries in any order.
  explicit LabelValueIndex(std::vector<Entry> entries);

  // The ids listed under `key`'s hash; the view lives as long as the index.
  std::span<const core::NodeId> find(std::string_view key) const;
  size_t size() const { return ids_.size(); }

 private:
  std::vector<uint64_t> hashes_;  // ascending
  std::vector<core::NodeId> ids_;  // ids_[i] is listed under hashes_[i]
};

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

  // Lookups without an index may pass over the property's column instead
  // (typed_value_probe.h): one pass costs a fraction of a build, but each
  // statement pays it again. take_pass counts one such pass and says
  // whether to make it: yes for the first kPassesBeforeBuild since the
  // index of (label, property) was last built, then no, so that a stream
  // of statements soon builds the index once instead.
  static constexpr uint32_t kPassesBeforeBuild = 16;
  bool take_pass(const std::string& label, const std::string& property);

 private:
  struct Built {
    uint64_t version = 0;
    std::shared_ptr<const LabelValueIndex> index;
  };
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Built> entries_;  // guarded by mutex_
  std::unordered_map<std::string, uint32_t> passes_;  // since the last build; guarded by mutex_
};

}  // namespace velkor::storage
