// File: storage/sst/fetched_ranges_file.h
//
// FetchedRangesFile: an Arrow random-access file of a given size over byte
// ranges of an object (a footer, the column chunks a scan reads), for the
// Parquet reader. The ranges are fetched beforehand, or named beforehand
// and fetched at their first read by `fetch`, each once: a scan that
// decodes row groups on several threads then reads each group's chunks on
// the thread that decodes it. A read must lie inside one range; any other
// read fails ("read of [{}, {}) outside the fetched ranges"), so a reader
// that strays, for instance over a damaged footer, errs instead of seeing
// other bytes.
//
//   FetchedRangesFile file(size, {{0, 100}, {400, 900}}, [&](uint64_t start, uint64_t end) {
//     return get_range(start, end);   // StorageResult<std::shared_ptr<arrow::Buffer>>
//   });
//
// A failed fetch fails the read (and every later read of that range); its
// StorageError is kept as fetch_error(), for the caller to report rather
// than the reader's wrapped text.
//
// Thread safety: ReadAt may run on many threads at once; a range is
// fetched once however many ask for it. The buffers are shared, never
// copied.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "storage/sst/positional_file.h"
#include "storage/storage_error.h"

namespace velkor::storage {

struct FetchedRange {
  uint64_t start = 0;
  std::shared_ptr<arrow::Buffer> bytes;
};

// A range [start, end) to fetch at its first read.
struct PendingRange {
  uint64_t start = 0;
  uint64_t end = 0;
};

class FetchedRangesFile final : public PositionalFile {
 public:
  using Fetch = std::function<StorageResult<std::shared_ptr<arrow::Buffer>>(uint64_t start, uint64_t end)>;

  // `ranges` in any order; overlapping ranges are allowed.
  FetchedRangesFile(uint64_t size, std::vector<FetchedRange> ranges);
  // The same over ranges `fetch` gives at their first read; it must give
  // exactly end - start bytes.
  FetchedRangesFile(uint64_t size, std::vector<PendingRange> ranges, Fetch fetch);

  arrow::Result<int64_t> GetSize() override { return static_cast<int64_t>(size_); }
  arrow::Result<std::shared_ptr<arrow::Buffer>> ReadAt(int64_t position, int64_t nbytes) override;
  using PositionalFile::ReadAt;

  // The error of the first fetch that failed, if any.
  std::optional<StorageError> fetch_error() const;

 private:
  struct Range {
    uint64_t start = 0;
    uint64_t end = 0;
    std::shared_ptr<arrow::Buffer> bytes;  // null until fetched
    bool failed = false;
  };
  // The bytes of range `i`, fetched on the first call.
  arrow::Result<std::shared_ptr<arrow::Buffer>> bytes_of(size_t i);

  uint64_t size_;
  std::vector<Range> ranges_;  // by start
  Fetch fetch_;                // empty when every range came fetched
  std::unique_ptr<std::mutex[]> locks_;  // per range, with fetch_
  mutable std::mutex error_lock_;
  std::optional<StorageError> error_;  // guarded by error_lock_
};

}  // namespace velkor::storage
