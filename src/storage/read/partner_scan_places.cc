#include "storage/read/partner_scan_places.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "core/profile.h"
#include "core/switches.h"
#include "storage/read/memory_view_name.h"
#include "storage/read/snapshot.h"

namespace velkor::storage {
namespace {

struct KeptPlaces {
  std::weak_ptr<const CsrAdjacency> block;
  size_t ids = 0;
  uint64_t fingerprint = 0;
  std::vector<uint32_t> places;
};

uint64_t mix(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// A sum of the ids' mixed halves, each weighed by its place: two lists of
// the same length that differ anywhere differ here but by a rare chance.
uint64_t fingerprint(std::span<const core::NodeId> ids) {
  uint64_t sum = 0;
  for (size_t k = 0; k < ids.size(); ++k) {
    uint64_t words[2];
    std::memcpy(words, ids[k].data(), sizeof words);
    sum += mix(words[0] + mix(words[1] ^ k));
  }
  return sum;
}

// The cache's key: the scan's name, the committed memtable map, every
// table of the manifest and the block's address (a kept value also holds
// the block weakly, so an address reused by another block never matches).
AdjacencyKey kept_key(const Snapshot& snapshot, const std::string& view, const CsrAdjacency* block,
                      std::string_view scan_name) {
  std::string name = "partner scan places\n";
  name.append(scan_name);
  name += '\n';
  name += view;
  name += '\n';
  for (const SstDescriptor& table : snapshot.ssts()) {
    name += table.path;
    name += '\n';
  }
  name += std::to_string(reinterpret_cast<uintptr_t>(block));
  return AdjacencyCache::derived_key(name);
}

}  // namespace

std::vector<uint32_t> places_of_ranks(const CsrPartnerRanks& ranks, std::span<const core::NodeId> ids) {
  std::vector<uint32_t> of_rank(ranks.distinct.size(), kNotScanned);
  auto at = ids.begin();
  for (size_t r = 0; r < ranks.distinct.size() && at != ids.end(); ++r) {
    at = std::lower_bound(at, ids.end(), ranks.distinct[r]);
    if (at != ids.end() && *at == ranks.distinct[r]) of_rank[r] = static_cast<uint32_t>(at - ids.begin());
  }
  std::vector<uint32_t> places(ranks.ranks.size());
  for (size_t e = 0; e < places.size(); ++e) places[e] = of_rank[ranks.ranks[e]];
  return places;
}

std::shared_ptr<const std::vector<uint32_t>> partner_scan_places(const Snapshot& snapshot, const SharedCsr& block,
                                                                 std::span<const core::NodeId> ids,
                                                                 std::string_view scan_name,
                                                                 const BlockNumbering& number,
                                                                 const ScanIdIndex* shared) {
  if (block == nullptr || !core::switch_on("VELKOR_SCAN_PLACES")) return nullptr;
  // Scan places fit in 32 bits with one value to spare for kNotScanned.
  if (ids.size() >= kNotScanned) return nullptr;
  const std::shared_ptr<AdjacencyCache>& cache = snapshot.adjacency_cache();
  const std::optional<std::string> view = memory_view_name(snapshot);
  const uint64_t print = shared != nullptr ? shared->fingerprint(ids, fingerprint) : fingerprint(ids);
  std::optional<AdjacencyKey> key;
  if (cache != nullptr && view) {
    key = kept_key(snapshot, *view, block.get(), scan_name);
    if (auto held = std::static_pointer_cast<const KeptPlaces>(cache->get_derived(*key))) {
      if (held->block.lock() == block && held->ids == ids.size() && held->fingerprint == print &&
          held->places.size() == block->partners.size()) {
        core::profile::record("storage::partner_scan_places.kept", 0);
        return std::shared_ptr<const std::vector<uint32_t>>(held, &held->places);
      }
    }
  }
  core::profile::ProfileSpan span("storage::partner_scan_places.build");
  const std::shared_ptr<const CsrPartnerRanks> ranks = number(block);
  if (ranks == nullptr || ranks->ranks.size() != block->partners.size()) return nullptr;
  auto made = std::make_shared<KeptPlaces>();
  made->block = block;
  made->ids = ids.size();
  made->fingerprint = print;
  made->places = places_of_ranks(*ranks, ids);
  if (key) cache->keep_derived(*key, made, made->places.capacity() * sizeof(uint32_t));
  return std::shared_ptr<const std::vector<uint32_t>>(made, &made->places);
}

}  // namespace velkor::storage
