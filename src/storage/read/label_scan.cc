// scan_label_nodes: every live node carrying a label, merged across the
// memtable view and every node table by last-writer-wins, with pushed-down
// predicates and an optional projection.
//
// Row groups that the predicates' statistics prune still take part in the
// merge: their rows enter as versions that hide older ones (they cannot
// match), so an older version elsewhere never shows through a newer one
// that merely sat in a pruned group.
#include <set>

#include "storage/read/node_batch_columns.h"
#include "storage/read/pruned_row_versions.h"
#include "storage/read/read_deadline.h"
#include "storage/read/snapshot.h"
#include "storage/sst/table_validation.h"

namespace velkor::storage {
namespace {

using NameSet = std::set<std::string, std::less<>>;

void project(core::PropertyMap& properties, const NameSet& names) {
  for (auto it = properties.begin(); it != properties.end();) {
    it = names.contains(it->first) ? std::next(it) : properties.erase(it);
  }
}

}  // namespace

StorageResult<void> Snapshot::scan_table_rows(const SstDescriptor& table, const Projection& projection,
                                              std::span<const PropertyPredicate> predicates,
                                              NodeVersions& versions) const {
  VELKOR_ASSIGN_OR_RETURN(SharedBytes bytes, fetch_object_cached(table));
  VELKOR_ASSIGN_OR_RETURN(core::LabelDef def, table_label_def(table, bytes));
  // Only scans with predicates come here (the others merge rows kept
  // decoded, see label_scan_rows.cc).
  VELKOR_ASSIGN_OR_RETURN(NodeSstReader reader, open_node_sst(def, bytes));
  // The predicates are tested on the rows, so their properties are decoded
  // too and dropped again after the test when the projection leaves them out.
  Projection decoded = projection;
  std::optional<NameSet> names;
  std::optional<NameSet> read_names;
  if (projection) {
    names.emplace(projection->begin(), projection->end());
    read_names = names;
    for (const PropertyPredicate& predicate : predicates) {
      if (read_names->insert(predicate.property).second) decoded->push_back(predicate.property);
    }
  }
  VELKOR_ASSIGN_OR_RETURN(RecordBatches batches, decode_node_sst(reader, predicates, decoded));
  const bool trim = names && read_names->size() != names->size();
  VELKOR_TRY(for_each_table_row(batches, def, read_names ? &*read_names : nullptr, label_dict().names(),
                                table.scope,
                                [&](const core::NodeId& id, uint64_t lsn, std::optional<NodeRecord> version) {
                                  if (version && !matches_all_predicates(version->properties, predicates)) {
                                    version.reset();
                                  }
                                  if (version && trim) project(version->properties, *names);
                                  merge_node_lww(versions, id, lsn, std::move(version));
                                }));
  if (predicates.empty()) return {};

  // The rows of pruned groups: no predicate can hold on them, but their
  // versions still hide older ones.
  VELKOR_ASSIGN_OR_RETURN(auto pruned, pruned_row_versions(bytes, def.properties, predicates));
  for (const auto& [id, lsn] : pruned) merge_node_lww(versions, id, lsn, std::nullopt);
  return {};
}

StorageResult<std::vector<NodeRecord>> Snapshot::scan_label_nodes(std::string_view label, const Projection& projection,
                                                                  std::span<const PropertyPredicate> predicates) const {
  return scan_nodes(label, projection, predicates);
}

StorageResult<std::vector<NodeRecord>> Snapshot::scan_all_nodes(const Projection& projection,
                                                                std::span<const PropertyPredicate> predicates) const {
  return scan_nodes(std::nullopt, projection, predicates);
}

StorageResult<std::vector<NodeRecord>> Snapshot::scan_nodes(std::optional<std::string_view> label,
                                                            const Projection& projection,
                                                            std::span<const PropertyPredicate> predicates) const {
  std::optional<NameSet> names;
  if (projection) names.emplace(projection->begin(), projection->end());
  if (predicates.empty()) {
    // Without predicates the merge by reference answers; only the winners
    // are copied (and trimmed to the projection).
    VELKOR_ASSIGN_OR_RETURN(NodeScanRows rows, scan_rows(label, projection));
    std::vector<NodeRecord> out;
    out.reserve(rows.nodes.size());
    for (const NodeScanRows::Ref& ref : rows.nodes) {
      if (ref.columns != nullptr) {
        out.push_back(ref.columns->record(ref.row, names ? &*names : nullptr));
        continue;
      }
      NodeRecord& node = out.emplace_back(*ref.record);
      if (names) project(node.properties, *names);
    }
    return out;
  }
  NodeVersions versions;
  VELKOR_TRY(for_each_mem_entry(true, [&](const MemKey& key, const MemEntry& entry) -> StorageResult<void> {
    VELKOR_ASSIGN_OR_RETURN(std::optional<NodeRecord> record, decode_mem_node(key.id, entry));
    if (record && !matches_all_predicates(record->properties, predicates)) record.reset();
    if (record && names) project(record->properties, *names);
    merge_node_lww(versions, key.id, entry.lsn, std::move(record));
    return {};
  }));

  for (size_t position : all_node_sst_positions()) {
    const SstDescriptor& table = ssts()[position];
    VELKOR_TRY(in_node_table(table.path, scan_table_rows(table, projection, predicates, versions)));
  }

  std::vector<NodeRecord> out;
  versions.take_winners([&](const core::NodeId&, std::optional<NodeRecord>& version) {
    if (version && (!label || version->has_label(*label))) out.push_back(std::move(*version));
  });
  return out;
}

}  // namespace velkor::storage
