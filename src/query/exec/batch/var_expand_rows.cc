// RowEndsRunner: each row's distinct ends of variable-length walks.
#include "query/exec/batch/var_expand_rows.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "core/profile.h"
#include "core/switches.h"
#include "query/exec/batch/var_expand.h"
#include "query/exec/limits.h"
#include "query/exec/walker/expansion.h"
#include "storage/read/adjacency_for_many.h"
#include "storage/read/partner_fetch.h"
#include "storage/read/partner_presence.h"
#include "storage/read/snapshot.h"

namespace velkor::query::batch {
namespace {

// Pairs listed before a chunk is resolved and handed on.
constexpr size_t kChunkPairs = size_t{1} << 18;
// Nodes met between two tests of the deadline.
constexpr size_t kNodesPerCheck = 4096;
// What a node met holds: its id in the index (with its slack), its id,
// stamp and state.
constexpr uint64_t kNodeBytes = 64;

storage::EdgeDirection walked(plan::Direction d) {
  return d == plan::Direction::kIncoming ? storage::EdgeDirection::kIn : storage::EdgeDirection::kOut;
}

}  // namespace

bool row_ends_enabled() { return core::switch_on("VELKOR_BATCH_ROW_ENDS"); }

bool walk_counts_enabled() { return core::switch_on("VELKOR_BATCH_WALK_COUNTS"); }

RowEndsRunner::RowEndsRunner(walker::Walker& w, const Pipeline& pipe, const VarExpandStage& stage,
                             const storage::ProjectedNodes& nodes, const std::vector<ColumnSource>& sources)
    : w_(w), pipe_(pipe), stage_(stage), op_(*stage.op), out_(nodes, sources, pipe) {}

// Runs once, on the first batch with rows to search, and its choice of blocks then holds for later
// batches too. That is why the plan's estimate is weighed beside the row count of this one batch.
std::optional<ExecError> RowEndsRunner::prepare(size_t sources) {
  prepared_ = true;
  counts_walks_ = stage_.counts_walks;
  auto limits = walker::expand_detail::resolve_range(op_.range, w_.params());
  if (!limits.ok()) return std::move(limits).error();
  min_ = limits.value().min;
  max_ = limits.value().max;
  types_ = op_.types ? &*op_.types : &w_.all_edge_types();
  if (!op_.target_labels.empty()) label_ = op_.target_labels.front();
  for (const PropertyRef& ref : pipe_.properties) {
    if (ref.var == stage_.target) target_names_.push_back(ref.name);
  }
  // Every level's nodes are sources of the next: many more than the rows.
  const size_t many = std::max(sources, static_cast<size_t>(stage_.estimated_sources)) * (max_ > 1 ? 8 : 1);
  blocks_.assign(types_->size(), nullptr);
  for (size_t t = 0; t < types_->size(); ++t) {
    auto block = storage::adjacency_for_many(w_.snapshot(), (*types_)[t], walked(op_.direction), many);
    if (!block.ok()) return walker::from_storage(block.error());
    if (block.value()) blocks_[t] = std::move(*block.value());
  }
  // walked() turns kBoth into kOut, so blocks_ holds just the outgoing side. Counting undirected
  // walks needs the incoming side as well; in the other cases blocks_in_ stays empty.
  if (counts_walks_ && op_.direction == plan::Direction::kBoth) {
    blocks_in_.assign(types_->size(), nullptr);
    rel_numbers_.resize(types_->size());
    for (size_t t = 0; t < types_->size(); ++t) {
      auto block = storage::adjacency_for_many(w_.snapshot(), (*types_)[t], storage::EdgeDirection::kIn, many);
      if (!block.ok()) return walker::from_storage(block.error());
      if (block.value()) blocks_in_[t] = std::move(*block.value());
    }
  }
  return std::nullopt;
}

// Gives each node id a small dense number that indexes ids_, stamp_, held_ and, when walks are
// counted, the arc and walk lists. These lists must grow together, or a number would point at
// another node's state. Numbers outlive the row, so what was learned of a node is reused by later
// rows.
uint32_t RowEndsRunner::number_of(const core::NodeId& id) {
  uint32_t at = numbers_.find(id);
  if (at != core::IdIndex::kMissing) return at;
  at = static_cast<uint32_t>(ids_.size());
  numbers_.insert(id, at);
  ids_.push_back(id);
  stamp_.push_back(0);
  held_.push_back(kUnknown);
  if (counts_walks_) {
    arcs_begin_.push_back(kUnlisted);
    arcs_end_.push_back(kUnlisted);
    walks_.push_back(0);
  }
  return at;
}

// Asks storage in one call about the nodes whose state is still unknown, so a node is looked up
// once however many rows meet it. The ids are sorted first and the answers come back by position,
// hence the way back to the number through numbers_.
std::optional<ExecError> RowEndsRunner::settle_held(const std::vector<uint32_t>& numbers) {
  std::vector<core::NodeId> unknown;
  for (uint32_t n : numbers) {
    if (held_[n] == kUnknown) unknown.push_back(ids_[n]);
  }
  if (unknown.empty()) return std::nullopt;
  std::sort(unknown.begin(), unknown.end());
  auto present = storage::partners_present(w_.snapshot(), unknown, std::nullopt);
  if (!present.ok()) return walker::from_storage(present.error());
  for (size_t k = 0; k < unknown.size(); ++k) held_[numbers_.find(unknown[k])] = present.value()[k] ? kHeld : kNotHeld;
  return std::nullopt;
}

// Adds one pair for each distinct end of this row and leaves label and property tests to
// bind_chunk. With a->b, b->a and range 0..2, source a is paired and stamped at once, level 1
// pairs b, and level 2 finds a stamped, so a is not paired twice. With range 1..2, a is unstamped
// and gets its pair at level 2.
std::optional<ExecError> RowEndsRunner::search(uint32_t row, const core::NodeId& source) {
  // A new stamp forgets every node the last row met.
  if (++stamp_now_ == 0) {
    // New nodes start with stamp 0, so after the counter wraps the value 0 can't serve as a row's
    // stamp: it would make them look met. Old stamps are wiped for the same reason.
    std::fill(stamp_.begin(), stamp_.end(), 0);
    stamp_now_ = 1;
  }
  const uint32_t start = number_of(source);
  frontier_.assign(1, start);
  // From 0 hops the source is an end at once; else it is not marked met,
  // so a walk that comes back to it ends there.
  if (min_ == 0) {
    pairs_.push_back(Pair{row, start});
    stamp_[start] = stamp_now_;
  }
  for (uint32_t level = 1; level <= max_ && !frontier_.empty(); ++level) {
    next_.clear();
    for (uint32_t node : frontier_) {
      listed_.clear();
      if (auto failed = walk_partners(w_.snapshot(), *types_, blocks_, walked(op_.direction), ids_[node], listed_)) {
        return failed;
      }
      for (const core::NodeId& partner : listed_) {
        const uint32_t n = number_of(partner);
        if (stamp_[n] == stamp_now_) continue;
        stamp_[n] = stamp_now_;
        next_.push_back(n);
      }
      // The count runs on across rows, so many short searches reach the deadline test just as one
      // long search does.
      nodes_since_check_ += listed_.size();
    }
    if (nodes_since_check_ >= kNodesPerCheck) {
      nodes_since_check_ = 0;
      if (auto stop = walker::deadline_error()) return stop;
      if (auto refused = held_memory_.set(ids_.size() * kNodeBytes + pairs_.size() * sizeof(Pair))) return refused;
    }
    // Walks go on only through nodes storage holds; an end is tested
    // (held, with the label) when its chunk is resolved.
    if (level < max_) {
      if (auto failed = settle_held(next_)) return failed;
    }
    if (level >= min_) {
      for (uint32_t n : next_) {
        // At the last level a node may still be kUnknown, and it is let through because bind_chunk
        // tests it. One that an earlier row found missing is dropped here already.
        if (held_[n] != kNotHeld) pairs_.push_back(Pair{row, n});
      }
    }
    frontier_.clear();
    if (level < max_) {
      for (uint32_t n : next_) {
        if (held_[n] == kHeld) frontier_.push_back(n);
      }
    }
  }
  return std::nullopt;
}

// Turns the pairs into output rows. Pair rows are indexes into `in`, so the pairs must be used up
// before the caller moves to another batch. An end is checked by the scan's index, by the values
// read, or by present_, whichever this chunk has.
std::optional<ExecError> RowEndsRunner::bind_chunk(BatchData& in, const Emit& emit) {
  if (pairs_.empty()) return std::nullopt;
  if (auto stop = walker::deadline_error()) return stop;
  if (auto refused = held_memory_.set(ids_.size() * kNodeBytes + pairs_.size() * sizeof(Pair))) return refused;
  if (!scanned_) {
    std::vector<core::NodeId> met;
    met.reserve(pairs_.size());
    for (const Pair& p : pairs_) met.push_back(ids_[p.node]);
    ascending_ = storage::sorted_unique_ids(met);
    if (!scan_decided_) {
      // Ends that are a good part of the label's nodes are found faster
      // among the ids of one scan of it than one by one.
      scan_decided_ = true;
      const std::optional<uint64_t> nodes = storage::label_node_estimate(w_.snapshot(), label_);
      // Decided once, on the first chunk with pairs. For a label of about 1000 nodes, 250 distinct
      // ends are enough (250 * 4 >= 1000). A scan taken here serves the later chunks too, which
      // then skip this whole block; without one, each chunk reads its own ends.
      if (nodes && ascending_.size() * 4 >= *nodes) {
        auto scanned = storage::scan_label_projected(w_.snapshot(), label_, target_names_);
        if (!scanned.ok()) return walker::from_storage(scanned.error());
        target_scan_ = std::move(scanned).value();
        scanned_ = true;
        scan_index_.reserve(target_scan_.ids.size());
        for (size_t k = 0; k < target_scan_.ids.size(); ++k) {
          scan_index_.insert(target_scan_.ids[k], static_cast<uint32_t>(k));
        }
        core::profile::record("batch::var_expand_rows.scanned", 0);
      }
    }
    if (!scanned_) {
      if (!target_names_.empty()) {
        if (auto failed =
                values_.read(w_.snapshot(), label_, ascending_, target_names_, nullptr, &w_.typed_columns())) {
          return failed;
        }
      } else {
        auto held = storage::partners_present(w_.snapshot(), ascending_, label_);
        if (!held.ok()) return walker::from_storage(held.error());
        present_ = std::move(held).value();
      }
    }
  }
  // These lists run side by side, one entry per output row, but `places` is filled only with a
  // scan and `times` only when walks are counted. hand_on empties all four together so they stay
  // in step.
  std::vector<uint32_t> parents;
  std::vector<const core::NodeId*> ends;
  std::vector<uint32_t> places;
  std::vector<uint64_t> times;
  Selection sel;
  auto hand_on = [&]() -> std::optional<ExecError> {
    if (parents.empty()) return std::nullopt;
    out_.extend_from(in, parents, stage_.live_slots);
    out_.mark_bound(stage_.target);
    out_.set_node_scan(stage_.target, scanned_ ? &target_scan_ : nullptr, target_names_);
    for (uint32_t i = 0; i < ends.size(); ++i) {
      if (scanned_) {
        out_.bind_scanned(stage_.target, i, *ends[i], places[i]);
      } else {
        out_.bind_node(stage_.target, i, *ends[i], target_names_.empty() ? nullptr : values_.find(*ends[i]));
      }
    }
    sel.resize(parents.size());
    for (uint32_t i = 0; i < sel.size(); ++i) sel[i] = i;
    if (counts_walks_) {
      // Each walk that reaches the end is a row the sink counts.
      std::vector<uint64_t>& weights = out_.weights_mut();
      // Multiplied, not set, because the parent row may already stand for several: a row of weight
      // 3 with 4 walks to this end counts as 12.
      for (uint32_t i = 0; i < times.size(); ++i) weights[i] *= times[i];
    }
    parents.clear();
    ends.clear();
    places.clear();
    times.clear();
    return emit(out_, sel);
  };
  for (const Pair& p : pairs_) {
    const core::NodeId& id = ids_[p.node];
    if (scanned_) {
      const uint32_t at = scan_index_.find(id);
      if (at == core::IdIndex::kMissing) continue;
      places.push_back(at);
    } else if (!target_names_.empty()) {
      if (values_.find(id) == nullptr) continue;
    } else {
      // The search always finds the id, since ascending_ was built from these same pairs; its
      // position is also its place in present_.
      auto it = std::lower_bound(ascending_.begin(), ascending_.end(), id);
      if (!present_[static_cast<size_t>(it - ascending_.begin())]) continue;
    }
    parents.push_back(p.row);
    // Points into ids_, which stays valid because no node is numbered while a chunk is being
    // bound.
    ends.push_back(&id);
    if (counts_walks_) times.push_back(p.walks);
    if (parents.size() < kBatchRows) continue;
    if (auto failed = hand_on()) return failed;
  }
  if (auto failed = hand_on()) return failed;
  pairs_.clear();
  return std::nullopt;
}

std::optional<ExecError> RowEndsRunner::run(BatchData& in, const Selection& sel, const Emit& emit) {
  if (!prepared_) {
    if (auto failed = prepare(sel.size())) return failed;
  }
  for (uint32_t row : sel) {
    const core::NodeId& source = in.id_at(stage_.source, row);
    if (auto failed = counts_walks_ ? count_walks(row, source) : search(row, source)) return failed;
    // Tested after a whole row, so one row with very many ends can push the list past 262144
    // pairs.
    if (pairs_.size() < kChunkPairs) continue;
    if (auto failed = bind_chunk(in, emit)) return failed;
  }
  // Binds what is left while `in` is still the current batch; nothing is carried over to the next
  // call.
  return bind_chunk(in, emit);
}

}  // namespace velkor::query::batch
