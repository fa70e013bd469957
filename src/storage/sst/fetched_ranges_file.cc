/*
 * Serves positioned reads from a list of byte ranges sorted by start, each holding its bytes from
 * the beginning or filled by a callback. A read is clipped to the object's size, matched to one
 * range that covers it whole, and answered with a slice of that range's buffer. The list keeps its
 * order after construction, so an index names the same range and lock on every thread.
 */
#include "storage/sst/fetched_ranges_file.h"

#include <algorithm>
#include <string>

namespace velkor::storage {
namespace {

// Gives ReadAt the order its binary search needs. Ranges with equal starts may land either way
// round, since ReadAt goes on to earlier entries when one is too short.
template <class R>
void sort_by_start(std::vector<R>& ranges) {
  std::sort(ranges.begin(), ranges.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
}

}  // namespace

FetchedRangesFile::FetchedRangesFile(uint64_t size, std::vector<FetchedRange> ranges) : size_(size) {
  for (FetchedRange& range : ranges) {
    // The end is taken from the buffer's length before the buffer is moved away, so each buffer
    // must be non-null.
    const uint64_t end = range.start + static_cast<uint64_t>(range.bytes->size());
    ranges_.push_back(Range{range.start, end, std::move(range.bytes)});
  }
  sort_by_start(ranges_);
}

FetchedRangesFile::FetchedRangesFile(uint64_t size, std::vector<PendingRange> ranges, Fetch fetch)
    : size_(size), fetch_(std::move(fetch)), locks_(std::make_unique<std::mutex[]>(ranges.size())) {
  for (const PendingRange& range : ranges) ranges_.push_back(Range{range.start, range.end, nullptr});
  sort_by_start(ranges_);
}

std::optional<StorageError> FetchedRangesFile::fetch_error() const {
  std::lock_guard lock(error_lock_);
  return error_;
}

arrow::Result<std::shared_ptr<arrow::Buffer>> FetchedRangesFile::bytes_of(size_t i) {
  Range& range = ranges_[i];
  // Without a callback there is no lock array, so this return must come before locks_ is touched.
  if (!fetch_) return range.bytes;
  // Held across the fetch: a second reader of this range waits and then finds the outcome, while
  // other ranges may be fetched meanwhile, so fetch_ must bear concurrent calls.
  std::lock_guard lock(locks_[i]);
  if (range.bytes || range.failed) {
    if (range.bytes) return range.bytes;
    return arrow::Status::IOError("fetch of [" + std::to_string(range.start) + ", " + std::to_string(range.end) +
                                  ") failed");
  }
  StorageResult<std::shared_ptr<arrow::Buffer>> fetched = fetch_(range.start, range.end);
  std::optional<StorageError> error;
  if (!fetched.ok()) {
    error = std::move(fetched).error();
  } else if (*fetched == nullptr || static_cast<uint64_t>((*fetched)->size()) != range.end - range.start) {
    // ReadAt slices by the declared bounds, so a short buffer cannot be kept: with 5 bytes for
    // [10, 20), reading 4 at 12 would need bytes 2 to 5.
    error = StorageError::invariant("ranged read of [" + std::to_string(range.start) + ", " +
                                    std::to_string(range.end) + ") returned " +
                                    std::to_string(*fetched ? (*fetched)->size() : 0) + " bytes");
  }
  if (error) {
    range.failed = true;
    std::string text = error->message();
    std::lock_guard error_guard(error_lock_);
    if (!error_) error_ = std::move(*error);
    return arrow::Status::IOError(text);
  }
  range.bytes = std::move(fetched).value();
  return range.bytes;
}

arrow::Result<std::shared_ptr<arrow::Buffer>> FetchedRangesFile::ReadAt(int64_t position, int64_t nbytes) {
  if (position < 0 || nbytes < 0) return arrow::Status::Invalid("negative read range");
  const uint64_t start = static_cast<uint64_t>(position);
  const uint64_t end = std::min<uint64_t>(start + static_cast<uint64_t>(nbytes), size_);
  if (start >= end) return std::make_shared<arrow::Buffer>(nullptr, 0);
  // The last range starting at or before `start` first; an earlier, longer
  // one may cover it too.
  auto after = std::upper_bound(ranges_.begin(), ranges_.end(), start,
                                [](uint64_t at, const Range& range) { return at < range.start; });
  // With ranges [10, 16), [14, 16) and [20, 30), a read of [12, 14) is served from [10, 16) at
  // offset 2. A read of [15, 21) tries [14, 16), then [10, 16), and fails; ranges are never
  // joined.
  for (auto it = after; it != ranges_.begin();) {
    --it;
    if (end <= it->end) {
      ARROW_ASSIGN_OR_RAISE(std::shared_ptr<arrow::Buffer> bytes, bytes_of(static_cast<size_t>(it - ranges_.begin())));
      return arrow::SliceBuffer(bytes, static_cast<int64_t>(start - it->start), static_cast<int64_t>(end - start));
    }
  }
  return arrow::Status::IOError("read of [" + std::to_string(start) + ", " + std::to_string(end) +
                                ") outside the fetched ranges");
}

}  // namespace velkor::storage
