#include "query/exec/walker/partner_numbers.h"

#include <iterator>

#include "storage/sst/scan_threads.h"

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

namespace {

// Below this many partners a block is numbered on one thread.
constexpr size_t kPartnersPerPart = size_t{1} << 18;
// Each part's distinct ids are sorted and merged again: more parts than
// this repeat more of that (hubs recur in every part) than they save.
constexpr size_t kMostParts = 4;

storage::CsrPartnerRanks rank_on_one_thread(std::span<const core::NodeId> partners, size_t expected_distinct = 0) {
  storage::CsrPartnerRanks out;
  PartnerNumbering numbering;
  numbering.reserve(expected_distinct);
  out.ranks.reserve(partners.size());
  numbering.number(partners, out.ranks);
  out.distinct = numbering.finish_ascending(out.ranks);
  return out;
}

}  // namespace

// A large block (the first whole-graph expansion after open pays for it)
// is cut into parts numbered on the scan threads, each into its own
// ascending distinct ids; the parts' lists are merged into the block's,
// and each part's positions are then moved to positions in it. The result
// is the one numbering the block as a whole gives.
storage::CsrPartnerRanks rank_block_partners(const storage::CsrAdjacency& block) {
  const std::span<const core::NodeId> partners = block.partners;
  const size_t parts = std::min(kMostParts, partners.size() / kPartnersPerPart);
  if (parts <= 1) return rank_on_one_thread(partners);
  auto bounds = [&](size_t part) {
    return std::pair<size_t, size_t>(partners.size() * part / parts, partners.size() * (part + 1) / parts);
  };
  std::vector<storage::CsrPartnerRanks> numbered(parts);
  storage::run_scan_tasks(parts, [] { return 0; }, [&](int, size_t part) {
    const auto [from, to] = bounds(part);
    // A part meets a good share of its partners once: its index starts at that size.
    numbered[part] = rank_on_one_thread(partners.subspan(from, to - from), (to - from) / 4);
  });
  storage::CsrPartnerRanks out;
  for (const storage::CsrPartnerRanks& part : numbered) {
    std::vector<core::NodeId> merged;
    merged.reserve(out.distinct.size() + part.distinct.size());
    std::set_union(out.distinct.begin(), out.distinct.end(), part.distinct.begin(), part.distinct.end(),
                   std::back_inserter(merged));
    out.distinct = std::move(merged);
  }
  out.ranks.resize(partners.size());
  storage::run_scan_tasks(parts, [] { return 0; }, [&](int, size_t part) {
    // Each of the part's distinct ids at its position in the block's list.
    const std::vector<core::NodeId>& mine = numbered[part].distinct;
    std::vector<uint32_t> position(mine.size());
    size_t at = 0;
    for (size_t k = 0; k < mine.size(); ++k) {
      while (out.distinct[at] < mine[k]) ++at;
      position[k] = static_cast<uint32_t>(at);
    }
    const size_t from = bounds(part).first;
    const std::vector<uint32_t>& ranks = numbered[part].ranks;
    for (size_t i = 0; i < ranks.size(); ++i) out.ranks[from + i] = position[ranks[i]];
  });
  return out;
}

}  // namespace velkor::query::walker
