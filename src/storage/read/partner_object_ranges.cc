#include "storage/read/partner_object_ranges.h"

#include <algorithm>

#include "storage/read/snapshot.h"

namespace velkor::storage {

StorageResult<std::vector<std::string>> read_object_ranges(const Snapshot& snap, const std::string& path,
                                                           const std::vector<ByteRange>& ranges, uint64_t join_gap) {
  auto parsed = ObjectPath::parse(path);
  if (!parsed.ok()) return core::Err(StorageError(std::move(parsed).error()));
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
    auto got = snap.view().ns.store->get_ranges(*parsed, run);
    if (!got.ok()) return core::Err(StorageError(std::move(got).error()));
    for (size_t k = first; k < last; ++k) {
      const ByteRange& range = ranges[order[k]];
      size_t at = k - first;
      uint64_t have = at < got->size() ? (*got)[at].size() : 0;
      if (have != range.end - range.start) {
        return core::Err(StorageError::corrupted(path, "ranged read of [" + std::to_string(range.start) + ", " +
                                                           std::to_string(range.end) + ") came back with " +
                                                           std::to_string(have) + " bytes"));
      }
      out[order[k]] = std::move((*got)[at]);
    }
    first = last;
  }
  return out;
}

StorageResult<SharedBytes> cached_bytes(const Snapshot& snap, std::string key,
                                        const std::function<StorageResult<SharedBytes>()>& build) {
  if (snap.sst_cache()) {
    if (SharedBytes hit = snap.sst_cache()->objects().get(key)) return hit;
  }
  VELKOR_ASSIGN_OR_RETURN(SharedBytes built, build());
  if (snap.sst_cache()) snap.sst_cache()->objects().insert(std::move(key), built);
  return built;
}

}  // namespace velkor::storage
