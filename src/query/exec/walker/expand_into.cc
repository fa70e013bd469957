/*
 * Answers steps whose two ends are both already bound. The plan tests pick out the shapes that
 * qualify. For a single row, bound_link_exists goes through BoundLinks, which keeps per type and
 * direction either a whole adjacency block or the last node's partner list, and searches that list
 * for the other end. For many candidates at once, the closing lists give the partners of one end
 * as sorted ids, ready to be intersected. Everything here rests on partner lists being in
 * ascending id order, since membership is found by binary search or galloping.
 */
#include "query/exec/walker/expand_into.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "core/switches.h"
#include "query/exec/leapfrog/union_sorted_ids.h"
#include "query/exec/walker/run.h"
#include "storage/read/adjacency_for_many.h"
#include "storage/read/csr_adjacency.h"
#include "storage/read/snapshot.h"

namespace velkor::query::walker {

bool holds_id(std::span<const core::NodeId> sorted, const core::NodeId& id) {
  return std::binary_search(sorted.begin(), sorted.end(), id);
}

// The cursor at_ only moves forward, so ids must be asked in ascending order: a smaller id asked
// later would be missed. An equal id asked again still answers the same, because a match is not
// stepped over.
bool SortedHolds::operator()(const core::NodeId& id) {
  if (at_ != end_ && *at_ < id) {
    // Gallop: double the step while the list is still below `id`, then
    // search the last step's span.
    std::ptrdiff_t step = 1;
    // With 10, 20, ..., 80 and the cursor at 10, asking for 65 moves below to 20, then to 40; the
    // next step of 4 lands on 80, which is not less, so the search covers 50 to 80 and stops at
    // 70: not held.
    auto below = at_;
    while (end_ - below > step && *(below + step) < id) {
      below += step;
      step *= 2;
    }
    at_ = std::lower_bound(below + 1, std::min(below + step + 1, end_), id);
  }
  return at_ != end_ && *at_ == id;
}

// Walks the shorter list and looks each id up in the longer one, from where the last lookup ended.
// Both must be ascending. Matches are appended in ascending order, and what out already holds is
// kept.
void intersect_ids(std::span<const core::NodeId> a, std::span<const core::NodeId> b, std::vector<core::NodeId>& out) {
  const bool a_shorter = a.size() <= b.size();
  std::span<const core::NodeId> walked = a_shorter ? a : b;
  std::span<const core::NodeId> looked = a_shorter ? b : a;
  auto from = looked.begin();
  for (const core::NodeId& id : walked) {
    from = std::lower_bound(from, looked.end(), id);
    // The rest of the walked ids are larger still, so none of them can match.
    if (from == looked.end()) return;
    if (*from == id) out.push_back(id);
  }
}

bool closing_cycles_on() { return core::switch_on("VELKOR_CLOSE_CYCLES"); }

// True when upper leads from the node lower has just found back to a node bound before lower ran,
// as c to a after b to c in a triangle. The inequalities rule out a target that lower itself
// binds, as its end node, relationship or path, since that would not be known before lower runs.
bool closes_cycle(const plan::Expand& lower, const plan::Expand& upper) {
  return plan::expands_into(upper) && !upper.optional && upper.source == lower.target &&
         upper.target != lower.target && !lower.target_bound && !lower.range &&
         lower.shortest == plan::ShortestMode::kNone && lower.rel_variable != upper.target &&
         lower.path_variable != upper.target;
}

// The step may be the node itself or the subplan of a semi-apply. An anti one is turned down,
// because it keeps the rows that have no link. An optional step is returned here; closes_cycle is
// what rejects it.
const plan::Expand* closing_link_of(const plan::LogicalPlan& node) {
  if (const auto* e = node.as<plan::Expand>(); e != nullptr && plan::expands_into(*e)) return e;
  if (const auto* semi = node.as<plan::SemiApply>(); semi != nullptr && !semi->anti && looks_up_link(*semi->subplan)) {
    return semi->subplan->as<plan::Expand>();
  }
  return nullptr;
}

// Unlike closing_link_of, this accepts an anti semi-apply too: it also passes rows on or drops
// them, and adds none.
bool only_drops_rows(const plan::LogicalPlan& node) {
  if (node.as<plan::Filter>() != nullptr) return true;
  const auto* semi = node.as<plan::SemiApply>();
  return semi != nullptr && looks_up_link(*semi->subplan);
}

// The spans from links point into storage that links owns and may replace on a later read, so the
// result is a list of its own.
core::Result<std::vector<core::NodeId>, ExecError> closing_list_of(BoundLinks& links, const core::NodeId& node,
                                                                   const std::vector<std::string>& types,
                                                                   plan::Direction direction) {
  // The step runs from the partner to `node`: an outgoing step meets
  // `node`'s incoming relationships.
  std::vector<storage::EdgeDirection> ways;
  if (direction != plan::Direction::kIncoming) ways.push_back(storage::EdgeDirection::kIn);
  if (direction != plan::Direction::kOutgoing) ways.push_back(storage::EdgeDirection::kOut);
  std::vector<std::span<const core::NodeId>> lists;
  for (const std::string& type : types) {
    for (storage::EdgeDirection way : ways) {
      VELKOR_ASSIGN_OR_RETURN(std::span<const core::NodeId> list, links.partners(node, type, way));
      if (!list.empty()) lists.push_back(list);
    }
  }
  if (lists.size() == 1) return std::vector<core::NodeId>(lists.front().begin(), lists.front().end());
  return leapfrog::union_sorted_ids(lists);
}

// Same answer as closing_list_of, but read straight from the snapshot, with no lists kept between
// calls.
core::Result<std::vector<core::NodeId>, ExecError> closing_list_read(const storage::Snapshot& snapshot,
                                                                     const core::NodeId& node,
                                                                     const std::vector<std::string>& types,
                                                                     plan::Direction direction) {
  std::vector<std::vector<core::NodeId>> read;
  for (const std::string& type : types) {
    for (plan::Direction way : {plan::Direction::kOutgoing, plan::Direction::kIncoming}) {
      if (direction != plan::Direction::kBoth && direction != way) continue;
      // An outgoing step from the partner meets the node's incoming
      // relationships.
      auto listed = snapshot.sorted_partners(
          node, type, way == plan::Direction::kOutgoing ? storage::EdgeDirection::kIn : storage::EdgeDirection::kOut);
      if (!listed.ok()) return core::Err(from_storage(std::move(listed).error()));
      if (!listed.value().empty()) read.push_back(std::move(listed).value());
    }
  }
  if (read.empty()) return std::vector<core::NodeId>();
  if (read.size() == 1) return std::move(read.front());
  // These spans point into read, which must neither grow nor go away until the union is built.
  std::vector<std::span<const core::NodeId>> lists(read.begin(), read.end());
  return leapfrog::union_sorted_ids(lists);
}

// The conditions leave a step that can be answered by the existence of a pair alone: relationship
// properties would need the relationships themselves, and an input other than the bare argument
// could change the rows.
bool looks_up_link(const plan::LogicalPlan& subplan) {
  const auto* op = subplan.as<plan::Expand>();
  return op != nullptr && plan::expands_into(*op) && !op->optional && op->rel_properties.empty() &&
         op->input->as<plan::Argument>() != nullptr;
}

// An empty optional means the question can't be settled here and the caller must evaluate the
// subplan another way; it is not a "no". A null end is a definite false, as nothing links to null.
// Types and directions are tried in turn until the first link or error.
std::optional<core::Result<bool, ExecError>> bound_link_exists(Walker& w, const plan::LogicalPlan& subplan,
                                                               const Row& row) {
  if (!looks_up_link(subplan)) return std::nullopt;
  const auto* op = subplan.as<plan::Expand>();
  auto source = row.find(op->source);
  auto target = row.find(op->target);
  if (source == row.end() || target == row.end()) return std::nullopt;
  if (source->second.is_null() || target->second.is_null()) return core::Result<bool, ExecError>(false);
  const auto* from = source->second.get_if<core::NodeValue>();
  const auto* to = target->second.get_if<core::NodeValue>();
  if (from == nullptr || to == nullptr) return std::nullopt;
  BoundLinks& links = w.bound_links();
  const std::vector<std::string>& types = op->types ? *op->types : w.all_edge_types();
  for (const std::string& type : types) {
    if (op->direction != plan::Direction::kIncoming) {
      auto linked = links.linked(from->id, type, to->id);
      if (!linked.ok() || linked.value()) return linked;
    }
    if (op->direction != plan::Direction::kOutgoing) {
      auto linked = links.linked(to->id, type, from->id);
      if (!linked.ok() || linked.value()) return linked;
    }
  }
  return core::Result<bool, ExecError>(false);
}

// linked holds the reference to one side while asking for another, so sides_ must keep its
// elements in place when it grows.
BoundLinks::Side& BoundLinks::side(const std::string& type, storage::EdgeDirection direction) {
  for (Side& s : sides_) {
    if (s.direction == direction && s.type == type) return s;
  }
  Side& added = sides_.emplace_back();
  added.type = type;
  added.direction = direction;
  return added;
}

bool BoundLinks::at_hand(const Side& s, const core::NodeId& node) const {
  return s.block != nullptr || (s.held_node && *s.held_node == node);
}

// The returned span is good only until the same side reads another node, which replaces held.
core::Result<std::span<const core::NodeId>, ExecError> BoundLinks::list(Side& s, const core::NodeId& node) {
  if (!s.decided) {
    // The block once enough single reads have paid for it; until then,
    // node by node.
    auto block = storage::adjacency_when_due(snapshot_, s.type, s.direction);
    if (!block.ok()) return core::Err(from_storage(std::move(block).error()));
    // No value means not yet due, so decided stays false and the next call asks again. Once
    // decided with a null block, the side stays with single reads.
    if (block.value()) {
      s.decided = true;
      s.block = std::move(*block.value());
    }
  }
  if (s.block != nullptr) {
    if (auto range = storage::csr_neighbors(*s.block, node)) return range->partners;
    return std::span<const core::NodeId>();
  }
  if (!s.held_node || *s.held_node != node) {
    auto read = snapshot_.sorted_partners(node, s.type, s.direction);
    if (!read.ok()) return core::Err(from_storage(std::move(read).error()));
    s.held = std::move(read).value();
    // Set only after the read succeeded, so held_node always names the node whose list is in held.
    s.held_node = node;
  }
  return std::span<const core::NodeId>(s.held);
}

core::Result<std::span<const core::NodeId>, ExecError> BoundLinks::partners(const core::NodeId& node,
                                                                           const std::string& type,
                                                                           storage::EdgeDirection direction) {
  return list(side(type, direction), node);
}

// A link can be found from either end, so this picks the end that costs fewer reads. Without
// blocks, the pairs (1,7), (2,7), (3,7) read the list out of 1 first; at the second pair the
// target has repeated once and the source never, so the list into 7 is read, and the third pair
// reuses it.
core::Result<bool, ExecError> BoundLinks::linked(const core::NodeId& src, const std::string& type,
                                                 const core::NodeId& dst) {
  Side& out = side(type, storage::EdgeDirection::kOut);
  Side& in = side(type, storage::EdgeDirection::kIn);
  // Compared before last is overwritten below; otherwise every call would count as a repeat.
  out.repeats += out.last && *out.last == src;
  in.repeats += in.last && *in.last == dst;
  out.last = src;
  in.last = dst;
  if (out.block != nullptr && in.block != nullptr) {
    VELKOR_ASSIGN_OR_RETURN(std::span<const core::NodeId> from_src, list(out, src));
    VELKOR_ASSIGN_OR_RETURN(std::span<const core::NodeId> into_dst, list(in, dst));
    // Neither list costs a read here, so the shorter one is searched.
    return from_src.size() <= into_dst.size() ? holds_id(from_src, dst) : holds_id(into_dst, src);
  }
  bool read_out = in.repeats <= out.repeats;
  // A list already at hand wins over the repeat counts, since using it needs no read.
  if (at_hand(out, src)) {
    read_out = true;
  } else if (at_hand(in, dst)) {
    read_out = false;
  }
  if (read_out) {
    VELKOR_ASSIGN_OR_RETURN(std::span<const core::NodeId> from_src, list(out, src));
    return holds_id(from_src, dst);
  }
  VELKOR_ASSIGN_OR_RETURN(std::span<const core::NodeId> into_dst, list(in, dst));
  return holds_id(into_dst, src);
}

}  // namespace velkor::query::walker
