// File: python/client_object.h
//
// The Python object of a Client and the functions of its method table.
// Method bodies live in client_*_methods.cc and client_lifecycle.cc; the
// type object, its docs and text signatures in client_type.cc.
//
// Thread safety: every function is called by the interpreter with its lock
// held.
#pragma once

#include <Python.h>

#include <memory>

#include "core/result.h"
#include "python/call_frame.h"
#include "python/client_state.h"

namespace velkor::python {

struct ClientObject {
  PyObject_HEAD
  // Owned; null only while the object is being built or torn down.
  std::shared_ptr<ClientState>* state;
};

// A copy, not a reference: a method's body may outlive the Client object
// (a caller holding only a borrowed reference can drop it while the body
// runs without the interpreter lock), and whatever the body reaches through
// the state must stay alive until it returns.
inline std::shared_ptr<ClientState> client_state(PyObject* self) {
  return *reinterpret_cast<ClientObject*>(self)->state;
}

template <class T>
using BodyResult = core::Result<T, PyFailure>;

// The Client type object, created on first use and kept for the process;
// null with an exception set when it cannot be created.
PyObject* client_type();

PyObject* client_new(PyTypeObject* type, PyObject* args, PyObject* kwargs);
void client_dealloc(PyObject* self);


PyObject* client_upsert_node(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_upsert_node_with_labels(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_tombstone_node(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_upsert_edge(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_load_parquet_nodes(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_load_parquet_edges(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_load_vault(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_tombstone_edge(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_commit(PyObject* self, PyObject* unused);
PyObject* client_flush(PyObject* self, PyObject* unused);
PyObject* client_lookup_node(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_out_edges(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_in_edges(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_scan_label(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_scan_edge_type(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_merge_nodes(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_merge_edges(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_scan_label_arrow(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_cypher(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_acypher(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_cache_stats(PyObject* self, PyObject* unused);
PyObject* client_namespace_prefix(PyObject* self, PyObject* unused);
PyObject* client_store_repr(PyObject* self, PyObject* unused);
PyObject* client_store_reads(PyObject* self, PyObject* unused);

}  // namespace velkor::python
