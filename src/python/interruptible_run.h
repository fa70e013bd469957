// File: python/interruptible_run.h
//
// run_interruptible: runs long native work with the interpreter lock
// released while still honouring Ctrl-C. Python's signal handlers run only
// on the main thread, between bytecodes, so a thread that sits in native
// code for minutes leaves a SIGINT pending until it returns.
//
// On the main thread the work runs on a helper thread; the calling thread
// waits for it in slices of 50 ms and, between slices, takes the
// interpreter lock and runs the pending signal handlers. When a handler
// raises (KeyboardInterrupt by default), the work's cancellation flag is
// raised, the call waits for the work to stop (it tests the flag at short
// intervals, so it stops, and releases whatever it holds, promptly) and
// returns false with the handler's exception set. Elsewhere signals are not
// delivered to the caller, and the work runs on the calling thread.
//
//   bool finished = run_interruptible([&](const std::atomic<bool>& cancel) { ... });
//   if (!finished) return nullptr;     // the exception is set
//
// A C++ exception thrown by the work reaches the caller as if the work had
// run on its own thread.
//
// Thread safety: call with the interpreter lock held; `work` must not touch
// Python.
#pragma once

#include <atomic>
#include <functional>

namespace velkor::python {

bool run_interruptible(const std::function<void(const std::atomic<bool>& cancel)>& work);

}  // namespace velkor::python
