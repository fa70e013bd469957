// VarExpandRunner: the distinct ends of variable-length walks, found
// breadth-first from every source at once.
#include "query/exec/batch/var_expand.h"

#include <algorithm>

#include "core/id_index.h"
#include "query/exec/limits.h"
#include "query/exec/limits_held.h"
#include "query/exec/walker/expansion.h"
#include "storage/read/adjacency_for_many.h"
#include "storage/read/csr_adjacency.h"
#include "storage/read/partner_fetch.h"
#include "storage/read/partner_presence.h"
#include "storage/read/snapshot.h"

namespace velkor::query::batch {
namespace {

// Nodes of a level listed between two tests of the deadline.
constexpr size_t kNodesPerCheck = 4096;
// What one node met holds: its id in the visited set (with the set's
// slack) and in a level's lists.
constexpr uint64_t kNodeBytes = 64;

storage::EdgeDirection walked(plan::Direction d) {
  return d == plan::Direction::kIncoming ? storage::EdgeDirection::kIn : storage::EdgeDirection::kOut;
}

}  // namespace

VarExpandRunner::VarExpandRunner(walker::Walker& w, const Pipeline& pipe, const VarExpandStage& stage,
                                 const storage::ProjectedNodes& nodes, const std::vector<ColumnSource>& sources)
    : w_(w), pipe_(pipe), stage_(stage), op_(*stage.op), nodes_(nodes), sources_(sources), out_(nodes, sources, pipe) {}

void VarExpandRunner::collect(const BatchData& in, const Selection& sel) {
  for (uint32_t row : sel) collected_.push_back(in.id_at(stage_.source, row));
  // Many rows share a source (a hub under a one-hop step): kept once.
  if (collected_.size() >= (size_t{1} << 20)) collected_ = storage::sorted_unique_ids(collected_);
}

// Sets up what the whole search shares and sizes blocks_ and settled_ to one entry per type, so it
// has to run before the first walk_partners. It is meant for one call per runner, since
// target_names_ is appended to and not cleared. An Expand that names no types walks all the edge
// types of the walker.
std::optional<ExecError> VarExpandRunner::prepare(size_t sources) {
  types_ = op_.types ? &*op_.types : &w_.all_edge_types();
  if (!op_.target_labels.empty()) label_ = op_.target_labels.front();
  for (const PropertyRef& ref : pipe_.properties) {
    if (ref.var == stage_.target) target_names_.push_back(ref.name);
  }
  blocks_.assign(types_->size(), nullptr);
  settled_.assign(types_->size(), 0);
  return settle_blocks(sources);
}

// Called again for each level after the first with that level's node count, so a type that had too
// few nodes at level 1 may still get its block at level 3. An answer without a value leaves the
// type open for the next call. An answer that holds a null block settles the type too, and it is
// then read node by node to the end.
std::optional<ExecError> VarExpandRunner::settle_blocks(size_t nodes) {
  for (size_t t = 0; t < types_->size(); ++t) {
    if (settled_[t] != 0) continue;
    auto block = storage::adjacency_for_many(w_.snapshot(), (*types_)[t], walked(op_.direction), nodes);
    if (!block.ok()) return walker::from_storage(block.error());
    if (!block.value()) continue;  // too few nodes yet: node by node
    blocks_[t] = std::move(*block.value());
    settled_[t] = 1;
  }
  return std::nullopt;
}

// The lists of the types are joined as they come, neither sorted nor freed of repeats: a partner
// reached over two types is appended twice. Callers drop the repeats with their own record of
// nodes met. What `out` held before is kept.
std::optional<ExecError> walk_partners(const storage::Snapshot& snapshot, const std::vector<std::string>& types,
                                       const std::vector<storage::SharedCsr>& blocks, storage::EdgeDirection direction,
                                       const core::NodeId& node, std::vector<core::NodeId>& out) {
  for (size_t t = 0; t < types.size(); ++t) {
    if (blocks[t] != nullptr) {
      if (auto range = storage::csr_neighbors(*blocks[t], node)) {
        out.insert(out.end(), range->partners.begin(), range->partners.end());
      }
      // A block that is set answers for the node even when it has no range for it: the node then
      // has no partners of this type, and the snapshot is not asked.
      continue;
    }
    auto listed = snapshot.sorted_partners(node, types[t], direction);
    if (!listed.ok()) return walker::from_storage(listed.error());
    out.insert(out.end(), listed.value().begin(), listed.value().end());
  }
  return std::nullopt;
}

// Tests the ends in one of three ways. Where properties are read, an id missing from values_ is no
// end; with a label alone, `held` decides by position; with neither, each id passes, so callers
// must hand in nodes that storage holds. The ids have to stay unchanged during the call, because
// `ends` keeps pointers into them.
std::optional<ExecError> VarExpandRunner::emit_ends(const std::vector<core::NodeId>& ascending, const Emit& emit) {
  if (ascending.empty()) return std::nullopt;
  std::vector<bool> held;
  if (!target_names_.empty()) {
    if (auto failed = values_.read(w_.snapshot(), label_, ascending, target_names_, nullptr, &w_.typed_columns())) {
      return failed;
    }
  } else if (label_) {
    auto present = storage::partners_present(w_.snapshot(), ascending, label_);
    if (!present.ok()) return walker::from_storage(present.error());
    held = std::move(present).value();
  }
  // Each end's row copies the scan's first row, which nothing above reads.
  BatchData parent(nodes_, sources_, pipe_);
  parent.reset(0, 1);
  const std::vector<uint8_t> no_slots(pipe_.slot_count, 0);
  std::vector<uint32_t> parents;
  std::vector<const core::NodeId*> ends;
  Selection sel;
  auto hand_on = [&]() -> std::optional<ExecError> {
    if (ends.empty()) return std::nullopt;
    // Each end hangs on row 0 of the one-row parent, so the batch gets as many rows as there are
    // ends. The target can be bound only after extend_from has made those rows.
    parents.assign(ends.size(), 0);
    out_.extend_from(parent, parents, no_slots);
    out_.mark_bound(stage_.target);
    out_.set_node_scan(stage_.target, nullptr, target_names_);
    for (uint32_t i = 0; i < ends.size(); ++i) {
      out_.bind_node(stage_.target, i, *ends[i], target_names_.empty() ? nullptr : values_.find(*ends[i]));
    }
    sel.resize(ends.size());
    for (uint32_t i = 0; i < sel.size(); ++i) sel[i] = i;
    ends.clear();
    return emit(out_, sel);
  };
  for (size_t k = 0; k < ascending.size(); ++k) {
    const bool end = !target_names_.empty() ? values_.find(ascending[k]) != nullptr : (held.empty() || held[k]);
    if (!end) continue;
    ends.push_back(&ascending[k]);
    if (ends.size() < kBatchRows) continue;
    if (auto failed = hand_on()) return failed;
  }
  // Hands on the last, partly filled batch. With two and a half batches of ends, the loop emits
  // two full ones and this call the half; with none left it does nothing.
  return hand_on();
}

// Searches level by level from all sources together. With a->b, b->a, source a and range 1..3,
// level 1 meets b, level 2 meets a (a source is not marked at the start), and level 3 finds b
// already met, so the frontier runs empty and the loop stops.
std::optional<ExecError> VarExpandRunner::finish(const Emit& emit) {
  if (collected_.empty()) return std::nullopt;
  auto limits = walker::expand_detail::resolve_range(op_.range, w_.params());
  if (!limits.ok()) return std::move(limits).error();
  const uint32_t min = limits.value().min;
  const uint32_t max = limits.value().max;
  std::vector<core::NodeId> frontier = storage::sorted_unique_ids(collected_);
  collected_.clear();
  // Gives the sources' memory back before the visited set starts to grow; the frontier already has
  // its own copy without repeats.
  collected_.shrink_to_fit();
  if (auto failed = prepare(frontier.size())) return failed;
  HeldMemory held("Expand");
  // A range from 0: every source ends a walk of no hop.
  if (min == 0) {
    if (auto failed = emit_ends(frontier, emit)) return failed;
  }
  core::IdIndex met;
  uint32_t met_count = 0;
  std::vector<core::NodeId> listed;
  std::vector<core::NodeId> fresh;
  for (uint32_t level = 1; level <= max && !frontier.empty(); ++level) {
    // A level of many nodes reads the whole block where one decides.
    if (level > 1) {
      if (auto failed = settle_blocks(frontier.size())) return failed;
    }
    listed.clear();
    for (size_t k = 0; k < frontier.size(); ++k) {
      if (k % kNodesPerCheck == 0) {
        if (auto stop = walker::deadline_error()) return stop;
        // Charged before the next nodes are listed, and also at k = 0, so even a small level is
        // tested once. With 1000 nodes met, 500 listed and 100 in the frontier the charge is 1600
        // * 64 = 102400 bytes.
        if (auto refused = held.set((met_count + listed.size() + frontier.size()) * kNodeBytes)) return refused;
      }
      const size_t before = listed.size();
      if (auto failed = walk_partners(w_.snapshot(), *types_, blocks_, walked(op_.direction), frontier[k], listed)) {
        return failed;
      }
      // Only partners not met yet are kept, so a level lists each node once.
      size_t kept = before;
      // Packs the new partners in place. If `before` is 3 and A, B, A were appended with B met
      // earlier, A moves to slot 3, B is skipped, the second A is found in `met`, and the list is
      // cut to 4. Marking happens before the storage test, so an id that storage lacks is not
      // tested again on a later level.
      for (size_t j = before; j < listed.size(); ++j) {
        if (met.find(listed[j]) != core::IdIndex::kMissing) continue;
        met.insert(listed[j], met_count++);
        listed[kept++] = listed[j];
      }
      listed.resize(kept);
    }
    fresh = storage::sorted_unique_ids(listed);
    // Walks go on only through nodes storage holds.
    auto present = storage::partners_present(w_.snapshot(), fresh, std::nullopt);
    if (!present.ok()) return walker::from_storage(present.error());
    const std::vector<bool>& is_held = present.value();
    frontier.clear();
    for (size_t k = 0; k < fresh.size(); ++k) {
      if (is_held[k]) frontier.push_back(fresh[k]);
    }
    // Relies on a lower bound of 0 or 1, where each level passes. With a bound of 2, a node first
    // met at level 1 would be lost even if a longer walk also ended there, since it is not listed
    // twice.
    if (level >= min) {
      if (auto failed = emit_ends(frontier, emit)) return failed;
    }
  }
  return std::nullopt;
}

}  // namespace velkor::query::batch
