#include "storage/read/partner_ranged_batch.h"

#include <algorithm>
#include <string>

#include "core/profile.h"
#include "storage/manifest/loaded_manifest.h"
#include "storage/read/adjacency_builder.h"
#include "storage/read/adjacency_cache.h"
#include "storage/read/adjacency_for_many.h"
#include "storage/read/mem_edge_index.h"
#include "storage/read/partner_object_ranges.h"
#include "storage/read/partner_ranged_read.h"
#include "storage/read/snapshot.h"
#include "storage/read/spread_reads.h"
#include "storage/sst/edges/edge_sst_ranged.h"

namespace velkor::storage {
namespace {

// Nodes read together: their ranges lie close enough to be fetched in a
// few requests, and what one slice holds stays a few megabytes.
constexpr size_t kNodesPerSlice = 1024;
// Partner blocks closer than this share one request where small reads are
// cheap: such a request costs about what copying that many bytes does, and
// blocks of a few nodes among many lie far apart. Elsewhere a request costs
// a round trip, and blocks share requests as the store joins ranges.
constexpr uint64_t kBlockJoinGap = 16 * 1024;

std::vector<ByteRange> byte_ranges(const std::vector<TableRange>& ranges) {
  std::vector<ByteRange> out;
  out.reserve(ranges.size());
  for (const TableRange& range : ranges) out.push_back(ByteRange{range.start, range.end});
  return out;
}

// The partners of one slice of the batch, in its order.
StorageResult<BatchPartners> read_slice(const Snapshot& snap, const std::string& path, const RangedEdgeTable& table,
                                        std::span<const core::NodeId> nodes) {
  // Round 1: the fence windows holding the nodes, each once (ascending
  // nodes meet their windows in order).
  constexpr size_t kNone = SIZE_MAX;
  std::vector<KeyWindow> windows;
  std::vector<size_t> window_of(nodes.size(), kNone);
  for (size_t k = 0; k < nodes.size(); ++k) {
    VELKOR_ASSIGN_OR_RETURN(std::optional<KeyWindow> window, ranged_key_window(table, nodes[k].bytes()));
    if (!window) continue;
    if (windows.empty() || windows.back().lo != window->lo) windows.push_back(*window);
    window_of[k] = windows.size() - 1;
  }
  std::vector<TableRange> asked;
  asked.reserve(windows.size() * 2);
  for (const KeyWindow& window : windows) {
    asked.push_back(window.keys);
    asked.push_back(window.offsets);
  }
  VELKOR_ASSIGN_OR_RETURN(std::vector<std::string> framed, read_object_ranges(snap, path, byte_ranges(asked)));
  // Round 2: the partner blocks of the nodes the table holds.
  std::vector<TableRange> blocks;
  std::vector<size_t> block_of(nodes.size(), kNone);
  for (size_t k = 0; k < nodes.size(); ++k) {
    if (window_of[k] == kNone) continue;
    const size_t w = window_of[k];
    VELKOR_ASSIGN_OR_RETURN(
        std::optional<TableRange> block,
        ranged_partner_block(table, windows[w], framed[2 * w], framed[2 * w + 1], nodes[k].bytes()));
    if (!block) continue;
    block_of[k] = blocks.size();
    blocks.push_back(*block);
  }
  framed = {};
  VELKOR_ASSIGN_OR_RETURN(std::vector<std::string> read,
                          read_object_ranges(snap, path, byte_ranges(blocks),
                                             snap.view().ns.store->small_reads_are_cheap()
                                                 ? kBlockJoinGap
                                                 : ObjectStore::kRangeCoalesceGap));
  BatchPartners out;
  out.starts.reserve(nodes.size() + 1);
  out.starts.push_back(0);
  for (size_t k = 0; k < nodes.size(); ++k) {
    if (block_of[k] != kNone) {
      VELKOR_ASSIGN_OR_RETURN(std::vector<IdBytes> partners, decode_ranged_partners(read[block_of[k]]));
      for (const IdBytes& partner : partners) out.partners.emplace_back(partner);
    }
    out.starts.push_back(out.partners.size());
  }
  return out;
}

// The one table a batch of `nodes` nodes is read from by ranges, opened
// from its head; none where a batch is not served.
struct BatchTable {
  std::string path;
  RangedEdgeTable ranged;
};

StorageResult<std::optional<BatchTable>> batch_table(const Snapshot& snap, std::string_view edge_type,
                                                     EdgeDirection direction, size_t nodes) {
  using Out = std::optional<BatchTable>;
  if (mem_has_edge_type(snap.view().memtable.get(), edge_type) ||
      mem_has_edge_type(snap.view().staged_overlay.get(), edge_type)) {
    return Out();
  }
  std::span<const size_t> tables = manifest_sst_index_lookup(snap.sst_index(), edge_table_kind(direction), edge_type);
  if (tables.size() != 1) return Out();
  const SstDescriptor& table = snap.ssts()[tables.front()];
  if (!ranged_read_candidate(snap, table)) return Out();
  // A block already built answers for less than any read.
  const std::shared_ptr<AdjacencyCache>& cache = snap.adjacency_cache();
  if (cache != nullptr && adjacency_enabled() &&
      cache->get(AdjacencyKey{adjacency_tables(snap, edge_type, direction), std::string(edge_type), direction})) {
    return Out();
  }
  VELKOR_ASSIGN_OR_RETURN(std::string path, snap.sst_object_path(table.path));
  VELKOR_ASSIGN_OR_RETURN(SharedBytes head, table_head(snap, path, table));
  VELKOR_ASSIGN_OR_RETURN(RangedEdgeTable ranged, open_ranged_edge_table(std::move(head)));
  if (!serves_ranged_partners(ranged.frame) || nodes * kKeysPerBatchNode > ranged.frame.key_count) return Out();
  return Out(BatchTable{std::move(path), std::move(ranged)});
}

}  // namespace

StorageResult<bool> ranged_expansion_due(const Snapshot& snap, std::string_view edge_type, EdgeDirection direction,
                                         size_t nodes) {
  VELKOR_ASSIGN_OR_RETURN(std::optional<BatchTable> table, batch_table(snap, edge_type, direction, nodes));
  if (!table) return false;
  const std::shared_ptr<AdjacencyCache>& cache = snap.adjacency_cache();
  if (cache == nullptr || !adjacency_enabled() ||
      nodes < AdjacencyCache::reads_before_build(edge_table_bytes(snap, edge_type, direction))) {
    return true;  // no block would be built for so few
  }
  const AdjacencyKey key{adjacency_tables(snap, edge_type, direction), std::string(edge_type), direction};
  return !cache->note_read_without_block(key, kRangedExpansionsBeforeBlock + 1);
}

StorageResult<std::optional<BatchPartners>> ranged_partners_of_batch(const Snapshot& snap, std::string_view edge_type,
                                                                     EdgeDirection direction,
                                                                     std::span<const core::NodeId> ascending) {
  using Out = std::optional<BatchPartners>;
  VELKOR_ASSIGN_OR_RETURN(std::optional<BatchTable> table, batch_table(snap, edge_type, direction, ascending.size()));
  if (!table) return Out();
  const std::string& path = table->path;
  const RangedEdgeTable& ranged = table->ranged;
  core::profile::ProfileSpan span("storage::ranged_partners_of_batch");
  const size_t slices = (ascending.size() + kNodesPerSlice - 1) / kNodesPerSlice;
  std::vector<std::optional<StorageResult<BatchPartners>>> read(slices);
  spread_reads(snap, slices, [&](size_t p) {
    const size_t first = p * kNodesPerSlice;
    const size_t count = std::min(kNodesPerSlice, ascending.size() - first);
    read[p] = read_slice(snap, path, ranged, ascending.subspan(first, count));
  });
  BatchPartners out;
  out.starts.reserve(ascending.size() + 1);
  out.starts.push_back(0);
  size_t edges = 0;
  for (std::optional<StorageResult<BatchPartners>>& slice : read) {
    if (!slice->ok()) return core::Err(std::move(*slice).error());
    edges += slice->value().partners.size();
  }
  out.partners.reserve(edges);
  for (std::optional<StorageResult<BatchPartners>>& slice : read) {
    BatchPartners& part = slice->value();
    const uint64_t base = out.partners.size();
    for (size_t k = 1; k < part.starts.size(); ++k) out.starts.push_back(base + part.starts[k]);
    out.partners.insert(out.partners.end(), part.partners.begin(), part.partners.end());
    part = {};
  }
  core::profile::record("storage::ranged_partners_of_batch.served", 0);
  return Out(std::move(out));
}

}  // namespace velkor::storage
