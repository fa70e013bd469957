#include "storage/read/adjacency_stored_ranks.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/profile.h"
#include "storage/read/derived_object_fetch.h"
#include "storage/read/snapshot.h"
#include "storage/read/spread_reads.h"
#include "storage/sst/edges/partner_ranks_file.h"
#include "storage/store/object_path.h"

namespace velkor::storage {
namespace {

// Edges per checked range on the scan threads.
constexpr uint64_t kEdgesPerRange = uint64_t{1} << 18;

// The numbering the side-car holds when it numbers exactly `partners`.
std::optional<CsrPartnerRanks> checked_ranks(const Snapshot& snap, const PartnerRanksView& view,
                                             const std::vector<core::NodeId>& partners) {
  if (view.edge_count != partners.size()) return std::nullopt;
  CsrPartnerRanks out;
  out.distinct.reserve(view.distinct_count);
  for (uint64_t k = 0; k < view.distinct_count; ++k) out.distinct.push_back(core::NodeId::from_bytes(view.distinct + k * 16));
  out.ranks.resize(view.edge_count);
  const uint64_t edges = view.edge_count;
  const size_t ranges = static_cast<size_t>(std::max<uint64_t>(1, std::min<uint64_t>(edges / kEdgesPerRange, 64)));
  std::atomic<bool> matches{true};
  // Each listed id some edge's partner: the list is then the block's
  // distinct partners, as computing them would give.
  std::vector<std::atomic<uint8_t>> used(out.distinct.size());
  spread_reads(snap, ranges, [&](size_t r) {
    const uint64_t first = edges * r / ranges;
    const uint64_t end = edges * (r + 1) / ranges;
    for (uint64_t e = first; e < end; ++e) {
      const uint32_t rank = view.rank(e);
      if (rank >= out.distinct.size() || out.distinct[rank] != partners[e]) {
        matches.store(false, std::memory_order_relaxed);
        return;
      }
      out.ranks[e] = rank;
      used[rank].store(1, std::memory_order_relaxed);
    }
  });
  if (!matches.load()) return std::nullopt;
  if (std::any_of(used.begin(), used.end(), [](const std::atomic<uint8_t>& u) { return u.load(std::memory_order_relaxed) == 0; })) {
    return std::nullopt;
  }
  return out;
}

// The side-car's bytes beside the table at `table_relative_path`; none
// when it cannot be read. Straight from the store, not kept in the byte
// cache: the numbering made from them is kept with the block, and the
// bytes would only hold a second copy of it.
std::optional<std::string> fetch_stored_ranks(const Snapshot& snap, std::string_view table_relative_path) {
  return fetch_derived_object(snap, partner_ranks_path(table_relative_path));
}

}  // namespace

std::optional<CsrPartnerRanks> read_stored_ranks(const Snapshot& snap, const CsrAdjacency& block) {
  if (block.ranks_table.empty()) return std::nullopt;
  core::profile::ProfileSpan span("adjacency::read_stored_ranks");
  std::optional<std::string> bytes = fetch_stored_ranks(snap, block.ranks_table);
  if (!bytes) return std::nullopt;
  std::optional<PartnerRanksView> view = decode_partner_ranks(*bytes);
  std::optional<CsrPartnerRanks> ranks;
  if (view) ranks = checked_ranks(snap, *view, block.partners);
  core::profile::record(ranks ? "adjacency.partner_ranks_read" : "adjacency.partner_ranks_ignored", 0);
  return ranks;
}

}  // namespace velkor::storage
