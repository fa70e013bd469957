// commit, flush and the Parquet bulk loads: the methods that write to the
// store. Each holds the session lock for its whole run, I/O included; the
// interpreter lock is released meanwhile.
#include "python/arg_convert.h"
#include "python/client_object.h"
#include "storage/bulk/parquet_loader.h"

namespace velkor::python {
namespace {

const ParamSpec kLoadNodes{"load_parquet_nodes", {"label", "path", "commit_every"}, 2};
const ParamSpec kLoadEdges{"load_parquet_edges", {"edge_type", "path", "commit_every"}, 2};

using Loader = storage::StorageResult<uint64_t> (*)(storage::WriterSession&, std::string_view, const std::string&,
                                                     uint64_t);

PyObject* load_parquet(const ParamSpec& spec, const char* scope_name, Loader loader, PyObject* self, PyObject* args,
                       PyObject* kwargs) {
  std::vector<PyObject*> slots;
  if (!extract_arguments(spec, args, kwargs, slots)) return nullptr;
  auto scope = text_argument(slots[0], scope_name);
  if (!scope) return nullptr;
  auto path = text_argument(slots[1], "path");
  if (!path) return nullptr;
  uint64_t commit_every = 0;
  if (slots[2] != nullptr) {
    auto given = uint64_argument(slots[2], "commit_every");
    if (!given) return nullptr;
    commit_every = *given;
  }
  auto loaded = with_session(client_state(self), [&](storage::WriterSession& session) {
    return loader(session, *scope, *path, commit_every);
  });
  if (!loaded.ok()) return raise(storage_failure(loaded.error()));
  return PyLong_FromUnsignedLongLong(loaded.value());
}

}  // namespace

PyObject* client_commit(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    auto committed = with_session(client_state(self), [](storage::WriterSession& session) {
      return session.commit_batch();
    });
    if (!committed.ok()) return raise(storage_failure(committed.error()));
    if (!committed.value()) Py_RETURN_NONE;
    return PyLong_FromUnsignedLongLong(committed.value()->last_lsn);
  });
}

PyObject* client_flush(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    auto flushed = with_session(client_state(self), [](storage::WriterSession& session) {
      // The flush lays the tables out by the committed schema; copy it, as
      // the flush publishes a new manifest.
      core::Schema schema = session.manifest().manifest.schema;
      return session.flush_memtable(schema);
    });
    if (!flushed.ok()) return raise(storage_failure(flushed.error()));
    Py_RETURN_NONE;
  });
}

PyObject* client_load_parquet_nodes(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    return load_parquet(kLoadNodes, "label", storage::parquet_loader::load_nodes, self, args, kwargs);
  });
}

PyObject* client_load_parquet_edges(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    return load_parquet(kLoadEdges, "edge_type", storage::parquet_loader::load_edges, self, args, kwargs);
  });
}

}  // namespace velkor::python
