#include "python/interruptible_run.h"

#include <Python.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "python/py_ref.h"

namespace velkor::python {
namespace {

// How often a waiting main thread looks for pending signals: short enough
// that Ctrl-C feels immediate, long enough to cost nothing.
constexpr std::chrono::milliseconds kSignalSlice{50};

bool on_main_thread() {
  PyRef threading(PyImport_ImportModule("threading"));
  PyRef main(threading ? PyObject_CallMethod(threading.get(), "main_thread", nullptr) : nullptr);
  PyRef ident(main ? PyObject_GetAttrString(main.get(), "ident") : nullptr);
  if (!ident) {
    PyErr_Clear();
    return false;
  }
  unsigned long value = PyLong_AsUnsignedLong(ident.get());
  if (PyErr_Occurred() != nullptr) {
    PyErr_Clear();
    return false;
  }
  return value == PyThread_get_thread_ident();
}

struct Shared {
  std::mutex mutex;
  std::condition_variable finished_cv;
  bool finished = false;
  std::atomic<bool> cancel{false};
  std::exception_ptr fault;
};

}  // namespace

bool run_interruptible(const std::function<void(const std::atomic<bool>& cancel)>& work) {
  Shared shared;
  if (!on_main_thread()) {
    PyThreadState* saved = PyEval_SaveThread();
    try {
      work(shared.cancel);
    } catch (...) {
      PyEval_RestoreThread(saved);
      throw;
    }
    PyEval_RestoreThread(saved);
    return true;
  }

  std::thread helper([&shared, &work] {
    try {
      work(shared.cancel);
    } catch (...) {
      shared.fault = std::current_exception();
    }
    std::lock_guard<std::mutex> lock(shared.mutex);
    shared.finished = true;
    shared.finished_cv.notify_all();
  });
  bool interrupted = false;
  while (true) {
    bool finished = false;
    {
      PyThreadState* saved = PyEval_SaveThread();
      {
        std::unique_lock<std::mutex> lock(shared.mutex);
        if (interrupted) {
          shared.finished_cv.wait(lock, [&] { return shared.finished; });
        } else {
          shared.finished_cv.wait_for(lock, kSignalSlice, [&] { return shared.finished; });
        }
        finished = shared.finished;
      }
      PyEval_RestoreThread(saved);
    }
    if (finished) break;
    // A handler that raises interrupts the work; one that returns lets it go
    // on.
    if (PyErr_CheckSignals() != 0) {
      interrupted = true;
      shared.cancel.store(true);
    }
  }
  helper.join();
  // An interrupted call reports the interruption, whatever the work did.
  if (interrupted) return false;
  if (shared.fault) std::rethrow_exception(shared.fault);
  return true;
}

}  // namespace velkor::python
