/*
 * Reads one edge type's memtable and table versions and hands the live edges to a sink, one source
 * at a time. Versions from the memtable view are collected first, then the tables are opened and
 * decide the route: a cached block that needs no merging goes straight to the sink, and everything
 * else is gathered into one vector. That vector is sorted only if it is not already in strict
 * order, then walked once to drop superseded versions and tombstones. Gathering order matters,
 * because the sequence number given on the way in settles equal LSNs.
 */
#include "query/procedures/graph_edge_scan.h"

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "core/write_record.h"
#include "query/procedures/graph_load.h"
#include "storage/read/adjacency_builder.h"
#include "storage/read/adjacency_cache.h"
#include "storage/read/edge_read_support.h"
#include "storage/read/read_deadline.h"
#include "storage/read/snapshot.h"
#include "storage/sst/edges/edge_properties.h"
#include "storage/sst/edges/edge_table_check.h"

namespace velkor::query::procedures {
namespace {

struct Version {
  core::NodeId src;
  core::NodeId dst;
  uint64_t lsn;
  uint64_t seq;  // merge order: earlier wins on equal LSNs
  // Tombstones carry a placeholder 1.0, which is not read because dead versions are skipped before
  // weights are collected.
  double weight;
  bool live;
};

// Strict on purpose: two versions of the same pair compare as not less, so a duplicate also counts
// as out of order.
bool pair_less(const Version& a, const Version& b) {
  if (a.src != b.src) return a.src < b.src;
  return a.dst < b.dst;
}

// A deadline test runs at index 0 and then every 65536 steps, so 150000 table edges are tested
// three times (0, 65536, 131072). The block loop counts vertices, not edges.
constexpr size_t kDeadlineStride = 1 << 16;

}  // namespace

// On the merge path every read finishes before the first sink call. On the direct block path the
// deadline can expire midway, so the sink may already have received some sources when an error is
// returned.
storage::StorageResult<uint64_t> scan_edge_type_weights(const storage::Snapshot& snapshot, std::string_view edge_type,
                                                        const EdgeSink& sink) {
  std::vector<Version> versions;
  uint64_t seq = 0;
  VELKOR_TRY(snapshot.for_each_mem_entry(
      false, [&](const storage::MemKey& key, const storage::MemEntry& entry) -> storage::StorageResult<void> {
        if (!key.is_edge() || key.edge_type != edge_type) return {};
        // A tombstone has to be kept as a version, since it may hide an older live edge still held
        // in a table.
        if (entry.value.is_tombstone()) {
          versions.push_back(Version{key.src(), key.dst, entry.lsn, seq++, 1.0, false});
          return {};
        }
        auto decoded = core::decode_edge_json(entry.value.record());
        if (!decoded.ok()) {
          return core::Err(
              storage::StorageError::undecodable_edge(edge_type, key.src(), key.dst, std::move(decoded).error()));
        }
        versions.push_back(Version{key.src(), key.dst, entry.lsn, seq++, edge_weight(decoded->properties), true});
        return {};
      }));
  size_t sources = versions.empty() ? 0 : 1;

  std::span<const size_t> tables =
      storage::manifest_sst_index_lookup(snapshot.sst_index(), storage::SstKind::kEdgesFwd, edge_type);
  std::vector<std::string> names = storage::declared_edge_properties(snapshot.schema(), edge_type);
  // Tables whose edges carry no property at all need no per-edge decoding,
  // and then the session's cached CSR block can stand for all of them.
  std::vector<std::pair<storage::EdgeSstReader, storage::EdgePropertyStreams>> readers;
  bool any_properties = false;
  for (size_t position : tables) {
    VELKOR_ASSIGN_OR_RETURN(storage::SharedBytes bytes, snapshot.fetch_object_cached(snapshot.ssts()[position]));
    VELKOR_ASSIGN_OR_RETURN(storage::EdgeSstReader reader, storage::open_edge_sst(std::move(bytes)));
    VELKOR_TRY(storage::check_edge_table(snapshot.ssts()[position], reader));
    VELKOR_ASSIGN_OR_RETURN(storage::EdgePropertyStreams streams, storage::decode_edge_streams(reader, names));
    // One table with properties is enough to rule out the block for all of them, as its versions
    // are given weight 1.0.
    any_properties = any_properties || !streams.typed.empty() || streams.overflow.has_value();
    readers.emplace_back(std::move(reader), std::move(streams));
  }

  if (!tables.empty() && !any_properties && storage::adjacency_enabled() && snapshot.adjacency_cache()) {
    VELKOR_ASSIGN_OR_RETURN(
        storage::SharedCsr block,
        snapshot.adjacency_cache()->get_or_build(
            storage::AdjacencyKey{storage::adjacency_tables(snapshot, edge_type, storage::EdgeDirection::kOut),
                                  std::string(edge_type), storage::EdgeDirection::kOut},
            [&] { return storage::build_adjacency(snapshot, edge_type, storage::EdgeDirection::kOut); }));
    // The block now stands for the tables, so emptying the readers keeps the loop below from
    // adding the same edges again.
    readers.clear();
    const storage::CsrAdjacency& csr = *block;
    if (versions.empty()) {
      // The block is already merged, ordered and unique: pass it on.
      uint64_t count = 0;
      // Reused between vertices: a span over it holds only until the next vertex with a tombstone,
      // so the sink must not keep it.
      std::vector<core::NodeId> live;
      for (size_t k = 0; k < csr.vertices.size(); ++k) {
        if (k % kDeadlineStride == 0) VELKOR_TRY(storage::check_read_deadline());
        const uint32_t begin = csr.offsets[k], end = csr.offsets[k + 1];
        std::span<const core::NodeId> partners(csr.partners.data() + begin, end - begin);
        // Vertices without tombstones are passed as a view into the block, without copying.
        bool any_tombstone = false;
        for (uint32_t j = begin; j < end; ++j) any_tombstone = any_tombstone || csr.tombstones[j] != 0;
        if (any_tombstone) {
          live.clear();
          for (uint32_t j = begin; j < end; ++j) {
            if (csr.tombstones[j] == 0) live.push_back(csr.partners[j]);
          }
          partners = live;
        }
        if (partners.empty()) continue;
        sink(csr.vertices[k], partners, {});
        count += partners.size();
      }
      return count;
    }
    // The memtable is already counted here, so this makes two sources and forces the sort.
    ++sources;
    versions.reserve(versions.size() + csr.partners.size());
    for (size_t k = 0; k < csr.vertices.size(); ++k) {
      for (uint32_t j = csr.offsets[k]; j < csr.offsets[k + 1]; ++j) {
        versions.push_back(Version{csr.vertices[k], csr.partners[j], csr.lsns[j], seq++, 1.0, csr.tombstones[j] == 0});
      }
    }
  }

  for (auto& [reader, streams] : readers) {
    VELKOR_ASSIGN_OR_RETURN(std::vector<storage::ScannedEdge> edges, storage::scan_edge_sst(reader));
    const bool no_properties = streams.typed.empty() && !streams.overflow;
    if (!edges.empty()) ++sources;
    versions.reserve(versions.size() + edges.size());
    // The index i also addresses the property streams, so edges must stay in the order the scan
    // returned them.
    for (size_t i = 0; i < edges.size(); ++i) {
      if (i % kDeadlineStride == 0) VELKOR_TRY(storage::check_read_deadline());
      const storage::ScannedEdge& e = edges[i];
      double weight = 1.0;
      if (!e.tombstone && !no_properties) {
        VELKOR_ASSIGN_OR_RETURN(core::PropertyMap properties,
                                storage::decode_edge_properties(streams.overflow_at(i), streams.typed, i));
        weight = edge_weight(properties);
      }
      versions.push_back(Version{core::NodeId(e.key), core::NodeId(e.partner), e.lsn, seq++, weight, !e.tombstone});
    }
  }

  // One source in strict (source, target) order needs no merge.
  bool ordered = sources <= 1;
  // A single source can still repeat a pair: (1,2) followed by (1,2) fails the strict test and
  // sends the versions to the sort.
  for (size_t i = 1; ordered && i < versions.size(); ++i) ordered = pair_less(versions[i - 1], versions[i]);
  if (!ordered) {
    // Puts the winner first within each pair. With a tombstone at LSN 7 and a live edge at LSN 5,
    // the tombstone leads and the live one is skipped below.
    std::sort(versions.begin(), versions.end(), [](const Version& a, const Version& b) {
      if (a.src != b.src) return a.src < b.src;
      if (a.dst != b.dst) return a.dst < b.dst;
      if (a.lsn != b.lsn) return a.lsn > b.lsn;
      return a.seq < b.seq;
    });
  }
  uint64_t count = 0;
  std::vector<core::NodeId> dsts;
  std::vector<double> weights;
  auto flush = [&](const core::NodeId& src) {
    // A source whose edges are all deleted reaches here with nothing collected and gets no sink
    // call.
    if (dsts.empty()) return;
    sink(src, dsts, weights);
    count += dsts.size();
    dsts.clear();
    weights.clear();
  };
  for (size_t i = 0; i < versions.size(); ++i) {
    if (i > 0 && versions[i].src != versions[i - 1].src) flush(versions[i - 1].src);
    // Compares with the previous version, not the last one kept, and must come before the live
    // test; otherwise an older live version would reappear behind its tombstone.
    if (i > 0 && !ordered && versions[i].src == versions[i - 1].src && versions[i].dst == versions[i - 1].dst) continue;
    if (!versions[i].live) continue;
    dsts.push_back(versions[i].dst);
    weights.push_back(versions[i].weight);
  }
  // The loop flushes only when the source changes, so the last source is still pending here.
  if (!versions.empty()) flush(versions.back().src);
  return count;
}

}  // namespace velkor::query::procedures
