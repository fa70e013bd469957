// The whole-type edge reads: every live edge of a type with its properties,
// and the live-edge count, merged by (source, destination) across the
// memtable view and every forward table of the type. Inverse tables hold
// the same edges and are not read. The count reads them through the
// adjacency block when the adjacency path is on.
#include <algorithm>
#include <map>

#include "core/write_record.h"
#include "storage/read/edge_read_support.h"
#include "storage/read/mem_edge_columns.h"
#include "storage/read/read_deadline.h"
#include "storage/read/snapshot.h"
#include "storage/sst/edges/edge_table_check.h"

namespace velkor::storage {
namespace {

using EdgePair = std::pair<core::NodeId, core::NodeId>;

// Last writer wins; equal LSNs keep the version merged first.
template <class Version>
void merge_edge_lww(std::map<EdgePair, std::pair<uint64_t, Version>>& map, const EdgePair& pair, uint64_t lsn,
                    Version version) {
  auto [it, inserted] = map.try_emplace(pair, lsn, Version());
  if (inserted) {
    it->second.second = std::move(version);
  } else if (it->second.first < lsn) {
    it->second = {lsn, std::move(version)};
  }
}

constexpr size_t kDeadlineStride = 1024;

// Calls `visit` with every edge of the forward tables of `edge_type`, the
// tables in index order and each in its own order.
template <class Visit>
StorageResult<void> for_each_forward_table_edge(const Snapshot& snapshot, std::string_view edge_type, Visit visit) {
  for (size_t position : manifest_sst_index_lookup(snapshot.sst_index(), SstKind::kEdgesFwd, edge_type)) {
    VELKOR_ASSIGN_OR_RETURN(SharedBytes bytes, snapshot.fetch_object_cached(snapshot.ssts()[position]));
    VELKOR_ASSIGN_OR_RETURN(EdgeSstReader reader, open_edge_sst(std::move(bytes)));
    VELKOR_TRY(check_edge_table(snapshot.ssts()[position], reader));
    VELKOR_ASSIGN_OR_RETURN(std::vector<ScannedEdge> edges, scan_edge_sst(reader));
    for (size_t i = 0; i < edges.size(); ++i) {
      if (i % kDeadlineStride == 0) VELKOR_TRY(check_read_deadline());
      visit(edges[i]);
    }
  }
  return {};
}

}  // namespace

StorageResult<std::vector<EdgeRecord>> Snapshot::scan_edge_type_edges(std::string_view edge_type) const {
  std::map<EdgePair, std::pair<uint64_t, std::optional<EdgeRecord>>> merge;
  VELKOR_TRY(for_each_mem_entry(false, [&](const MemKey& key, const MemEntry& entry) -> StorageResult<void> {
    if (!key.is_edge() || key.edge_type != edge_type) return {};
    if (entry.value.is_tombstone()) {
      merge_edge_lww(merge, {key.src(), key.dst}, entry.lsn, std::optional<EdgeRecord>());
      return {};
    }
    auto decoded = core::decode_edge_json(entry.value.record());
    if (!decoded.ok()) {
      return core::Err(StorageError::undecodable_edge(edge_type, key.src(), key.dst, std::move(decoded).error()));
    }
    merge_edge_lww(merge, {key.src(), key.dst}, entry.lsn,
                   std::optional<EdgeRecord>(EdgeRecord{std::string(edge_type), key.src(), key.dst, entry.lsn,
                                                        std::move(decoded->properties)}));
    return {};
  }));

  std::vector<std::string> names = declared_edge_properties(schema(), edge_type);
  for (size_t position : manifest_sst_index_lookup(sst_index(), SstKind::kEdgesFwd, edge_type)) {
    VELKOR_ASSIGN_OR_RETURN(SharedBytes bytes, fetch_object_cached(ssts()[position]));
    VELKOR_ASSIGN_OR_RETURN(EdgeSstReader reader, open_edge_sst(std::move(bytes)));
    VELKOR_TRY(check_edge_table(ssts()[position], reader));
    VELKOR_ASSIGN_OR_RETURN(std::vector<ScannedEdge> edges, scan_edge_sst(reader));
    VELKOR_ASSIGN_OR_RETURN(EdgePropertyStreams streams, decode_edge_streams(reader, names));
    for (size_t i = 0; i < edges.size(); ++i) {
      if (i % kDeadlineStride == 0) VELKOR_TRY(check_read_deadline());
      const ScannedEdge& e = edges[i];
      EdgePair pair{core::NodeId(e.key), core::NodeId(e.partner)};
      if (e.tombstone) {
        merge_edge_lww(merge, pair, e.lsn, std::optional<EdgeRecord>());
        continue;
      }
      VELKOR_ASSIGN_OR_RETURN(core::PropertyMap properties, decode_edge_properties(streams.overflow_at(i), streams.typed, i));
      merge_edge_lww(merge, pair, e.lsn,
                     std::optional<EdgeRecord>(EdgeRecord{std::string(edge_type), pair.first, pair.second, e.lsn,
                                                          std::move(properties)}));
    }
  }
  std::vector<EdgeRecord> out;
  for (auto& [pair, version] : merge) {
    if (version.second) out.push_back(std::move(*version.second));
  }
  return out;
}

namespace {

// The newest memory version of each `edge_type` key of `view` (committed
// memtable, then staged writes), ascending by pair. Each map's keys of one
// type are one ascending range of it, so the two maps give two sorted runs,
// merged in place; equal LSNs keep the committed version.
struct MemEdgeVersion {
  EdgePair pair;
  uint64_t lsn = 0;
  bool live = false;
  bool newer_in_tables = false;
};

StorageResult<std::vector<MemEdgeVersion>> memory_edge_versions(const Snapshot& snap, std::string_view edge_type) {
  const ReadView& view = snap.view();
  std::vector<MemEdgeVersion> memory;
  uint32_t since_check = 0;
  // The committed map's keys of the type, from its columns where kept.
  VELKOR_ASSIGN_OR_RETURN(std::shared_ptr<const MemEdgeColumns> columns, committed_mem_edge_columns(snap, edge_type));
  if (columns) {
    memory.reserve(columns->pairs.size());
    for (size_t i = 0; i < columns->pairs.size(); ++i) {
      memory.push_back(MemEdgeVersion{columns->pairs[i], columns->lsns[i], columns->live[i] != 0, false});
    }
  }
  for (const MemMap* map : {view.memtable.get(), view.staged_overlay.get()}) {
    if (map == nullptr || (columns && map == view.memtable.get())) continue;
    const size_t run_start = memory.size();
    for (auto it = map->lower_bound(MemKey::edge(std::string(edge_type), core::NodeId(), core::NodeId())); it.valid();
         it.next()) {
      const MemKey& key = it.key();
      if (!key.is_edge() || key.edge_type != edge_type) break;
      if (++since_check == kDeadlineStride) {
        since_check = 0;
        VELKOR_TRY(check_read_deadline());
      }
      memory.push_back(MemEdgeVersion{{key.src(), key.dst}, it.value().lsn, it.value().value.is_put(), false});
    }
    if (run_start == 0 || run_start == memory.size()) continue;
    const auto by_pair = [](const MemEdgeVersion& a, const MemEdgeVersion& b) { return a.pair < b.pair; };
    std::inplace_merge(memory.begin(), memory.begin() + static_cast<std::ptrdiff_t>(run_start), memory.end(),
                       by_pair);
    size_t kept = 0;
    for (size_t i = 0; i < memory.size(); ++i) {
      if (kept > 0 && memory[kept - 1].pair == memory[i].pair) {
        if (memory[kept - 1].lsn < memory[i].lsn) memory[kept - 1] = memory[i];
        continue;
      }
      memory[kept++] = memory[i];
    }
    memory.resize(kept);
  }
  return memory;
}

MemEdgeVersion* find_version(std::vector<MemEdgeVersion>& memory, const EdgePair& pair) {
  auto it = std::lower_bound(memory.begin(), memory.end(), pair,
                             [](const MemEdgeVersion& v, const EdgePair& p) { return v.pair < p; });
  return it != memory.end() && it->pair == pair ? &*it : nullptr;
}

}  // namespace

StorageResult<uint64_t> Snapshot::count_edge_type(std::string_view edge_type) const {
  VELKOR_ASSIGN_OR_RETURN(std::vector<MemEdgeVersion> memory, memory_edge_versions(*this, edge_type));
  if (adjacency_enabled() && adjacency_cache_) {
    // The outgoing block holds the forward tables' newest version of each
    // edge: count its live ones, then let each memory version decide its
    // edge unless the tables hold a strictly newer one.
    VELKOR_ASSIGN_OR_RETURN(SharedCsr block, csr_block(edge_type, EdgeDirection::kOut));
    uint64_t live = 0;
    for (uint8_t tombstone : block->tombstones) live += tombstone == 0 ? 1 : 0;
    for (const MemEdgeVersion& version : memory) {
      std::optional<CsrNeighbors> range = csr_neighbors(*block, version.pair.first);
      if (range) {
        auto it = std::lower_bound(range->partners.begin(), range->partners.end(), version.pair.second);
        if (it != range->partners.end() && *it == version.pair.second) {
          size_t j = static_cast<size_t>(it - range->partners.begin());
          if (range->lsns[j] > version.lsn) continue;
          if (range->tombstones[j] == 0) --live;
        }
      }
      if (version.live) ++live;
    }
    return live;
  }
  // Memory versions merged first: a table version replaces one only when
  // strictly newer.
  std::map<EdgePair, std::pair<uint64_t, bool>> merge;
  for (const MemEdgeVersion& version : memory) merge.try_emplace(version.pair, version.lsn, version.live);
  VELKOR_TRY(for_each_forward_table_edge(*this, edge_type, [&](const ScannedEdge& e) {
    merge_edge_lww(merge, {core::NodeId(e.key), core::NodeId(e.partner)}, e.lsn, !e.tombstone);
  }));
  uint64_t live = 0;
  for (const auto& [pair, version] : merge) live += version.second ? 1 : 0;
  return live;
}

StorageResult<std::vector<EdgePair>> Snapshot::live_edge_pairs(std::string_view edge_type) const {
  VELKOR_ASSIGN_OR_RETURN(std::vector<MemEdgeVersion> memory, memory_edge_versions(*this, edge_type));
  std::vector<EdgePair> out;
  // A table version decides its edge only when strictly newer than the
  // memtable's, as in the merges above.
  auto table_version = [&](const EdgePair& pair, uint64_t lsn, bool tombstone) {
    if (!memory.empty()) {
      if (MemEdgeVersion* version = find_version(memory, pair)) {
        if (version->lsn >= lsn) return;
        version->newer_in_tables = true;
      }
    }
    if (!tombstone) out.push_back(pair);
  };
  if (adjacency_enabled() && adjacency_cache_) {
    VELKOR_ASSIGN_OR_RETURN(SharedCsr block, csr_block(edge_type, EdgeDirection::kOut));
    out.reserve(block->partners.size() + memory.size());
    for (size_t v = 0; v < block->vertices.size(); ++v) {
      for (uint32_t j = block->offsets[v]; j < block->offsets[v + 1]; ++j) {
        table_version({block->vertices[v], block->partners[j]}, block->lsns[j], block->tombstones[j] != 0);
      }
    }
  } else {
    // Tables in index order, the first of equal LSNs winning, as in the merges above.
    std::map<EdgePair, std::pair<uint64_t, bool>> tables;
    VELKOR_TRY(for_each_forward_table_edge(*this, edge_type, [&](const ScannedEdge& e) {
      merge_edge_lww(tables, {core::NodeId(e.key), core::NodeId(e.partner)}, e.lsn, e.tombstone);
    }));
    for (const auto& [pair, version] : tables) table_version(pair, version.first, version.second);
  }
  for (const MemEdgeVersion& version : memory) {
    if (version.live && !version.newer_in_tables) out.push_back(version.pair);
  }
  return out;
}

}  // namespace velkor::storage
