/*
 * Finds one node's partners in edge tables, reading large tables by small byte ranges and leaving
 * the rest to a whole read. visit_edge_tables walks the candidate tables and passes large ones to
 * ranged_table_partners, which takes the table's head from table_head, finds the node's key
 * window, then its partner block, and decodes that. Each step's bytes tell the next which range to
 * ask for, so the rounds cannot be merged or reordered. The state shared between calls is the head
 * in the snapshot's byte cache.
 */
#include "storage/read/partner_ranged_read.h"

#include "core/profile.h"
#include "storage/read/partner_object_ranges.h"
#include "storage/read/snapshot.h"
#include "storage/sst/edges/edge_sst_ranged.h"
#include "storage/sst/edges/edge_table_check.h"

namespace velkor::storage {
namespace {

StorageResult<std::vector<std::string>> read_ranges(const Snapshot& snap, const std::string& path,
                                                    const std::vector<TableRange>& ranges) {
  std::vector<ByteRange> asked;
  asked.reserve(ranges.size());
  for (const TableRange& range : ranges) asked.push_back(ByteRange{range.start, range.end});
  return read_object_ranges(snap, path, asked);
}

}  // namespace

StorageResult<SharedBytes> table_head(const Snapshot& snap, const std::string& path, const SstDescriptor& table) {
  const uint64_t file_size = table.size_bytes;
  return cached_bytes(snap, path + "#edge-head", [&]() -> StorageResult<SharedBytes> {
    core::profile::ProfileSpan span("ranged_table_partners.head");
    std::vector<TableRange> ranges = edge_head_ranges(file_size);
    VELKOR_ASSIGN_OR_RETURN(std::vector<std::string> ends, read_ranges(snap, path, ranges));
    VELKOR_ASSIGN_OR_RETURN(EdgeHeadFrame frame, read_edge_head_frame(ends[0], ends[1], file_size));
    // A head that disagrees with the descriptor ends here with an error, before the fence is
    // fetched and before there is a head to cache.
    VELKOR_TRY(check_edge_table(table, frame.frame));
    std::string fence;
    // When fence_to_read is unset, `fence` stays empty and this extra read is saved.
    if (frame.fence_to_read) {
      VELKOR_ASSIGN_OR_RETURN(std::vector<std::string> read, read_ranges(snap, path, {*frame.fence_to_read}));
      fence = std::move(read[0]);
    }
    return build_edge_table_head(frame, ends[0], ends[1], fence, file_size);
  });
}

bool ranged_read_candidate(const Snapshot& snap, const SstDescriptor& table) {
  return table.size_bytes >= snap.ranged_read_threshold();
}

StorageResult<RangedPartners> ranged_table_partners(const Snapshot& snap, const SstDescriptor& table,
                                                    const core::NodeId& node, bool without_property_streams) {
  using Answer = RangedPartners::Answer;
  RangedPartners out;
  if (!ranged_read_candidate(snap, table)) return out;
  VELKOR_ASSIGN_OR_RETURN(std::string path, snap.sst_object_path(table.path));
  VELKOR_ASSIGN_OR_RETURN(SharedBytes head, table_head(snap, path, table));
  VELKOR_ASSIGN_OR_RETURN(RangedEdgeTable ranged, open_ranged_edge_table(std::move(head)));
  if (!serves_ranged_partners(ranged.frame)) return out;
  if (without_property_streams && find_edge_section(ranged.frame, SectionKind::kPropertyStream) != nullptr) return out;
  out.min_lsn = ranged.frame.min_lsn;
  out.max_lsn = ranged.frame.max_lsn;
  // From here on an early return means the table was served and lacks the node. The exits above
  // leave the default kNotServed, which sends visit_edge_tables on to the whole read.
  out.answer = Answer::kAbsent;
  VELKOR_ASSIGN_OR_RETURN(std::optional<KeyWindow> window, ranged_key_window(ranged, node.bytes()));
  if (!window) return out;
  // Neither range depends on the other, so both go out in one call; first[0] holds the keys and
  // first[1] the offsets, in the order asked.
  VELKOR_ASSIGN_OR_RETURN(std::vector<std::string> first, read_ranges(snap, path, {window->keys, window->offsets}));
  VELKOR_ASSIGN_OR_RETURN(std::optional<TableRange> block,
                          ranged_partner_block(ranged, *window, first[0], first[1], node.bytes()));
  if (!block) return out;
  VELKOR_ASSIGN_OR_RETURN(std::vector<std::string> second, read_ranges(snap, path, {*block}));
  VELKOR_ASSIGN_OR_RETURN(std::vector<IdBytes> partners, decode_ranged_partners(second[0]));
  out.answer = Answer::kFound;
  out.partners.reserve(partners.size());
  for (const IdBytes& partner : partners) out.partners.emplace_back(partner);
  return out;
}

StorageResult<void> visit_edge_tables(const Snapshot& snap, const core::NodeId& node, std::string_view edge_type,
                                      EdgeDirection direction, bool without_property_streams,
                                      const std::function<void(const SstDescriptor&, RangedPartners)>& found,
                                      const std::function<StorageResult<void>(const SstDescriptor&)>& whole) {
  for (size_t position : sst_candidates_for_key(snap.sst_index(), snap.ssts(), edge_table_kind(direction), edge_type,
                                                node.bytes())) {
    const SstDescriptor& table = snap.ssts()[position];
    const bool by_ranges = ranged_read_candidate(snap, table);
    // Set once the Bloom filter has admitted the node, so a large table that turns out not to be
    // served is not probed twice.
    bool probed = false;
    if (!by_ranges || !snap.view().ns.store->small_reads_are_cheap()) {
      VELKOR_ASSIGN_OR_RETURN(bool may_hold, snap.probe_sst_bloom(table, node));
      if (!may_hold) continue;
      probed = true;
    }
    if (by_ranges) {
      VELKOR_ASSIGN_OR_RETURN(RangedPartners ranged, ranged_table_partners(snap, table, node, without_property_streams));
      if (ranged.answer == RangedPartners::Answer::kFound) found(table, std::move(ranged));
      // Found and absent both settle this table; only kNotServed goes on to the whole read.
      if (ranged.answer != RangedPartners::Answer::kNotServed) continue;
    }
    // Only a large, unserved table on a store with cheap small reads arrives here unprobed; the
    // probe can still spare fetching it whole.
    if (!probed) {
      VELKOR_ASSIGN_OR_RETURN(bool may_hold, snap.probe_sst_bloom(table, node));
      if (!may_hold) continue;
    }
    VELKOR_TRY(whole(table));
  }
  return {};
}

}  // namespace velkor::storage
