// Snapshot::edge_between: the one edge of a type from a source to a
// destination, as out_edges(source) would list it, found by key in the
// memtable view and the staged overlay instead of by listing the source's
// edges there (a node that gains an edge per row of a statement would make
// each later row read all of them).
#include "core/profile.h"
#include "core/write_record.h"
#include "storage/read/edge_read_support.h"
#include "storage/read/ranged_edge_properties.h"
#include "storage/read/snapshot.h"
#include "storage/sst/edges/edge_properties.h"

namespace velkor::storage {

namespace {

// Merges the versions of the edge to `dst` among one table's edges of
// `src`; `streams` holds their values (needed only when a live one is there).
StorageResult<void> merge_edge_to(const core::NodeId& src, const core::NodeId& dst, std::string_view edge_type,
                                  const EdgeSstLookup& found, const EdgePropertyStreams* streams,
                                  PartnerMerge& merge) {
  for (size_t i = 0; i < found.partners.size(); ++i) {
    if (core::NodeId(found.partners[i]) != dst) continue;
    if (found.tombstones[i]) {
      merge_partner_lww(merge, dst, found.lsns[i], std::nullopt);
      continue;
    }
    const uint64_t row = found.first_edge + i;
    VELKOR_ASSIGN_OR_RETURN(core::PropertyMap properties,
                            decode_edge_properties(streams->overflow_at(row), streams->typed, row));
    merge_partner_lww(merge, dst, found.lsns[i],
                      EdgeRecord{std::string(edge_type), src, dst, found.lsns[i], std::move(properties)});
  }
  return {};
}

}  // namespace

StorageResult<std::optional<EdgeRecord>> Snapshot::edge_between(std::string_view edge_type, const core::NodeId& src,
                                                               const core::NodeId& dst) const {
  PartnerMerge merge;
  // The committed map first, then the overlay, as edge lookups merge them.
  const MemKey key = MemKey::edge(std::string(edge_type), src, dst);
  for (const std::shared_ptr<const MemMap>* map : {&view().memtable, &view().staged_overlay}) {
    if (*map == nullptr) continue;
    const MemEntry* entry = (*map)->find(key);
    if (entry == nullptr) continue;
    if (entry->value.is_tombstone()) {
      merge_partner_lww(merge, dst, entry->lsn, std::nullopt);
      continue;
    }
    auto decoded = core::decode_edge_json(entry->value.record());
    if (!decoded.ok()) return core::Err(StorageError::undecodable_edge(edge_type, src, dst, std::move(decoded).error()));
    merge_partner_lww(merge, dst, entry->lsn,
                      EdgeRecord{std::string(edge_type), src, dst, entry->lsn, std::move(decoded->properties)});
  }
  const std::vector<std::string> names = declared_edge_properties(schema(), edge_type);
  for (size_t position :
       sst_candidates_for_key(sst_index(), ssts(), edge_table_kind(EdgeDirection::kOut), edge_type, src.bytes())) {
    const SstDescriptor& table = ssts()[position];
    VELKOR_ASSIGN_OR_RETURN(bool may_hold, probe_sst_bloom(table, src));
    if (!may_hold) continue;
    // A large table gives the source's edges and values by ranged reads:
    // one edge costs neither the whole table nor all its streams decoded.
    VELKOR_ASSIGN_OR_RETURN(RangedEdges ranged, ranged_table_edges(*this, table, src, names));
    if (ranged.answer == RangedEdges::Answer::kFound) {
      core::profile::record("Snapshot::edge_between.ranged", 0);
      VELKOR_TRY(merge_edge_to(src, dst, edge_type, ranged.edges, &ranged.streams, merge));
    }
    if (ranged.answer != RangedEdges::Answer::kNotServed) continue;
    VELKOR_ASSIGN_OR_RETURN(std::string path, sst_object_path(table.path));
    VELKOR_ASSIGN_OR_RETURN(std::shared_ptr<const EdgeSstReader> reader, fetch_edge_reader(table, path));
    VELKOR_ASSIGN_OR_RETURN(std::optional<EdgeSstLookup> found, edge_sst_lookup(*reader, src.bytes()));
    if (!found) continue;
    std::shared_ptr<const EdgePropertyStreams> streams;
    for (size_t i = 0; i < found->partners.size() && !streams; ++i) {
      if (core::NodeId(found->partners[i]) == dst && !found->tombstones[i]) {
        VELKOR_ASSIGN_OR_RETURN(streams, fetch_edge_streams(path, edge_type, *reader));
      }
    }
    VELKOR_TRY(merge_edge_to(src, dst, edge_type, *found, streams.get(), merge));
  }
  std::vector<EdgeRecord> live = live_edges(std::move(merge));
  if (live.empty()) return std::optional<EdgeRecord>();
  return std::optional<EdgeRecord>(std::move(live.front()));
}

}  // namespace velkor::storage
