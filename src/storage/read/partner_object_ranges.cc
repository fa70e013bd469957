#include "storage/read/partner_object_ranges.h"

#include <algorithm>

#include "storage/read/snapshot.h"

namespace velkor::storage {
namespace {

// Every range came back whole: a short one means an object shorter than
// its descriptor says.
StorageResult<void> check_whole(const std::string& path, const std::vector<ByteRange>& asked,
                                const std::vector<std::string>& got) {
  for (size_t k = 0; k < asked.size(); ++k) {
    const ByteRange& range = asked[k];
    uint64_t have = k < got.size() ? got[k].size() : 0;
    if (have != range.end - range.start) {
      return core::Err(StorageError::corrupted(path, "ranged read of [" + std::to_string(range.start) + ", " +
                                                         std::to_string(range.end) + ") came back with " +
                                                         std::to_string(have) + " bytes"));
    }
  }
  return {};
}

}  // namespace

StorageResult<std::vector<std::string>> read_object_ranges(const Snapshot& snap, const std::string& path,
                                                           const std::vector<ByteRange>& ranges, uint64_t join_gap) {
  // An object the byte cache holds whole (an edge table a scan read, say)
  // answers from memory.
  if (snap.sst_cache()) {
    if (SharedBytes whole = snap.sst_cache()->held_whole(path)) {
      const bool inside = std::all_of(ranges.begin(), ranges.end(), [&](const ByteRange& range) {
        return range.start <= range.end && range.end <= whole->size();
      });
      if (inside) {
        std::vector<std::string> out;
        out.reserve(ranges.size());
        for (const ByteRange& range : ranges) out.emplace_back(*whole, range.start, range.end - range.start);
        return out;
      }
    }
  }
  auto parsed = ObjectPath::parse(path);
  if (!parsed.ok()) return core::Err(StorageError(std::move(parsed).error()));
  const std::shared_ptr<ObjectStore>& store = snap.view().ns.store;
  // A store that joins ranges by a gap no wider than ours gets them all in
  // one call (a local one then reads them through one open file).
  if (store->range_coalesce_gap() <= join_gap) {
    auto got = store->get_ranges(*parsed, ranges);
    if (!got.ok()) return core::Err(StorageError(std::move(got).error()));
    VELKOR_TRY(check_whole(path, ranges, *got));
    return std::move(got).value();
  }
  std::vector<size_t> order(ranges.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return ranges[a].start < ranges[b].start; });
  std::vector<std::string> out(ranges.size());
  for (size_t first = 0; first < order.size();) {
    // One request for a run of ranges that lie close together.
    size_t last = first + 1;
    uint64_t end = ranges[order[first]].end;
    while (last < order.size() && ranges[order[last]].start <= end + join_gap) {
      end = std::max(end, ranges[order[last]].end);
      ++last;
    }
    std::vector<ByteRange> run;
    for (size_t k = first; k < last; ++k) run.push_back(ranges[order[k]]);
    auto got = store->get_ranges(*parsed, run);
    if (!got.ok()) return core::Err(StorageError(std::move(got).error()));
    VELKOR_TRY(check_whole(path, run, *got));
    for (size_t k = first; k < last; ++k) out[order[k]] = std::move((*got)[k - first]);
    first = last;
  }
  return out;
}

StorageResult<SharedBytes> cached_bytes(const Snapshot& snap, std::string key,
                                        const std::function<StorageResult<SharedBytes>()>& build) {
  if (snap.sst_cache()) {
    if (SharedBytes hit = snap.sst_cache()->lookup_piece(key)) return hit;
  }
  VELKOR_ASSIGN_OR_RETURN(SharedBytes built, build());
  if (snap.sst_cache()) snap.sst_cache()->insert_piece(key, built);
  return built;
}

}  // namespace velkor::storage
