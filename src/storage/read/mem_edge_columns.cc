/*
 * Lays the edge keys of one type in a memtable map out as parallel columns, and sorts long id
 * lists on the scan threads. A read enters through committed_mem_edge_columns, which gives null
 * when the columns do not serve and otherwise asks the snapshot's cache. On a miss the cache walks
 * the type's key range once, gathers the ends of live edges and has sort_unique_ids order them. A
 * failed build returns before anything is kept, so the next read starts afresh.
 */
#include "storage/read/mem_edge_columns.h"

#include <algorithm>

#include "core/profile.h"
#include "storage/read/mem_node_columns.h"
#include "storage/read/read_deadline.h"
#include "storage/read/snapshot.h"
#include "storage/read/spread_reads.h"
#include "storage/read/sst_cache.h"

namespace velkor::storage {
namespace {

constexpr uint32_t kDeadlineStride = 1024;

// pairs, lsns and live grow together, so one index addresses the same key in all three. Tombstones
// take a row as well, but add nothing to live_count or live_ends.
StorageResult<MemEdgeColumns> build_mem_edge_columns(const MemMap& map, std::string_view type, const Snapshot& snap) {
  MemEdgeColumns out;
  uint32_t since_check = 0;
  for (auto it = map.lower_bound(MemKey::edge(std::string(type), core::NodeId(), core::NodeId())); it.valid();
       it.next()) {
    const MemKey& key = it.key();
    if (!key.is_edge() || key.edge_type != type) break;
    if (++since_check == kDeadlineStride) {
      since_check = 0;
      VELKOR_TRY(check_read_deadline());
    }
    const bool live = it.value().value.is_put();
    out.pairs.emplace_back(key.src(), key.dst);
    out.lsns.push_back(it.value().lsn);
    out.live.push_back(live ? 1 : 0);
    out.live_count += live ? 1 : 0;
  }
  // Keys come grouped by source: a source is listed once per run of its keys.
  out.live_ends.reserve(out.live_count + out.live_count / 4);
  const core::NodeId* last_source = nullptr;
  for (size_t i = 0; i < out.pairs.size(); ++i) {
    if (out.live[i] == 0) continue;
    // Live edges (1,5), (1,7), (2,5) append 1, 5, 7, 2, 5, which the sort below turns into 1, 2,
    // 5, 7.
    if (last_source == nullptr || *last_source != out.pairs[i].first) out.live_ends.push_back(out.pairs[i].first);
    last_source = &out.pairs[i].first;
    out.live_ends.push_back(out.pairs[i].second);
  }
  sort_unique_ids(snap, out.live_ends);
  return out;
}

}  // namespace

void sort_unique_ids(const Snapshot& snap, std::vector<core::NodeId>& ids) {
  constexpr size_t kMinPart = size_t{1} << 16;
  constexpr size_t kMostParts = 16;
  // Fewer than 131072 ids give under two parts and are sorted in place. 200000 ids give 3 parts of
  // at most 66667; the merges then cover 133334 ids, and after that the whole list.
  const size_t parts = std::min(kMostParts, ids.size() / kMinPart);
  if (parts < 2) {
    std::sort(ids.begin(), ids.end());
  } else {
    const size_t part = (ids.size() + parts - 1) / parts;
    // Clamped to the end, because the rounded-up part size can carry the last bounds past the
    // list.
    auto at = [&](size_t i) { return ids.begin() + static_cast<std::ptrdiff_t>(std::min(i, ids.size())); };
    spread_reads(snap, parts, [&](size_t p) { std::sort(at(p * part), at((p + 1) * part)); });
    for (size_t width = part; width < ids.size(); width *= 2) {
      for (size_t start = 0; start + width < ids.size(); start += 2 * width) {
        std::inplace_merge(at(start), at(start + width), at(start + 2 * width));
      }
    }
  }
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

StorageResult<std::shared_ptr<const MemEdgeColumns>> MemEdgeColumnsCache::get(const std::shared_ptr<const MemMap>& map,
                                                                              std::string_view type,
                                                                              const Snapshot& snap) {
  if (auto kept = kept_.find(map, type)) {
    core::profile::record("storage::mem_edge_columns.reused", 0);
    return kept;
  }
  core::profile::record("storage::mem_edge_columns.built", 0);
  VELKOR_ASSIGN_OR_RETURN(MemEdgeColumns built, build_mem_edge_columns(*map, type, snap));
  auto columns = std::make_shared<const MemEdgeColumns>(std::move(built));
  kept_.keep(map, type, columns);
  return columns;
}

StorageResult<std::shared_ptr<const MemEdgeColumns>> committed_mem_edge_columns(const Snapshot& snap,
                                                                                std::string_view type) {
  // This test also guards the next line, which dereferences the cache bundle.
  if (!mem_node_columns_enabled(snap)) return std::shared_ptr<const MemEdgeColumns>();
  return snap.sst_cache()->mem_edge_columns.get(snap.view().memtable, type, snap);
}

}  // namespace velkor::storage
