/*
 * Sets up a snapshot and supplies the small helpers its reads build on. Construction decides which
 * session caches the snapshot may use, from what size tables are read by ranges, and which
 * manifest version its node-cache entries are filed under. The helpers then turn memtable entries
 * into records, list node tables and keep derived values under a lock for the snapshot's life.
 */
#include "storage/read/snapshot.h"

#include <algorithm>

#include "core/write_record.h"

namespace velkor::storage {

core::LabelDef label_def_or_empty(const core::Schema& schema, std::string_view label) {
  auto found = schema.labels.find(std::string(label));
  // An empty label takes the fallback even if the schema had an entry for it.
  if (label.empty() || found == schema.labels.end()) return core::LabelDef{std::string(label), {}};
  return found->second;
}

SessionCaches SessionCaches::from_settings(const SessionSettings& settings) {
  SessionCaches caches;
  // Tests whether a budget is present, not its size: a budget of 0 is still passed on to build a
  // cache.
  if (settings.sst_cache_budget_bytes) caches.sst_cache = build_byte_cache(*settings.sst_cache_budget_bytes);
  if (settings.node_cache_budget_bytes) caches.node_cache = std::make_shared<NodeCache>(*settings.node_cache_budget_bytes);
  if (settings.adjacency_budget_bytes) {
    caches.adjacency_cache = std::make_shared<AdjacencyCache>(*settings.adjacency_budget_bytes);
  }
  caches.property_indexes = std::make_shared<PropertyIndexRegistry>();
  caches.small_ranged_reads = settings.small_ranged_reads;
  return caches;
}

uint64_t ranged_read_threshold_for(const ObjectStore& store, bool small_ranged_reads) {
  // Both conditions must hold for the lower limit. A table of 4194304 bytes is then read by
  // ranges, as it exceeds 1048576; otherwise it stays below 16777216 and is not.
  return small_ranged_reads && store.small_reads_are_cheap() ? kCheapRangedReadThreshold : kRangedReadThreshold;
}

Snapshot::Snapshot(ReadView view, const SessionCaches& caches)
    : view_(std::move(view)), sst_cache_(caches.sst_cache), adjacency_cache_(caches.adjacency_cache) {
  // Staged writes must never reach the session-wide caches of committed state.
  if (view_.staged_overlay == nullptr) {
    node_cache_ = caches.node_cache;
    property_indexes_ = caches.property_indexes;
  }
  if (view_.ns.store) ranged_read_threshold_ = ranged_read_threshold_for(*view_.ns.store, caches.small_ranged_reads);
  tables_version_ = version();
  // Without a node cache, as in every staged snapshot, the version stays the manifest's own.
  if (node_cache_ && caches.tables_version) tables_version_ = caches.tables_version->version_for(manifest());
}

uint64_t Snapshot::node_cache_version(const core::NodeId& id) const {
  // With manifest version 9 and tables unchanged since 7, an id in the memtable gets 9 and any
  // other gets 7. Filing a memtable answer under 7 would show it to snapshots that predate the
  // write.
  if (tables_version_ == version() || view_.find(MemKey::node(id)) != nullptr) return version();
  return tables_version_;
}

const SstIndex& Snapshot::sst_index() const {
  // Static because a reference is returned; a manifest without an index reads as one with no
  // tables.
  static const SstIndex kEmpty;
  return view_.manifest->sst_index ? *view_.manifest->sst_index : kEmpty;
}

std::set<std::string> Snapshot::label_names(std::span<const uint32_t> ids) const {
  std::set<std::string> names;
  for (uint32_t id : ids) {
    if (const std::string* name = label_dict().name(id)) names.insert(*name);
  }
  return names;
}

StorageResult<std::optional<NodeRecord>> Snapshot::decode_mem_node(const core::NodeId& id,
                                                                   const MemEntry& entry) const {
  // A deleted node is a successful, empty answer, distinct from the error for a record that does
  // not decode.
  if (entry.value.is_tombstone()) return std::optional<NodeRecord>();
  auto decoded = core::decode_node_json(entry.value.record());
  if (!decoded.ok()) return core::Err(StorageError::undecodable_node(id, std::move(decoded).error()));
  core::NodeWriteRecord record = std::move(decoded).value();
  return std::optional<NodeRecord>(
      NodeRecord{id, label_names(record.labels), std::move(record.properties), entry.lsn, record.schema_version});
}

std::shared_ptr<const void> Snapshot::derived_get(const std::string& key) const {
  std::lock_guard lock(memo_mutex_);
  auto found = derived_.find(key);
  // The pointer is copied under the lock, so the value outlives a later derived_put that replaces
  // it. A stored null looks the same as a missing key.
  return found == derived_.end() ? nullptr : found->second;
}

void Snapshot::derived_put(std::string key, std::shared_ptr<const void> value) const {
  std::lock_guard lock(memo_mutex_);
  derived_.insert_or_assign(std::move(key), std::move(value));
}

std::vector<size_t> Snapshot::all_node_sst_positions() const {
  std::vector<size_t> positions;
  for (const auto& [key, list] : sst_index()) {
    if (key.kind == SstKind::kNodes) positions.insert(positions.end(), list.begin(), list.end());
  }
  // The index groups positions by key, so joined lists need not ascend: {0, 3} and {1} join as 0,
  // 3, 1 and are sorted to 0, 1, 3.
  std::sort(positions.begin(), positions.end());
  return positions;
}

}  // namespace velkor::storage
