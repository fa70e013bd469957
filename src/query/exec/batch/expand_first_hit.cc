// ExpandRunner's existence test that stops at its first passing partners.
#include <span>

#include "core/profile.h"
#include "core/switches.h"
#include "query/exec/batch/expand.h"
#include "query/exec/batch/physical_plan.h"
#include "storage/read/csr_adjacency.h"
#include "storage/read/snapshot.h"

namespace velkor::query::batch {

bool first_hits_enabled() { return core::switch_on("VELKOR_FIRST_HITS"); }

std::optional<ExecError> ExpandRunner::list_first_hits(const Source& from, uint32_t row) {
  const core::NodeId& source = from.id;
  // A relationship of `apart` the row binds may be among the hits and is
  // taken back from the count: one hit more than those leaves it above
  // zero exactly when the whole listing would.
  const size_t wanted = stage_.apart.size() + 1;
  size_t hits = 0;
  // An undirected self-loop was listed going out.
  const bool both = op_.direction == plan::Direction::kBoth;
  const core::IdIndex& index = scan_index();
  auto take = [&](uint32_t type, bool incoming, std::span<const core::NodeId> partners, const uint32_t* places,
                  uint64_t first) {
    for (size_t j = 0; j < partners.size() && hits < wanted; ++j) {
      const core::NodeId& partner = partners[j];
      if (incoming && both && partner == source) continue;
      if (closing_ && !keeps(partner)) continue;
      // As the count tells presence: the relationship's kept place, else
      // the scan's by id.
      uint32_t at = places != nullptr ? places[first + j] : kUnplaced;
      if (at == kUnplaced) at = index.find(partner);
      if (at == core::IdIndex::kMissing) continue;
      hops_.push_back(Hop{row, type, 0, incoming, partner, at, kNoEdge});
      ++hits;
    }
  };
  for (uint32_t t = 0; t < types_->size() && hits < wanted; ++t) {
    for (const bool incoming : {false, true}) {
      if (hits >= wanted) break;
      if (incoming ? !goes_in(op_.direction) : !goes_out(op_.direction)) continue;
      const storage::SharedCsr& block = incoming ? in_blocks_[t] : out_blocks_[t];
      if (block != nullptr) {
        const uint32_t k = key_index(from, t, incoming, block->vertices);
        if (k == KeyPlaces::kNone) continue;
        const uint64_t first = block->offsets[k];
        take(t, incoming, std::span(block->partners).subspan(first, block->offsets[k + 1] - first),
             placed(t, incoming, block->partners.size()), first);
        continue;
      }
      if (std::optional<std::span<const core::NodeId>> listed = batch_partners(source)) {
        take(t, incoming, *listed, nullptr, 0);
        continue;
      }
      auto partners = w_.snapshot().sorted_partners(
          source, (*types_)[t], incoming ? storage::EdgeDirection::kIn : storage::EdgeDirection::kOut);
      if (!partners.ok()) return walker::from_storage(partners.error());
      take(t, incoming, partners.value(), nullptr, 0);
    }
  }
  return std::nullopt;
}

}  // namespace velkor::query::batch
