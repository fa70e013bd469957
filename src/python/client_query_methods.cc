// cypher and acypher: both convert the statement and its parameters with
// the interpreter lock held, run the statement through the engine's
// statement runner (query/runner/run_cypher.h) under the session lock with
// the interpreter lock released, and build the QueryResult only after the
// session lock is free again. Ctrl-C during cypher cancels the statement
// and raises KeyboardInterrupt once it has stopped (python/interruptible_run.h).
//
// acypher returns an asyncio future at once; the statement runs on the
// process-wide bridge pool, and the outcome completes the future on the
// event loop's thread through loop.call_soon_threadsafe, in the context
// captured at the call. Cancelling the future raises the statement's
// cancellation flag: the statement stops at its next deadline test and
// drops whatever it had staged itself. The flag is raised by the future's
// done-callback, or sooner by the next call on any client that would wait
// for a session lock (BridgeGate::raise_cancelled), since a loop thread
// that calls straight after cancel() never lets the callback run.
#include <atomic>
#include <memory>
#include <system_error>
#include <thread>

#include "python/arg_convert.h"
#include "python/bridge_gate.h"
#include "python/client_object.h"
#include "python/interruptible_run.h"
#include "python/py_ref.h"
#include "python/query_result_type.h"
#include "python/value_in.h"
#include "query/runner/run_cypher.h"
#include "storage/heap_release.h"

namespace velkor::python {
namespace {

const ParamSpec kCypher{"cypher", {"query", "params"}, 1};
const ParamSpec kAcypher{"acypher", {"query", "params"}, 1};

constexpr const char* kBridgePanicPrefix = "velkor async task failed: ";

struct Statement {
  std::string text;
  query::Params params;
};

std::optional<Statement> statement_arguments(const ParamSpec& spec, PyObject* args, PyObject* kwargs) {
  std::vector<PyObject*> slots;
  if (!extract_arguments(spec, args, kwargs, slots)) return std::nullopt;
  auto text = text_argument(slots[0], "query");
  if (!text) return std::nullopt;
  Statement statement{std::move(*text), {}};
  if (slots[1] != nullptr && slots[1] != Py_None) {
    if (!dict_argument(slots[1], "params")) return std::nullopt;
    auto params = params_from_dict(slots[1]);
    if (!params) return std::nullopt;
    statement.params = std::move(*params);
  }
  return statement;
}

constexpr size_t kRowsReleasedAfter = size_t{1} << 16;

// The column-major cells of a result, moved out of the rows.
QueryResultData result_data(query::StatementResult result) {
  QueryResultData data;
  data.columns = std::move(result.columns);
  if (result.has_cells) {
    data.row_count = result.cell_rows;
    data.cells = std::move(result.cells);
    data.packed = std::move(result.packed);
    pack_cells(data);
    // What the statement freed goes back to the system before Python
    // makes its own objects, which the freed heap would not hold.
    if (data.row_count >= kRowsReleasedAfter) storage::release_free_heap();
    return data;
  }
  data.row_count = result.rows.size();
  data.cells.resize(data.row_count * data.columns.size());
  for (size_t r = 0; r < result.rows.size(); ++r) {
    query::Row& row = result.rows[r];
    for (size_t c = 0; c < data.columns.size(); ++c) {
      auto it = row.find(data.columns[c]);
      if (it == row.end()) continue;
      // A column named twice takes the same value twice.
      bool repeated = false;
      for (size_t earlier = 0; earlier < c && !repeated; ++earlier) repeated = data.columns[earlier] == data.columns[c];
      data.cells[r * data.columns.size() + c] = repeated ? it->second : std::move(it->second);
    }
  }
  // The rows' maps of a large result go back to the system before Python
  // makes its own objects of the cells, which the freed heap would not hold.
  std::vector<query::Row>().swap(result.rows);
  pack_cells(data);
  if (data.row_count >= kRowsReleasedAfter) storage::release_free_heap();
  return data;
}

PyObject* exception_class(const query::StatementError& error) {
  switch (error.kind) {
    case query::StatementError::Kind::kParse:
    case query::StatementError::Kind::kLower:
      return PyExc_ValueError;
    case query::StatementError::Kind::kExecution:
    case query::StatementError::Kind::kStorage:
      break;
  }
  return PyExc_RuntimeError;
}

// Runs the statement with the interpreter lock released; a signal handler
// that raises (Ctrl-C) cancels it. Empty, with the handler's exception set,
// when the statement was interrupted.
std::optional<query::StatementOutcome> run_released(const std::shared_ptr<ClientState>& state,
                                                    const Statement& statement) {
  std::optional<query::StatementOutcome> outcome;
  BridgeGate::instance().raise_cancelled();
  bool finished = run_interruptible([&](const std::atomic<bool>& cancel) {
    query::QueryLimits limits;
    limits.cancelled = &cancel;
    outcome.emplace(query::run_cypher(*state, statement.text, statement.params, limits, query::ResultForm::kCells));
  });
  if (!finished) return std::nullopt;
  return outcome;
}

// --- The asyncio bridge ----------------------------------------------------------

// The bridge's pool: built at first use with one thread per core (at least
// two) and kept for the life of the process. It is never destroyed, so no
// exiting interpreter waits for a statement still running on it.
storage::IoPool& bridge_pool() {
  static auto* pool =
      new std::shared_ptr<storage::IoPool>(storage::IoPool::create(std::max(2u, std::thread::hardware_concurrency())));
  return **pool;
}

PyObject* bridge_panic_type() {
  static PyObject* type = PyErr_NewExceptionWithDoc(
      "velkor.AsyncPanicException", "A fault inside a velkor asyncio task.", PyExc_Exception, nullptr);
  return type != nullptr ? type : PyExc_RuntimeError;
}

// Raised when the future is cancelled or the interpreter exits.
using CancelFlag = std::atomic<bool>;

void drop_flag(PyObject* capsule) {
  delete static_cast<std::shared_ptr<CancelFlag>*>(PyCapsule_GetPointer(capsule, "velkor.cancel_flag"));
}

// The future's done-callback: raises the flag when the future was cancelled.
PyObject* on_future_done(PyObject* capsule, PyObject* future) {
  PyRef cancelled(PyObject_CallMethod(future, "cancelled", nullptr));
  if (!cancelled) return nullptr;
  if (PyObject_IsTrue(cancelled.get()) == 1) {
    auto* flag = static_cast<std::shared_ptr<CancelFlag>*>(PyCapsule_GetPointer(capsule, "velkor.cancel_flag"));
    if (flag != nullptr) (*flag)->store(true);
  }
  Py_RETURN_NONE;
}

// Scheduled on the loop: completer(future, is_error, value) sets the
// outcome unless the future was cancelled meanwhile.
PyObject* complete_future(PyObject*, PyObject* args) {
  PyObject* future = nullptr;
  int is_error = 0;
  PyObject* value = nullptr;
  if (!PyArg_ParseTuple(args, "OpO", &future, &is_error, &value)) return nullptr;
  PyRef cancelled(PyObject_CallMethod(future, "cancelled", nullptr));
  if (!cancelled) return nullptr;
  if (PyObject_IsTrue(cancelled.get()) == 1) Py_RETURN_NONE;
  PyRef done(PyObject_CallMethod(future, is_error ? "set_exception" : "set_result", "(O)", value));
  if (!done) return nullptr;
  Py_RETURN_NONE;
}

PyMethodDef on_done_def = {"_velkor_on_done", on_future_done, METH_O, nullptr};
PyMethodDef complete_def = {"_velkor_complete", complete_future, METH_VARARGS, nullptr};

// The exception instance of the pending error; clears it.
PyObject* take_pending_exception() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  Py_XDECREF(type);
  if (value != nullptr && traceback != nullptr) PyException_SetTraceback(value, traceback);
  Py_XDECREF(traceback);
  return value;
}

// What the task hands back to the loop: a QueryResult or an exception.
struct TaskOutcome {
  bool is_error = true;
  PyRef value;
};

TaskOutcome outcome_object(query::StatementOutcome& outcome) {
  TaskOutcome out;
  if (outcome.ok()) {
    out.value = PyRef(make_query_result(result_data(std::move(outcome).value())));
    out.is_error = !out.value;
  } else {
    const query::StatementError& error = outcome.error();
    PyRef message(PyUnicode_FromStringAndSize(error.message.data(), static_cast<Py_ssize_t>(error.message.size())));
    if (message) out.value = PyRef(PyObject_CallFunctionObjArgs(exception_class(error), message.get(), nullptr));
  }
  if (!out.value) {
    out.is_error = true;
    out.value = PyRef(take_pending_exception());
  }
  return out;
}

struct AsyncTask {
  std::shared_ptr<ClientState> state;
  Statement statement;
  std::shared_ptr<CancelFlag> flag;
  // Owned references, touched only with the interpreter lock held.
  PyObject* loop = nullptr;
  PyObject* future = nullptr;
  PyObject* context = nullptr;
};

void finish_task(AsyncTask& task, query::StatementOutcome* outcome, const char* fault) {
  // At interpreter exit the outcome has nobody to go to: the references are
  // left as they are rather than touch an interpreter that is finalising.
  if (!BridgeGate::instance().enter()) return;
  PyGILState_STATE gil = PyGILState_Ensure();
  {
    PyRef loop(task.loop), future(task.future), context(task.context);
    PyRef cancelled(PyObject_CallMethod(future.get(), "cancelled", nullptr));
    bool was_cancelled = cancelled && PyObject_IsTrue(cancelled.get()) == 1;
    if (!cancelled) PyErr_Clear();
    if (!was_cancelled) {
      TaskOutcome out;
      if (outcome != nullptr) {
        out = outcome_object(*outcome);
      } else {
        std::string text = std::string(kBridgePanicPrefix) + fault;
        out.value = PyRef(PyObject_CallFunction(bridge_panic_type(), "s", text.c_str()));
        if (!out.value) out.value = PyRef(take_pending_exception());
      }
      PyRef completer(PyCFunction_New(&complete_def, nullptr));
      PyRef schedule(PyObject_GetAttrString(loop.get(), "call_soon_threadsafe"));
      PyRef call_args(completer && out.value ? Py_BuildValue("(OOOO)", completer.get(), future.get(),
                                                              out.is_error ? Py_True : Py_False, out.value.get())
                                             : nullptr);
      PyRef kwargs(Py_BuildValue("{s:O}", "context", context.get()));
      PyRef scheduled(schedule && call_args && kwargs ? PyObject_Call(schedule.get(), call_args.get(), kwargs.get())
                                                      : nullptr);
      // A closed loop cannot take the completion: report it and drop it.
      if (!scheduled) PyErr_WriteUnraisable(future.get());
    }
  }
  PyGILState_Release(gil);
  BridgeGate::instance().leave();
}

void run_task(const std::shared_ptr<AsyncTask>& task) {
  query::QueryLimits limits;
  limits.cancelled = task->flag.get();
  std::optional<query::StatementOutcome> outcome;
  std::string fault;
  try {
    outcome.emplace(query::run_cypher(*task->state, task->statement.text, task->statement.params, limits,
                                      query::ResultForm::kCells));
  } catch (const std::exception& e) {
    fault = e.what();
  } catch (...) {
    fault = "unknown fault";
  }
  // The database may be freed here, without the interpreter lock.
  task->state.reset();
  BridgeGate::instance().untrack(task->flag);
  finish_task(*task, outcome ? &*outcome : nullptr, fault.c_str());
}

}  // namespace

PyObject* client_cypher(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    auto statement = statement_arguments(kCypher, args, kwargs);
    if (!statement) return nullptr;
    std::optional<query::StatementOutcome> ran = run_released(client_state(self), *statement);
    if (!ran) return nullptr;
    query::StatementOutcome& outcome = *ran;
    if (!outcome.ok()) return raise(PyFailure{exception_class(outcome.error()), outcome.error().message});
    return make_query_result(result_data(std::move(outcome).value()));
  });
}

PyObject* client_acypher(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    auto statement = statement_arguments(kAcypher, args, kwargs);
    if (!statement) return nullptr;
    PyRef asyncio(PyImport_ImportModule("asyncio"));
    if (!asyncio) return nullptr;
    PyRef loop(PyObject_CallMethod(asyncio.get(), "get_running_loop", nullptr));
    if (!loop) return nullptr;
    // A process at its thread or address-space limit cannot start the
    // pool's threads: an error of this call, and a later call tries again.
    storage::IoPool* pool = nullptr;
    try {
      pool = &bridge_pool();
    } catch (const std::system_error& e) {
      return raise(PyFailure{PyExc_RuntimeError, std::string("velkor: cannot start the asyncio threads: ") + e.what()});
    }
    PyRef contextvars(PyImport_ImportModule("contextvars"));
    if (!contextvars) return nullptr;
    PyRef context(PyObject_CallMethod(contextvars.get(), "copy_context", nullptr));
    if (!context) return nullptr;
    PyRef future(PyObject_CallMethod(loop.get(), "create_future", nullptr));
    if (!future) return nullptr;

    auto flag = std::make_shared<CancelFlag>();
    PyRef capsule(PyCapsule_New(new std::shared_ptr<CancelFlag>(flag), "velkor.cancel_flag", drop_flag));
    if (!capsule) return nullptr;
    PyRef on_done(PyCFunction_New(&on_done_def, capsule.get()));
    if (!on_done) return nullptr;
    PyRef added(PyObject_CallMethod(future.get(), "add_done_callback", "(O)", on_done.get()));
    if (!added) return nullptr;

    auto task = std::make_shared<AsyncTask>();
    task->state = client_state(self);
    task->statement = std::move(*statement);
    task->flag = flag;
    task->loop = PyRef::borrow(loop.get()).release();
    task->future = PyRef::borrow(future.get()).release();
    task->context = PyRef::borrow(context.get()).release();
    // No sweep of cancelled futures here: this statement waits for the
    // session lock on a pool thread, so the loop's next turn runs their
    // done-callbacks, and a sweep per call would make starting many
    // statements at once quadratic.
    BridgeGate::instance().track(flag, task->future);
    pool->submit([task] { run_task(task); });
    return future.release();
  });
}

}  // namespace velkor::python
