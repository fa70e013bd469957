/*
 * Combines a stored adjacency block with the committed memtable's edges of one type, leaving only
 * live partners. merged_partner_block asks the adjacency cache for the result under a key that
 * names the memtable map. On a miss it turns the map's entries into a list sorted by key and
 * partner, and merge_partner_versions walks that list beside the block in one pass. The pass
 * depends on both inputs having the same order and at most one version per pair.
 */
#include "storage/read/merged_partner_block.h"

#include <algorithm>
#include <vector>

#include "core/profile.h"
#include "storage/memtable/memtable.h"
#include "storage/read/snapshot.h"

namespace velkor::storage {
namespace {

// The memory versions of `edge_type` in one map, oriented for `direction`,
// sorted by (key, partner); a map holds one entry per relationship.
std::vector<MemoryPartner> memory_partners(const MemMap* mem, std::string_view edge_type, EdgeDirection direction) {
  std::vector<MemoryPartner> out;
  if (mem == nullptr || mem->empty()) return out;
  // Default ids are used as the lowest key of the type, so the walk starts at its first edge.
  // Entries of one type are adjacent, which is why the first key of another type, or one that is
  // no edge, ends the walk.
  for (auto it = mem->lower_bound(MemKey::edge(std::string(edge_type), core::NodeId(), core::NodeId())); it.valid();
       it.next()) {
    const MemKey& key = it.key();
    if (!key.is_edge() || key.edge_type != edge_type) break;
    const bool out_way = direction == EdgeDirection::kOut;
    // An edge a to b is listed as key a, partner b for outgoing reads and as key b, partner a for
    // incoming ones. Deletes are listed too, with put false: the merge needs them to hide stored
    // partners.
    out.push_back(MemoryPartner{out_way ? key.src() : key.dst, out_way ? key.dst : key.src(), it.value().lsn,
                                it.value().value.is_put()});
  }
  // Map order is (source, destination): already the order read out, and
  // for reads in the other direction sorted here.
  if (direction == EdgeDirection::kIn) {
    std::sort(out.begin(), out.end(), [](const MemoryPartner& a, const MemoryPartner& b) {
      return a.key != b.key ? a.key < b.key : a.partner < b.partner;
    });
  }
  return out;
}

}  // namespace

CsrAdjacency merge_partner_versions(const CsrAdjacency& block, std::span<const MemoryPartner> memory) {
  CsrAdjacency out;
  out.edge_type = block.edge_type;
  out.direction = block.direction;
  out.offsets.reserve(block.offsets.size() + 1);
  out.offsets.push_back(0);
  out.vertices.reserve(block.vertices.size());
  out.partners.reserve(block.partners.size() + memory.size());
  out.lsns.reserve(block.partners.size() + memory.size());
  auto keep = [&](const core::NodeId& partner, uint64_t lsn) {
    out.partners.push_back(partner);
    out.lsns.push_back(lsn);
  };
  auto close_key = [&](const core::NodeId& key) {
    if (out.partners.size() == out.offsets.back()) return;  // no live partner: no key
    out.vertices.push_back(key);
    out.offsets.push_back(static_cast<uint32_t>(out.partners.size()));
  };
  size_t v = 0;  // the block's next key
  size_t m = 0;  // memory's next version
  while (v < block.vertices.size() || m < memory.size()) {
    const bool from_block = v < block.vertices.size();
    const bool from_memory = m < memory.size();
    // Takes the smaller of the two next keys; on a tie both sides hold the same key and are
    // consumed together. The reference points into an input, not at a cursor, so it stays good
    // when v and m advance below.
    const core::NodeId& key = !from_memory || (from_block && block.vertices[v] < memory[m].key) ? block.vertices[v]
                                                                                               : memory[m].key;
    size_t e = 0, end = 0;
    if (from_block && block.vertices[v] == key) {
      e = block.offsets[v];
      end = block.offsets[v + 1];
      ++v;
    }
    size_t last = m;
    while (last < memory.size() && memory[last].key == key) ++last;
    // Both lists ascend by partner: one pass, memory winning an equal LSN.
    while (e < end || m < last) {
      // The partner exists only in the block. When m has reached last, the loop condition
      // guarantees that e is still below end.
      if (m == last || (e < end && block.partners[e] < memory[m].partner)) {
        if (block.tombstones[e] == 0) keep(block.partners[e], block.lsns[e]);
        ++e;
        continue;
      }
      const MemoryPartner& version = memory[m++];
      if (e < end && block.partners[e] == version.partner) {
        // The strict comparison gives memory the tie. With a live stored version at LSN 5, a
        // memory delete at LSN 5 drops the partner, while one at LSN 4 loses and the partner stays
        // with LSN 5.
        const bool stored_newer = block.lsns[e] > version.lsn;
        if (stored_newer ? block.tombstones[e] == 0 : version.put) {
          keep(version.partner, stored_newer ? block.lsns[e] : version.lsn);
        }
        ++e;
        continue;
      }
      if (version.put) keep(version.partner, version.lsn);
    }
    close_key(key);
  }
  // Only live versions were kept, so the flags are all zero; they are still filled in because
  // readers index them by partner position.
  out.tombstones.assign(out.partners.size(), 0);
  return out;
}

StorageResult<SharedCsr> merged_partner_block(const Snapshot& snapshot, std::string_view edge_type,
                                              EdgeDirection direction, const SharedCsr& tables_block) {
  // REQUIRES: the snapshot has an adjacency cache, which is used here without a test.
  const std::shared_ptr<AdjacencyCache>& cache = snapshot.adjacency_cache();
  const MemtableView& memtable = snapshot.view().memtable;
  const AdjacencyKey key =
      cache->merged_key(memtable, AdjacencyKey{tables_block->tables, std::string(edge_type), direction});
  // Set only if the cache runs the builder in this call, so a block that was already there is
  // recorded as reused.
  bool built = false;
  VELKOR_ASSIGN_OR_RETURN(SharedCsr merged, cache->get_or_build(key, [&]() -> StorageResult<CsrAdjacency> {
    core::profile::ProfileSpan span("storage::merged_partner_block.build");
    built = true;
    const std::vector<MemoryPartner> memory = memory_partners(memtable.get(), edge_type, direction);
    CsrAdjacency block = merge_partner_versions(*tables_block, memory);
    block.tables = key.tables;
    return block;
  }));
  if (!built) core::profile::record("storage::merged_partner_block.reused", 0);
  return merged;
}

}  // namespace velkor::storage
