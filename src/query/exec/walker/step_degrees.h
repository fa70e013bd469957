// File: query/exec/walker/step_degrees.h
//
// Counting one single-type step from given source nodes by summing their
// degrees in the type's edge table:
//
//   MATCH (a:V)-[:E]->(b:V) WHERE a.age < 10 RETURN count(*)
//
// is the sum, over the sources that pass, of their relationships of the
// type that way, when every partner is a live node carrying the target's
// labels. The degrees are read in place (storage/read/adjacency_degrees.h)
// and no adjacency block, partner or row is made. The partners are checked
// once for all: they are the nodes of the table read the other way. Long
// lists are split in a few ranges tested at once on the scan threads.
//
// Nothing is found (the caller expands instead) when the degrees do not
// alone decide every node's relationships (edges of the type in the
// memtable or the staged overlay, tombstones, more than one table) or a
// partner fails the target's test.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/node_id.h"
#include "query/exec/exec_error.h"
#include "query/plan/logical_plan.h"
#include "storage/read/adjacency_degrees.h"
#include "storage/read/snapshot.h"

namespace velkor::query::walker {

// The degrees of the step over relationships of `type` taken `direction`
// (not both ways), when they decide it and every partner carries each of
// `target_labels`; nothing otherwise.
core::Result<std::optional<storage::PackedNodeDegrees>, ExecError> step_degrees(
    const storage::Snapshot& snapshot, const std::string& type, plan::Direction direction,
    std::span<const std::string> target_labels);

// The sum of the degrees of `sources` (ascending; a node without any
// relationship counts none).
uint64_t degree_sum(const storage::Snapshot& snapshot, const storage::PackedNodeDegrees& degrees,
                    std::span<const core::NodeId> sources);

}  // namespace velkor::query::walker
