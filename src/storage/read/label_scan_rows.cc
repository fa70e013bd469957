// Snapshot::scan_label_rows: the whole-label scan by reference. Each row
// group of a node table is decoded into rows once and kept beside its Arrow
// arrays in the decoded-group cache; a scan then merges the rows by
// last-writer-wins without parsing (the overflow JSON above all) or copying
// them again. Merge order and rules are those of scan_label_nodes.
#include <unordered_map>

#include <arrow/array.h>
#include <arrow/util/byte_size.h>

#include "storage/read/node_batch_columns.h"
#include "storage/read/read_deadline.h"
#include "storage/read/snapshot.h"
#include "storage/sst/node_sst_schema.h"
#include "storage/sst/table_validation.h"

namespace velkor::storage {
namespace {

// Whether every label id of the batch names an entry of a dictionary of
// `known` names. Rows naming later ids would decode differently under a
// newer dictionary, so such a group is never kept decoded.
bool label_ids_known(const arrow::RecordBatch& batch, size_t known) {
  auto column = batch_column(batch, kLabelsColumn);
  if (!column || column->type_id() != arrow::Type::LIST) return true;
  const auto& list = static_cast<const arrow::ListArray&>(*column);
  if (list.values()->type_id() != arrow::Type::UINT32) return true;
  const auto& ids = static_cast<const arrow::UInt32Array&>(*list.values());
  for (int64_t i = 0; i < ids.length(); ++i) {
    if (ids.IsValid(i) && ids.Value(i) >= known) return false;
  }
  return true;
}

// Every row of a decoded group as columns; null when a batch or row does
// not decode (the caller's fallback then reports the error in its usual
// words).
std::shared_ptr<const DecodedNodeColumns> decode_group_columns(const DecodedNodeGroup& group,
                                                               const core::LabelDef& def, LabelNames dictionary,
                                                               std::string_view scope) {
  size_t total = 0;
  for (const auto& batch : group.batches) total += static_cast<size_t>(batch->num_rows());
  std::vector<core::NodeId> ids;
  std::vector<uint64_t> lsns;
  std::vector<std::optional<NodeRecord>> records;
  ids.reserve(total);
  lsns.reserve(total);
  records.reserve(total);
  for (const auto& batch : group.batches) {
    auto columns = node_batch_columns(*batch, false);
    if (!columns.ok() || !label_ids_known(*batch, dictionary.size())) return nullptr;
    for (int64_t row = 0; row < batch->num_rows(); ++row) {
      ids.push_back(columns->id(row));
      lsns.push_back(columns->lsn->Value(row));
      std::optional<NodeRecord>& decoded = records.emplace_back();
      if (columns->tombstone->Value(row)) continue;
      auto record = decode_table_row(*batch, *columns, row, def, nullptr, false, dictionary, scope);
      if (!record.ok()) return nullptr;
      decoded = std::move(record).value();
    }
  }
  return node_columns_of(std::move(ids), std::move(lsns), records);
}

}  // namespace

std::optional<std::vector<std::shared_ptr<const DecodedNodeColumns>>> Snapshot::decoded_table_rows(
    const std::string& path, const SharedBytes& bytes, const core::LabelDef& def, std::string_view scope) const {
  if (!sst_cache_) return std::nullopt;
  std::optional<NodeSstReader> reader;
  std::shared_ptr<const std::vector<NodeSstGroup>> groups = node_table_groups(path, bytes, def, reader);
  if (!groups) return std::nullopt;
  DecodedCache<DecodedNodeGroup>& cache = sst_cache_->node_groups_for_insert();
  std::vector<std::shared_ptr<const DecodedNodeColumns>> out;
  out.reserve(groups->size());
  for (size_t g = 0; g < groups->size(); ++g) {
    std::shared_ptr<const DecodedNodeGroup> decoded = decoded_node_group(path, bytes, def, (*groups)[g], g, reader, true);
    if (!decoded) return std::nullopt;
    if (decoded->columns) {
      out.push_back(decoded->columns);
      continue;
    }
    std::shared_ptr<const DecodedNodeColumns> columns = decode_group_columns(*decoded, def, label_dict().names(), scope);
    if (!columns) return std::nullopt;
    // Kept beside the arrays when both fit the budget; used once otherwise.
    std::string key = path + '#' + std::to_string(g);
    uint64_t weight = columns->weight;
    for (const auto& batch : decoded->batches) weight += arrow::util::TotalBufferSize(*batch);
    if (cache.fits(key.size() + weight) && sst_cache_->oversized_node_groups.get(key) == nullptr) {
      cache.insert(std::move(key),
                   std::make_shared<const DecodedNodeGroup>(DecodedNodeGroup{decoded->batches, decoded->sorted, columns}),
                   weight);
    }
    out.push_back(std::move(columns));
  }
  return out;
}

StorageResult<void> Snapshot::scan_table_refs(const SstDescriptor& table, const Projection& projection,
                                              NodeScanRows& rows, NodeRefVersions& versions) const {
  VELKOR_ASSIGN_OR_RETURN(SharedBytes bytes, fetch_object_cached(table));
  VELKOR_ASSIGN_OR_RETURN(core::LabelDef def, table_label_def(table, bytes));
  VELKOR_ASSIGN_OR_RETURN(std::string path, sst_object_path(table.path));
  if (auto groups = decoded_table_rows(path, bytes, def, table.scope)) {
    for (auto& group : *groups) {
      VELKOR_TRY(check_read_deadline());
      const DecodedNodeColumns& columns = *group;
      for (size_t row = 0; row < columns.size(); ++row) {
        NodeScanRows::Ref ref;
        if (columns.live[row] != 0) ref = NodeScanRows::Ref{nullptr, &columns, static_cast<uint32_t>(row)};
        versions.merge(columns.ids[row], columns.lsns[row], ref);
      }
      rows.keep.push_back(std::move(group));
    }
    return {};
  }

  // The table decoded for this scan alone, only the projected declared
  // columns read, as the scan has always read it.
  VELKOR_ASSIGN_OR_RETURN(NodeSstReader reader, open_node_sst(def, bytes));
  VELKOR_ASSIGN_OR_RETURN(RecordBatches batches, decode_node_sst(reader, {}, projection));
  std::optional<std::set<std::string, std::less<>>> names;
  if (projection) names.emplace(projection->begin(), projection->end());
  return for_each_table_row(batches, def, names ? &*names : nullptr, label_dict().names(), table.scope,
                            [&](const core::NodeId& id, uint64_t lsn, std::optional<NodeRecord> version) {
                              NodeScanRows::Ref ref;
                              if (version) ref.record = &rows.owned.emplace_back(std::move(*version));
                              versions.merge(id, lsn, ref);
                            });
}

StorageResult<NodeScanRows> Snapshot::scan_label_rows(std::optional<std::string_view> label) const {
  return scan_rows(label, std::nullopt);
}

StorageResult<NodeScanRows> Snapshot::scan_rows(std::optional<std::string_view> label,
                                                const Projection& projection) const {
  NodeScanRows rows;
  NodeRefVersions versions;
  VELKOR_TRY(for_each_mem_entry(true, [&](const MemKey& key, const MemEntry& entry) -> StorageResult<void> {
    VELKOR_ASSIGN_OR_RETURN(std::optional<NodeRecord> record, decode_mem_node(key.id, entry));
    NodeScanRows::Ref ref;
    if (record) ref.record = &rows.owned.emplace_back(std::move(*record));
    versions.merge(key.id, entry.lsn, ref);
    return {};
  }));
  for (size_t position : all_node_sst_positions()) {
    const SstDescriptor& table = ssts()[position];
    VELKOR_TRY(in_node_table(table.path, scan_table_refs(table, projection, rows, versions)));
  }
  // Whether each label set of each kept group carries `label`, worked out
  // once per set rather than per row.
  std::vector<std::vector<bool>> carries(rows.keep.size());
  for (size_t k = 0; k < rows.keep.size(); ++k) {
    for (const auto& labels : rows.keep[k]->label_sets) {
      carries[k].push_back(!label || labels.find(std::string(*label)) != labels.end());
    }
  }
  std::unordered_map<const DecodedNodeColumns*, size_t> keep_index;
  for (size_t k = 0; k < rows.keep.size(); ++k) keep_index.emplace(rows.keep[k].get(), k);
  const DecodedNodeColumns* last = nullptr;
  const std::vector<bool>* last_carries = nullptr;
  versions.take_winners([&](const core::NodeId&, NodeScanRows::Ref& version) {
    if (!version) return;
    if (version.record != nullptr) {
      if (!label || version.record->has_label(*label)) rows.nodes.push_back(version);
      return;
    }
    if (version.columns != last) {
      last = version.columns;
      last_carries = &carries[keep_index.at(last)];
    }
    if ((*last_carries)[last->label_set[version.row]]) rows.nodes.push_back(version);
  });
  return rows;
}

}  // namespace velkor::storage
