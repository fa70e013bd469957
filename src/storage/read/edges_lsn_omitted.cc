#include "storage/read/edges_lsn_omitted.h"

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "core/profile.h"
#include "storage/read/edge_read_support.h"
#include "storage/read/partner_ranged_read.h"
#include "storage/read/ranged_edge_properties.h"
#include "storage/read/snapshot.h"

namespace velkor::storage {
namespace {

// The edge node -> partner (partner -> node when incoming) without
// properties, as a table read by ranges holds it.
EdgeRecord bare_edge(std::string_view edge_type, const core::NodeId& node, const core::NodeId& partner,
                     EdgeDirection direction) {
  EdgeRecord record{std::string(edge_type), node, partner, 0, {}};
  if (direction == EdgeDirection::kIn) std::swap(record.src, record.dst);
  return record;
}

// One table's versions of `node`'s edges with their LSNs and properties, as
// edge_lookup_via_sst merges them: by ranged reads where the table serves
// them, else from the table read whole.
StorageResult<void> merge_whole_table(const Snapshot& snap, const SstDescriptor& table, const core::NodeId& node,
                                      std::string_view edge_type, EdgeDirection direction, PartnerMerge& merge) {
  const std::vector<std::string> names = declared_edge_properties(snap.schema(), edge_type);
  VELKOR_ASSIGN_OR_RETURN(RangedEdges ranged, ranged_table_edges(snap, table, node, names));
  if (ranged.answer == RangedEdges::Answer::kFound) {
    return merge_table_edges(node, edge_type, direction, ranged.edges, &ranged.streams, merge);
  }
  if (ranged.answer == RangedEdges::Answer::kAbsent) return {};
  VELKOR_ASSIGN_OR_RETURN(std::string path, snap.sst_object_path(table.path));
  VELKOR_ASSIGN_OR_RETURN(std::shared_ptr<const EdgeSstReader> reader, snap.fetch_edge_reader(table, path));
  VELKOR_ASSIGN_OR_RETURN(std::optional<EdgeSstLookup> found, edge_sst_lookup(*reader, node.bytes()));
  if (!found) return {};
  VELKOR_ASSIGN_OR_RETURN(std::shared_ptr<const EdgePropertyStreams> streams,
                          snap.fetch_edge_streams(path, edge_type, *reader));
  return merge_table_edges(node, edge_type, direction, *found, streams.get(), merge);
}

// The live edges of the exact versions in `exact` and of the tables read by
// ranges. A ranged version (live, no properties, LSN within its table's
// range) beats an exact version of LSN l when its range lies above l and
// loses when below; a range holding l leaves them unordered, which matters
// only when the exact version is not the same bare edge. Nothing when
// some partner stays unordered.
std::optional<std::vector<EdgeRecord>> resolve_ranged_edges(PartnerMerge exact,
                                                            const std::vector<RangedPartners>& ranged,
                                                            std::string_view edge_type, const core::NodeId& node,
                                                            EdgeDirection direction) {
  struct Verdict {
    bool newer = false;
    bool unordered = false;
  };
  std::map<core::NodeId, Verdict> contested;
  std::vector<core::NodeId> ranged_only;
  for (const RangedPartners& table : ranged) {
    for (const core::NodeId& partner : table.partners) {
      auto it = exact.find(partner);
      if (it == exact.end()) {
        ranged_only.push_back(partner);
        continue;
      }
      const auto& [lsn, version] = it->second;
      if (version && version->properties.empty()) continue;  // the same edge whichever is newer
      Verdict& verdict = contested[partner];
      if (table.min_lsn > lsn) verdict.newer = true;
      else if (table.max_lsn >= lsn) verdict.unordered = true;
    }
  }
  for (const auto& [partner, verdict] : contested) {
    if (verdict.newer) exact[partner].second = bare_edge(edge_type, node, partner, direction);
    else if (verdict.unordered) return std::nullopt;
  }
  for (const core::NodeId& partner : ranged_only) {
    exact.try_emplace(partner, 0, bare_edge(edge_type, node, partner, direction));
  }
  return live_edges(std::move(exact));
}

}  // namespace

StorageResult<std::vector<EdgeRecord>> edges_lsn_omitted(const Snapshot& snap, const core::NodeId& node,
                                                         std::string_view edge_type, EdgeDirection direction) {
  core::profile::ProfileSpan span("edges_lsn_omitted");
  PartnerMerge exact;
  VELKOR_TRY(merge_mem_edges(snap, node, edge_type, direction, exact));
  std::vector<RangedPartners> ranged;
  VELKOR_TRY(visit_edge_tables(
      snap, node, edge_type, direction, /*without_property_streams=*/true,
      [&](const SstDescriptor&, RangedPartners found) { ranged.push_back(std::move(found)); },
      [&](const SstDescriptor& table) { return merge_whole_table(snap, table, node, edge_type, direction, exact); }));
  std::optional<std::vector<EdgeRecord>> decided = resolve_ranged_edges(std::move(exact), ranged, edge_type, node,
                                                                        direction);
  if (!decided) {
    // Only the ranged tables' own LSNs can order some partner's versions.
    VELKOR_ASSIGN_OR_RETURN(decided, snap.edge_lookup_via_sst(node, edge_type, direction));
  }
  for (EdgeRecord& record : *decided) record.lsn = 0;
  return std::move(*decided);
}

StorageResult<std::vector<EdgeRecord>> expand_edges_lsn_omitted(const Snapshot& snap, const core::NodeId& node,
                                                                std::string_view edge_type, uint8_t direction) {
  if (direction == 0) return edges_lsn_omitted(snap, node, edge_type, EdgeDirection::kOut);
  if (direction == 1) return edges_lsn_omitted(snap, node, edge_type, EdgeDirection::kIn);
  VELKOR_ASSIGN_OR_RETURN(std::vector<EdgeRecord> out, edges_lsn_omitted(snap, node, edge_type, EdgeDirection::kOut));
  VELKOR_ASSIGN_OR_RETURN(std::vector<EdgeRecord> in, edges_lsn_omitted(snap, node, edge_type, EdgeDirection::kIn));
  for (EdgeRecord& record : in) {
    if (record.src != node || record.dst != node) out.push_back(std::move(record));
  }
  return out;
}

}  // namespace velkor::storage
