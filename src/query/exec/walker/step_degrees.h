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
// An undirected step counts each relationship from both ends and a
// self-loop once: the sum of the two directions' counts, less the
// self-loops of the type (one at most per node) on the sources, which the
// table read with its partners lists (VELKOR_UNDIRECTED_DEGREES=0 leaves
// undirected counts to listing). Event "walker::expand_count.both_degrees".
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

// Whether undirected steps may count from both directions' degrees
// (VELKOR_UNDIRECTED_DEGREES, default on).
bool undirected_degrees_enabled();

// The nodes related to themselves by a relationship of `type`, ascending,
// when the type's one table decides them (as step_degrees); nothing
// otherwise.
core::Result<std::optional<std::vector<core::NodeId>>, ExecError> self_loop_nodes(const storage::Snapshot& snapshot,
                                                                                   const std::string& type);

// The count of the undirected step over `type` from every node of `label`
// (no test), from both directions' row-aligned degrees less the
// self-loops of the label's nodes; nothing when those do not decide it.
std::optional<core::Result<uint64_t, ExecError>> undirected_rows_step_count(
    const storage::Snapshot& snapshot, std::string_view label, const std::string& type,
    std::span<const std::string> target_labels);

// The sum of the degrees of `sources` (ascending; a node without any
// relationship counts none).
uint64_t degree_sum(const storage::Snapshot& snapshot, const storage::PackedNodeDegrees& degrees,
                    std::span<const core::NodeId> sources);

}  // namespace velkor::query::walker
