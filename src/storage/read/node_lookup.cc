// Snapshot::lookup_node: the point read of a node under a label, through
// the snapshot's l1 map, the session's node cache, then the memtable view
// and every node table whose key range holds the id.
#include <arrow/type.h>
#include <parquet/metadata.h>

#include "core/profile.h"
#include "storage/namespace_paths.h"
#include "storage/read/snapshot.h"
#include "storage/read/written_label_def.h"
#include "storage/sst/node_sst_schema.h"
#include "storage/sst/node_table_range_reader.h"
#include "storage/sst/table_validation.h"

namespace velkor::storage {
namespace {

using TableVersion = std::optional<std::pair<uint64_t, std::optional<NodeRecord>>>;

TableVersion from_row_state(NodeRowState state) {
  if (auto* tomb = std::get_if<NodeRowTombstone>(&state)) return std::pair{tomb->lsn, std::optional<NodeRecord>()};
  if (auto* live = std::get_if<NodeRowLive>(&state)) {
    NodeRecord record{core::NodeId(live->id), std::move(live->labels), std::move(live->properties), live->lsn,
                      live->schema_version};
    return std::pair{live->lsn, std::optional<NodeRecord>(std::move(record))};
  }
  return std::nullopt;
}

}  // namespace

StorageResult<core::LabelDef> Snapshot::table_label_def(const SstDescriptor& table, const SharedBytes& bytes) const {
  VELKOR_ASSIGN_OR_RETURN(std::string path, sst_object_path(table.path));
  if (sst_cache_) {
    if (auto memo = sst_cache_->written_label_memo.get(path)) return *memo;
  }
  // Checked once per object: the memo below holds only checked tables.
  VELKOR_ASSIGN_OR_RETURN(auto metadata, node_table_metadata(table.path, bytes));
  VELKOR_ASSIGN_OR_RETURN(auto file_schema, node_table_arrow_schema(*metadata));
  VELKOR_ASSIGN_OR_RETURN(core::LabelDef def, written_label_def(*file_schema, label_def_or_empty(schema(), table.scope)));
  VELKOR_TRY(check_node_table(table.path, table, bytes->size(), *metadata, *file_schema, def.properties));
  if (sst_cache_) sst_cache_->written_label_memo.insert(path, std::make_shared<const core::LabelDef>(def));
  return def;
}

StorageResult<std::optional<std::pair<uint64_t, std::optional<NodeRecord>>>> Snapshot::lookup_in_table(
    const SstDescriptor& table, const core::NodeId& id) const {
  VELKOR_ASSIGN_OR_RETURN(std::string path, sst_object_path(table.path));
  if (table.size_bytes >= ranged_read_threshold_) return ranged_node_table_read(table, path, id);
  VELKOR_ASSIGN_OR_RETURN(SharedBytes bytes, fetch_object_cached(table));
  VELKOR_ASSIGN_OR_RETURN(core::LabelDef def, table_label_def(table, bytes));
  VELKOR_ASSIGN_OR_RETURN(NodeSstReader reader, open_node_sst(def, bytes));
  VELKOR_ASSIGN_OR_RETURN(NodeRowState state, find_node_in_sst(reader, reader.label.properties, id.bytes(),
                                                               label_dict().names(), table.scope));
  return from_row_state(std::move(state));
}

StorageResult<std::optional<std::pair<uint64_t, std::optional<NodeRecord>>>> Snapshot::ranged_node_table_read(
    const SstDescriptor& table, const std::string& path, const core::NodeId& id) const {
  if (sst_cache_) {
    if (SharedBytes bytes = sst_cache_->lookup(path)) {
      VELKOR_ASSIGN_OR_RETURN(core::LabelDef def, table_label_def(table, bytes));
      VELKOR_ASSIGN_OR_RETURN(NodeSstReader reader, open_node_sst(def, bytes));
      VELKOR_ASSIGN_OR_RETURN(NodeRowState state, find_node_in_sst(reader, reader.label.properties, id.bytes(),
                                                                   label_dict().names(), table.scope));
      return from_row_state(std::move(state));
    }
  }
  std::shared_ptr<const parquet::FileMetaData> memo = sst_cache_ ? sst_cache_->node_reader_memo.get(path) : nullptr;
  auto parsed = ObjectPath::parse(path);
  if (!parsed.ok()) return core::Err(StorageError(std::move(parsed).error()));
  NodeTableRangeReader range{view_.ns.store, *parsed, table.size_bytes,
                             std::const_pointer_cast<parquet::FileMetaData>(memo)};
  std::shared_ptr<parquet::FileMetaData> metadata = range.metadata;
  if (!metadata) {
    auto fetched = fetch_node_sst_metadata(range);
    if (!fetched.ok()) {
      return core::Err(StorageError::invariant("parquet open async " + path + ": " + fetched.error().message()));
    }
    metadata = std::move(fetched).value();
    range.metadata = metadata;
  }
  VELKOR_ASSIGN_OR_RETURN(auto file_schema, node_table_arrow_schema(*metadata));
  VELKOR_ASSIGN_OR_RETURN(core::LabelDef def, written_label_def(*file_schema, label_def_or_empty(schema(), table.scope)));
  if (!memo) VELKOR_TRY(check_node_table(table.path, table, table.size_bytes, *metadata, *file_schema, def.properties));
  int expected = node_sst_schema(def.properties)->num_fields();
  if (file_schema->num_fields() != expected) {
    return core::Err(StorageError::corrupted(path, "node SST has " + std::to_string(file_schema->num_fields()) +
                                                       " columns, expected " + std::to_string(expected)));
  }
  auto file = node_table_range_file(range);
  VELKOR_ASSIGN_OR_RETURN(NodeRowState state, find_node_in_sst_ranged(file, metadata, def.properties, id.bytes(),
                                                                      label_dict().names(), table.scope));
  if (sst_cache_) sst_cache_->node_reader_memo.insert(path, metadata);
  return from_row_state(std::move(state));
}

StorageResult<std::optional<NodeRecord>> Snapshot::lookup_node(std::string_view label, const core::NodeId& id) const {
  return lookup_node_as(label, id);
}

StorageResult<std::optional<NodeRecord>> Snapshot::lookup_node_any_label(const core::NodeId& id) const {
  return lookup_node_as(std::nullopt, id);
}

StorageResult<std::optional<NodeRecord>> Snapshot::lookup_node_as(std::optional<std::string_view> label,
                                                                   const core::NodeId& id) const {
  core::profile::ProfileSpan span("Snapshot::lookup_node");
  // A label-free lookup is cached under a key that starts with a NUL byte,
  // which no label name written through the API carries.
  L1Key key{label ? std::string(*label) : std::string("\0*", 2), id};
  {
    std::lock_guard lock(l1_mutex_);
    if (!l1_nodes_.empty()) {
      if (auto found = l1_nodes_.find(key); found != l1_nodes_.end()) {
        core::profile::record("Snapshot::lookup_node.l1_hit", 0);
        return found->second;
      }
    }
  }
  if (node_cache_) {
    if (std::optional<CachedNode> hit = node_cache_->get(NodeCacheKey{version(), key.label, id})) {
      core::profile::record("Snapshot::lookup_node.l2_hit", 0);
      std::lock_guard lock(l1_mutex_);
      l1_nodes_.insert_or_assign(key, *hit);
      return *hit;
    }
  }

  TableVersion best;
  {
    core::profile::ProfileSpan by_id("Snapshot::lookup_node_by_id");
    if (const MemEntry* entry = view_.find(MemKey::node(id))) {
      VELKOR_ASSIGN_OR_RETURN(std::optional<NodeRecord> record, decode_mem_node(id, *entry));
      best = std::pair{entry->lsn, std::move(record)};
    }
    for (size_t position : node_sst_candidates(sst_index(), ssts(), id.bytes())) {
      const SstDescriptor& table = ssts()[position];
      VELKOR_ASSIGN_OR_RETURN(bool may_hold, probe_sst_bloom(table, id));
      if (!may_hold) continue;
      VELKOR_ASSIGN_OR_RETURN(TableVersion version, in_node_table(table.path, lookup_in_table(table, id)));
      if (version && (!best || version->first > best->first)) best = std::move(version);
    }
  }

  CachedNode answer;
  if (best && best->second && (!label || best->second->has_label(*label))) answer = std::move(best->second);
  {
    std::lock_guard lock(l1_mutex_);
    l1_nodes_.insert_or_assign(key, answer);
  }
  if (node_cache_) node_cache_->insert(NodeCacheKey{version(), std::move(key.label), id}, answer);
  return answer;
}

}  // namespace velkor::storage
