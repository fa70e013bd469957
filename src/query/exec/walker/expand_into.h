// File: query/exec/walker/expand_into.h
//
// BoundLinks: the reads behind ExpandInto, the one-hop step between two
// nodes a row already binds, and behind a step that closes a cycle.
//   - Whether a relationship of a type runs from one node to another is
//     found by looking one node up in the other's ascending partner list,
//     the shorter of the two where adjacency blocks give both; the
//     relationships of either node are never listed into rows.
//   - partners() gives one node's live partners ascending, which a step
//     closing a cycle intersects with each source's own partners, so that
//     only the partners that reach the closing node make rows.
// Lists come from the cached adjacency block of a type and direction when
// it alone decides every node's partners (no copy), else node by node
// through the snapshot (memtable and deletions merged); the last list
// read per type and direction is kept, so rows that share a node (a
// subplan run once per outer row, the rows of one source) read it once.
// Which side a check reads when neither is at hand follows the side whose
// node repeats more often.
//
// The Walker keeps one for its run. Thread safety: one run, one thread.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/node_id.h"
#include "core/result.h"
#include "query/exec/exec_error.h"
#include "query/exec/row.h"
#include "query/plan/logical_plan.h"
#include "storage/read/adjacency_cache.h"
#include "storage/read/edge_record.h"

namespace velkor::storage {
class Snapshot;
}

namespace velkor::query::walker {

class Walker;

class BoundLinks {
 public:
  explicit BoundLinks(const storage::Snapshot& snapshot) : snapshot_(snapshot) {}

  // Whether a live relationship of `type` runs from `src` to `dst`.
  core::Result<bool, ExecError> linked(const core::NodeId& src, const std::string& type, const core::NodeId& dst);

  // The live partners of `node` over `type` (destinations of its outgoing
  // relationships, or sources of its incoming ones), ascending, each once.
  // Valid until the next call for the same type and direction.
  core::Result<std::span<const core::NodeId>, ExecError> partners(const core::NodeId& node, const std::string& type,
                                                                  storage::EdgeDirection direction);

 private:
  struct Side {
    std::string type;
    storage::EdgeDirection direction = storage::EdgeDirection::kOut;
    bool decided = false;       // `block` settled: a block, or node by node from now on
    storage::SharedCsr block;   // null: node by node
    std::optional<core::NodeId> held_node;
    std::vector<core::NodeId> held;  // held_node's list when read node by node
    std::optional<core::NodeId> last;
    uint64_t repeats = 0;  // checks whose node on this side was the one before
  };
  Side& side(const std::string& type, storage::EdgeDirection direction);
  // Whether node's list on `s` is at hand without a read.
  bool at_hand(const Side& s, const core::NodeId& node) const;
  core::Result<std::span<const core::NodeId>, ExecError> list(Side& s, const core::NodeId& node);

  const storage::Snapshot& snapshot_;
  std::deque<Side> sides_;  // few: one per type and direction met
};

// Whether `upper`, the step right above one-hop `lower`, closes a cycle
// that `lower` opens: an ExpandInto (not optional) from the node `lower`
// binds to a node already bound below `lower`. Then a partner of `lower`
// without a relationship of `upper` to that node gives `upper` no row.
bool closes_cycle(const plan::Expand& lower, const plan::Expand& upper);

// The step of `node` that may close a cycle for an Expand below it (the
// rows passing only Filters and pattern predicates on the way): an
// ExpandInto itself, or the ExpandInto of a pattern predicate (not NOT)
// that looks_up_link answers. Null for another operator.
const plan::Expand* closing_link_of(const plan::LogicalPlan& node);

// Whether rows pass `node` unchanged or not at all (a Filter, a pattern
// predicate answered by a lookup), so that a cycle closed above it may
// narrow the Expand below it.
bool only_drops_rows(const plan::LogicalPlan& node);

// The nodes a step of `types` in `direction` from them reaches `node`
// by (the sources of its incoming relationships for an outgoing step, and
// so on), ascending, each once.
core::Result<std::vector<core::NodeId>, ExecError> closing_list_of(BoundLinks& links, const core::NodeId& node,
                                                                   const std::vector<std::string>& types,
                                                                   plan::Direction direction);

// The same list read through the snapshot alone (node by node, by ranges
// of the edge tables), for a step that reads its own partners so: a few
// nodes' lists never load a whole type's block.
core::Result<std::vector<core::NodeId>, ExecError> closing_list_read(const storage::Snapshot& snapshot,
                                                                     const core::NodeId& node,
                                                                     const std::vector<std::string>& types,
                                                                     plan::Direction direction);

// Whether `subplan` is one ExpandInto over the Argument without properties
// to test, which bound_link_exists answers by a lookup for a row binding
// both ends.
bool looks_up_link(const plan::LogicalPlan& subplan);

// Whether `subplan` (run for `row` as its outer row) gives any row, when it
// is one ExpandInto over the Argument, without properties to test: the
// relationship is looked up and no row is made. None for another
// subplan, or when the row does not bind both ends to nodes or null (the
// subplan then runs, and reports what it finds).
std::optional<core::Result<bool, ExecError>> bound_link_exists(Walker& w, const plan::LogicalPlan& subplan,
                                                               const Row& row);

// Whether a step below a cycle's closing step keeps only the partners that
// close it: yes unless the environment sets VELKOR_CLOSE_CYCLES=0, which
// tests use to compare the two routes (read at each call).
bool closing_cycles_on();

// Whether `sorted` (ascending) holds `id`.
bool holds_id(std::span<const core::NodeId> sorted, const core::NodeId& id);

// Answers, for ascending ids met in turn, whether ascending `sorted` holds
// each: one pass over both, galloping over the runs of `sorted` below the
// id asked (so a short list of ids costs about its length in searches).
class SortedHolds {
 public:
  explicit SortedHolds(std::span<const core::NodeId> sorted) : at_(sorted.begin()), end_(sorted.end()) {}
  bool operator()(const core::NodeId& id);

 private:
  std::span<const core::NodeId>::iterator at_;
  std::span<const core::NodeId>::iterator end_;
};

// Appends to `out` every id of ascending `a` that ascending `b` holds, in
// order: the shorter list is walked and each of its ids looked up in the
// rest of the longer one.
void intersect_ids(std::span<const core::NodeId> a, std::span<const core::NodeId> b, std::vector<core::NodeId>& out);

}  // namespace velkor::query::walker
