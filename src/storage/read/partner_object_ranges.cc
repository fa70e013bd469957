#include "storage/read/partner_object_ranges.h"

#include "storage/read/snapshot.h"

namespace velkor::storage {

StorageResult<std::vector<std::string>> read_object_ranges(const Snapshot& snap, const std::string& path,
                                                           const std::vector<ByteRange>& ranges) {
  auto parsed = ObjectPath::parse(path);
  if (!parsed.ok()) return core::Err(StorageError(std::move(parsed).error()));
  auto got = snap.view().ns.store->get_ranges(*parsed, ranges);
  if (!got.ok()) return core::Err(StorageError(std::move(got).error()));
  for (size_t i = 0; i < ranges.size(); ++i) {
    uint64_t want = ranges[i].end - ranges[i].start;
    if (i >= got->size() || (*got)[i].size() != want) {
      return core::Err(StorageError::corrupted(
          path, "ranged read of [" + std::to_string(ranges[i].start) + ", " + std::to_string(ranges[i].end) +
                    ") came back with " + std::to_string(i < got->size() ? (*got)[i].size() : 0) + " bytes"));
    }
  }
  return std::move(got).value();
}

}  // namespace velkor::storage
