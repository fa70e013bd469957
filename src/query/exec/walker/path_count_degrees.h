// File: query/exec/walker/path_count_degrees.h
//
// Counting the paths of two single-type steps whose nodes are tested by
// labels alone, from the adjacency blocks' degrees:
//
//   MATCH (a:V)-[:E]->(b:V)-[:E]->(c:V) RETURN count(*)
//
// is the sum over middle nodes b of (the a before b) x (the c after b),
// less the paths that take one relationship twice when the two steps keep
// their relationships apart. No path and no source is walked: each block's
// partners are tested once (through the block's partner ranks, which the
// adjacency cache keeps), then each middle node costs one multiplication.
// The relationships taken twice are those a step of each direction lists
// from both ends: a self-loop when the steps go the same way, every
// relationship when they meet (a)-[]->(b)<-[]-(c) or part (a)<-[]-(b)-[]->(c).
//
// Two steps of one type taken the same way are counted first from the
// per-node degrees of the type's two tables alone (their degrees side-cars
// with the Keys and Offsets sections, storage/read/adjacency_degrees.h),
// without building either block: the tables list the same relationships,
// so one's partners are the other's nodes, and when all of those pass the
// labels each middle node costs its two degrees multiplied, less its
// self-loops. The labels' nodes are taken as the one node table lists
// them where nothing else holds a node (storage/read/label_nodes_in_place.h),
// and the degrees in place in the byte cache; the merges of a million
// nodes run in ranges on the scan threads (degree_merges.h). Event
// "walker::path_count.table_degrees".
//
// Grouped by expressions of the source alone,
//
//   MATCH (a:V)-[:E]->(b:V)-[:E]->(c:V) RETURN a.x, count(*)
//
// each source's paths are counted from the same blocks: a middle node b
// weighs its passing relationships after it (0 when b fails its labels),
// each distinct partner of the first block is weighed once (through its
// partner ranks), and a source's count is the sum of the weights of its
// partners, less the relationships taken twice: its self-loop when the
// steps go the same way, every relationship to a passing middle node when
// they meet or part and the source passes the end's labels. The caller
// groups the sources. Event "walker::path_count.source_degrees".
//
// Nothing is counted (the caller walks instead) when a block does not alone
// decide its partners (edges of the type in the memtable, tombstones).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "query/exec/exec_error.h"
#include "query/plan/logical_plan.h"
#include "storage/read/adjacency_cache.h"
#include "storage/read/label_nodes_in_place.h"
#include "storage/read/snapshot.h"

namespace velkor::query::walker {

struct TwoStepShape {
  // Per place (source, middle, end): the labels a node there carries, and
  // for the source whether any node (not one of a label) starts a path.
  std::optional<std::string> source_label;
  std::vector<std::string> middle_labels;
  std::vector<std::string> end_labels;
  std::string first_type;
  plan::Direction first_direction = plan::Direction::kOutgoing;
  std::string second_type;
  plan::Direction second_direction = plan::Direction::kOutgoing;
  bool apart = false;  // the two relationships must differ
};

// The live nodes carrying every one of `labels` (every live node for none),
// ascending: as the one node table lists them when it can, else scanned.
core::Result<storage::NodesInPlace, ExecError> nodes_with_labels(const storage::Snapshot& snapshot,
                                                                 std::span<const std::string> labels);

// The count, an error of the reads, or nothing when the blocks do not
// decide it (or a direction is both ways).
std::optional<core::Result<uint64_t, ExecError>> count_two_steps_by_degrees(const storage::Snapshot& snapshot,
                                                                             const TwoStepShape& shape);

// Per source, its count of the two steps' paths (sources as the first
// step's block lists them: the keys of the block read from the source).
class TwoStepSourceCounts {
 public:
  TwoStepSourceCounts(storage::SharedCsr first, std::vector<uint64_t> counts)
      : first_(std::move(first)), counts_(std::move(counts)) {}

  // The paths from `source` (0 for a node without a relationship of the
  // first step). Sources asked in ascending order (a scan's) are found by
  // stepping on from the last one asked, others by a search.
  uint64_t of(const core::NodeId& source);

 private:
  storage::SharedCsr first_;     // keys: the sources
  std::vector<uint64_t> counts_;  // by key of `first_`
  size_t next_ = 0;              // the key after the last one found
};

// The counts by source of `shape` (its source label unused: the caller
// holds `sources` sources), an error of the reads, or nothing when the
// blocks do not decide them, a direction is both ways, or the sources are
// few beside the nodes the first block lists (counting every one of those
// would cost more than walking the sources).
std::optional<core::Result<TwoStepSourceCounts, ExecError>> count_two_steps_by_source(
    const storage::Snapshot& snapshot, const TwoStepShape& shape, size_t sources);

}  // namespace velkor::query::walker
