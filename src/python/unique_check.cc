/*
 * Answers two questions about uniqueness for a node write: which of a label's properties the
 * schema declares unique, and whether the write would break a constraint. The second is handed to
 * the query library, with a write session built from the caller's session and the client's caches.
 */
#include "python/unique_check.h"

#include "query/exec/write/constraint_checks.h"

namespace velkor::python {

std::vector<std::string> unique_properties_of(const core::Schema& schema, std::string_view label) {
  std::vector<std::string> names;
  auto def = schema.labels.find(std::string(label));
  // A label the schema doesn't hold gives an empty list, not an error.
  if (def == schema.labels.end()) return names;
  for (const core::PropertyDefRepr& property : def->second.properties) {
    if (property.unique) names.push_back(property.name);
  }
  return names;
}

std::optional<std::string> check_unique_constraints(storage::WriterSession& session, const ClientState& state,
                                                    const std::vector<std::string>& labels,
                                                    const core::PropertyMap& properties,
                                                    const core::NodeId& writing) {
  query::write::WriteSession ws{session, state.session_caches(), state.cache()};
  return query::write::check_unique_constraints(ws, labels, properties, writing);
}

}  // namespace velkor::python
