// File: query/exec/batch/whole_nodes.h
//
// Nodes read whole, many at once, by the sinks that hand nodes on as
// values (a group key, a row kept by a top-k): a few one by one; more
// under their label where the pattern names one, else from one scan of
// every node unless they are few, then by their ids in one batch. Where the plan reads only some
// properties of a variable, those alone serve (properties_read_alone).
//
// Internal to the executor. Thread safety: one run, one thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "core/runtime_value.h"
#include "query/exec/exec_error.h"
#include "query/exec/walker/run.h"
#include "storage/read/snapshot.h"

namespace velkor::query::batch {

// The nodes of `ascending` (ids in ascending order, each once) whole, one
// answer per position (none where storage holds no such node).
core::Result<std::vector<std::optional<core::NodeValue>>, ExecError> read_whole_nodes(
    const storage::Snapshot& snapshot, const std::vector<core::NodeId>& ascending,
    const std::optional<std::string>& label);

// The properties the plan reads of variable `name`, when it reads no more
// of it (so a node value of those properties alone serves it).
std::optional<std::vector<std::string>> properties_read_alone(const walker::Walker& w, const std::string& name);

}  // namespace velkor::query::batch
