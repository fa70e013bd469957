// File: query/runner/schema_commands.h
//
// The schema commands a statement may consist of: CREATE INDEX, CREATE
// CONSTRAINT ... IS UNIQUE (one or more properties), SHOW INDEXES and SHOW
// CONSTRAINTS. A change checks the request against the schema (and a
// constraint against the stored data, the pending batch included), then
// publishes the new schema as the next manifest version; the pending batch
// is neither committed nor discarded. SHOW lists rows with the columns
// name, type, entityType, labelsOrTypes, properties, sorted by name, type,
// label and properties.
//
//   auto done = create_unique_constraint(ws, std::nullopt, "Person", {"email"}, false);
//
// Errors are StorageErrors; the checks are the precondition case:
//   "an index on {L}({P}) already exists"
//   "a uniqueness constraint requires at least one property"
//   "property '{P}' is listed twice in the same constraint"
//   "a constraint named '{N}' already exists with a different definition"
//   "a uniqueness constraint on {L}({P, ...}) already exists"
//   "cannot create unique constraint on {L}({P, ...}): duplicate ({p}={v}, ...) already exists"
// Names of labels and properties are checked as the staging checks them.
// After a failure the session is as before.
//
// Thread safety: exclusive use of the session.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "query/exec/row.h"
#include "query/exec/write/write_session.h"
#include "storage/storage_error.h"

namespace velkor::query {

storage::StorageResult<void> create_index(const write::WriteSession& ws, const std::string& label,
                                          const std::string& property, bool if_not_exists);

storage::StorageResult<void> create_unique_constraint(const write::WriteSession& ws,
                                                      const std::optional<std::string>& name,
                                                      const std::string& label,
                                                      const std::vector<std::string>& properties, bool if_not_exists);

std::vector<std::string> schema_columns();
std::vector<Row> show_index_rows(const storage::Manifest& manifest);
std::vector<Row> show_constraint_rows(const core::Schema& schema);

}  // namespace velkor::query
