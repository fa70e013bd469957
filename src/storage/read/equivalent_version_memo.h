// File: storage/read/equivalent_version_memo.h
//
// EquivalentVersionMemo<State>: the oldest manifest version known to share
// some part of the current manifest (its `State`), so that what is derived
// from that part alone is kept under a version that outlives the commits
// leaving the part as it is.
//
//   TablesVersionMemo: the table set. A node resolved from the tables alone
//     (its id nowhere in the memtable) is cached under it: between two
//     table changes (a flush, a compaction, a bulk load) the memtable only
//     gains entries, so a snapshot of version V whose tables are those of
//     version T <= V and whose memtable does not hold an id resolves it as
//     a snapshot of T does (T's memtable held it neither); the node
//     cache's entry (T, label, id) answers both. An id the memtable holds
//     keeps V's own key (Snapshot::node_cache_version).
//   PlanningVersionMemo: what planning reads of a manifest (schema, tables,
//     label dictionary, vector and text indexes): the statistics and plans
//     made for T serve every later version with the same.
//
// version_for never hands a reader a version newer than its own: an older
// snapshot read later keeps its own version, whatever the memo holds.
//
// Thread safety: safe from many threads.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "storage/manifest/manifest.h"

namespace velkor::storage {

// `State` is made from a manifest (State::of) and tells whether another
// manifest has the same part (State::same_as).
template <class State>
class EquivalentVersionMemo {
 public:
  // The version a reader of `manifest` keeps what it derives from the
  // part under.
  uint64_t version_for(const Manifest& manifest) {
    std::lock_guard lock(mutex_);
    const uint64_t version = manifest.version;
    if (held_ && version == confirmed_) return version_;
    if (held_ && version > confirmed_ && state_.same_as(manifest)) {
      confirmed_ = version;
      return version_;
    }
    if (!held_ || version > confirmed_) {
      held_ = true;
      version_ = confirmed_ = version;
      state_ = State::of(manifest);
    }
    return version;
  }

 private:
  std::mutex mutex_;
  bool held_ = false;       // guarded by mutex_
  uint64_t version_ = 0;    // guarded by mutex_: the oldest with the part
  uint64_t confirmed_ = 0;  // guarded by mutex_: the newest found to have it
  State state_;             // guarded by mutex_
};

// The table set: the tables' paths in manifest order.
struct TableSet {
  std::vector<std::string> paths;
  static TableSet of(const Manifest& manifest);
  bool same_as(const Manifest& manifest) const;
};
using TablesVersionMemo = EquivalentVersionMemo<TableSet>;

// What planning reads of a manifest.
struct PlanningInputs {
  core::Schema schema;
  std::vector<SstDescriptor> ssts;
  core::NameInterner label_dict;
  std::vector<VectorIndexDescriptor> vector_indexes;
  std::vector<TextIndexDescriptor> text_indexes;
  static PlanningInputs of(const Manifest& manifest);
  bool same_as(const Manifest& manifest) const;
};
using PlanningVersionMemo = EquivalentVersionMemo<PlanningInputs>;

}  // namespace velkor::storage
