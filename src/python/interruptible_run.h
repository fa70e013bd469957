// File: python/interruptible_run.h
//
// run_interruptible: runs long native work with the interpreter lock
// released while still honouring Ctrl-C. Python runs its signal handlers
// only on the main thread, between bytecodes, so a main thread that sits in
// native code for minutes would leave a SIGINT pending until it returns.
//
// On the main thread, while the work runs, SIGINT first passes through a
// small native handler that raises the work's cancellation flag and then
// hands the signal on to the handler that was installed (Python's, which
// records it as usual). The work tests the flag at short intervals, so it
// stops promptly and releases whatever it holds (the session lock); then
// the pending Python handlers run, and when one raises (KeyboardInterrupt
// by default) the call returns false with that exception set. A Ctrl-C
// that came before the call got this far (while its arguments were
// converted) is raised the same way, and the work is not started. The native
// handler is in place only for the call and only when Python handles SIGINT
// itself (not when it is ignored or left to its default action).
// Elsewhere the work runs with a flag that nothing raises: signals are not
// delivered to other threads' Python code.
//
//   bool finished = run_interruptible([&](const std::atomic<bool>& cancel) { ... });
//   if (!finished) return nullptr;     // the exception is set
//
// Thread safety: call with the interpreter lock held; `work` must not touch
// Python. The flag of the main thread's work is process-wide, as signal
// dispositions are; only the main thread runs such work, one at a time.
#pragma once

#include <atomic>
#include <functional>

namespace velkor::python {

bool run_interruptible(const std::function<void(const std::atomic<bool>& cancel)>& work);

}  // namespace velkor::python
