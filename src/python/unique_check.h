// File: python/unique_check.h
//
// The schema check that a node upsert passes before it is staged: the
// query library's check_unique_constraints (query/exec/write/
// constraint_checks.h) over the client's session and caches: unique and
// composite unique (the node itself excluded, nulls never conflicting) and
// NOT NULL.
//
// Thread safety: needs exclusive use of the session (its lock held).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/node_id.h"
#include "core/property_value.h"
#include "python/client_state.h"
#include "storage/session/writer_session.h"

namespace velkor::python {

// The violation (or search failure) message, or nothing when the write may
// proceed.
std::optional<std::string> check_unique_constraints(storage::WriterSession& session,
                                                    const ClientState& state,
                                                    const std::vector<std::string>& labels,
                                                    const core::PropertyMap& properties,
                                                    const core::NodeId& writing);

// The names of the label's properties declared unique, in declaration order.
std::vector<std::string> unique_properties_of(const core::Schema& schema, std::string_view label);

}  // namespace velkor::python
