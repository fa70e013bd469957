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
// Where the sources are the rows of the one node table that pass column
// tests, the degrees laid out by that table's rows (storage/read/
// row_aligned_degrees.h) are summed over the tests' selection of rows in
// one loop: no id of a source is made, and the partners are checked by
// the strays counted with that layout (none: every partner is a live row)
// and the table's per-label counts (every row carries the target's
// labels). Event "walker::expand_count.row_degrees".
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
#include <string_view>

#include "core/node_id.h"
#include "query/exec/exec_error.h"
#include "query/plan/logical_plan.h"
#include "storage/read/adjacency_degrees.h"
#include "storage/read/column_predicates.h"
#include "storage/read/snapshot.h"

namespace velkor::query::walker {

// The degrees of the step over relationships of `type` taken `direction`
// (not both ways), when they decide it and every partner carries each of
// `target_labels`; nothing otherwise.
core::Result<std::optional<storage::PackedNodeDegrees>, ExecError> step_degrees(
    const storage::Snapshot& snapshot, const std::string& type, plan::Direction direction,
    std::span<const std::string> target_labels);

// The count of the step from the nodes of `label` that pass `tests`, from
// row-aligned degrees; nothing when those do not decide it (the caller
// then takes the sources' ids).
std::optional<core::Result<uint64_t, ExecError>> tested_rows_step_count(
    const storage::Snapshot& snapshot, std::string_view label, std::span<const storage::ColumnTest> tests,
    const std::string& type, plan::Direction direction, std::span<const std::string> target_labels);

// The sum of the degrees of `sources` (ascending; a node without any
// relationship counts none).
uint64_t degree_sum(const storage::Snapshot& snapshot, const storage::PackedNodeDegrees& degrees,
                    std::span<const core::NodeId> sources);

}  // namespace velkor::query::walker
