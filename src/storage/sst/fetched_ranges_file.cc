#include "storage/sst/fetched_ranges_file.h"

#include <algorithm>
#include <string>

namespace velkor::storage {

FetchedRangesFile::FetchedRangesFile(uint64_t size, std::vector<FetchedRange> ranges)
    : size_(size), ranges_(std::move(ranges)) {
  std::sort(ranges_.begin(), ranges_.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
}

arrow::Result<std::shared_ptr<arrow::Buffer>> FetchedRangesFile::ReadAt(int64_t position, int64_t nbytes) {
  if (position < 0 || nbytes < 0) return arrow::Status::Invalid("negative read range");
  const uint64_t start = static_cast<uint64_t>(position);
  const uint64_t end = std::min<uint64_t>(start + static_cast<uint64_t>(nbytes), size_);
  if (start >= end) return std::make_shared<arrow::Buffer>(nullptr, 0);
  // The last range starting at or before `start` first; an earlier, longer
  // one may cover it too.
  auto after = std::upper_bound(ranges_.begin(), ranges_.end(), start,
                                [](uint64_t at, const FetchedRange& range) { return at < range.start; });
  for (auto it = after; it != ranges_.begin();) {
    --it;
    const uint64_t range_end = it->start + static_cast<uint64_t>(it->bytes->size());
    if (end <= range_end) {
      return arrow::SliceBuffer(it->bytes, static_cast<int64_t>(start - it->start), static_cast<int64_t>(end - start));
    }
  }
  return arrow::Status::IOError("read of [" + std::to_string(start) + ", " + std::to_string(end) +
                                ") outside the fetched ranges");
}

}  // namespace velkor::storage
