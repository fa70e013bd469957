// Snapshot::batch_lookup_nodes: many ids under one label at once. Misses of
// the l1 map and the node cache are gathered, the memtable view answers
// first, then each node table whose key range holds a pending id is decoded
// whole once per snapshot (the decoded-table memo) and scanned against the
// pending ids.
#include <unordered_map>
#include <unordered_set>

#include "core/profile.h"
#include "storage/read/node_batch_columns.h"
#include "storage/read/snapshot.h"
#include "storage/sst/table_validation.h"

namespace velkor::storage {
namespace {

using Candidate = std::pair<uint64_t, std::optional<NodeRecord>>;

bool in_range(const SstDescriptor& table, const core::NodeId& id) {
  return table.min_key <= id.bytes() && id.bytes() <= table.max_key;
}

}  // namespace

StorageResult<std::shared_ptr<const Snapshot::DecodedNodeTable>> Snapshot::decoded_table(const SstDescriptor& table) const {
  VELKOR_ASSIGN_OR_RETURN(std::string path, sst_object_path(table.path));
  {
    std::lock_guard lock(memo_mutex_);
    if (auto found = decoded_table_memo_.find(path); found != decoded_table_memo_.end()) return found->second;
  }
  VELKOR_ASSIGN_OR_RETURN(SharedBytes bytes, fetch_object_cached(table));
  VELKOR_ASSIGN_OR_RETURN(core::LabelDef def, table_label_def(table, bytes));
  VELKOR_ASSIGN_OR_RETURN(NodeSstReader reader, open_node_sst(def, bytes));
  VELKOR_ASSIGN_OR_RETURN(RecordBatches batches, decode_node_sst(reader, {}, std::nullopt));
  auto shared = std::make_shared<const DecodedNodeTable>(DecodedNodeTable{std::move(def), std::move(batches)});
  std::lock_guard lock(memo_mutex_);
  decoded_table_memo_[path] = shared;
  return std::shared_ptr<const DecodedNodeTable>(shared);
}

StorageResult<std::vector<std::optional<NodeRecord>>> Snapshot::batch_lookup_nodes(
    std::string_view label, std::span<const core::NodeId> ids) const {
  core::profile::ProfileSpan span("Snapshot::batch_lookup_nodes");
  std::vector<std::optional<NodeRecord>> result(ids.size());
  if (ids.empty()) return result;

  std::unordered_map<core::NodeId, std::vector<size_t>> positions;
  for (size_t i = 0; i < ids.size(); ++i) positions[ids[i]].push_back(i);
  std::unordered_set<core::NodeId> pending;
  for (const auto& [id, unused] : positions) pending.insert(id);
  auto answer = [&](const core::NodeId& id, const CachedNode& outcome) {
    for (size_t i : positions[id]) result[i] = outcome;
  };

  std::string label_text(label);
  {
    std::lock_guard lock(l1_mutex_);
    for (const auto& [id, unused] : positions) {
      auto found = l1_nodes_.find(L1Key{label_text, id});
      if (found == l1_nodes_.end()) continue;
      core::profile::record("Snapshot::batch_lookup_nodes.l1_hit", 0);
      answer(id, found->second);
      pending.erase(id);
    }
  }
  if (node_cache_) {
    std::vector<std::pair<core::NodeId, CachedNode>> hits;
    for (const core::NodeId& id : pending) {
      if (auto hit = node_cache_->get(NodeCacheKey{version(), label_text, id})) {
        core::profile::record("Snapshot::batch_lookup_nodes.l2_hit", 0);
        answer(id, *hit);
        hits.emplace_back(id, std::move(*hit));
      }
    }
    std::lock_guard lock(l1_mutex_);
    for (auto& [id, outcome] : hits) {
      pending.erase(id);
      l1_nodes_.insert_or_assign(L1Key{label_text, id}, std::move(outcome));
    }
  }
  if (pending.empty()) return result;

  std::unordered_map<core::NodeId, Candidate> candidates;
  for (const core::NodeId& id : pending) {
    const MemEntry* entry = view_.find(MemKey::node(id));
    if (entry == nullptr) continue;
    VELKOR_ASSIGN_OR_RETURN(std::optional<NodeRecord> record, decode_mem_node(id, *entry));
    candidates.insert_or_assign(id, Candidate{entry->lsn, std::move(record)});
  }

  for (size_t position : all_node_sst_positions()) {
    const SstDescriptor& table = ssts()[position];
    bool wanted = false;
    for (const core::NodeId& id : pending) wanted = wanted || in_range(table, id);
    if (!wanted) continue;
    VELKOR_ASSIGN_OR_RETURN(std::shared_ptr<const DecodedNodeTable> decoded, in_node_table(table.path, decoded_table(table)));
    for (const auto& batch : decoded->batches) {
      VELKOR_ASSIGN_OR_RETURN(NodeBatchColumns columns, node_batch_columns(*batch, true));
      for (int64_t row = 0; row < batch->num_rows(); ++row) {
        core::NodeId id = columns.id(row);
        if (!pending.contains(id)) continue;
        uint64_t lsn = columns.lsn->Value(row);
        auto found = candidates.find(id);
        if (found != candidates.end() && found->second.first >= lsn) continue;
        if (columns.tombstone->Value(row)) {
          candidates.insert_or_assign(id, Candidate{lsn, std::nullopt});
          continue;
        }
        VELKOR_ASSIGN_OR_RETURN(NodeRecord record, decode_table_row(*batch, columns, row, decoded->def, nullptr, true,
                                                                    label_dict().names(), table.scope));
        candidates.insert_or_assign(id, Candidate{lsn, std::move(record)});
      }
    }
  }

  std::lock_guard lock(l1_mutex_);
  for (const core::NodeId& id : pending) {
    CachedNode outcome;
    if (auto found = candidates.find(id); found != candidates.end() && found->second.second &&
                                          found->second.second->has_label(label)) {
      outcome = std::move(found->second.second);
    }
    answer(id, outcome);
    l1_nodes_.insert_or_assign(L1Key{label_text, id}, outcome);
    if (node_cache_) node_cache_->insert(NodeCacheKey{version(), label_text, id}, std::move(outcome));
  }
  return result;
}

}  // namespace velkor::storage
