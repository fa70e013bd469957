// File: query/exec/row.h
//
// Row: one binding environment of a query, an ordered map from binding name
// to value (names unique, ascending bytewise). Params: the statement's
// parameters by name without the `$`, read-only for the whole statement.
// Both are plain values; an operator that derives a row copies what it keeps.
//
// Also here: the two small conversions that several operators share,
// node_id_from_value (an identity written in a query) and label_list (the
// labels a scan walks).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/node_id.h"
#include "core/result.h"
#include "core/runtime_value.h"
#include "query/exec/exec_error.h"
#include "query/parser/span.h"

namespace velkor::storage {
class Snapshot;
}

namespace velkor::query {

using Row = std::map<std::string, core::RuntimeValue, std::less<>>;
using Params = std::map<std::string, core::RuntimeValue, std::less<>>;

// Binds `name` to `value`, replacing (and releasing) an earlier value.
void row_bind(Row& row, std::string name, core::RuntimeValue value);

// A Node yields its id; a String is read as UUID text in any of the four
// accepted forms. Other kinds fail with the Eval case carrying `span`.
core::Result<core::NodeId, ExecError> node_id_from_value(const core::RuntimeValue& value,
                                                         const Span& span);

// A given label alone, or every label name of the snapshot's dictionary in
// ascending byte order.
std::vector<std::string> label_list(const storage::Snapshot& snapshot,
                                    const std::optional<std::string>& label);

}  // namespace velkor::query
