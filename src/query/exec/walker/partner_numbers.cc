#include "query/exec/walker/partner_numbers.h"

namespace velkor::query::walker {

void PartnerNumbering::number(std::span<const core::NodeId> ids, std::vector<uint32_t>& numbers) {
  // The index outgrows the caches: each find's slot is loaded a few finds
  // ahead.
  constexpr size_t kAhead = 8;
  for (size_t m = 0; m < ids.size(); ++m) {
    if (m + kAhead < ids.size()) seen_.prefetch(ids[m + kAhead]);
    uint32_t k = seen_.find(ids[m]);
    if (k == core::IdIndex::kMissing) {
      k = static_cast<uint32_t>(first_seen_.size());
      seen_.insert(ids[m], k);
      first_seen_.push_back(ids[m]);
    }
    numbers.push_back(k);
  }
}

std::vector<core::NodeId> PartnerNumbering::finish_ascending(std::vector<uint32_t>& numbers) {
  seen_ = core::IdIndex();
  std::vector<uint32_t> order = ascending_positions(first_seen_.size(), [&](size_t k) { return first_seen_[k]; });
  std::vector<uint32_t> rank(first_seen_.size());
  std::vector<core::NodeId> ascending;
  ascending.reserve(order.size());
  for (uint32_t r = 0; r < order.size(); ++r) {
    ascending.push_back(first_seen_[order[r]]);
    rank[order[r]] = r;
  }
  first_seen_ = {};
  for (uint32_t& k : numbers) k = rank[k];
  return ascending;
}

storage::CsrPartnerRanks rank_block_partners(const storage::CsrAdjacency& block) {
  storage::CsrPartnerRanks out;
  PartnerNumbering numbering;
  out.ranks.reserve(block.partners.size());
  numbering.number(block.partners, out.ranks);
  out.distinct = numbering.finish_ascending(out.ranks);
  return out;
}

}  // namespace velkor::query::walker
