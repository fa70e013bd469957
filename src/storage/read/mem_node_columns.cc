/*
 * Decodes the node entries of a memtable map into columns that share one row number per node. A
 * build walks the map beside the columns of an earlier build, copies the rows whose id and LSN are
 * unchanged, and decodes the remaining puts in parts on the scan threads. Properties nobody has
 * asked for yet are decoded later by columns(), which adds them to the same object under its
 * mutex. Rows point at entries inside the map, so the map has to outlive every such call.
 */
#include "storage/read/mem_node_columns.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "core/profile.h"
#include "core/switches.h"
#include "core/write_record.h"
#include "storage/read/mem_node_walk.h"
#include "storage/read/read_deadline.h"
#include "storage/read/snapshot.h"
#include "storage/read/spread_reads.h"
#include "storage/read/sst_cache.h"

namespace velkor::storage {
namespace {

// Rows per decoding task: enough to outweigh handing a part to a thread.
constexpr size_t kPartRows = 16384;

// Decodes `rows` (ascending rows of `entries`) in parts on the scan threads:
// `take(row, record)` is given each live row's record, decoded for `names`
// alone. The first fault, if any.
template <class Take>
StorageResult<void> decode_rows(const Snapshot& snapshot, const std::vector<core::NodeId>& ids,
                                const std::vector<const MemEntry*>& entries, std::span<const uint32_t> rows,
                                std::span<const std::string> names, const Take& take) {
  // Rounded up: 40000 rows make parts of 16384, 16384 and 7232. No rows make no parts, and the
  // call succeeds without decoding.
  const size_t parts = (rows.size() + kPartRows - 1) / kPartRows;
  // One slot per part, written by that part alone, so the threads need no lock.
  std::vector<std::optional<StorageError>> failed(parts);
  spread_reads(snapshot, parts, [&](size_t p) {
    // Reused for all rows of the part; `take` may move values out of it, as nothing reads them
    // afterwards.
    core::NodeWriteRecord scratch;
    const size_t end = std::min(rows.size(), (p + 1) * kPartRows);
    for (size_t i = p * kPartRows; i < end; ++i) {
      if (i % 1024 == 1023) {
        if (auto deadline = check_read_deadline(); !deadline.ok()) {
          failed[p] = std::move(deadline).error();
          return;
        }
      }
      const uint32_t row = rows[i];
      const MemEntry& entry = *entries[row];
      // The row keeps whatever the caller filled in beforehand.
      if (entry.value.is_tombstone()) continue;
      auto decoded = core::decode_node_json_projected(entry.value.record(), names, scratch);
      if (!decoded.ok()) {
        failed[p] = StorageError::undecodable_node(ids[row], std::move(decoded).error());
        return;
      }
      take(row, scratch);
    }
  });
  // A failing part stops only itself. The fault returned is that of the lowest-numbered part, not
  // of the one that failed first in time.
  for (std::optional<StorageError>& error : failed) {
    if (error) return core::Err(std::move(*error));
  }
  return {};
}

// Empty columns of `rows` rows for each of `names`.
std::vector<MemNodeColumns::Column> empty_columns(size_t count, size_t rows) {
  std::vector<MemNodeColumns::Column> out(count);
  for (MemNodeColumns::Column& column : out) {
    // Sized before the threads start, so that they write to separate rows and no vector is
    // reallocated under them.
    column.values.resize(rows);
    column.present.assign(rows, 0);
  }
  return out;
}

// Moves each of `names` out of `record` into row `row` of `columns`.
void place_values(core::NodeWriteRecord& record, std::span<const std::string> names,
                  std::vector<MemNodeColumns::Column>& columns, uint32_t row) {
  for (size_t c = 0; c < names.size(); ++c) {
    auto it = record.properties.find(names[c]);
    if (it == record.properties.end()) continue;
    // The value is moved, so `names` must not repeat: a second column of the same name would
    // receive a moved-from value. Both callers pass distinct names.
    columns[c].values[row] = std::move(it->second);
    columns[c].present[row] = 1;
  }
}

}  // namespace

// Takes what is kept under the lock, decodes the rest without it, then locks again to publish.
// Published columns are never replaced or erased, so the pointers handed out stay shared by all
// callers.
StorageResult<std::vector<std::shared_ptr<const MemNodeColumns::Column>>> MemNodeColumns::columns(
    const Snapshot& snapshot, std::span<const std::string> names) const {
  std::vector<std::shared_ptr<const Column>> out(names.size());
  std::vector<std::string> missing;
  {
    std::lock_guard lock(mutex_);
    for (size_t c = 0; c < names.size(); ++c) {
      auto found = columns_.find(names[c]);
      if (found != columns_.end()) {
        out[c] = found->second;
      } else if (std::find(missing.begin(), missing.end(), names[c]) == missing.end()) {
        // Each missing name is listed once. For names a, b, b with a kept, only b is decoded, and
        // the last loop fills both of its places.
        missing.push_back(names[c]);
      }
    }
  }
  if (missing.empty()) {
    core::profile::record("storage::mem_node_columns.values_reused", 0);
    return out;
  }
  core::profile::record("storage::mem_node_columns.values_decoded", 0);
  std::vector<Column> built = empty_columns(missing.size(), size());
  std::vector<uint32_t> rows(size());
  for (uint32_t r = 0; r < rows.size(); ++r) rows[r] = r;
  // A fault returns here, before columns_ is touched, so no half-filled column can be seen.
  VELKOR_TRY(decode_rows(snapshot, ids, entries_, rows, missing,
                         [&](uint32_t row, core::NodeWriteRecord& record) { place_values(record, missing, built, row); }));
  std::lock_guard lock(mutex_);
  for (size_t m = 0; m < missing.size(); ++m) {
    // Another statement may have decoded it meanwhile: the first kept wins.
    auto [at, inserted] = columns_.try_emplace(missing[m], nullptr);
    if (inserted) at->second = std::make_shared<const Column>(std::move(built[m]));
  }
  for (size_t c = 0; c < names.size(); ++c) {
    if (!out[c]) out[c] = columns_.at(names[c]);
  }
  return out;
}

std::map<std::string, std::shared_ptr<const MemNodeColumns::Column>> MemNodeColumns::kept_columns() const {
  // Copies the map of pointers, not the values; columns added later do not show up in the copy.
  std::lock_guard lock(mutex_);
  return columns_;
}

StorageResult<std::shared_ptr<MemNodeColumns>> build_mem_node_columns(const MemMap& map, const Snapshot& snapshot,
                                                                     const MemNodeColumns* before) {
  auto out = std::make_shared<MemNodeColumns>();
  // Per row: its row in `before` (the same id and LSN), or none.
  constexpr uint32_t kFresh = UINT32_MAX;
  std::vector<uint32_t> carried;
  size_t known = 0;  // the next row of `before` to compare
  VELKOR_TRY(walk_mem_nodes(map, [&](const core::NodeId& id, const MemEntry& entry) -> StorageResult<void> {
    out->ids.push_back(id);
    out->lsns.push_back(entry.lsn);
    // Points into the map itself, which is why columns() needs the map alive.
    out->entries_.push_back(&entry);
    uint32_t from = kFresh;
    if (before != nullptr) {
      while (known < before->ids.size() && before->ids[known] < id) ++known;
      // Both id lists ascend, so `known` only moves forward and the match is a single pass. If
      // `before` has ids 1, 3, 5 and the map has 1, 2, 3 with a new LSN on 3, then row 0 carries
      // from row 0 while rows 1 and 2 are fresh.
      if (known < before->ids.size() && before->ids[known] == id && before->lsns[known] == entry.lsn) {
        from = static_cast<uint32_t>(known);
      }
    }
    carried.push_back(from);
    return {};
  }));
  const size_t n = out->ids.size();
  out->schema_versions.assign(n, 0);
  // Tombstone is the starting state of every row; rows that hold a put are overwritten below.
  out->label_sets.assign(n, MemNodeColumns::kTombstone);
  // Label sets by their ids: the few distinct lists a map's records carry.
  std::map<std::vector<uint32_t>, uint32_t> set_index;
  auto set_of = [&](const std::vector<uint32_t>& labels) {
    // The number offered is that of the next set and is used only if the list is new. Lists are
    // compared in order, so 1, 2 and 2, 1 are two sets.
    auto [at, inserted] = set_index.try_emplace(labels, static_cast<uint32_t>(out->sets.size()));
    if (inserted) out->sets.push_back(labels);
    return at->second;
  };
  std::vector<uint32_t> fresh;
  for (uint32_t r = 0; r < n; ++r) {
    if (carried[r] == kFresh) {
      // A fresh tombstone needs no decoding and keeps the defaults set above.
      if (out->entries_[r]->value.is_put()) fresh.push_back(r);
      continue;
    }
    out->schema_versions[r] = before->schema_versions[carried[r]];
    const uint32_t set = before->label_sets[carried[r]];
    // Set numbers belong to one build, so the list is looked up again instead of copying its old
    // number.
    if (set != MemNodeColumns::kTombstone) out->label_sets[r] = set_of(before->sets[set]);
  }
  // The values decoded for the earlier map are carried over with their
  // rows; fresh rows are decoded for them and for their labels at once.
  std::map<std::string, std::shared_ptr<const MemNodeColumns::Column>> earlier;
  // Taken once, so the names and columns used below agree even if another statement adds to
  // `before` meanwhile.
  if (before != nullptr) earlier = before->kept_columns();
  std::vector<std::string> names;
  std::vector<MemNodeColumns::Column> values = empty_columns(earlier.size(), n);
  size_t c = 0;
  for (const auto& [name, column] : earlier) {
    names.push_back(name);
    for (uint32_t r = 0; r < n; ++r) {
      if (carried[r] == kFresh || column->present[carried[r]] == 0) continue;
      // Copied, not moved: other statements may still be reading the earlier columns.
      values[c].values[r] = column->values[carried[r]];
      values[c].present[r] = 1;
    }
    ++c;
  }
  // Label lists are decoded into per-row slots first: sets are numbered
  // on this thread afterwards.
  std::vector<std::vector<uint32_t>> fresh_labels(fresh.size());
  std::vector<uint32_t> fresh_at(n, 0);
  // The inverse of `fresh`: if rows 2 and 7 are fresh, fresh_at[2] is 0 and fresh_at[7] is 1. The
  // zeros of other rows are never read.
  for (uint32_t i = 0; i < fresh.size(); ++i) fresh_at[fresh[i]] = i;
  // Runs even when `names` is empty, as in a first build, because the labels and schema versions
  // of fresh rows come from here.
  VELKOR_TRY(decode_rows(snapshot, out->ids, out->entries_, fresh, names,
                         [&](uint32_t row, core::NodeWriteRecord& record) {
                           out->schema_versions[row] = record.schema_version;
                           fresh_labels[fresh_at[row]] = std::move(record.labels);
                           place_values(record, names, values, row);
                         }));
  for (uint32_t i = 0; i < fresh.size(); ++i) out->label_sets[fresh[i]] = set_of(fresh_labels[i]);
  for (size_t k = 0; k < names.size(); ++k) {
    // No lock is taken, as no other thread can reach `out` yet.
    out->columns_.emplace(names[k], std::make_shared<const MemNodeColumns::Column>(std::move(values[k])));
  }
  return out;
}

StorageResult<std::shared_ptr<const MemNodeColumns>> MemNodeColumnsCache::get(const std::shared_ptr<const MemMap>& map,
                                                                              const Snapshot& snapshot, bool* reused) {
  // The most recent build, of any map: what it decoded spares this build
  // the entries both maps share.
  std::shared_ptr<const MemNodeColumns> earlier;
  if (auto kept = kept_.find(map, {}, &earlier)) {
    if (reused != nullptr) *reused = true;
    return kept;
  }
  if (reused != nullptr) *reused = false;
  // `earlier` owns the old columns for the length of the build, even if the cache drops them
  // meanwhile.
  VELKOR_ASSIGN_OR_RETURN(std::shared_ptr<MemNodeColumns> built, build_mem_node_columns(*map, snapshot, earlier.get()));
  std::shared_ptr<const MemNodeColumns> columns = std::move(built);
  kept_.keep(map, {}, columns);
  return columns;
}

bool mem_node_columns_enabled(const Snapshot& snapshot) {
  return snapshot.view().memtable && snapshot.sst_cache() && core::switch_on("VELKOR_MEMTABLE_COLUMNS");
}

StorageResult<std::shared_ptr<const MemNodeColumns>> committed_mem_node_columns(const Snapshot& snapshot) {
  bool reused = false;
  VELKOR_ASSIGN_OR_RETURN(std::shared_ptr<const MemNodeColumns> columns,
                          snapshot.sst_cache()->mem_node_columns.get(snapshot.view().memtable, snapshot, &reused));
  core::profile::record(reused ? "storage::mem_node_columns.reused" : "storage::mem_node_columns.built", 0);
  return columns;
}

}  // namespace velkor::storage
