// File: python/client_state.h
//
// What a Client holds: a shared reference to its storage::Database (the I/O
// pool, the store, the writer session behind the session lock, the caches;
// see storage/database/database.h). The binding only converts arguments and
// results around it.
//
// Every method body runs through with_session(): it first raises the stop
// flags of acypher statements whose futures were cancelled (see
// python/bridge_gate.h), so the lock it is about to wait for is not held by
// a statement nobody wants any more. Then it releases the
// interpreter lock first, then takes the session lock, runs, and gives the
// session lock back before the interpreter lock is taken again. No thread
// therefore ever holds the session lock while it waits for the interpreter
// lock, which rules out a lock-order deadlock, and other Python threads run
// while a body does its I/O.
//
// Lifetime: the Python object holds a shared_ptr, and every call copies it
// before it releases the interpreter lock, so a Client dropped (by another
// thread) while a call is in flight stays alive until that call ends.
//
// Every read runs through with_client_snapshot(), which reads the committed
// state with the client's byte cache in place of the session's, outside the
// session lock. Point reads first try with_client_snapshot_in_memory(),
// which keeps the interpreter lock and never waits for the session lock.
#pragma once

#include <Python.h>

#include <memory>

#include "python/bridge_gate.h"
#include "python/call_frame.h"
#include "storage/database/database.h"

namespace velkor::python {

using ClientState = storage::Database;

// Runs `body(WriterSession&)` under the session lock with the interpreter
// lock released; returns what the body returns. The caller holds the
// interpreter lock; `body` must not touch Python objects.
template <class Body>
auto with_session(const std::shared_ptr<ClientState>& state, Body&& body) {
  std::shared_ptr<ClientState> keep = state;
  BridgeGate::instance().raise_cancelled();
  GilRelease released;
  return keep->with_session(body);
}

// Runs `read(const Snapshot&)` on a snapshot of the committed state with
// the interpreter lock released; the session lock is held only while the
// view is taken, so reads from several threads run in parallel. The
// snapshot reads through the client's byte cache and the session's other
// caches.
template <class Read>
auto with_client_snapshot(const std::shared_ptr<ClientState>& state, Read&& read) {
  std::shared_ptr<ClientState> keep = state;
  BridgeGate::instance().raise_cancelled();
  GilRelease released;
  return keep->with_committed_snapshot(read);
}

// Runs `read(const Snapshot&)`, which returns a std::optional, on a
// snapshot of the committed state with the interpreter lock held: for reads
// that memory alone answers in microseconds, where giving the interpreter
// lock up and queueing to take it back would cost more than the read and
// line the calling threads up behind each other. Returns nothing when the
// session lock is taken (a writer may hold it through I/O, and a thread
// holding the interpreter lock must not wait for it) or when `read` gives
// up; the caller then reads through with_client_snapshot().
template <class Read>
auto with_client_snapshot_in_memory(const std::shared_ptr<ClientState>& state, Read&& read) {
  return state->try_committed_snapshot(read);
}

}  // namespace velkor::python
