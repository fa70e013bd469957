#include "python/bridge_gate.h"

#include <Python.h>

#include <chrono>

#include "python/py_ref.h"

namespace velkor::python {
namespace {

// How long exit waits for statements that are cancelled but still running:
// long enough for one to reach its next cancellation test, short enough
// that an exiting script is not held up by a statement nobody awaits.
constexpr auto kExitWait = std::chrono::seconds(2);

PyObject* close_gate(PyObject*, PyObject*) {
  BridgeGate::instance().close();
  Py_RETURN_NONE;
}

PyMethodDef close_def = {"_velkor_close_bridge", close_gate, METH_NOARGS, nullptr};

}  // namespace

BridgeGate& BridgeGate::instance() {
  // Never destroyed: pool threads may still ask after static destructors run.
  static auto* gate = new BridgeGate();
  return *gate;
}

void BridgeGate::track(const std::shared_ptr<std::atomic<bool>>& cancelled) {
  std::lock_guard lock(mutex_);
  if (closed_) cancelled->store(true);
  running_.insert(cancelled);
}

void BridgeGate::untrack(const std::shared_ptr<std::atomic<bool>>& cancelled) {
  std::lock_guard lock(mutex_);
  running_.erase(cancelled);
  left_.notify_all();
}

bool BridgeGate::enter() {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  ++inside_;
  return true;
}

void BridgeGate::leave() {
  std::lock_guard lock(mutex_);
  --inside_;
  left_.notify_all();
}

void BridgeGate::close() {
  // Threads inside need the interpreter lock to leave.
  Py_BEGIN_ALLOW_THREADS
  {
    std::unique_lock lock(mutex_);
    closed_ = true;
    for (const auto& cancelled : running_) cancelled->store(true);
    const auto deadline = std::chrono::steady_clock::now() + kExitWait;
    left_.wait_until(lock, deadline, [this] { return running_.empty() && inside_ == 0; });
    // Past the deadline only threads already inside are waited for: they
    // hold or are about to take the lock this thread released, and finish.
    left_.wait(lock, [this] { return inside_ == 0; });
  }
  Py_END_ALLOW_THREADS
}

bool register_bridge_gate_at_exit() {
  PyRef atexit(PyImport_ImportModule("atexit"));
  if (!atexit) return false;
  PyRef hook(PyCFunction_New(&close_def, nullptr));
  if (!hook) return false;
  PyRef registered(PyObject_CallMethod(atexit.get(), "register", "(O)", hook.get()));
  return static_cast<bool>(registered);
}

}  // namespace velkor::python
