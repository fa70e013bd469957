// File: storage/session/read_view.h
//
// ReadView: what the writer session hands to a reader. It fixes the state
// one operation reads: the published manifest with its table index, the
// label dictionary to resolve label ids, the memtable view of committed,
// unflushed entries and, for a staged view, an overlay of the pending
// batch. Snapshot reads are built over it.
//
// Lookup rule: a key found in both the overlay and the memtable view takes
// the entry with the higher LSN, the overlay's on equal LSNs. A Tombstone is
// returned like any entry; the caller treats it as "absent".
//
// Thread safety: every member is immutable and shared, so a view may be
// read from any thread and may outlive the session operation it came from.
#pragma once

#include <memory>

#include "core/name_interner.h"
#include "storage/manifest/loaded_manifest.h"
#include "storage/memtable/memtable.h"
#include "storage/store/store_uri.h"

namespace velkor::storage {

struct ReadView {
  std::shared_ptr<const LoadedManifest> manifest;
  // The committed dictionary, or in a staged view the session's current one.
  std::shared_ptr<const core::NameInterner> label_dict;
  NamespaceStore ns;
  MemtableView memtable;
  // Null in a plain view.
  std::shared_ptr<const MemMap> staged_overlay;
  // The caches of committed state (node cache, property indexes) may be
  // used only when this is false.
  bool staged = false;
  // The overlay's edge entries under reversed keys (source and destination
  // swapped), so that a node's staged in-edges are one key range; null when
  // the view's maker keeps none (the in-edges are then indexed per read).
  std::shared_ptr<const MemMap> staged_in_edges;

  // The newest memtable or overlay entry of `key`, or null.
  const MemEntry* find(const MemKey& key) const {
    const MemEntry* committed = memtable ? memtable->find(key) : nullptr;
    const MemEntry* pending = staged_overlay ? staged_overlay->find(key) : nullptr;
    if (pending == nullptr) return committed;
    if (committed == nullptr) return pending;
    return committed->lsn > pending->lsn ? committed : pending;
  }
};

}  // namespace velkor::storage
