// File: storage/read/staged_value_lookup.h
//
// Nodes of a label holding a property value, in a writer session's staged
// view, by lookups instead of a scan of the label: what MERGE matches and
// unique checks ask once per row.
//
//   Snapshot staged(session.snapshot_with_staged(), caches);
//   auto nodes = nodes_with_value(session, caches, staged, "Person", "name", value);
//   // nullopt: the value's kind has no index key; scan instead.
//
// Candidates come from the committed state (the tables' seek directories,
// their equality side-cars for a string when every node table carries
// one, otherwise a pass over the property's typed columns for the first
// few statements, then a value index of the label built once per manifest
// version) and from the batch's
// StagedValueIndex; each is read in the staged view and kept when it has
// the label now. The caller compares the property itself: a candidate's
// value may have changed since (a staged SET), or merely share the key.
// Records come back in id order, as a label scan gives them.
//
// nodes_with_values takes every wanted (property, value) of a pattern and
// reads the candidates of the one listing the fewest nodes, so that a
// pattern such as {kind: 'x', key: 7} costs what its most selective value
// costs.
//
// Errors: those of the reads and of decoding staged records.
//
// Thread safety: under the writer session's lock, like the session.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/node_id.h"
#include "core/property_value.h"
#include "storage/read/label_value_indexes.h"
#include "storage/read/node_record.h"
#include "storage/read/snapshot.h"
#include "storage/session/writer_session.h"

namespace velkor::storage {

// The committed candidates of many values, looked up together by
// look_up_committed_values for one statement that then asks for them a
// row at a time. It answers only for the committed state it was made from.
// Thread safety: one statement's, on one thread.
class CommittedValueMemo {
 public:
  // The committed ids that may hold the value of `key` (value_key) under
  // (label, property) in `committed`; null when not looked up for it.
  const std::vector<core::NodeId>* find(const ReadView& committed, std::string_view label, std::string_view property,
                                        std::string_view key) const;
  void add(const ReadView& committed, std::string_view label, std::string_view property, std::string_view key,
           std::vector<core::NodeId> ids);

 private:
  std::shared_ptr<const LoadedManifest> manifest_;
  MemtableView memtable_;
  std::unordered_map<std::string, std::vector<core::NodeId>> ids_;
};

// Looks up the committed candidates of every one of `values` under
// (label, property) at once into `memo`, where the per-value lookups would
// otherwise index the whole label: one pass over the property's typed
// columns (typed_value_probe.h). Does nothing where seek directories or
// equality indexes serve the property, where a kept value index answers,
// or once passes have cost about a build (LabelValueIndexes::take_pass).
StorageResult<void> look_up_committed_values(WriterSession& session, const SessionCaches& caches,
                                             const Snapshot& staged, CommittedValueMemo& memo, std::string_view label,
                                             std::string_view property, std::span<const core::PropertyValue> values);

// The nodes of `label` in `staged` (a view of `session`'s staged state)
// that may hold `value` under `property`; nullopt when `value` has no key.
StorageResult<std::optional<std::vector<NodeRecord>>> nodes_with_value(
    WriterSession& session, const SessionCaches& caches, const Snapshot& staged, std::string_view label,
    std::string_view property, const core::PropertyValue& value);

struct WantedValue {
  std::string property;
  core::PropertyValue value;
};

// The nodes of `label` in `staged` that may hold every one of `wanted`
// (each candidate holds at least the most selective one); nullopt when no
// wanted value has a key, or when even the most selective one lists more
// than `most` nodes (ids, before they are read).
// Committed candidates come from `memo` where it holds them.
StorageResult<std::optional<std::vector<NodeRecord>>> nodes_with_values(
    WriterSession& session, const SessionCaches& caches, const Snapshot& staged, std::string_view label,
    std::span<const WantedValue> wanted, size_t most = SIZE_MAX, const CommittedValueMemo* memo = nullptr);

}  // namespace velkor::storage
