/*
 * Reads the live outgoing edges of one edge type into EdgeChunks, with node positions and weights.
 * read_edge_type_chunks picks the path: a CSR block from the adjacency cache, a single table read
 * in place, or the merge of every version, which is the fallback for whatever the other two cannot
 * serve. The first two split their keys into ranges of similar edge counts and run them through
 * run_on_scan_threads. Each range fills its own chunk and error slot, so the tasks need no lock
 * and the chunks stay in key order.
 */
#include "query/procedures/graph_edge_chunks.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "query/procedures/graph_edge_scan.h"
#include "query/procedures/graph_load.h"
#include "storage/read/adjacency_builder.h"
#include "storage/read/adjacency_cache.h"
#include "storage/read/read_deadline.h"
#include "storage/read/snapshot.h"
#include "storage/sst/edges/edge_properties.h"
#include "storage/sst/edges/edge_sst_format.h"
#include "storage/sst/scan_threads.h"

namespace velkor::query::procedures {
namespace {

using graph::EdgeChunk;
using graph::kUnknownPos;
using graph::Pos;

// Ranges of about this many edges are read as one task.
constexpr uint64_t kEdgesPerRange = uint64_t{1} << 17;
// The cap is reached at 511 * 131072 edges, about 67 million; beyond that the ranges grow instead
// of their number.
constexpr size_t kMaxRanges = 512;
// The read deadline is looked at once per this many keys.
constexpr uint64_t kDeadlineKeys = 4096;

// Boundaries of `parts` ranges of [0, keys) holding about equal numbers of
// edges; `cumulative[k]` is the number of edges before key k.
template <class Cumulative>
std::vector<uint64_t> split_by_edges(const Cumulative& cumulative, uint64_t keys) {
  // The total is the entry after the last key, so `cumulative` must hold keys + 1 entries; with no
  // keys it is not read at all.
  const uint64_t edges = keys == 0 ? 0 : cumulative[keys];
  const size_t parts = static_cast<size_t>(std::clamp<uint64_t>(edges / kEdgesPerRange + 1, 1, kMaxRanges));
  std::vector<uint64_t> bounds{0};
  for (size_t p = 1; p < parts; ++p) {
    // With 300000 edges there are 300000 / 131072 + 1 = 3 parts and the targets are 100000 and
    // 200000. Dividing first keeps the product from overflowing.
    const uint64_t target = edges / parts * p;
    uint64_t k = static_cast<uint64_t>(
        std::lower_bound(cumulative.begin(), cumulative.begin() + static_cast<std::ptrdiff_t>(keys), target) -
        cumulative.begin());
    k = std::clamp(k, bounds.back(), keys);
    // A key is never split, so one with many edges can swallow several targets. For cumulative {0,
    // 250000, 300000} both targets land on key 1, which is added once, and the bounds become 0, 1,
    // 2.
    if (k > bounds.back()) bounds.push_back(k);
  }
  // There are always at least two bounds, hence at least one range. With no keys, or when a target
  // already landed on `keys`, the last range is empty.
  bounds.push_back(keys);
  return bounds;
}

// An id without a position is not an error here: it becomes kUnknownPos, and the callers pass the
// id itself along with it.
Pos position_of(const graph::PositionMap& positions, const core::NodeId& id) {
  std::optional<Pos> found = positions.find(id);
  return found ? *found : kUnknownPos;
}

// The first error of any range, in range order.
storage::StorageResult<void> first_error(std::vector<std::optional<storage::StorageError>>& errors) {
  for (auto& error : errors) {
    if (error) return core::Err(std::move(*error));
  }
  return {};
}

// What the ranges of one table share.
struct TableEdges {
  // Borrowed: the shared_ptr held by the caller of read_one_table must outlive the tasks.
  const storage::EdgeSstReader* reader = nullptr;
  std::string_view keys;
  std::string_view lsn;         // 8 bytes per edge
  std::string_view tombstones;  // one bit per edge; empty when the table has none
  // Per-edge weights come from these; none: every weight is 1.0.
  std::shared_ptr<const storage::EdgePropertyStreams> streams;
  std::vector<storage::DeclaredStream> weight_stream;  // the declared `weight` stream, if any

  uint64_t lsn_at(uint64_t e) const {
    uint64_t v;
    // Copied rather than cast, as the section bytes need not be aligned for a uint64_t.
    std::memcpy(&v, lsn.data() + e * 8, 8);
    return v;  // little-endian hosts only, as the table reader
  }
  bool tombstone_at(uint64_t e) const {
    // Bits count from the low end of each byte: edge 10 is bit 2 of byte 1.
    return !tombstones.empty() && ((static_cast<uint8_t>(tombstones[e / 8]) >> (e % 8)) & 1) != 0;
  }
  storage::StorageResult<double> weight_at(uint64_t e) const {
    if (!streams) return 1.0;
    VELKOR_ASSIGN_OR_RETURN(core::PropertyMap properties,
                            storage::decode_edge_properties(streams->overflow_at(e), weight_stream, e));
    return edge_weight(properties);
  }
};

// Fills `chunk` with the live edges of keys [first, end). False (and a
// partly filled chunk) when the table's order is broken: keys not strictly
// ascending, or a key's partners not ascending.
storage::StorageResult<bool> read_table_range(const TableEdges& table, uint64_t first, uint64_t end,
                                              const graph::PositionMap& positions, EdgeChunk& chunk) {
  // Starting from the key before the range lets the order check cover the seam between two ranges;
  // otherwise a break exactly at a boundary would go unnoticed.
  std::optional<storage::IdBytes> previous_key;
  if (first > 0) {
    storage::IdBytes key;
    std::memcpy(key.data(), table.keys.data() + (first - 1) * 16, 16);
    previous_key = key;
  }
  bool ordered = true;
  // The callback returns nothing and so cannot stop the scan. It records an error or a broken
  // order here, and the remaining keys are skipped at its first line.
  std::optional<storage::StorageError> failed;
  uint64_t seen = 0;
  auto each = [&](const storage::IdBytes& key, std::span<const storage::IdBytes> partners, uint64_t first_edge) {
    if (!ordered || failed) return;
    if (++seen % kDeadlineKeys == 0) {
      if (auto late = storage::check_read_deadline(); !late.ok()) {
        failed = std::move(late).error();
        return;
      }
    }
    // An equal key counts as broken order too, since one source split over two entries would
    // escape the duplicate check below.
    if (previous_key && !(*previous_key < key)) {
      ordered = false;
      return;
    }
    previous_key = key;
    const core::NodeId source(key);
    // The source is opened only at its first live edge, so a key whose edges are all deleted
    // leaves no trace in the chunk.
    bool begun = false;
    constexpr size_t kAhead = 8;
    // Partners 0 to 7 are prefetched up front. After partner 0, `next` is 1 and the loop
    // prefetches partner 1 + 7 = 8, so the lookups stay a few partners behind the prefetches.
    for (size_t j = 0; j < partners.size() && j < kAhead; ++j) positions.prefetch(core::NodeId(partners[j]));
    for (size_t j = 0; j < partners.size();) {
      // Picking one version per pair relies on equal partners standing next to each other, which
      // only an ascending list ensures.
      if (j > 0 && partners[j] < partners[j - 1]) {
        ordered = false;
        return;
      }
      // A pair stored more than once: the first version of the greatest LSN.
      size_t best = j;
      size_t next = j + 1;
      for (; next < partners.size() && partners[next] == partners[j]; ++next) {
        // The strict comparison keeps the earlier version on a tie: LSNs 5, 9, 9 choose the
        // second.
        if (table.lsn_at(first_edge + next) > table.lsn_at(first_edge + best)) best = next;
      }
      if (next + kAhead - 1 < partners.size()) positions.prefetch(core::NodeId(partners[next + kAhead - 1]));
      const uint64_t e = first_edge + best;
      const size_t at = j;
      j = next;
      // Tested only after the newest version is chosen. Skipping tombstones earlier would bring a
      // deleted edge back through its older version.
      if (table.tombstone_at(e)) continue;
      auto weight = table.weight_at(e);
      if (!weight.ok()) {
        failed = std::move(weight).error();
        return;
      }
      if (!begun) {
        chunk.begin_source(position_of(positions, source), source);
        begun = true;
      }
      // `j` has already moved to the next pair, so the partner is read through `at`.
      const core::NodeId target(partners[at]);
      chunk.add_target(position_of(positions, target), target, weight.value());
    }
  };
  VELKOR_TRY(storage::scan_edge_sst_keys(*table.reader, first, end, each));
  // An error goes before the order result, because a scan cut short says nothing about the order
  // of the remaining keys.
  if (failed) return core::Err(std::move(*failed));
  return ordered;
}

// The type's one table read in ranges on the scan threads; nothing when
// its order is broken.
storage::StorageResult<std::optional<std::vector<EdgeChunk>>> read_one_table(
    const storage::Snapshot& snapshot, const std::string& path, const std::shared_ptr<const storage::EdgeSstReader>& reader,
    std::string_view edge_type, const graph::PositionMap& positions) {
  TableEdges table;
  table.reader = reader.get();
  VELKOR_ASSIGN_OR_RETURN(table.keys, storage::edge_section_bytes(*reader, storage::SectionKind::kKeys));
  VELKOR_ASSIGN_OR_RETURN(table.lsn, storage::edge_section_bytes(*reader, storage::SectionKind::kLsn));
  // The section is optional; without it the view stays empty and tombstone_at answers false for
  // every edge.
  if (storage::find_edge_section(*reader, storage::SectionKind::kTombstones) != nullptr) {
    VELKOR_ASSIGN_OR_RETURN(table.tombstones,
                            storage::edge_section_bytes(*reader, storage::SectionKind::kTombstones));
  }
  // Checked here, once, so that the ranges read the sections in place.
  VELKOR_TRY(storage::edge_section_bytes(*reader, storage::SectionKind::kOffsets));
  VELKOR_TRY(storage::edge_section_bytes(*reader, storage::SectionKind::kPartners));
  if ((reader->flags & storage::edge_flags::kHasPropertyStreams) != 0) {
    VELKOR_ASSIGN_OR_RETURN(auto streams, snapshot.fetch_edge_streams(path, edge_type, *reader));
    for (const storage::DeclaredStream& stream : streams->typed) {
      if (stream.first == "weight") table.weight_stream.push_back(stream);
    }
    // Streams that hold neither overflow data nor a declared `weight` cannot change a weight. They
    // are left out, so weight_at returns 1.0 without decoding anything.
    if (streams->overflow || !table.weight_stream.empty()) table.streams = std::move(streams);
  }

  const std::vector<uint64_t> bounds = split_by_edges(reader->cumulative_degrees, reader->key_count);
  const size_t ranges = bounds.size() - 1;
  std::vector<EdgeChunk> chunks(ranges);
  std::vector<std::optional<storage::StorageError>> errors(ranges);
  // Bytes, not bool: std::vector<bool> packs neighbours into one word, and tasks writing different
  // ranges would then race.
  std::vector<uint8_t> ordered(ranges, 1);
  run_on_scan_threads(snapshot, ranges, [&](size_t r) {
    auto read = read_table_range(table, bounds[r], bounds[r + 1], positions, chunks[r]);
    if (!read.ok()) {
      errors[r] = std::move(read).error();
    } else {
      ordered[r] = read.value() ? 1 : 0;
    }
  });
  // Errors come first, because a failed range leaves its `ordered` flag at 1.
  VELKOR_TRY(first_error(errors));
  // One broken range discards the chunks of all of them, and the caller then merges the type from
  // the start.
  if (std::find(ordered.begin(), ordered.end(), 0) != ordered.end()) return std::optional<std::vector<EdgeChunk>>();
  return std::optional<std::vector<EdgeChunk>>(std::move(chunks));
}

// The live edges of a CSR block in ranges on the scan threads.
storage::StorageResult<std::vector<EdgeChunk>> read_block(const storage::Snapshot& snapshot,
                                                          const storage::CsrAdjacency& block,
                                                          const graph::PositionMap& positions) {
  const uint64_t keys = block.vertices.size();
  // The block's offsets serve as the cumulative edge counts: entry k is where the edges of key k
  // begin.
  const std::vector<uint64_t> bounds = split_by_edges(block.offsets, keys);
  const size_t ranges = bounds.size() - 1;
  std::vector<EdgeChunk> chunks(ranges);
  std::vector<std::optional<storage::StorageError>> errors(ranges);
  run_on_scan_threads(snapshot, ranges, [&](size_t r) {
    EdgeChunk& chunk = chunks[r];
    for (uint64_t k = bounds[r]; k < bounds[r + 1]; ++k) {
      // Counted from the start of the range, so the first check comes at its 4096th key and
      // shorter ranges make none.
      if ((k - bounds[r]) % kDeadlineKeys == kDeadlineKeys - 1) {
        if (auto late = storage::check_read_deadline(); !late.ok()) {
          errors[r] = std::move(late).error();
          return;
        }
      }
      bool begun = false;
      for (uint32_t j = block.offsets[k]; j < block.offsets[k + 1]; ++j) {
        if (block.tombstones[j] != 0) continue;
        if (!begun) {
          chunk.begin_source(position_of(positions, block.vertices[k]), block.vertices[k]);
          begun = true;
        }
        // The block carries no weights here. The caller takes this path only when no table of the
        // type has property streams, so 1.0 is right for each edge.
        chunk.add_target(position_of(positions, block.partners[j]), block.partners[j], 1.0);
      }
    }
  });
  VELKOR_TRY(first_error(errors));
  return chunks;
}

// Every version merged one by one into a single chunk.
storage::StorageResult<std::vector<EdgeChunk>> read_merged(const storage::Snapshot& snapshot,
                                                           std::string_view edge_type,
                                                           const graph::PositionMap& positions) {
  std::vector<EdgeChunk> chunks(1);
  EdgeChunk& chunk = chunks.front();
  VELKOR_TRY(scan_edge_type_weights(
      snapshot, edge_type,
      [&](const core::NodeId& src, std::span<const core::NodeId> dsts, std::span<const double> weights) {
        chunk.begin_source(position_of(positions, src), src);
        for (size_t i = 0; i < dsts.size(); ++i) {
          // An empty `weights` stands for 1.0 on every edge; otherwise it runs parallel to `dsts`.
          chunk.add_target(position_of(positions, dsts[i]), dsts[i], weights.empty() ? 1.0 : weights[i]);
        }
      }));
  return chunks;
}

// Sets up the caller's deadline and cancel flag again for the tasks, so that check_read_deadline
// inside a task obeys the same limits.
struct ScanScopes {
  ScanScopes(std::optional<storage::ReadClock::time_point> deadline, const std::atomic<bool>* cancel)
      : deadline_scope(deadline), cancel_scope(cancel) {}
  storage::ReadDeadlineScope deadline_scope;
  storage::ReadCancelScope cancel_scope;
};

}  // namespace

void run_on_scan_threads(const storage::Snapshot& snapshot, size_t count, const std::function<void(size_t)>& task) {
  // Both limits are read here on the calling thread, before any task starts, and then handed to
  // each ScanScopes.
  const auto deadline = storage::current_read_deadline();
  const std::atomic<bool>* cancel = storage::current_read_cancel();
  // Threads kept by the snapshot's table cache are reused when there is one; without a cache the
  // pointer is null.
  storage::ScanThreads* kept = snapshot.sst_cache() ? &snapshot.sst_cache()->node_scans().threads() : nullptr;
  storage::run_scan_tasks(
      count, [&] { return std::make_unique<ScanScopes>(deadline, cancel); },
      [&](std::unique_ptr<ScanScopes>&, size_t i) { task(i); }, kept);
}

storage::StorageResult<std::vector<EdgeChunk>> read_edge_type_chunks(const storage::Snapshot& snapshot,
                                                                    std::string_view edge_type,
                                                                    bool memtable_has_type,
                                                                    const graph::PositionMap& positions) {
  // Edges still in the memtable are in none of the tables, so reading the tables alone would miss
  // them or show outdated versions.
  if (memtable_has_type) return read_merged(snapshot, edge_type, positions);
  std::span<const size_t> tables =
      storage::manifest_sst_index_lookup(snapshot.sst_index(), storage::SstKind::kEdgesFwd, edge_type);
  // Neither the memtable nor a table has the type, so it has no edges; this is an empty result,
  // not an error.
  if (tables.empty()) return std::vector<EdgeChunk>();
  // Opened once here (the byte cache may not keep a large table).
  std::vector<std::string> paths;
  std::vector<std::shared_ptr<const storage::EdgeSstReader>> readers;
  bool any_properties = false;
  for (size_t position : tables) {
    VELKOR_TRY(storage::check_read_deadline());
    VELKOR_ASSIGN_OR_RETURN(paths.emplace_back(), snapshot.sst_object_path(snapshot.ssts()[position].path));
    VELKOR_ASSIGN_OR_RETURN(readers.emplace_back(), snapshot.fetch_edge_reader(snapshot.ssts()[position], paths.back()));
    // A single table with property streams is enough to rule out the CSR path, which would give
    // its edges the weight 1.0.
    any_properties = any_properties || (readers.back()->flags & storage::edge_flags::kHasPropertyStreams) != 0;
  }
  const std::shared_ptr<storage::AdjacencyCache>& cache = snapshot.adjacency_cache();
  if (cache && storage::adjacency_enabled()) {
    if (!any_properties) {
      const storage::AdjacencyKey key{storage::adjacency_tables(snapshot, edge_type, storage::EdgeDirection::kOut),
                                      std::string(edge_type), storage::EdgeDirection::kOut};
      // Only looks the block up. A single table does not cause a build, since it can be read in
      // place below.
      storage::SharedCsr block = cache->get(key);
      if (!block && tables.size() > 1) {
        // Drops this function's hold on the readers before the build. This is possible only
        // because there are several tables here: the single-table path below still needs
        // readers.front().
        readers.clear();
        VELKOR_ASSIGN_OR_RETURN(block, cache->get_or_build(key, [&] {
          return storage::build_adjacency(snapshot, edge_type, storage::EdgeDirection::kOut);
        }));
      }
      if (block) return read_block(snapshot, *block, positions);
    }
  }
  if (tables.size() == 1) {
    VELKOR_ASSIGN_OR_RETURN(auto chunks, read_one_table(snapshot, paths.front(), readers.front(), edge_type, positions));
    // Nothing means the table's order was broken, and control falls through to the merge.
    if (chunks) return std::move(*chunks);
  }
  // Also reached by several tables when some have properties, or when the adjacency cache is
  // absent or switched off.
  return read_merged(snapshot, edge_type, positions);
}

}  // namespace velkor::query::procedures
