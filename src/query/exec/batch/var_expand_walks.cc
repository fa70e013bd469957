// RowEndsRunner counting walks: each row's trails of min..max hops,
// enumerated depth first, counted per end (var_expand_rows.h).
#include <limits>

#include "query/exec/batch/var_expand_rows.h"
#include "query/exec/limits.h"
#include "storage/read/csr_adjacency.h"
#include "storage/read/snapshot.h"

namespace velkor::query::batch {
namespace {

// Relationships taken between two tests of the deadline.
constexpr size_t kStepsPerCheck = 4096;
// What a node met holds: its id in the index (with its slack), its id,
// stamp and state, where its arcs lie and its walks.
constexpr uint64_t kWalkNodeBytes = 80;
// What an undirected step's relationship numbered holds in its map.
constexpr uint64_t kRelNumberBytes = 48;

storage::EdgeDirection walked(plan::Direction d) {
  return d == plan::Direction::kIncoming ? storage::EdgeDirection::kIn : storage::EdgeDirection::kOut;
}

}  // namespace

std::optional<ExecError> RowEndsRunner::charge() {
  if (auto stop = walker::deadline_error()) return stop;
  const uint64_t bytes = ids_.size() * kWalkNodeBytes + arcs_.size() * sizeof(Arc) +
                         on_trail_.size() + frames_.size() * sizeof(Frame) + pairs_.size() * sizeof(Pair) +
                         (rel_numbers_.empty() ? 0 : uint64_t{rels_numbered_} * kRelNumberBytes);
  return held_memory_.set(bytes);
}

std::optional<ExecError> RowEndsRunner::list_arcs(uint32_t n) {
  const bool both = op_.direction == plan::Direction::kBoth;
  const size_t begin = arcs_.size();
  std::vector<uint32_t> partners;
  for (size_t t = 0; t < types_->size(); ++t) {
    for (const bool incoming : {false, true}) {
      if (incoming && !both) break;
      const storage::EdgeDirection direction = incoming ? storage::EdgeDirection::kIn : walked(op_.direction);
      const storage::SharedCsr& block = incoming ? blocks_in_[t] : blocks_[t];
      listed_.clear();
      if (block != nullptr) {
        if (auto range = storage::csr_neighbors(*block, ids_[n])) {
          listed_.insert(listed_.end(), range->partners.begin(), range->partners.end());
        }
      } else {
        auto sorted = w_.snapshot().sorted_partners(ids_[n], (*types_)[t], direction);
        if (!sorted.ok()) return walker::from_storage(sorted.error());
        listed_.insert(listed_.end(), sorted.value().begin(), sorted.value().end());
      }
      for (size_t k = 0; k < listed_.size(); ++k) {
        // One relationship per type, direction and pair of ends.
        if (k > 0 && listed_[k] == listed_[k - 1]) continue;
        // An undirected step takes a self-loop once, as it leaves.
        if (incoming && listed_[k] == ids_[n]) continue;
        const uint32_t partner = number_of(listed_[k]);
        uint32_t rel = rels_numbered_;
        if (both) {
          const uint64_t from = incoming ? partner : n;
          const uint64_t to = incoming ? n : partner;
          rel = rel_numbers_[t].try_emplace(from << 32 | to, rels_numbered_).first->second;
        }
        if (rel == rels_numbered_) ++rels_numbered_;
        arcs_.push_back(Arc{partner, rel});
        partners.push_back(partner);
      }
    }
  }
  if (arcs_.size() >= kUnlisted) return ExecError::runtime("a variable-length step met too many relationships");
  arcs_begin_[n] = static_cast<uint32_t>(begin);
  arcs_end_[n] = static_cast<uint32_t>(arcs_.size());
  on_trail_.resize(rels_numbered_, 0);
  // Walks pass through, and end at, only nodes storage holds.
  return settle_held(partners);
}

std::optional<ExecError> RowEndsRunner::count_walks(uint32_t row, const core::NodeId& source) {
  const uint32_t start = number_of(source);
  auto end_at = [this](uint32_t n) {
    if (walks_[n]++ == 0) ended_.push_back(n);
  };
  // From 0 hops the source ends a walk of its own.
  if (min_ == 0) end_at(start);
  frames_.clear();
  if (max_ > 0) {
    if (arcs_begin_[start] == kUnlisted) {
      if (auto failed = list_arcs(start)) return failed;
    }
    frames_.push_back(Frame{start, arcs_begin_[start], arcs_end_[start], kUnlisted});
  }
  while (!frames_.empty()) {
    Frame& top = frames_.back();
    if (top.next == top.end) {
      if (top.via != kUnlisted) on_trail_[top.via] = 0;
      frames_.pop_back();
      continue;
    }
    const Arc arc = arcs_[top.next++];
    const auto hops = static_cast<uint32_t>(frames_.size());
    if (on_trail_[arc.rel] != 0 || held_[arc.partner] != kHeld) continue;
    if (hops >= min_) end_at(arc.partner);
    if (++nodes_since_check_ >= kStepsPerCheck) {
      nodes_since_check_ = 0;
      if (auto refused = charge()) return refused;
    }
    if (hops == max_) continue;
    if (arcs_begin_[arc.partner] == kUnlisted) {
      if (auto failed = list_arcs(arc.partner)) return failed;
    }
    on_trail_[arc.rel] = 1;
    frames_.push_back(Frame{arc.partner, arcs_begin_[arc.partner], arcs_end_[arc.partner], arc.rel});
  }
  for (uint32_t n : ended_) {
    pairs_.push_back(Pair{row, n, walks_[n]});
    walks_[n] = 0;
  }
  ended_.clear();
  return std::nullopt;
}

}  // namespace velkor::query::batch
