// File: storage/sst/fetched_ranges_file.h
//
// FetchedRangesFile: an Arrow random-access file of a given size over byte
// ranges of an object fetched beforehand (a footer, the column chunks a
// scan reads), for the Parquet reader. A read must lie inside one fetched
// range; any other read fails ("read of [{}, {}) outside the fetched
// ranges"), so a reader that strays, for instance over a damaged footer,
// errs instead of seeing other bytes.
//
// Thread safety: immutable after construction; ReadAt may run on many
// threads at once. The buffers are shared, never copied.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "storage/sst/positional_file.h"

namespace velkor::storage {

struct FetchedRange {
  uint64_t start = 0;
  std::shared_ptr<arrow::Buffer> bytes;
};

class FetchedRangesFile final : public PositionalFile {
 public:
  // `ranges` in any order; overlapping ranges are allowed.
  FetchedRangesFile(uint64_t size, std::vector<FetchedRange> ranges);

  arrow::Result<int64_t> GetSize() override { return static_cast<int64_t>(size_); }
  arrow::Result<std::shared_ptr<arrow::Buffer>> ReadAt(int64_t position, int64_t nbytes) override;
  using PositionalFile::ReadAt;

 private:
  uint64_t size_;
  std::vector<FetchedRange> ranges_;  // by start
};

}  // namespace velkor::storage
