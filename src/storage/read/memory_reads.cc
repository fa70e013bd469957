// The point reads a snapshot can answer from memory alone: the node cache,
// the memtable view, and what the byte cache already holds of each table
// (its bytes, Bloom filter, parsed form, decoded row groups). Each mirrors
// its ordinary read step by step and gives up (nullopt) at the first step
// that would fetch, parse or decode, or that meets an error; the ordinary
// read then does the work, so no answer or message differs between them.
// Byte-cache hits are counted only once memory has answered, so a read
// that gives up and then runs the ordinary way counts as one read.
#include "storage/read/edge_read_support.h"
#include "storage/read/read_deadline.h"
#include "storage/read/snapshot.h"
#include "storage/sst/bloom_filter.h"

namespace velkor::storage {

using TableVersion = std::optional<std::pair<uint64_t, std::optional<NodeRecord>>>;

std::optional<bool> Snapshot::probe_bloom_in_memory(const SstDescriptor& table, const core::NodeId& key) const {
  if (!table.bloom) return true;
  if (!sst_cache_) return std::nullopt;
  auto path = sst_object_path(table.bloom->path);
  if (!path.ok()) return std::nullopt;
  std::shared_ptr<const CheckedBloomSidecar> filter = sst_cache_->bloom_memo.get(*path);
  if (!filter) return std::nullopt;
  return filter->probe(key.data());
}

std::optional<TableVersion> Snapshot::lookup_in_table_in_memory(const SstDescriptor& table,
                                                                const core::NodeId& id) const {
  if (!sst_cache_ || table.size_bytes >= ranged_read_threshold_) return std::nullopt;
  auto path = sst_object_path(table.path);
  if (!path.ok()) return std::nullopt;
  SharedBytes bytes = sst_cache_->objects().get(*path);
  if (!bytes) return std::nullopt;
  std::shared_ptr<const core::LabelDef> def = sst_cache_->written_label_memo.get(*path);
  if (!def) return std::nullopt;
  auto found = lookup_in_decoded_groups(table, *path, bytes, *def, id, true);
  if (!found || !found->ok()) return std::nullopt;
  return std::move(*found).value();
}

std::optional<CachedNode> Snapshot::lookup_node_in_memory(std::string_view label, const core::NodeId& id) const {
  L1Key key{std::string(label), id};
  {
    std::lock_guard lock(l1_mutex_);
    if (auto found = l1_nodes_.find(key); found != l1_nodes_.end()) return found->second;
  }
  if (node_cache_) {
    if (std::optional<CachedNode> hit = node_cache_->get(NodeCacheKey{node_cache_version(id), key.label, id})) {
      std::lock_guard lock(l1_mutex_);
      l1_nodes_.insert_or_assign(key, *hit);
      return hit;
    }
  }
  TableVersion best;
  if (const MemEntry* entry = view_.find(MemKey::node(id))) {
    auto record = decode_mem_node(id, *entry);
    if (!record.ok()) return std::nullopt;
    best = std::pair{entry->lsn, std::move(*record)};
  }
  uint64_t tables_read = 0;
  for (size_t position : node_sst_candidates(sst_index(), ssts(), id.bytes())) {
    const SstDescriptor& table = ssts()[position];
    std::optional<bool> may_hold = probe_bloom_in_memory(table, id);
    if (!may_hold) return std::nullopt;
    if (!*may_hold) continue;
    // The ordinary read checks the statement deadline before each table.
    if (!check_read_deadline().ok()) return std::nullopt;
    std::optional<TableVersion> version = lookup_in_table_in_memory(table, id);
    if (!version) return std::nullopt;
    ++tables_read;
    if (*version && (!best || (*version)->first > best->first)) best = std::move(*version);
  }
  if (tables_read > 0) sst_cache_->count_hits(tables_read);
  return remember_lookup(std::move(key), false, std::move(best));
}

std::optional<std::vector<EdgeRecord>> Snapshot::node_edges_in_memory(std::string_view edge_type,
                                                                      const core::NodeId& node,
                                                                      EdgeDirection direction) const {
  // The in-edges of a memtable map are found through an inverse index that
  // the ordinary read builds on first use; only a kept one is used here.
  if (direction == EdgeDirection::kIn) {
    for (const std::shared_ptr<const MemMap>* map : {&view_.memtable, &view_.staged_overlay}) {
      if (*map == nullptr || (*map)->empty()) continue;
      if (map != &view_.memtable || !sst_cache_ || !sst_cache_->mem_in_edges.find(*map, edge_type)) {
        return std::nullopt;
      }
    }
  }
  PartnerMerge merge;
  if (!merge_mem_edges(*this, node, edge_type, direction, merge).ok()) return std::nullopt;
  for (size_t position :
       sst_candidates_for_key(sst_index(), ssts(), edge_table_kind(direction), edge_type, node.bytes())) {
    const SstDescriptor& table = ssts()[position];
    std::optional<bool> may_hold = probe_bloom_in_memory(table, node);
    if (!may_hold) return std::nullopt;
    if (!*may_hold) continue;
    if (!sst_cache_) return std::nullopt;
    auto path = sst_object_path(table.path);
    if (!path.ok()) return std::nullopt;
    std::shared_ptr<const EdgeSstReader> reader = sst_cache_->edge_readers().get(*path);
    if (!reader) return std::nullopt;
    auto found = edge_sst_lookup(*reader, node.bytes());
    if (!found.ok()) return std::nullopt;
    if (!*found) continue;
    std::shared_ptr<const EdgePropertyStreams> streams = sst_cache_->edge_streams().get(*path);
    if (!streams) return std::nullopt;
    if (!merge_table_edges(node, edge_type, direction, **found, streams.get(), merge).ok()) return std::nullopt;
  }
  return live_edges(std::move(merge));
}

}  // namespace velkor::storage
