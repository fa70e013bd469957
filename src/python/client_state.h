// File: python/client_state.h
//
// ClientState: what one Client owns: its I/O pool (the client's runtime),
// the opened store, its writer session behind the session lock, the
// session's read caches (node cache, adjacency cache, property indexes, as
// the environment asked for them at open) and the client's own byte cache
// of table objects, sized by `cache_bytes`.
//
// Every method body runs through with_session(): it releases the
// interpreter lock first, then takes the session lock, runs, and gives the
// session lock back before the interpreter lock is taken again. No thread
// therefore ever holds the session lock while it waits for the interpreter
// lock, which rules out a lock-order deadlock, and other Python threads run
// while a body does its I/O.
//
// Lifetime: the Python object holds a shared_ptr, and every call copies it
// before it releases the interpreter lock, so a Client dropped (by another
// thread) while a call is in flight stays alive until that call ends; the
// last owner frees the session without any I/O (staged writes are lost,
// committed ones are in the WAL).
//
// Every read runs through with_client_snapshot(), which reads the committed
// state with the client's byte cache in place of the session's.
//
// Thread safety: `session` is guarded by `session_mutex`; the other members
// are constant after construction (the caches lock internally).
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <mutex>

#include "python/call_frame.h"
#include "storage/io_pool.h"
#include "storage/read/snapshot.h"
#include "storage/read/sst_cache.h"
#include "storage/session/writer_session.h"
#include "storage/store/store_uri.h"

namespace velkor::python {

struct ClientState {
  std::shared_ptr<storage::IoPool> pool;
  storage::NamespaceStore store;
  std::mutex session_mutex;
  std::unique_ptr<storage::WriterSession> session;  // guarded by session_mutex
  storage::SessionCaches session_caches;
  // What the read methods fetch table objects through; cache_stats reports it.
  std::shared_ptr<storage::SstCache> cache;

  // Frees the session (and, with the last reference, the pool) before the
  // store handle, as the pool's threads may still hold store calls.
  ~ClientState() { session.reset(); }
};

// Runs `body(WriterSession&)` under the session lock with the interpreter
// lock released; returns what the body returns. The caller holds the
// interpreter lock; `body` must not touch Python objects.
template <class Body>
auto with_session(const std::shared_ptr<ClientState>& state, Body&& body) {
  std::shared_ptr<ClientState> keep = state;
  GilRelease released;
  std::lock_guard<std::mutex> lock(keep->session_mutex);
  return body(*keep->session);
}

// Runs `read(const Snapshot&)` on a snapshot of the committed state, under
// the session lock with the interpreter lock released. The snapshot reads
// through the client's byte cache and the session's other caches, and is
// dropped before the session lock is released.
template <class Read>
auto with_client_snapshot(const std::shared_ptr<ClientState>& state, Read&& read) {
  return with_session(state, [&](storage::WriterSession& session) {
    storage::Snapshot snapshot(session.take_snapshot(), state->session_caches);
    snapshot.set_sst_cache(state->cache);
    return read(static_cast<const storage::Snapshot&>(snapshot));
  });
}

}  // namespace velkor::python
