// File: storage/read/node_cache.h
//
// NodeCache: the second level of node lookups, shared by a writer session
// and the committed-state snapshots it hands out. It remembers the outcome
// of resolving (label, id) in one manifest version: the NodeRecord, or a
// cached absence. Keys carry the version (Snapshot::node_cache_version: an
// id the memtable does not hold is keyed by the oldest version reading the
// same tables, which resolve it alike), so nothing is ever invalidated: a
// version never meets an entry that another state resolved, and eviction
// takes the smallest version first.
//
// Cost of an entry (bytes charged against the budget): value cost + label
// length + 32, where a cached absence costs 32 and a node 128 + per
// property (name length + 64) + per label (its length).
//
// Eviction: while used + new cost > budget, remove the entry with the
// smallest version, ties by the smallest label bytewise, then the one first
// inserted (a replacement keeps its place); an entry about to be replaced is
// never evicted for itself. An entry larger than the whole budget is still
// inserted. Entries are kept in that order (one insertion-ordered list per
// (version, label), the lists in an ordered map), so that inserting and
// evicting cost O(log groups) however many entries are held.
//
// Thread safety: all methods lock. Order: entries lock, then usage lock;
// callers may hold a snapshot's l1 lock around insert.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/node_id.h"
#include "storage/read/node_record.h"

namespace velkor::storage {

struct NodeCacheKey {
  uint64_t version = 0;
  std::string label;
  core::NodeId id;
  friend bool operator==(const NodeCacheKey&, const NodeCacheKey&) = default;
};

struct NodeCacheKeyHash {
  size_t operator()(const NodeCacheKey& key) const;
};

// The outcome of one resolution: a node, or nothing (a cached absence).
using CachedNode = std::optional<NodeRecord>;

// The key label of a resolution of `label` read without the record's LSN:
// a key space of its own (it starts with a NUL byte, which no label name
// written through the API carries), so that such a record never answers a
// caller that shows the LSN.
std::string lsn_omitted_cache_label(std::string_view label);

uint64_t cached_entry_cost(const CachedNode& value);

class NodeCache {
 public:
  // A budget of 0 becomes 1.
  explicit NodeCache(uint64_t budget_bytes);
  NodeCache(const NodeCache&) = delete;
  NodeCache& operator=(const NodeCache&) = delete;

  // A hit carries a copy of the outcome (possibly an absence); a miss is nullopt.
  std::optional<CachedNode> get(const NodeCacheKey& key) const;
  void insert(NodeCacheKey key, CachedNode value);

  uint64_t budget_bytes() const { return budget_bytes_; }
  uint64_t used_bytes() const;
  size_t size() const;

 private:
  static uint64_t entry_cost(const NodeCacheKey& key, const CachedNode& value) {
    return cached_entry_cost(value) + key.label.size() + 32;
  }

  // Entries of one (version, label), oldest first; the map orders groups
  // as eviction takes them. Looked up by a borrowed label.
  struct GroupKey {
    uint64_t version = 0;
    std::string label;
  };
  struct GroupView {
    uint64_t version = 0;
    std::string_view label;
  };
  struct GroupLess {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      if (a.version != b.version) return a.version < b.version;
      return std::string_view(a.label) < std::string_view(b.label);
    }
  };
  struct Slot;
  struct Group {
    Slot* oldest = nullptr;
    Slot* newest = nullptr;
  };
  using Groups = std::map<GroupKey, Group, GroupLess>;
  struct Slot {
    CachedNode value;
    uint64_t cost = 0;
    const NodeCacheKey* key = nullptr;  // the map's own key (node-based: stable)
    Groups::iterator group;
    Slot* newer = nullptr;
    Slot* older = nullptr;
  };

  void link_newest(const NodeCacheKey& key, Slot& slot);
  void unlink(Slot& slot);

  const uint64_t budget_bytes_;
  mutable std::mutex entries_mutex_;
  std::unordered_map<NodeCacheKey, Slot, NodeCacheKeyHash> entries_;  // guarded by entries_mutex_
  Groups groups_;  // guarded by entries_mutex_; every entry in exactly one group
  mutable std::mutex usage_mutex_;
  uint64_t used_bytes_ = 0;  // guarded by usage_mutex_
};

}  // namespace velkor::storage
