// File: python/client_state.h
//
// ClientState: what one Client owns: its I/O pool (the client's runtime),
// the opened store, its writer session behind the session lock, and the
// byte budget of its cache.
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
// Thread safety: `session` is guarded by `session_mutex`; the other members
// are constant after construction (the cache counters are atomics).
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "python/call_frame.h"
#include "storage/io_pool.h"
#include "storage/session/writer_session.h"
#include "storage/store/store_uri.h"

namespace velkor::python {

// The client's byte-budgeted table cache. Reads through a client fill it;
// until then its counters stay at zero.
struct ClientCache {
  uint64_t budget_bytes = 0;
  std::atomic<uint64_t> hits{0};
  std::atomic<uint64_t> misses{0};
  std::atomic<uint64_t> inserts{0};
  std::atomic<uint64_t> usage_bytes{0};
};

struct ClientState {
  std::shared_ptr<storage::IoPool> pool;
  storage::NamespaceStore store;
  std::mutex session_mutex;
  std::unique_ptr<storage::WriterSession> session;  // guarded by session_mutex
  ClientCache cache;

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

}  // namespace velkor::python
