// The point reads and scans: each converts its arguments with the
// interpreter lock held, runs one storage read on a snapshot of the
// committed state (the interpreter lock released, the session lock held
// only while the snapshot is taken), and builds the Python result once the
// interpreter lock is back. A point read that memory alone answers runs
// with the interpreter lock held instead, as its release would cost more
// than the read.
#include "python/arg_convert.h"
#include "python/client_object.h"
#include "python/node_scan_out.h"
#include "python/value_out.h"

namespace velkor::python {
namespace {

const ParamSpec kLookupNode{"lookup_node", {"label", "id"}, 2};
const ParamSpec kOutEdges{"out_edges", {"edge_type", "src"}, 2};
const ParamSpec kInEdges{"in_edges", {"edge_type", "dst"}, 2};
const ParamSpec kScanLabel{"scan_label", {"label"}, 1};
const ParamSpec kScanEdgeType{"scan_edge_type", {"edge_type"}, 1};

// The scope text (label or edge type) and the parsed node id of a method
// taking both; empty with an exception set on failure.
std::optional<std::pair<std::string, core::NodeId>> scope_and_id(const ParamSpec& spec, PyObject* args,
                                                                  PyObject* kwargs) {
  std::vector<PyObject*> slots;
  if (!extract_arguments(spec, args, kwargs, slots)) return std::nullopt;
  auto scope = text_argument(slots[0], spec.names[0]);
  if (!scope) return std::nullopt;
  auto id_text = text_argument(slots[1], spec.names[1]);
  if (!id_text) return std::nullopt;
  auto id = parse_uuid(*id_text);
  if (!id) return std::nullopt;
  return std::make_pair(std::move(*scope), *id);
}

std::optional<std::string> scope_only(const ParamSpec& spec, PyObject* args, PyObject* kwargs) {
  std::vector<PyObject*> slots;
  if (!extract_arguments(spec, args, kwargs, slots)) return std::nullopt;
  return text_argument(slots[0], spec.names[0]);
}

// The edges of one node. The edge tables answer, so that every edge keeps
// its properties whether it is still in the memtable or already flushed.
PyObject* node_edges(const ParamSpec& spec, storage::EdgeDirection direction, PyObject* self, PyObject* args,
                     PyObject* kwargs) {
  auto request = scope_and_id(spec, args, kwargs);
  if (!request) return nullptr;
  const auto& [edge_type, node] = *request;
  auto in_memory = with_client_snapshot_in_memory(client_state(self), [&](const storage::Snapshot& snapshot) {
    return snapshot.node_edges_in_memory(edge_type, node, direction);
  });
  if (in_memory) return ValueConverter().edge_records(*in_memory);
  auto edges = with_client_snapshot(client_state(self), [&](const storage::Snapshot& snapshot) {
    return direction == storage::EdgeDirection::kOut ? snapshot.out_edges(edge_type, node)
                                                     : snapshot.in_edges(edge_type, node);
  });
  if (!edges.ok()) return raise(storage_failure(edges.error()));
  return ValueConverter().edge_records(edges.value());
}

}  // namespace

PyObject* client_lookup_node(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    auto request = scope_and_id(kLookupNode, args, kwargs);
    if (!request) return nullptr;
    const auto& [label, id] = *request;
    auto in_memory = with_client_snapshot_in_memory(client_state(self), [&](const storage::Snapshot& snapshot) {
      return snapshot.lookup_node_in_memory(label, id);
    });
    if (in_memory) {
      if (!*in_memory) Py_RETURN_NONE;
      return ValueConverter().node_record(**in_memory);
    }
    auto found = with_client_snapshot(client_state(self), [&](const storage::Snapshot& snapshot) {
      return snapshot.lookup_node(label, id);
    });
    if (!found.ok()) return raise(storage_failure(found.error()));
    if (!found.value()) Py_RETURN_NONE;
    return ValueConverter().node_record(*found.value());
  });
}

PyObject* client_out_edges(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&] { return node_edges(kOutEdges, storage::EdgeDirection::kOut, self, args, kwargs); });
}

PyObject* client_in_edges(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&] { return node_edges(kInEdges, storage::EdgeDirection::kIn, self, args, kwargs); });
}

PyObject* client_scan_label(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    auto label = scope_only(kScanLabel, args, kwargs);
    if (!label) return nullptr;
    // scan_label_nodes' answer, by reference into the read caches.
    auto nodes = with_client_snapshot(client_state(self), [&](const storage::Snapshot& snapshot) {
      return snapshot.scan_label_rows(*label);
    });
    if (!nodes.ok()) return raise(storage_failure(nodes.error()));
    ValueConverter values;
    return NodeScanOut(values).list(nodes.value());
  });
}

PyObject* client_scan_edge_type(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    auto edge_type = scope_only(kScanEdgeType, args, kwargs);
    if (!edge_type) return nullptr;
    auto edges = with_client_snapshot(client_state(self), [&](const storage::Snapshot& snapshot) {
      return snapshot.scan_edge_type_edges(*edge_type);
    });
    if (!edges.ok()) return raise(storage_failure(edges.error()));
    return ValueConverter().edge_records(edges.value());
  });
}

}  // namespace velkor::python
