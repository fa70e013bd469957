#include "storage/read/adjacency_builder.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/profile.h"
#include "storage/read/snapshot.h"
#include "storage/sst/edges/edge_table_check.h"
#include "storage/read/spread_reads.h"
#include "storage/sst/byte_coding.h"

namespace velkor::storage {
namespace {

// Grows a list the way the budget charge assumes: to twice its capacity,
// at least 4.
template <class T>
void push_growing(std::vector<T>& list, T value) {
  if (list.size() == list.capacity()) list.reserve(std::max<size_t>(list.capacity() * 2, 4));
  list.push_back(std::move(value));
}

// One table edge in merge order (ascending table position, then the
// table's own order).
struct MergedEdge {
  core::NodeId key;
  core::NodeId partner;
  uint64_t lsn = 0;
  bool tombstone = false;
};

bool pair_less(const MergedEdge& a, const MergedEdge& b) {
  return a.key != b.key ? a.key < b.key : a.partner < b.partner;
}

CsrAdjacency empty_block(const Snapshot& snap, std::string_view edge_type, EdgeDirection direction) {
  CsrAdjacency block;
  block.edge_type = std::string(edge_type);
  block.tables = adjacency_tables(snap, edge_type, direction);
  block.direction = direction;
  return block;
}

// Appends one edge (the newest version of its pair) to the block.
void append_edge(CsrAdjacency& block, const MergedEdge& edge) {
  if (block.vertices.empty() || block.vertices.back() != edge.key) {
    if (!block.vertices.empty()) push_growing(block.offsets, static_cast<uint32_t>(block.partners.size()));
    push_growing(block.vertices, edge.key);
  }
  block.partners.push_back(edge.partner);
  block.lsns.push_back(edge.lsn);
  block.tombstones.push_back(edge.tombstone ? 1 : 0);
}

MergedEdge merged_edge(const ScannedEdge& e) {
  return MergedEdge{core::NodeId(e.key), core::NodeId(e.partner), e.lsn, e.tombstone};
}

// The block of a single table, built as its edges are decoded (they come
// sorted by (key, partner)); nothing when they do not, the caller then
// merging them as it merges several tables.
StorageResult<std::optional<CsrAdjacency>> block_of_one_table(const Snapshot& snap, const EdgeSstReader& reader,
                                                               std::string_view edge_type, EdgeDirection direction) {
  if (reader.edge_count > std::numeric_limits<uint32_t>::max()) return std::optional<CsrAdjacency>();
  CsrAdjacency block = empty_block(snap, edge_type, direction);
  block.vertices.reserve(reader.key_count);
  block.offsets.reserve(reader.key_count + 1);
  block.offsets.push_back(0);
  block.partners.reserve(reader.edge_count);
  block.lsns.reserve(reader.edge_count);
  block.tombstones.reserve(reader.edge_count);
  // The newest version of each (key, partner) run: the first with the
  // greatest LSN, as the merge below picks it.
  std::optional<MergedEdge> pending;
  bool sorted = true;
  VELKOR_TRY(scan_edge_sst_each(reader, [&](const ScannedEdge& e) {
    if (!sorted) return;
    MergedEdge edge = merged_edge(e);
    if (!pending) {
      pending = edge;
    } else if (pair_less(*pending, edge)) {
      append_edge(block, *pending);
      pending = edge;
    } else if (pair_less(edge, *pending)) {
      sorted = false;
    } else if (edge.lsn > pending->lsn) {
      pending = edge;
    }
  }));
  if (!sorted) return std::optional<CsrAdjacency>();
  if (pending) append_edge(block, *pending);
  if (!block.vertices.empty()) push_growing(block.offsets, static_cast<uint32_t>(block.partners.size()));
  // Repeated pairs leave room the budget charge would count.
  if (block.partners.size() < block.partners.capacity()) {
    block.partners.shrink_to_fit();
    block.lsns.shrink_to_fit();
    block.tombstones.shrink_to_fit();
  }
  return std::optional<CsrAdjacency>(std::move(block));
}

// Keys a range of a table needs to be worth a thread of its own.
constexpr uint64_t kKeysPerRange = 1 << 14;

// The block of a single table whose keys are split into ranges decoded on
// the scan threads, each straight into its place in the block's lists (a
// key's place is its ordinal, an edge's its edge ordinal). Nothing when the
// table is small or holds tombstones, or unless every key holds edges
// whose partners strictly ascend (no repeated pair): then the block is the
// table as it lies, and block_of_one_table decides the rest.
StorageResult<std::optional<CsrAdjacency>> block_of_one_table_in_ranges(const Snapshot& snap,
                                                                         const EdgeSstReader& reader,
                                                                         std::string_view edge_type,
                                                                         EdgeDirection direction) {
  using Out = std::optional<CsrAdjacency>;
  const uint64_t keys = reader.key_count;
  if (keys < 2 * kKeysPerRange || reader.edge_count > std::numeric_limits<uint32_t>::max() ||
      reader.cumulative_degrees.size() != keys + 1 || find_edge_section(reader, SectionKind::kTombstones) != nullptr) {
    return Out();
  }
  for (uint64_t k = 0; k < keys; ++k) {
    if (reader.cumulative_degrees[k + 1] == reader.cumulative_degrees[k]) return Out();  // a key without edges
  }
  // Each section is verified here once, not by every range.
  VELKOR_TRY(edge_section_bytes(reader, SectionKind::kOffsets));
  VELKOR_TRY(edge_section_bytes(reader, SectionKind::kPartners));
  VELKOR_ASSIGN_OR_RETURN(std::string_view key_bytes, edge_section_bytes(reader, SectionKind::kKeys));
  VELKOR_ASSIGN_OR_RETURN(std::string_view lsn_bytes, edge_section_bytes(reader, SectionKind::kLsn));
  CsrAdjacency block = empty_block(snap, edge_type, direction);
  block.vertices.resize(keys);
  block.offsets.resize(keys + 1);
  block.partners.resize(reader.edge_count);
  block.lsns.resize(reader.edge_count);
  block.tombstones.assign(reader.edge_count, 0);
  for (uint64_t k = 0; k <= keys; ++k) block.offsets[k] = static_cast<uint32_t>(reader.cumulative_degrees[k]);

  const size_t ranges = static_cast<size_t>(std::min<uint64_t>(keys / kKeysPerRange, 64));
  std::vector<std::optional<StorageError>> failed(ranges);
  std::vector<uint8_t> in_order(ranges, 1);
  spread_reads(snap, ranges, [&](size_t r) {
    const uint64_t first = keys * r / ranges;
    const uint64_t end = keys * (r + 1) / ranges;
    bool ordered = true;
    auto scanned = scan_edge_sst_keys(reader, first, end,
                                      [&](const IdBytes& key, std::span<const IdBytes> partners, uint64_t first_edge) {
                                        for (size_t j = 0; j < partners.size(); ++j) {
                                          const uint64_t e = first_edge + j;
                                          block.partners[e] = core::NodeId(partners[j]);
                                          block.lsns[e] = load_u64(byte_ptr(lsn_bytes) + e * 8);
                                          if (j > 0 && !(partners[j - 1] < partners[j])) ordered = false;
                                        }
                                        (void)key;
                                      });
    if (!scanned.ok()) {
      failed[r] = std::move(scanned).error();
      return;
    }
    in_order[r] = ordered ? 1 : 0;
  });
  for (std::optional<StorageError>& error : failed) {
    if (error) return core::Err(std::move(*error));
  }
  if (std::find(in_order.begin(), in_order.end(), 0) != in_order.end()) return Out();
  // The keys themselves, checked strictly ascending.
  for (uint64_t k = 0; k < keys; ++k) {
    block.vertices[k] = core::NodeId::from_bytes(reinterpret_cast<const uint8_t*>(key_bytes.data()) + k * 16);
    if (k > 0 && !(block.vertices[k - 1] < block.vertices[k])) return Out();
  }
  return Out(std::move(block));
}

}  // namespace

std::string adjacency_tables(const Snapshot& snap, std::string_view edge_type, EdgeDirection direction) {
  std::string tables;
  for (size_t position : manifest_sst_index_lookup(snap.sst_index(), edge_table_kind(direction), edge_type)) {
    tables += snap.ssts()[position].path;
    tables += '\n';
  }
  return tables;
}

StorageResult<CsrAdjacency> build_adjacency(const Snapshot& snap, std::string_view edge_type,
                                            EdgeDirection direction) {
  core::profile::ProfileSpan span("adjacency::build_adjacency");
  core::profile::record("adjacency.block_built", 0);
  std::span<const size_t> tables = manifest_sst_index_lookup(snap.sst_index(), edge_table_kind(direction), edge_type);
  // Every table edge in merge order; tables hold their edges sorted by
  // (key, partner), so with one table (or tables over disjoint ranges) no
  // sort is needed at all.
  std::vector<MergedEdge> merged;
  bool sorted = true;
  for (size_t position : tables) {
    VELKOR_ASSIGN_OR_RETURN(std::string path, snap.sst_object_path(snap.ssts()[position].path));
    VELKOR_ASSIGN_OR_RETURN(SharedBytes bytes, snap.fetch_object_inner(path));
    VELKOR_ASSIGN_OR_RETURN(EdgeSstReader reader, open_edge_sst(std::move(bytes)));
    VELKOR_TRY(check_edge_table(snap.ssts()[position], reader));
    if (tables.size() == 1) {
      // Such a block is the table as it lies when every table edge is kept
      // in order: its numbering may then come from the table's side-car,
      // read only once the numbering is asked for (read_stored_ranks).
      VELKOR_ASSIGN_OR_RETURN(std::optional<CsrAdjacency> ranged,
                              block_of_one_table_in_ranges(snap, reader, edge_type, direction));
      if (ranged) {
        ranged->ranks_table = snap.ssts()[position].path;
        return std::move(*ranged);
      }
      VELKOR_ASSIGN_OR_RETURN(std::optional<CsrAdjacency> block, block_of_one_table(snap, reader, edge_type, direction));
      if (block) {
        if (block->partners.size() == reader.edge_count) block->ranks_table = snap.ssts()[position].path;
        return std::move(*block);
      }
    }
    VELKOR_TRY(scan_edge_sst_each(reader, [&](const ScannedEdge& e) {
      MergedEdge edge = merged_edge(e);
      if (sorted && !merged.empty() && !pair_less(merged.back(), edge)) sorted = false;
      merged.push_back(edge);
    }));
  }
  // Stable, so that within one (key, partner) run merge order remains: the
  // first version with the greatest LSN wins, as a strictly-greater rule
  // applied in merge order keeps it.
  if (!sorted) std::stable_sort(merged.begin(), merged.end(), pair_less);
  // Two passes over the runs of one (key, partner): one counts them so that
  // the block's lists are reserved exactly (its budget charge counts their
  // capacities), one fills them.
  auto for_each_newest = [&](auto&& each) {
    for (size_t i = 0; i < merged.size();) {
      size_t best = i;
      size_t next = i + 1;
      for (; next < merged.size() && !pair_less(merged[i], merged[next]); ++next) {
        if (merged[next].lsn > merged[best].lsn) best = next;
      }
      each(merged[best]);
      i = next;
    }
  };
  uint64_t edges = 0;
  for_each_newest([&](const MergedEdge&) { ++edges; });
  if (edges > std::numeric_limits<uint32_t>::max()) {
    return core::Err(StorageError::invariant("adjacency block of " + std::to_string(edges) +
                                             " edges exceeds 32-bit offsets"));
  }

  CsrAdjacency block = empty_block(snap, edge_type, direction);
  block.partners.reserve(edges);
  block.lsns.reserve(edges);
  block.tombstones.reserve(edges);
  block.offsets.reserve(1);
  block.offsets.push_back(0);
  for_each_newest([&](const MergedEdge& edge) { append_edge(block, edge); });
  if (!block.vertices.empty()) push_growing(block.offsets, static_cast<uint32_t>(block.partners.size()));
  return block;
}

}  // namespace velkor::storage
