// The single-entity write methods: each converts its arguments with the
// interpreter lock held, then stages one mutation under the session lock.
#include "python/arg_convert.h"
#include "python/client_object.h"
#include "python/unique_check.h"
#include "python/value_in.h"

namespace velkor::python {
namespace {

// In these five specs the last number equals the count of names, and the methods read every slot
// by index without a null test. An argument made optional would need such a test, as vault_options
// has.
const ParamSpec kUpsertNode{"upsert_node", {"label", "id", "properties"}, 3};
const ParamSpec kUpsertNodeWithLabels{"upsert_node_with_labels", {"labels", "id", "properties"}, 3};
const ParamSpec kTombstoneNode{"tombstone_node", {"label", "id"}, 2};
const ParamSpec kUpsertEdge{"upsert_edge", {"edge_type", "src", "dst", "properties"}, 4};
const ParamSpec kTombstoneEdge{"tombstone_edge", {"edge_type", "src", "dst"}, 3};

// Raises the body's failure, or returns None.
PyObject* none_or_raise(const BodyResult<void>& result) {
  if (!result.ok()) return raise(result.error());
  Py_RETURN_NONE;
}

// Drops the value a stage call returns and keeps only success or failure, so stage calls with
// different result types all fit none_or_raise. It builds a PyFailure and raises nothing, as it is
// called inside session bodies.
template <class T>
BodyResult<void> staged_or_failure(const storage::StorageResult<T>& staged) {
  if (!staged.ok()) return core::Err(storage_failure(staged.error()));
  return {};
}


}  // namespace

// Every argument becomes a C++ value before with_session is called, so a bad one returns null with
// nothing staged. The constraint check and the staging then share one session body.
PyObject* client_upsert_node(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    std::vector<PyObject*> slots;
    if (!extract_arguments(kUpsertNode, args, kwargs, slots)) return nullptr;
    auto label = text_argument(slots[0], "label");
    if (!label) return nullptr;
    auto id_text = text_argument(slots[1], "id");
    // The types of all arguments are checked before the id is parsed. With the id "abc" and a list
    // for properties, the error is about properties, not about the malformed id.
    if (!id_text || !dict_argument(slots[2], "properties")) return nullptr;
    auto id = parse_uuid(*id_text);
    if (!id) return nullptr;
    auto properties = properties_from_dict(slots[2]);
    if (!properties) return nullptr;

    const auto& state = client_state(self);
    // The return type is spelled out because the body returns a core::Err in one place and a
    // BodyResult in the other, which could not be deduced.
    return none_or_raise(with_session(state, [&](storage::WriterSession& session) -> BodyResult<void> {
      // Checking and staging under the same hold of the session lock keeps another writer from
      // staging a conflicting value in between. A violation returns before anything is staged.
      if (auto violation = check_unique_constraints(session, *state, {*label}, *properties, *id)) {
        return core::Err(PyFailure{PyExc_ValueError, std::move(*violation)});
      }
      // The properties are moved out only now, after the check has read them. The body can
      // therefore run only once: a second run would find them moved from.
      return staged_or_failure(session.stage_node_upsert(*label, *id, storage::WriteInput{std::move(*properties), 0}));
    }));
  });
}

// Follows the same steps as client_upsert_node, but converts a collection of labels and hands the
// whole of it to both the constraint check and the stage call. A change to the order of steps in
// one belongs in the other.
PyObject* client_upsert_node_with_labels(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    std::vector<PyObject*> slots;
    if (!extract_arguments(kUpsertNodeWithLabels, args, kwargs, slots)) return nullptr;
    auto labels = labels_argument(slots[0], "labels");
    if (!labels) return nullptr;
    auto id_text = text_argument(slots[1], "id");
    if (!id_text || !dict_argument(slots[2], "properties")) return nullptr;
    auto id = parse_uuid(*id_text);
    if (!id) return nullptr;
    auto properties = properties_from_dict(slots[2]);
    if (!properties) return nullptr;

    const auto& state = client_state(self);
    return none_or_raise(with_session(state, [&](storage::WriterSession& session) -> BodyResult<void> {
      // All the labels go into one check, so a violation under any one of them stops the upsert as
      // a whole.
      if (auto violation = check_unique_constraints(session, *state, *labels, *properties, *id)) {
        return core::Err(PyFailure{PyExc_ValueError, std::move(*violation)});
      }
      return staged_or_failure(
          session.stage_node_upsert(*labels, *id, storage::WriteInput{std::move(*properties), 0}));
    }));
  });
}

// Needs no constraint check, since it writes no property values; the id alone reaches the session.
PyObject* client_tombstone_node(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    std::vector<PyObject*> slots;
    if (!extract_arguments(kTombstoneNode, args, kwargs, slots)) return nullptr;
    // The label is converted for its type check only: a node is keyed by
    // its id, so the tombstone hides it under every label.
    if (!text_argument(slots[0], "label")) return nullptr;
    auto id_text = text_argument(slots[1], "id");
    if (!id_text) return nullptr;
    auto id = parse_uuid(*id_text);
    if (!id) return nullptr;

    return none_or_raise(with_session(client_state(self), [&](storage::WriterSession& session) {
      return staged_or_failure(session.stage_node_tombstone(*id));
    }));
  });
}

// Converts the three texts and checks the dict before parsing either id, so a wrong type is
// reported ahead of a malformed UUID. Of two malformed ids, src is the one reported.
PyObject* client_upsert_edge(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    std::vector<PyObject*> slots;
    if (!extract_arguments(kUpsertEdge, args, kwargs, slots)) return nullptr;
    auto edge_type = text_argument(slots[0], "edge_type");
    if (!edge_type) return nullptr;
    auto src_text = text_argument(slots[1], "src");
    if (!src_text) return nullptr;
    auto dst_text = text_argument(slots[2], "dst");
    if (!dst_text || !dict_argument(slots[3], "properties")) return nullptr;
    auto src = parse_uuid(*src_text);
    if (!src) return nullptr;
    auto dst = parse_uuid(*dst_text);
    if (!dst) return nullptr;
    auto properties = properties_from_dict(slots[3]);
    if (!properties) return nullptr;

    // Unlike the node upserts, this body makes no check_unique_constraints call, and it does not
    // look up src or dst itself; the stage call's result alone decides the outcome.
    return none_or_raise(with_session(client_state(self), [&](storage::WriterSession& session) {
      return staged_or_failure(
          session.stage_edge_upsert(*edge_type, *src, *dst, storage::WriteInput{std::move(*properties), 0}));
    }));
  });
}

// Here the edge type is part of what is staged, unlike the label in client_tombstone_node: the
// tombstone names the type, the source and the destination, so swapping src and dst names a
// different edge.
PyObject* client_tombstone_edge(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    std::vector<PyObject*> slots;
    if (!extract_arguments(kTombstoneEdge, args, kwargs, slots)) return nullptr;
    auto edge_type = text_argument(slots[0], "edge_type");
    if (!edge_type) return nullptr;
    auto src_text = text_argument(slots[1], "src");
    if (!src_text) return nullptr;
    auto dst_text = text_argument(slots[2], "dst");
    if (!dst_text) return nullptr;
    auto src = parse_uuid(*src_text);
    if (!src) return nullptr;
    auto dst = parse_uuid(*dst_text);
    if (!dst) return nullptr;

    return none_or_raise(with_session(client_state(self), [&](storage::WriterSession& session) {
      return staged_or_failure(session.stage_edge_tombstone(*edge_type, *src, *dst));
    }));
  });
}

}  // namespace velkor::python
