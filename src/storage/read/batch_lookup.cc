// Snapshot::batch_lookup_nodes: many ids under one label at once. Misses of
// the l1 map and the node cache are gathered, the memtable view answers
// first, then each node table whose key range holds a pending id is read
// once: through the decoded row groups of the cache bundle, which outlive
// the snapshot (a commit that rewrites no table keeps them), each id found
// by a binary search; else decoded whole (kept in the snapshot's
// decoded-table memo) and scanned against the pending ids; or, for a few
// ids in a large table, one paged read per id. Each way gives the same
// versions.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "core/profile.h"
#include "storage/read/node_batch_columns.h"
#include "storage/read/snapshot.h"
#include "storage/read/spread_reads.h"
#include "storage/sst/node_page_lookup.h"
#include "storage/sst/node_sst_writer.h"
#include "storage/sst/table_validation.h"

namespace velkor::storage {
namespace {

using Candidate = std::pair<uint64_t, std::optional<NodeRecord>>;
using TableVersion = std::optional<Candidate>;

// A version read from a table replaces the one held only with a strictly
// greater LSN: on equal LSNs the version met first stays.
void offer(std::unordered_map<core::NodeId, Candidate>& candidates, const core::NodeId& id, Candidate version) {
  auto found = candidates.find(id);
  if (found != candidates.end() && found->second.first >= version.first) return;
  candidates.insert_or_assign(id, std::move(version));
}

// Whether the pending ids in a table's key range are read page by page.
// Each paged read decodes about one page per column (kNodeWriteBatchRows
// rows) where the whole table decodes all its rows, and the pages stay in
// the client's page cache for later statements while a decoded table lives
// only as long as the snapshot. So pages are read while the ids are no more
// than the table's pages, unless the snapshot already decoded it.
bool read_by_pages(const SstDescriptor& table, size_t ids_in_range, bool decoded_already) {
  return !decoded_already && ids_in_range <= table.row_count / static_cast<uint64_t>(kNodeWriteBatchRows);
}

bool in_range(const SstDescriptor& table, const core::NodeId& id) {
  return table.min_key <= id.bytes() && id.bytes() <= table.max_key;
}

// The version of `id` in a table read by ranges, from what the byte cache
// already holds alone: the table's checked footer and definition, its page
// index, and every decoded page the paged lookup reads. Nullopt when any of
// them is not held, or the lookup meets a fault: the ordinary read then
// runs, and reports the fault as it would have.
std::optional<TableVersion> ranged_version_held(const Snapshot& snap, const SstDescriptor& table,
                                                const core::NodeId& id) {
  SstCache* cache = snap.sst_cache().get();
  if (cache == nullptr) return std::nullopt;
  auto path = snap.sst_object_path(table.path);
  if (!path.ok()) return std::nullopt;
  std::shared_ptr<const NodePageIndex> index = cache->node_page_index_memo.get(*path);
  std::shared_ptr<const core::LabelDef> def = cache->written_label_memo.get(*path);
  if (!index || !node_page_index_usable(*index) || !def || !cache->node_reader_memo.get(*path)) return std::nullopt;
  const std::string& at = *path;
  NodePageSource held{[](uint64_t, uint64_t) -> std::shared_ptr<arrow::Buffer> { return nullptr; },
                      [cache, &at](uint64_t offset) { return cache->node_pages().get(at, offset); },
                      {}};
  auto found = find_node_by_pages(*index, held, def->properties, id.bytes(), snap.label_dict().names(), table.scope,
                                  true);
  if (!found || !found->ok()) return std::nullopt;
  NodeRowState state = std::move(*found).value();
  if (auto* tomb = std::get_if<NodeRowTombstone>(&state)) return TableVersion(Candidate{tomb->lsn, std::nullopt});
  if (auto* live = std::get_if<NodeRowLive>(&state)) {
    NodeRecord record{core::NodeId(live->id), std::move(live->labels), std::move(live->properties), live->lsn,
                      live->schema_version};
    return TableVersion(Candidate{live->lsn, std::move(record)});
  }
  return TableVersion();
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

std::optional<std::vector<std::optional<std::pair<uint64_t, std::optional<NodeRecord>>>>>
Snapshot::versions_from_decoded_groups(const SstDescriptor& table, std::span<const core::NodeId> ids) const {
  if (!sst_cache_) return std::nullopt;
  auto path = sst_object_path(table.path);
  if (!path.ok()) return std::nullopt;
  {
    // This snapshot decoded the table whole already: its scan costs less
    // than decoding groups the budget may have let go since.
    std::lock_guard lock(memo_mutex_);
    if (decoded_table_memo_.contains(*path)) return std::nullopt;
  }
  auto bytes = fetch_object_cached(table);
  if (!bytes.ok()) return std::nullopt;
  auto def = table_label_def(table, *bytes);
  if (!def.ok()) return std::nullopt;
  // A table whose groups would crowd the bundle is decoded whole, once per
  // snapshot, as before: groups pushing each other out would be decoded
  // again by every statement.
  std::optional<NodeSstReader> reader;
  auto groups = node_table_groups(*path, *bytes, *def, reader);
  if (!groups) return std::nullopt;
  uint64_t decoded_bytes = 0;
  for (const NodeSstGroup& group : *groups) decoded_bytes += static_cast<uint64_t>(std::max<int64_t>(group.decoded_bytes, 0));
  if (decoded_bytes > sst_cache_->capacity() / 4) return std::nullopt;
  std::vector<TableVersion> versions;
  versions.reserve(ids.size());
  for (const core::NodeId& id : ids) {
    auto found = lookup_in_decoded_groups(table, *path, *bytes, *def, id);
    if (!found || !found->ok()) return std::nullopt;
    versions.push_back(std::move(**found));
  }
  core::profile::record("Snapshot::batch_lookup_nodes.decoded_groups", 0);
  return versions;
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
      if (auto hit = node_cache_->get(NodeCacheKey{node_cache_version(id), label_text, id})) {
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

  // The tables holding pending ids in their key ranges, in position order.
  struct Selected {
    const SstDescriptor* table;
    std::vector<core::NodeId> ids;  // in range, ascending
    bool by_pages = false;
    size_t first_read = 0;  // its first paged read in `reads`
  };
  std::vector<Selected> selected;
  std::vector<std::pair<const SstDescriptor*, core::NodeId>> reads;
  for (size_t position : all_node_sst_positions()) {
    const SstDescriptor& table = ssts()[position];
    Selected entry{&table, {}};
    for (const core::NodeId& id : pending) {
      if (in_range(table, id)) entry.ids.push_back(id);
    }
    if (entry.ids.empty()) continue;
    std::sort(entry.ids.begin(), entry.ids.end());
    bool decoded_already = false;
    if (auto path = sst_object_path(table.path); path.ok()) {
      std::lock_guard lock(memo_mutex_);
      decoded_already = decoded_table_memo_.contains(*path);
    }
    switch (batch_table_read_) {
      case BatchTableRead::kChosen:
        entry.by_pages = read_by_pages(table, entry.ids.size(), decoded_already);
        break;
      case BatchTableRead::kWhole:
        break;
      case BatchTableRead::kByPages:
        entry.by_pages = true;
        break;
    }
    if (entry.by_pages) {
      entry.first_read = reads.size();
      for (const core::NodeId& id : entry.ids) reads.emplace_back(&table, id);
    }
    selected.push_back(std::move(entry));
  }

  // The paged reads of every table at once: each mostly waits on its pages.
  // As in the whole-table read, no Bloom side-car is probed. A read that
  // memory alone answers is made on the calling thread: waking a scan
  // thread costs more than such a read.
  std::vector<std::optional<StorageResult<TableVersion>>> read(reads.size());
  std::vector<size_t> fetching;
  for (size_t task = 0; task < reads.size(); ++task) {
    const SstDescriptor& table = *reads[task].first;
    std::optional<TableVersion> held = table.size_bytes >= ranged_read_threshold_
                                           ? ranged_version_held(*this, table, reads[task].second)
                                           : lookup_in_table_in_memory(table, reads[task].second);
    if (held) {
      core::profile::record("Snapshot::batch_lookup_nodes.held_read", 0);
      read[task] = StorageResult<TableVersion>(std::move(*held));
    } else {
      fetching.push_back(task);
    }
  }
  spread_reads(*this, fetching.size(), [&](size_t k) {
    const size_t task = fetching[k];
    TableLsn lsn{NodeLsn::kExact};
    read[task] = lookup_in_table(*reads[task].first, reads[task].second, lsn);
  });

  for (const Selected& entry : selected) {
    const SstDescriptor& table = *entry.table;
    if (entry.by_pages) {
      // A table whose paged reads fail is decoded whole below instead, so
      // that a damaged table fails with the whole-table read's error.
      bool all_read = true;
      for (size_t i = 0; i < entry.ids.size(); ++i) {
        const auto& version = read[entry.first_read + i];
        all_read = all_read && version && version->ok();
      }
      if (all_read) {
        for (size_t i = 0; i < entry.ids.size(); ++i) {
          TableVersion version = std::move(**read[entry.first_read + i]);
          if (version) offer(candidates, entry.ids[i], std::move(*version));
        }
        continue;
      }
    }
    if (auto versions = versions_from_decoded_groups(table, entry.ids)) {
      for (size_t i = 0; i < entry.ids.size(); ++i) {
        if ((*versions)[i]) offer(candidates, entry.ids[i], std::move(*(*versions)[i]));
      }
      continue;
    }
    VELKOR_ASSIGN_OR_RETURN(std::shared_ptr<const DecodedNodeTable> decoded,
                            in_node_table(table.path, decoded_table(table)));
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
    if (node_cache_) node_cache_->insert(NodeCacheKey{node_cache_version(id), label_text, id}, std::move(outcome));
  }
  return result;
}

}  // namespace velkor::storage
