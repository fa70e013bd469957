// The batch merges: every row is converted and checked with the interpreter
// lock held; the body then stages all rows under one acquisition of the
// session lock.
#include <unordered_map>

#include "core/value_debug.h"
#include "python/arg_convert.h"
#include "python/client_object.h"
#include "python/py_ref.h"
#include "python/unique_check.h"
#include "python/value_in.h"

namespace velkor::python {
namespace {

// The final 2 is the number of required arguments, so slots 0 and 1 are read below without a null
// test.
const ParamSpec kMergeNodes{"merge_nodes", {"label", "rows"}, 2};
const ParamSpec kMergeEdges{"merge_edges", {"edge_type", "rows"}, 2};

// One converted row. It holds plain C++ values and no Python references, which lets the staging
// read it while the interpreter lock is released.
struct NodeRow {
  core::NodeId id;
  core::PropertyMap properties;
};

struct EdgeRow {
  core::NodeId src;
  core::NodeId dst;
  core::PropertyMap properties;
};

// The index counts from zero: a bad second row reads "row #1 is not a dict". The null result suits
// callers returning a PyObject*; the converters discard it with a comma and return nullopt.
PyObject* row_error(size_t index, const std::string& what) {
  std::string text = "row #" + std::to_string(index) + " " + what;
  PyErr_SetString(PyExc_ValueError, text.c_str());
  return nullptr;
}

// The value under `key`, or null: with an exception set when the lookup
// raised, without one when the key is absent.
PyRef row_item(PyObject* row, const char* key) {
  PyRef name(PyUnicode_FromString(key));
  if (!name) return PyRef();
  // The dict lends its reference; the PyRef takes one of its own, so the value stays alive even if
  // the dict changes later.
  return PyRef::borrow(PyDict_GetItemWithError(row, name.get()));
}

// Walks the list by index; the length is read again before every element
// and the walk ends at the shorter of that and the starting length.
template <class Row, class Convert>
std::optional<std::vector<Row>> convert_rows(PyObject* list, Convert convert) {
  std::vector<Row> rows;
  const Py_ssize_t length_at_start = PyList_Size(list);
  // Callers must have passed list_argument first: for anything but a list PyList_Size gives -1,
  // which this cast would turn into a huge reservation.
  rows.reserve(static_cast<size_t>(length_at_start));
  // If a list of five is cut to three while row 1 is converted, the walk ends after row 2 and
  // gives three rows. Rows appended meanwhile are not visited.
  for (Py_ssize_t i = 0; i < std::min(length_at_start, PyList_Size(list)); ++i) {
    PyRef element = PyRef::borrow(PyList_GetItem(list, i));
    if (!element) return std::nullopt;
    std::optional<Row> row = convert(static_cast<size_t>(i), element.get());
    // The converter has already set the exception. One bad row drops the whole vector, so a batch
    // is staged only when all of its rows converted.
    if (!row) return std::nullopt;
    rows.push_back(std::move(*row));
  }
  return rows;
}

std::optional<NodeRow> convert_node_row(size_t index, PyObject* row) {
  if (!PyDict_Check(row)) return row_error(index, "is not a dict"), std::nullopt;
  PyRef id_value = row_item(row, "id");
  if (!id_value) {
    // Only an absent key gets this message; a lookup that raised keeps its own exception.
    if (!PyErr_Occurred()) row_error(index, "is missing the required 'id' key (UUID string)");
    return std::nullopt;
  }
  std::optional<std::string> id_text;
  if (PyUnicode_Check(id_value.get())) id_text = text_from_py(id_value.get());
  if (!id_text) {
    // A str that text_from_py could not convert has left an exception pending, which the row error
    // replaces. For a value that is no str there is nothing to clear.
    PyErr_Clear();
    return row_error(index, "'id' is not a string"), std::nullopt;
  }
  auto id = parse_uuid(*id_text);
  if (!id) return std::nullopt;
  NodeRow out{*id, {}};
  if (!add_row_properties(row, {"id"}, out.properties)) return std::nullopt;
  return out;
}


std::optional<EdgeRow> convert_edge_row(size_t index, PyObject* row) {
  if (!PyDict_Check(row)) return row_error(index, "is not a dict"), std::nullopt;
  PyRef src_value = row_item(row, "src");
  if (!src_value) {
    if (!PyErr_Occurred()) row_error(index, "is missing 'src'");
    return std::nullopt;
  }
  // Both endpoints are looked up before either is parsed, so a row with a malformed src and no dst
  // reports the missing dst.
  PyRef dst_value = row_item(row, "dst");
  if (!dst_value) {
    if (!PyErr_Occurred()) row_error(index, "is missing 'dst'");
    return std::nullopt;
  }
  auto src_text = text_from_py(src_value.get());
  if (!src_text) return std::nullopt;
  auto dst_text = text_from_py(dst_value.get());
  if (!dst_text) return std::nullopt;
  auto src = parse_uuid(*src_text);
  if (!src) return std::nullopt;
  auto dst = parse_uuid(*dst_text);
  if (!dst) return std::nullopt;
  EdgeRow out{*src, *dst, {}};
  if (!add_row_properties(row, {"src", "dst"}, out.properties)) return std::nullopt;
  return out;
}

// The standard library has no hash for pairs. The factor makes the order count: part hashes 2 and
// 3 give 65, swapped they give 95.
struct PairHash {
  size_t operator()(const std::pair<std::string, std::string>& key) const {
    return std::hash<std::string>()(key.first) * 31 + std::hash<std::string>()(key.second);
  }
};

// Runs without the interpreter lock, so a failure is returned as a PyFailure and raised later by
// count_or_raise. The first failure ends the loop, and nothing here takes back rows staged before
// it.
BodyResult<uint64_t> stage_node_rows(storage::WriterSession& session, const ClientState& state,
                                     const std::string& label, std::vector<NodeRow>& rows) {
  const std::vector<std::string> unique = unique_properties_of(session.manifest().manifest.schema, label);
  // Maps a property name and the debug text of its value to the id that last carried them in this
  // batch. The name is part of the key, so equal values of two different properties do not clash.
  std::unordered_map<std::pair<std::string, std::string>, core::NodeId, PairHash> seen;
  const std::vector<std::string> labels{label};
  for (NodeRow& row : rows) {
    if (auto violation = check_unique_constraints(session, state, labels, row.properties, row.id)) {
      return core::Err(PyFailure{PyExc_ValueError, std::move(*violation)});
    }
    for (const std::string& name : unique) {
      auto value = row.properties.find(name);
      if (value == row.properties.end() || value->second.is_null()) continue;  // nulls never clash
      std::string debug = core::property_value_debug(value->second);
      // An existing entry is left untouched by try_emplace; the exchange then stores this row's id
      // and yields the earlier one. Two rows for id A with the same value pass, while a following
      // row for id B finds A and fails.
      auto [slot, inserted] = seen.try_emplace({name, debug}, row.id);
      if (inserted) continue;
      core::NodeId before = std::exchange(slot->second, row.id);
      if (before != row.id) {
        return core::Err(PyFailure{PyExc_ValueError, label + "." + name + " = " + debug +
                                                         " appears on two ids in the same merge_nodes batch "
                                                         "(unique constraint)"});
      }
    }
    // The properties are moved out here, so both uniqueness checks have to come before this call.
    auto staged = session.stage_node_upsert(label, row.id, storage::WriteInput{std::move(row.properties), 0});
    if (!staged.ok()) return core::Err(storage_failure(staged.error()));
  }
  // Counts rows, not distinct ids: two rows for one id give 2, and an empty list gives 0.
  return static_cast<uint64_t>(rows.size());
}

BodyResult<uint64_t> stage_edge_rows(storage::WriterSession& session, const std::string& edge_type,
                                     std::vector<EdgeRow>& rows) {
  for (EdgeRow& row : rows) {
    auto staged =
        session.stage_edge_upsert(edge_type, row.src, row.dst, storage::WriteInput{std::move(row.properties), 0});
    if (!staged.ok()) return core::Err(storage_failure(staged.error()));
  }
  return static_cast<uint64_t>(rows.size());
}

// Creates Python objects, so it must run with the interpreter lock held, after with_session has
// returned.
PyObject* count_or_raise(const BodyResult<uint64_t>& result) {
  if (!result.ok()) return raise(result.error());
  return PyLong_FromUnsignedLongLong(result.value());
}

}  // namespace

PyObject* client_merge_nodes(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    std::vector<PyObject*> slots;
    if (!extract_arguments(kMergeNodes, args, kwargs, slots)) return nullptr;
    auto label = text_argument(slots[0], "label");
    if (!label || !list_argument(slots[1], "rows")) return nullptr;
    auto rows = convert_rows<NodeRow>(slots[1], convert_node_row);
    if (!rows) return nullptr;
    // client_state returns a shared_ptr by value; binding it to a const reference keeps that copy,
    // and so the state, alive to the end of this lambda.
    const auto& state = client_state(self);
    return count_or_raise(with_session(state, [&](storage::WriterSession& session) {
      return stage_node_rows(session, *state, *label, *rows);
    }));
  });
}

PyObject* client_merge_edges(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    std::vector<PyObject*> slots;
    if (!extract_arguments(kMergeEdges, args, kwargs, slots)) return nullptr;
    auto edge_type = text_argument(slots[0], "edge_type");
    if (!edge_type || !list_argument(slots[1], "rows")) return nullptr;
    auto rows = convert_rows<EdgeRow>(slots[1], convert_edge_row);
    if (!rows) return nullptr;
    return count_or_raise(with_session(client_state(self), [&](storage::WriterSession& session) {
      return stage_edge_rows(session, *edge_type, *rows);
    }));
  });
}

}  // namespace velkor::python
