// File: query/exec/row.cc
#include "query/exec/row.h"

#include <algorithm>
#include <utility>

#include "storage/read/snapshot.h"

namespace velkor::query {

void row_bind(Row& row, std::string name, core::RuntimeValue value) {
  // An existing binding is overwritten here; plain insert would silently keep the old value.
  row.insert_or_assign(std::move(name), std::move(value));
}

core::Result<core::NodeId, ExecError> node_id_from_value(const core::RuntimeValue& value,
                                                         const Span& span) {
  // A Node already holds its id, so no parsing happens and this branch cannot fail.
  if (const auto* node = value.get_if<core::NodeValue>()) return node->id;
  if (const auto* text = value.get_if<std::string>()) {
    auto parsed = core::parse_node_id(*text);
    if (!parsed.ok()) {
      return core::Err(ExecError::eval(eval_error(
          "invalid NodeId `" + *text + "`: " + parsed.error().description, span)));
    }
    return parsed.value();
  }
  // Every kind other than Node and String ends here, Null included, so a missing value is an error
  // and not an empty id.
  return core::Err(ExecError::eval(eval_error(
      std::string("NodeId must be a UUID string or Node, got ") +
          core::runtime_type_name(value.kind()),
      span)));
}

std::vector<std::string> label_list(const storage::Snapshot& snapshot,
                                    const std::optional<std::string>& label) {
  // A given label is returned without consulting the dictionary, so a name unknown to the snapshot
  // still comes back.
  if (label) return {*label};
  std::vector<std::string> names = snapshot.label_dict().names();
  std::sort(names.begin(), names.end());
  // unique only drops adjacent repeats, so the sort has to come first.
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

}  // namespace velkor::query
