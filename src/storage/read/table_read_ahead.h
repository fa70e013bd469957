// File: storage/read/table_read_ahead.h
//
// read_ahead_tables: while a database opens, its writer claim and recovery
// take a few store round trips; meanwhile one of the client's pool threads
// reads what the first lookups of the newest large node tables would read
// first (Bloom side-car, checked footer, page index) into the client's
// byte cache, so the first query after an open does not wait for them.
//
//   std::future<void> ahead;
//   WriterSession::open(ns, pool, [&](const LoadedManifest& m) {
//     ahead = read_ahead_tables(m, ns, cache, *pool);
//   });
//   if (ahead.valid()) ahead.wait();
//
// Only where small reads are cheap (a local directory, memory): on a remote
// store it would spend requests on tables an idle client never reads.
// Nothing is reported: a table whose reads fail is left for its first
// lookup, which meets the fault again and reports it.
//
// Thread safety: the job owns copies of what it reads (manifest, store
// handle, cache); the caches lock inside, so lookups may run meanwhile (one
// that comes first reads the table itself).
#pragma once

#include <cstdint>
#include <future>
#include <memory>

#include "storage/io_pool.h"
#include "storage/manifest/loaded_manifest.h"
#include "storage/read/snapshot.h"
#include "storage/store/store_uri.h"

namespace velkor::storage {

// At most this many node tables, the newest first.
inline constexpr size_t kReadAheadTables = 4;

// Queues the read-ahead of node tables of at least `min_bytes` (those a
// lookup reads by ranges) on `pool`, and returns at once: the future tells
// when it is done (none when nothing was queued). The opener waits for it,
// so that no read of a table outlives the open and meets the process's exit.
std::future<void> read_ahead_tables(const LoadedManifest& manifest, const NamespaceStore& ns, std::shared_ptr<SstCache> cache,
                       IoPool& pool, uint64_t min_bytes = kRangedReadThreshold);

}  // namespace velkor::storage
