// Client construction and deallocation, and the three accessors that read
// only the client's fields (no session lock, no pool).
#include "core/stack_room.h"
#include "python/arg_convert.h"
#include "python/client_object.h"
#include "python/py_ref.h"
#include "query/exec/limits.h"
#include "storage/namespace_paths.h"

namespace velkor::python {
namespace {

constexpr uint64_t kDefaultCacheBytes = 64ull << 20;

const ParamSpec kNewParams{"__new__", {"uri", "cache_bytes"}, 1};

PyFailure open_failure(const storage::DatabaseOpenError& error) {
  switch (error.kind()) {
    case storage::DatabaseOpenError::Kind::kRuntime:
      return PyFailure{PyExc_RuntimeError, error.runtime_message()};
    case storage::DatabaseOpenError::Kind::kStoreUri: {
      const storage::StoreUriError& uri_error = error.store_uri_error();
      PyObject* type = uri_error.kind() == storage::StoreUriError::Kind::kBackendOpen ? PyExc_RuntimeError
                                                                                     : PyExc_ValueError;
      return PyFailure{type, uri_error.message()};
    }
    case storage::DatabaseOpenError::Kind::kStorage:
      break;
  }
  return storage_failure(error.storage_error());
}

// Opens the database; runs without the interpreter lock.
BodyResult<std::shared_ptr<ClientState>> open_client(const std::string& uri, uint64_t cache_bytes) {
  // Worked out once, at the open rather than in the first statement's
  // time: the memory guard from the control group's files, and the calling
  // thread's stack bounds (statements run on it), which the main thread
  // reads from the process's whole memory map.
  (void)query::default_memory_guard();
  (void)core::stack_room();
  auto opened = storage::Database::open(uri, cache_bytes);
  if (!opened.ok()) return core::Err(open_failure(opened.error()));
  return std::move(opened).value();
}

}  // namespace

PyObject* client_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    std::vector<PyObject*> slots;
    if (!extract_arguments(kNewParams, args, kwargs, slots)) return nullptr;
    auto uri = text_argument(slots[0], "uri");
    if (!uri) return nullptr;
    uint64_t cache_bytes = kDefaultCacheBytes;
    if (slots[1] != nullptr && slots[1] != Py_None) {
      auto given = uint64_argument(slots[1], "cache_bytes");
      if (!given) return nullptr;
      cache_bytes = *given;
    }

    BodyResult<std::shared_ptr<ClientState>> opened = core::Err(PyFailure{});
    {
      GilRelease released;
      opened = open_client(*uri, cache_bytes);
    }
    if (!opened.ok()) return raise(opened.error());

    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* self = alloc(type, 0);
    if (self == nullptr) {
      GilRelease released;  // dropping the state joins the pool's threads
      opened = core::Err(PyFailure{});
      return nullptr;
    }
    reinterpret_cast<ClientObject*>(self)->state = new std::shared_ptr<ClientState>(std::move(opened).value());
    return self;
  });
}

void client_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  auto* object = reinterpret_cast<ClientObject*>(self);
  if (std::shared_ptr<ClientState>* state = std::exchange(object->state, nullptr)) {
    // The last owner joins the pool's threads; none of them needs the
    // interpreter lock, but other Python threads may run meanwhile.
    GilRelease released;
    delete state;
  }
  auto free_object = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_object(self);
  Py_DECREF(type);
}

PyObject* client_cache_stats(PyObject* self, PyObject*) {
  const storage::SstCacheStatsView stats = client_state(self)->cache()->stats();
  return Py_BuildValue("(KKKK)", static_cast<unsigned long long>(stats.hits),
                       static_cast<unsigned long long>(stats.misses), static_cast<unsigned long long>(stats.inserts),
                       static_cast<unsigned long long>(stats.usage_bytes));
}

PyObject* client_store_reads(PyObject* self, PyObject*) {
  const storage::ReadTally tally = client_state(self)->store().store->read_tally();
  return Py_BuildValue("(KK)", static_cast<unsigned long long>(tally.reads),
                       static_cast<unsigned long long>(tally.bytes));
}

PyObject* client_namespace_prefix(PyObject* self, PyObject*) {
  std::string root = storage::namespace_root(client_state(self)->store().location).text();
  return PyUnicode_FromStringAndSize(root.data(), static_cast<Py_ssize_t>(root.size()));
}

PyObject* client_store_repr(PyObject* self, PyObject*) {
  std::string text = client_state(self)->store().store->describe();
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

}  // namespace velkor::python
