// File: python/bridge_gate.h
//
// BridgeGate: the one door through which the asyncio bridge's pool threads
// reach the interpreter, and the register of the statements running there.
//
// A cancelled asyncio future runs its done-callbacks only on a later turn
// of its event loop, and a loop thread that calls a synchronous Client
// method straight after cancel() never gives it that turn: the method would
// wait for the session lock of a statement whose stop flag nothing raises.
// So every call that is about to wait for a session lock first calls
// raise_cancelled(), which asks each running statement's future whether it
// was cancelled and raises the flags of those that were.
//
// At interpreter exit (an atexit hook, which runs before finalisation
// begins) the gate closes: it cancels every statement still running on the
// pool, waits a bounded time for those already inside the interpreter to
// leave, and from then on refuses entry. A pool thread
// refused entry drops its outcome and leaks its few references instead of
// taking the interpreter lock: a thread that asks for the lock once
// finalisation has begun is ended by the interpreter mid-stack, which
// aborts the process.
//
// Thread safety: every member may be called from any thread. close() and
// raise_cancelled() must be called with the interpreter lock held (close()
// releases it while waiting).
#pragma once

#include <Python.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace velkor::python {

class BridgeGate {
 public:
  // The process-wide gate of the bridge pool.
  static BridgeGate& instance();

  // A running statement's cancellation flag, raised when the gate closes
  // or `future` is found cancelled. `future` is borrowed: the caller keeps
  // it alive until untrack() has returned.
  void track(const std::shared_ptr<std::atomic<bool>>& cancelled, PyObject* future);
  void untrack(const std::shared_ptr<std::atomic<bool>>& cancelled);

  // True when the caller may take the interpreter lock; then it must call
  // leave() once it has released the lock again.
  bool enter();
  void leave();

  // Raises the flags of the running statements whose future is cancelled.
  // Needs the interpreter lock; leaves the pending Python exception as it
  // found it.
  void raise_cancelled();

  // Closes the gate for good (see the file comment).
  void close();

 private:
  std::mutex mutex_;
  std::condition_variable left_;
  bool closed_ = false;                                         // guarded by mutex_
  int inside_ = 0;                                              // guarded by mutex_
  // Flag -> borrowed future; guarded by mutex_.
  std::unordered_map<std::shared_ptr<std::atomic<bool>>, PyObject*> running_;
};

// Registers BridgeGate::close with Python's atexit; false with a Python
// exception set when that fails.
bool register_bridge_gate_at_exit();

}  // namespace velkor::python
