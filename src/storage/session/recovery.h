// File: storage/session/recovery.h
//
// recover_memtable: rebuilds the memtable of a namespace from its snapshot
// file and the WAL segments a manifest lists. The snapshot's entries go in
// first; then the listed segments in sequence order, skipping segments
// whose last LSN and records whose LSN are at or below the snapshot's. A
// snapshot file found damaged, or checked but with a last LSN above every
// LSN the manifest lists (segments, tables), is ignored and every listed
// segment replayed.
// There is no partial recovery: the first fault fails the whole call.
//
// Errors (StorageError): those of the snapshot file and of reading a
// segment (a missing one: the store's not-found error); Corrupted (path =
// the descriptor's path) "wal segment {} declared last_lsn={} in manifest
// but body carries last_lsn={}" and "wal segment {}: WalEntry.lsn={}
// differs from WalRecord.lsn={}"; Invariant "decoding a WalEntry failed:
// {}" with the serialiser's message.
//
// A segment's records are decoded in slices on `pool` (when given and the
// caller is not one of its threads) and the calling thread, then applied
// as one merge in key order whose result is that of inserting them one by
// one in record order.
//
// Thread safety: reads the store only.
#pragma once

#include <cstdint>

#include "storage/io_pool.h"
#include "storage/manifest/manifest.h"
#include "storage/memtable/memtable.h"
#include "storage/storage_error.h"
#include "storage/store/store_uri.h"

namespace velkor::storage {

struct RecoveredMemtable {
  Memtable memtable;
  uint64_t highest_lsn = 0;  // the snapshot's LSN or the highest replayed
};

StorageResult<RecoveredMemtable> recover_memtable(const NamespaceStore& ns, const Manifest& manifest,
                                                 IoPool* pool = nullptr);

}  // namespace velkor::storage
