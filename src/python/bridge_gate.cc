#include "python/bridge_gate.h"

#include <Python.h>

#include <chrono>
#include <utility>
#include <vector>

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

void BridgeGate::track(const std::shared_ptr<std::atomic<bool>>& cancelled, PyObject* future) {
  std::lock_guard lock(mutex_);
  if (closed_) cancelled->store(true);
  running_.emplace(cancelled, future);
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

void BridgeGate::raise_cancelled() {
  // The futures are asked with mutex_ released (asking runs Python code);
  // the references taken under it keep them alive meanwhile, since an
  // untracked future is given up only later, under the interpreter lock.
  std::vector<std::pair<std::shared_ptr<std::atomic<bool>>, PyRef>> unstopped;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [cancelled, future] : running_) {
      if (!cancelled->load()) unstopped.emplace_back(cancelled, PyRef::borrow(future));
    }
  }
  if (unstopped.empty()) return;
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  for (const auto& [cancelled, future] : unstopped) {
    PyRef answer(PyObject_CallMethod(future.get(), "cancelled", nullptr));
    if (answer && PyObject_IsTrue(answer.get()) == 1) cancelled->store(true);
    // A future that cannot answer is left to its done-callback.
    if (PyErr_Occurred() != nullptr) PyErr_Clear();
  }
  PyErr_Restore(type, value, traceback);
}

void BridgeGate::close() {
  // Threads inside need the interpreter lock to leave.
  Py_BEGIN_ALLOW_THREADS
  {
    std::unique_lock lock(mutex_);
    closed_ = true;
    for (const auto& [cancelled, future] : running_) cancelled->store(true);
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
