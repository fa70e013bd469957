/*
 * Folds versions of one node's edges into one winner per partner, then moves the surviving records
 * out as a list.
 */
#include "storage/read/edge_record.h"

#include <algorithm>

namespace velkor::storage {

void merge_partner_lww(PartnerMerge& map, const core::NodeId& partner, uint64_t lsn,
                       std::optional<EdgeRecord> version) {
  // The empty record is a placeholder, so one lookup serves new and known partners.
  auto [it, inserted] = map.try_emplace(partner, lsn, std::nullopt);
  if (inserted) {
    it->second.second = std::move(version);
  } else if (it->second.first < lsn) {
    // A tombstone at LSN 12 replaces a record at 10 and stays, so a put at 11 merged later still
    // loses.
    it->second = {lsn, std::move(version)};
  }
}

std::vector<EdgeRecord> live_edges(PartnerMerge&& map) {
  std::vector<EdgeRecord> out;
  out.reserve(map.size());
  for (auto& [partner, version] : map) {
    // Records are moved out, leaving the map's entries spent.
    if (version.second) out.push_back(std::move(*version.second));
  }
  return out;
}

void sort_edges_by_partner(std::vector<EdgeRecord>& records, EdgeDirection d) {
  std::stable_sort(records.begin(), records.end(),
                   [d](const EdgeRecord& a, const EdgeRecord& b) { return a.partner(d) < b.partner(d); });
}

}  // namespace velkor::storage
