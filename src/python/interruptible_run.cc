#include "python/interruptible_run.h"

#include <Python.h>
#include <signal.h>

#include <optional>

#include "python/call_frame.h"
#include "python/py_ref.h"

namespace velkor::python {
namespace {

// Raised by on_interrupt while the main thread's work runs. Signal handlers
// are process-wide, so what they reach is too; only the main thread's work
// uses it (see the file comment of the header).
std::atomic<bool> g_main_work_interrupted{false};
// The disposition on_interrupt hands the signal on to; written before
// on_interrupt is installed and not changed while it is.
struct sigaction g_chained_disposition;

void on_interrupt(int signal_number, siginfo_t* info, void* context) {
  g_main_work_interrupted.store(true, std::memory_order_relaxed);
  const struct sigaction& chained = g_chained_disposition;
  if ((chained.sa_flags & SA_SIGINFO) != 0) {
    chained.sa_sigaction(signal_number, info, context);
  } else if (chained.sa_handler != SIG_DFL && chained.sa_handler != SIG_IGN) {
    chained.sa_handler(signal_number);
  }
}

// Whether this is the main thread (not, when asking fails with an ordinary
// error); empty with the exception set when asking raised something else.
// Asking runs Python code, so a Ctrl-C that came while the arguments were
// converted raises here: it is the caller's to pass on, not to drop, or the
// work would start with the interruption already lost.
std::optional<bool> on_main_thread() {
  PyRef threading(PyImport_ImportModule("threading"));
  PyRef main(threading ? PyObject_CallMethod(threading.get(), "main_thread", nullptr) : nullptr);
  PyRef ident(main ? PyObject_GetAttrString(main.get(), "ident") : nullptr);
  unsigned long value = ident ? PyLong_AsUnsignedLong(ident.get()) : 0;
  if (PyErr_Occurred() != nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return std::nullopt;
    PyErr_Clear();
    return false;
  }
  return value == PyThread_get_thread_ident();
}

// A handler that records the signal for Python: one we can pass it on to.
bool python_handles(const struct sigaction& disposition) {
  if ((disposition.sa_flags & SA_SIGINFO) != 0) return disposition.sa_sigaction != on_interrupt;
  return disposition.sa_handler != SIG_DFL && disposition.sa_handler != SIG_IGN;
}

// Installs on_interrupt for SIGINT for its lifetime, when Python handles
// SIGINT; puts the previous disposition back unless someone replaced ours.
class InterruptRelay {
 public:
  InterruptRelay() {
    if (sigaction(SIGINT, nullptr, &previous_) != 0 || !python_handles(previous_)) return;
    g_chained_disposition = previous_;
    g_main_work_interrupted.store(false);
    struct sigaction relay = previous_;
    relay.sa_sigaction = on_interrupt;
    relay.sa_flags = previous_.sa_flags | SA_SIGINFO;
    installed_ = sigaction(SIGINT, &relay, nullptr) == 0;
  }
  ~InterruptRelay() {
    if (!installed_) return;
    struct sigaction current;
    if (sigaction(SIGINT, nullptr, &current) != 0) return;
    if ((current.sa_flags & SA_SIGINFO) != 0 && current.sa_sigaction == on_interrupt) {
      sigaction(SIGINT, &previous_, nullptr);
    }
  }
  InterruptRelay(const InterruptRelay&) = delete;
  InterruptRelay& operator=(const InterruptRelay&) = delete;

  bool installed() const { return installed_; }

 private:
  struct sigaction previous_ {};
  bool installed_ = false;
};

}  // namespace

bool run_interruptible(const std::function<void(const std::atomic<bool>& cancel)>& work) {
  const std::atomic<bool> never{false};
  std::optional<bool> main_thread = on_main_thread();
  if (!main_thread) return false;
  if (!*main_thread) {
    GilRelease released;
    work(never);
    return true;
  }
  bool interrupted = false;
  {
    InterruptRelay relay;
    // A Ctrl-C that came before the relay (while the arguments were
    // converted, say) reached only Python's handler, which runs no earlier
    // than the next bytecode: run it now, or the work would never see it.
    if (relay.installed() && PyErr_CheckSignals() != 0) return false;
    const std::atomic<bool>& cancel = relay.installed() ? g_main_work_interrupted : never;
    {
      GilRelease released;
      work(cancel);
    }
    interrupted = relay.installed() && g_main_work_interrupted.load();
  }
  // The handlers of the signals that arrived meanwhile run now; one that
  // raises reports the interruption, whatever the work did.
  return !(interrupted && PyErr_CheckSignals() != 0);
}

}  // namespace velkor::python
