#include "storage/read/partner_object_ranges.h"

#include <algorithm>

#include "storage/read/snapshot.h"

namespace velkor::storage {

namespace {

// Ranges further apart than this are read by separate requests: the store
// would otherwise read (and copy) everything between them.
constexpr uint64_t kJoinGap = 64 * 1024;

}  // namespace

StorageResult<std::vector<std::string>> read_object_ranges(const Snapshot& snap, const std::string& path,
                                                           const std::vector<ByteRange>& ranges) {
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
    while (last < order.size() && ranges[order[last]].start <= end + kJoinGap) {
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

}  // namespace velkor::storage
