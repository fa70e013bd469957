// File: python/unique_check.h
//
// The unique-constraint check that a node upsert passes before it is
// staged. It searches the session's committed state plus its staged batch
// (WriterSession::snapshot_with_staged) for a live node that carries one of
// the given labels and already holds a value the schema declares unique:
//   a property of the label marked unique:
//     "{label}.{property} = {debug value} already exists (unique constraint)";
//   a unique constraint over two or more properties, all given and not null:
//     "({p} = {v}, ...) already exists (composite unique constraint on {label})".
// A node with the same id as the one being written never conflicts with
// it: rewriting a node with its own unchanged value is no violation.
// A failure of the search itself is "storage: {}" with the storage message.
//
// Labels the schema does not define, and properties not declared unique,
// are not checked; with no declared uniqueness the check reads nothing.
// The search is a label scan of the committed state plus the staged batch,
// through the client's caches; it runs only for labels with declared
// uniqueness.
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
std::optional<std::string> check_unique_constraints(const storage::WriterSession& session,
                                                    const ClientState& state,
                                                    const std::vector<std::string>& labels,
                                                    const core::PropertyMap& properties,
                                                    const core::NodeId& writing);

// The names of the label's properties declared unique, in declaration order.
std::vector<std::string> unique_properties_of(const core::Schema& schema, std::string_view label);

}  // namespace velkor::python
