// File: query/exec/write/write_session.h
//
// WriteSession: what every write routine needs of the client: the writer
// session it stages into, and the caches its reads go through. Every read
// of a write routine goes through staged_snapshot(), a view of the
// committed state with everything staged so far applied, taken at the
// moment it is needed.
//
// Thread safety: used by one statement (or client call) under the client's
// lock.
#pragma once

#include <memory>

#include "storage/read/snapshot.h"
#include "storage/read/staged_value_lookup.h"
#include "storage/session/writer_session.h"

namespace velkor::query::write {

struct WriteSession {
  storage::WriterSession& session;
  const storage::SessionCaches& caches;
  std::shared_ptr<storage::SstCache> read_cache;  // may be null
  // The pending batch's length at the last staged_snapshot(): the entries a
  // staged view has overlaid (what they hold there is charged to the
  // statement).
  mutable size_t viewed_length = 0;

  std::unique_ptr<storage::Snapshot> staged_snapshot() const {
    viewed_length = session.pending_length();
    auto snapshot = std::make_unique<storage::Snapshot>(session.snapshot_with_staged(), caches);
    if (read_cache) snapshot->set_sst_cache(read_cache);
    return snapshot;
  }
  const core::Schema& schema() const { return session.manifest().manifest.schema; }
  // The nodes of `label` in `snapshot` (one of staged_snapshot()) that may
  // hold `value` under `property`, found by lookups; nullopt when the
  // value's kind is not indexed (scan the label instead).
  storage::StorageResult<std::optional<std::vector<storage::NodeRecord>>> nodes_with_value(
      const storage::Snapshot& snapshot, std::string_view label, std::string_view property,
      const core::PropertyValue& value) const {
    return storage::nodes_with_value(session, caches, snapshot, label, property, value);
  }
  // The nodes of `label` that may hold every one of `wanted` (see
  // storage::nodes_with_values); nullopt when none has a key or even the
  // most selective lists more than `most`.
  storage::StorageResult<std::optional<std::vector<storage::NodeRecord>>> nodes_with_values(
      const storage::Snapshot& snapshot, std::string_view label, std::span<const storage::WantedValue> wanted,
      size_t most = SIZE_MAX, const storage::CommittedValueMemo* memo = nullptr) const {
    return storage::nodes_with_values(session, caches, snapshot, label, wanted, most, memo);
  }
  // Looks up the committed candidates of many values at once into `memo`
  // (see storage::look_up_committed_values).
  storage::StorageResult<void> look_up_committed_values(storage::CommittedValueMemo& memo, std::string_view label,
                                                        std::string_view property,
                                                        std::span<const core::PropertyValue> values) const {
    auto snapshot = staged_snapshot();
    return storage::look_up_committed_values(session, caches, *snapshot, memo, label, property, values);
  }
};

}  // namespace velkor::query::write
