#include "storage/read/partner_presence.h"

#include <algorithm>
#include <array>
#include <map>

#include "core/profile.h"
#include "storage/read/mem_node_versions.h"
#include "storage/read/node_scan_columns.h"
#include "storage/read/partner_fetch.h"
#include "storage/read/partner_label_index.h"
#include "storage/read/partner_object_ranges.h"
#include "storage/read/snapshot.h"

namespace velkor::storage {
namespace {

// The label whose label-index entry lists every row of `table`, if any:
// its ids are then exactly the table's (no row is a tombstone).
std::optional<uint32_t> label_of_every_row(const SstDescriptor& table) {
  if (!table.label_index) return std::nullopt;
  for (const auto& [label, count] : table.label_index->per_label_counts) {
    if (count == table.row_count) return label;
  }
  return std::nullopt;
}

// Rows a table without a Bloom side-car may have for its ids to stand in
// for one (16 bytes each, kept in the byte cache).
constexpr uint64_t kMostListedRows = uint64_t{1} << 16;

// Tests whether one node table may hold an id: by its Bloom side-car; or,
// for a small table written without one (a small flush's), exactly, by
// the ids its label index lists under a label every row carries, or, for
// one without a label index (a small flush of deletions), by its rows read
// whole. For a
// call of many ids the side-car is found once (after the first probe has
// loaded and checked it into the memo), rather than by its path for each
// id.
class TableBloom {
 public:
  TableBloom(const Snapshot& snap, const SstDescriptor& table, size_t ids)
      : snap_(&snap), table_(&table), many_(ids >= kManyIds && table.bloom && snap.sst_cache()) {}

  StorageResult<bool> may_hold(const core::NodeId& id) {
    if (filter_) return filter_->probe(id.data());
    if (!table_->bloom) {
      if (!listed_checked_) VELKOR_TRY(read_listed());
      if (rows_) return row_of(id).has_value();
      if (!listed_) return true;
      return std::binary_search(listed_ids(), listed_ids() + listed_count_, id.bytes());
    }
    VELKOR_ASSIGN_OR_RETURN(bool maybe, snap_->probe_sst_bloom(*table_, id));
    if (many_) {
      many_ = false;
      VELKOR_ASSIGN_OR_RETURN(std::string path, snap_->sst_object_path(table_->bloom->path));
      filter_ = snap_->sst_cache()->bloom_memo.get(path);
    }
    return maybe;
  }

  // The row holding `id` in a table read by its rows.
  std::optional<uint32_t> row_of(const core::NodeId& id) const {
    auto at = std::lower_bound(rows_->ids.begin(), rows_->ids.end(), id);
    if (at == rows_->ids.end() || !(*at == id)) return std::nullopt;
    return static_cast<uint32_t>(at - rows_->ids.begin());
  }
  // The rows of a small table read whole (neither Bloom side-car nor a
  // label listing every row: a later flush's deletions), null otherwise.
  const NodeTableRows* rows() const { return rows_.get(); }

 private:
  using Key = std::array<uint8_t, core::NodeId::kSize>;
  static_assert(sizeof(Key) == 16, "listed ids are 16 bytes each");

  const Key* listed_ids() const { return reinterpret_cast<const Key*>(listed_->data()); }

  StorageResult<void> read_listed() {
    listed_checked_ = true;
    const std::optional<uint32_t> label = label_of_every_row(*table_);
    // Without a label index no side-car tells anything of it: every id
    // in its range would be looked up, reading the table anyway.
    if (!table_->label_index && table_->row_count <= kMostListedRows && snap_->sst_cache()) return read_rows();
    if (!label || table_->row_count > kMostListedRows || !snap_->sst_cache()) return {};
    VELKOR_ASSIGN_OR_RETURN(std::string path, snap_->sst_object_path(table_->path));
    VELKOR_ASSIGN_OR_RETURN(SharedBytes bytes,
                            cached_bytes(*snap_, path + "#listed-row-ids", [&]() -> StorageResult<SharedBytes> {
                              StorageResult<std::optional<LabelIds>> ids = read_label_ids(*snap_, *table_, *label);
                              if (!ids.ok() && !reads_table_instead(ids.error())) {
                                return core::Err(std::move(ids).error());
                              }
                              // Empty when the entry cannot be placed or
                              // read: the table is then taken to hold any id.
                              if (!ids.ok() || !*ids || (*ids)->count != table_->row_count) {
                                return make_shared_bytes(std::string());
                              }
                              return make_shared_bytes(std::string(reinterpret_cast<const char*>((*ids)->first()),
                                                                   (*ids)->count * sizeof(Key)));
                            }));
    if (bytes->empty() && table_->row_count != 0) return {};
    listed_count_ = bytes->size() / sizeof(Key);
    listed_ = std::move(bytes);
    return {};
  }

  // The table's ids, tombstones and labels, kept by the scan cache; used
  // only where its ids ascend, so that they can be searched.
  StorageResult<void> read_rows() {
    NodeTableSource source(*snap_, *table_);
    VELKOR_ASSIGN_OR_RETURN(NodeTableScan scan, node_table_scan(source, true, {}));
    if (scan.rows && scan.rows->with_ids && scan.rows->ascending) rows_ = std::move(scan.rows);
    return {};
  }

  static constexpr size_t kManyIds = 64;
  const Snapshot* snap_;
  const SstDescriptor* table_;
  bool many_;
  std::shared_ptr<const CheckedBloomSidecar> filter_;
  bool listed_checked_ = false;
  std::shared_ptr<const NodeTableRows> rows_;
  SharedBytes listed_;
  size_t listed_count_ = 0;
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
    // Of several tables that may hold it, the newest decides when all its
    // versions are newer than every other's (a node changed since an
    // earlier flush): a live row there is the node's newest version.
    size_t chosen = may_hold.front();
    for (size_t p : may_hold) {
      if (snap.ssts()[p].max_lsn > snap.ssts()[chosen].max_lsn) chosen = p;
    }
    const bool newest = std::all_of(may_hold.begin(), may_hold.end(), [&](size_t p) {
      return p == chosen || snap.ssts()[p].max_lsn < snap.ssts()[chosen].min_lsn;
    });
    if (!newest) continue;
    const SstDescriptor& table = snap.ssts()[chosen];
    const TableBloom& read = blooms[static_cast<size_t>(std::find(tables.begin(), tables.end(), chosen) - tables.begin())];
    if (const NodeTableRows* rows = read.rows()) {
      // A table read by its rows: its row decides a deletion, and a live
      // node when no label is asked.
      if (std::optional<uint32_t> row = read.row_of(id)) {
        if (rows->tombstones[*row] != 0) {
          out[i] = false;
          continue;
        }
        if (!label) {
          out[i] = true;
          continue;
        }
      }
    }
    if (!table.label_index) continue;
    if (label && !label_id) continue;  // a label no node carries: let the lookup say so
    by_table[chosen].push_back(LabelProbe{i, &id});
  }
  for (const auto& [position, probes] : by_table) {
    StorageResult<void> probed = probe_label_index(snap, snap.ssts()[position], label_id, probes, out);
    if (probed.ok()) continue;
    if (!reads_table_instead(probed.error())) return core::Err(std::move(probed).error());
    // What a damaged index said is not trusted: the lookup decides.
    for (const LabelProbe& probe : probes) out[probe.index].reset();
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
