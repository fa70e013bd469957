#include "storage/read/partner_presence.h"

#include <algorithm>
#include <map>

#include "core/profile.h"
#include "storage/read/mem_node_versions.h"
#include "storage/read/partner_fetch.h"
#include "storage/read/partner_label_index.h"
#include "storage/read/snapshot.h"

namespace velkor::storage {
namespace {

// Tests one node table's Bloom side-car. For a call of many ids the
// side-car is found once (after the first probe has loaded and checked it
// into the memo), rather than by its path for each id.
class TableBloom {
 public:
  TableBloom(const Snapshot& snap, const SstDescriptor& table, size_t ids)
      : snap_(&snap), table_(&table), many_(ids >= kManyIds && table.bloom && snap.sst_cache()) {}

  StorageResult<bool> may_hold(const core::NodeId& id) {
    if (filter_) return filter_->probe(id.data());
    VELKOR_ASSIGN_OR_RETURN(bool maybe, snap_->probe_sst_bloom(*table_, id));
    if (many_) {
      many_ = false;
      VELKOR_ASSIGN_OR_RETURN(std::string path, snap_->sst_object_path(table_->bloom->path));
      filter_ = snap_->sst_cache()->bloom_memo.get(path);
    }
    return maybe;
  }

 private:
  static constexpr size_t kManyIds = 64;
  const Snapshot* snap_;
  const SstDescriptor* table_;
  bool many_;
  std::shared_ptr<const CheckedBloomSidecar> filter_;
};

}  // namespace

StorageResult<std::vector<std::optional<bool>>> partner_presence(const Snapshot& snap,
                                                                 std::span<const core::NodeId> ids,
                                                                 std::optional<std::string_view> label) {
  core::profile::ProfileSpan span("partner_presence");
  std::vector<std::optional<bool>> out(ids.size());
  std::optional<uint32_t> label_id;
  if (label) label_id = snap.label_dict().lookup(*label);
  std::vector<size_t> tables = snap.all_node_sst_positions();
  std::vector<TableBloom> blooms;
  for (size_t position : tables) blooms.emplace_back(snap, snap.ssts()[position], ids.size());
  // Memory records tested for the label: decoded once per memtable map
  // where that costs no more than decoding each read one.
  std::shared_ptr<const MemNodeVersions> committed;
  if (label) {
    VELKOR_ASSIGN_OR_RETURN(committed, committed_mem_node_versions_for(snap, ids.size()));
  }
  std::map<size_t, std::vector<LabelProbe>> by_table;
  std::vector<size_t> may_hold;
  for (size_t i = 0; i < ids.size(); ++i) {
    const core::NodeId& id = ids[i];
    may_hold.clear();
    for (size_t t = 0; t < tables.size(); ++t) {
      const SstDescriptor& table = snap.ssts()[tables[t]];
      if (id.bytes() < table.min_key || table.max_key < id.bytes()) continue;
      VELKOR_ASSIGN_OR_RETURN(bool maybe, blooms[t].may_hold(id));
      if (maybe) may_hold.push_back(tables[t]);
    }
    if (const MemEntry* entry = snap.view().find(MemKey::node(id))) {
      bool newer_table = std::any_of(may_hold.begin(), may_hold.end(),
                                     [&](size_t p) { return snap.ssts()[p].max_lsn >= entry->lsn; });
      if (newer_table) continue;
      if (entry->value.is_tombstone()) {
        out[i] = false;
      } else if (!label) {
        out[i] = true;
      } else if (const NodeRecord* kept = committed ? committed->record_of(id, *entry) : nullptr) {
        out[i] = kept->has_label(*label);
      } else {
        VELKOR_ASSIGN_OR_RETURN(std::optional<NodeRecord> record, snap.decode_mem_node(id, *entry));
        out[i] = record && record->has_label(*label);
      }
      continue;
    }
    if (may_hold.empty()) {
      out[i] = false;
      continue;
    }
    if (may_hold.size() > 1) continue;
    const SstDescriptor& table = snap.ssts()[may_hold.front()];
    if (!table.label_index) continue;
    if (label && !label_id) continue;  // a label no node carries: let the lookup say so
    by_table[may_hold.front()].push_back(LabelProbe{i, &id});
  }
  for (const auto& [position, probes] : by_table) {
    VELKOR_TRY(probe_label_index(snap, snap.ssts()[position], label_id, probes, out));
  }
  return out;
}

StorageResult<std::vector<bool>> partners_present(const Snapshot& snap, std::span<const core::NodeId> ids,
                                                  std::optional<std::string_view> label) {
  VELKOR_ASSIGN_OR_RETURN(std::vector<std::optional<bool>> decided, partner_presence(snap, ids, label));
  std::vector<core::NodeId> undecided;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (!decided[i]) undecided.push_back(ids[i]);
  }
  PartnerNodes nodes;
  VELKOR_TRY(fetch_partner_nodes(snap, label, undecided, nodes));
  std::vector<bool> out(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    if (decided[i]) {
      out[i] = *decided[i];
      continue;
    }
    const std::optional<NodeRecord>* found = nodes.find(ids[i]);
    out[i] = found != nullptr && found->has_value();
  }
  return out;
}

StorageResult<bool> node_present(const Snapshot& snap, const core::NodeId& id, std::optional<std::string_view> label) {
  VELKOR_ASSIGN_OR_RETURN(std::vector<bool> present, partners_present(snap, std::span(&id, 1), label));
  return bool(present.front());
}

}  // namespace velkor::storage
