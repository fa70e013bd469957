// File: query/exec/write/constraint_checks.h
//
// The schema's rules for nodes, checked before a node is staged, against
// the committed state plus everything staged so far:
//   unique      a label's property marked unique: no two nodes of the label
//               hold equal stored values (1 and 1.0 differ);
//   composite   a unique constraint over two or more properties: no two
//               nodes of the label agree on all of them;
//   NOT NULL    a label's property declared not nullable: present, not null.
// Nulls never conflict: a Null value takes part in no uniqueness test.
// Relationships carry no rules. An excluded node (the one being written)
// never conflicts with itself.
//
// Also here: stage_node_write / stage_edge_write, the whole-record puts of
// every Cypher write, and check_unique_constraints, the check the Python
// node upserts run before they stage.
//
// Messages:
//   "{L}.{P} = {debug} already exists (unique constraint)"            (create, upserts)
//   "{L}.{P} = {debug} already held by another node (unique constraint)" (SET)
//   "({p} = {debug}, ...) already exists (composite unique constraint on {L})"
//   "{L}.{P} is declared NOT NULL but is missing (not-null constraint)"
//   "{L}.{P} is declared NOT NULL but was set to null (not-null constraint)"
//
// Thread safety: exclusive use of the session (the client's lock).
#pragma once

#include <optional>
#include <variant>
#include <string>
#include <vector>

#include "core/node_id.h"
#include "core/property_value.h"
#include "core/result.h"
#include "query/exec/exec_error.h"
#include "query/exec/write/write_session.h"

namespace velkor::query::write {

// Success carries nothing (ExecError has no empty state for Result<void>).
using CheckResult = core::Result<std::monostate, ExecError>;
inline constexpr std::monostate kDone{};

// The id of a node of `label` other than `excluded` that holds `value`
// for `property`, or nothing. A Null value never conflicts. Committed
// candidates come from `memo` where it holds them (values looked up for
// all of a statement's rows at once).
core::Result<std::optional<core::NodeId>, ExecError> check_unique_on_write(
    const WriteSession& ws, std::string_view label, std::string_view property, const core::PropertyValue& value,
    const std::optional<core::NodeId>& excluded, const storage::CommittedValueMemo* memo = nullptr);

// The single-property checks of a node about to be written with `labels`
// and `properties`; `held_message` picks the SET form of the message.
CheckResult check_unique_properties(const WriteSession& ws, const std::vector<std::string>& labels,
                                    const core::PropertyMap& properties, const std::optional<core::NodeId>& excluded,
                                    bool held_message, const storage::CommittedValueMemo* memo = nullptr);

// Whether any of `labels` has a single-property unique constraint.
bool has_unique_properties(const core::Schema& schema, const std::vector<std::string>& labels);

// Before a statement's rows write nodes with `labels` and the properties
// `rows` give (one map per row; a row whose properties could not be worked
// out left out): the committed candidates of their values of every
// unique property of those labels, looked up at once into `memo`.
CheckResult look_up_unique_values(const WriteSession& ws, const std::vector<std::string>& labels,
                                  const std::vector<core::PropertyMap>& rows, storage::CommittedValueMemo& memo);

CheckResult check_composite_unique(const WriteSession& ws, const std::vector<std::string>& labels,
                                   const core::PropertyMap& properties, const std::optional<core::NodeId>& excluded);

CheckResult check_not_null(const core::Schema& schema, const std::vector<std::string>& labels,
                           const core::PropertyMap& properties);

// Whole-record puts; the LSN taken. Names are checked as the session's
// staging checks them (a refused name stages nothing).
core::Result<uint64_t, ExecError> stage_node_write(const WriteSession& ws, const std::vector<std::string>& labels,
                                                   const core::NodeId& id, core::PropertyMap properties);
core::Result<uint64_t, ExecError> stage_edge_write(const WriteSession& ws, std::string_view edge_type,
                                                   const core::NodeId& src, const core::NodeId& dst,
                                                   core::PropertyMap properties);

// The Python upserts' check of node `id` with `labels` and `properties`:
// unique, composite unique and NOT NULL, the node itself excluded. The
// violation's message, or for a failed read the execution error's text;
// nothing when the write may proceed.
std::optional<std::string> check_unique_constraints(const WriteSession& ws, const std::vector<std::string>& labels,
                                                    const core::PropertyMap& properties, const core::NodeId& id);

}  // namespace velkor::query::write
