// File: query/exec/batch/degree_count.h
//
// BatchExpandCount read from the edge tables' degrees: a counting Expand
// (counts_only) of one named type taken one way, with no relationship to
// tell apart and no test of the target, multiplies each row's weight by
// its source's degree in the type's edge table (storage/read/
// adjacency_degrees.h, read in place from the table's Keys and degrees),
// instead of listing each source's partners and testing every one:
//
//   MATCH (a:Person)-[:KNOWS]->(b) WITH a, count(b) AS d RETURN d, count(*)
//
// reads one degree per person. The degrees are taken only where they
// alone decide every count (walker/step_degrees.h): one table of the type
// and direction, no tombstone, no edge of the type in the memtable or the
// staged overlay, and every partner a live node carrying the target's
// label; otherwise the Expand lists partners as before (the merged view
// of tables, memtable and deletions), as it does with VELKOR_BATCH_DEGREES=0
// (ExpandStage::by_degrees, set when the plan is made). Event
// "batch::expand_count.degrees".
//
// A count whose relationships must differ from the row's earlier ones
// (`(a)-[r1:T]->(b)-[r2:T]->(c)`) takes the degree less each earlier one
// that leaves the source the step's way: in one table with every partner
// live, such a relationship is among those the degree counts
// (ExpandStage::degrees_less_bound, VELKOR_DEGREES_LESS_BOUND).
//
// An undirected step counts a source's relationships both ways, a
// self-loop once: its two degrees less one where it is related to itself
// (walker::self_loop_nodes; VELKOR_UNDIRECTED_DEGREES=0 lists them).
//
// Sources of a scan met in no order (the targets of a step below) find
// their degrees by their place in that scan once enough of them were
// searched for: one merge of the scan's ascending ids with the degrees'
// keys (event "batch::expand_count.degrees_by_place";
// VELKOR_DEGREES_BY_PLACE=0 searches each).
//
// Internal to the executor. Thread safety: one run, one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/node_id.h"
#include "query/exec/batch/physical_plan.h"
#include "query/exec/exec_error.h"
#include "storage/read/adjacency_degrees.h"
#include "storage/read/label_projected_scan.h"
#include "storage/read/snapshot.h"

namespace velkor::query::batch {

// Whether counts from sources met in no order read their degrees by
// place (VELKOR_DEGREES_BY_PLACE, default on).
bool degrees_by_place_enabled();

class DegreeCount {
 public:
  // The degrees of `stage`'s step when they decide its counts; null when
  // its shape or the store's state leaves the count to listing.
  static core::Result<std::unique_ptr<DegreeCount>, ExecError> of(const storage::Snapshot& snapshot,
                                                                  const ExpandStage& stage);

  // The degrees of a counting step over `type` taken `direction` (both
  // ways too) to targets carrying `target_labels`, when they decide it;
  // null otherwise.
  static core::Result<std::unique_ptr<DegreeCount>, ExecError> of_step(const storage::Snapshot& snapshot,
                                                                       const std::string& type,
                                                                       plan::Direction direction,
                                                                       const std::vector<std::string>& target_labels);

  explicit DegreeCount(storage::PackedNodeDegrees degrees) : degrees_(std::move(degrees)) {}
  // Both ways: `incoming` beside the outgoing degrees, and the nodes
  // related to themselves (ascending).
  DegreeCount(storage::PackedNodeDegrees outgoing, storage::PackedNodeDegrees incoming,
              std::vector<core::NodeId> loops)
      : degrees_(std::move(outgoing)), incoming_(std::move(incoming)), loops_(std::move(loops)) {}

  // The number of relationships of the step from `source` (0 when none).
  // Sources met in ascending order are found by stepping on from the
  // last; others by a search.
  uint64_t count(const core::NodeId& source);
  // The same for the node at `place` of `scan` (null for none): once a
  // sixteenth of the scan's nodes were searched for, the degrees of all
  // its places are made by one merge of its ascending ids with the keys,
  // and read from there (sources met in no order, a step's targets).
  uint64_t count(const core::NodeId& source, const storage::ProjectedNodes* scan, uint32_t place);

 private:
  storage::PackedNodeDegrees degrees_;
  size_t at_ = 0;
  std::optional<storage::PackedNodeDegrees> incoming_;
  size_t incoming_at_ = 0;
  std::vector<core::NodeId> loops_;
  // count() by place of `placed_scan_`, once made; empty before and when
  // that scan's ids do not ascend.
  bool by_place_on_ = degrees_by_place_enabled();
  const storage::ProjectedNodes* placed_scan_ = nullptr;
  uint64_t searches_ = 0;
  bool places_made_ = false;
  std::vector<uint32_t> by_place_;
};

}  // namespace velkor::query::batch
