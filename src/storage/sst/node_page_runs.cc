/*
 * Finds values by walking run headers from the start of the bytes, so repeated runs are skipped
 * whole while packed levels are counted or visited one by one. The three hybrid functions each
 * make a fresh reader, which checks that a run fits before handing it out; they then read its bits
 * without further checks. Runs and returned views point into the caller's bytes, which must
 * outlive them.
 */
#include "storage/sst/node_page_runs.h"

#include <algorithm>

namespace velkor::storage {
namespace {

// One run of a hybrid stream: `count` values, all `value` (RLE) or packed
// at `packed` (bit-packed).
struct Run {
  int64_t count = 0;
  bool packed = false;
  uint32_t value = 0;
  const uint8_t* bits = nullptr;
};

class RunReader {
 public:
  RunReader(std::span<const uint8_t> bytes, int bit_width) : bytes_(bytes), width_(bit_width) {}

  // The next run; nullopt at the end or on malformed input (failed() tells).
  std::optional<Run> next() {
    if (at_ >= bytes_.size()) return std::nullopt;
    uint64_t header = 0;
    for (int shift = 0;; shift += 7) {
      // At most six header bytes are taken, keeping the header below 2^42, so the products with
      // the width (up to 32) and with 8 cannot overflow.
      if (at_ >= bytes_.size() || shift > 35) return fail();
      uint8_t b = bytes_[at_++];
      header |= uint64_t{b & 0x7Fu} << shift;
      if ((b & 0x80) == 0) break;
    }
    Run run;
    if (header & 1) {
      // Eight values of width_ bits fill exactly width_ bytes: header 0x05 at width 3 means 2
      // groups, 6 bytes and 16 values.
      uint64_t groups = header >> 1;
      uint64_t size = groups * static_cast<uint64_t>(width_);
      if (groups == 0 || size > bytes_.size() - at_) return fail();
      run.count = static_cast<int64_t>(groups * 8);
      run.packed = true;
      run.bits = bytes_.data() + at_;
      at_ += size;
    } else {
      size_t size = static_cast<size_t>((width_ + 7) / 8);
      run.count = static_cast<int64_t>(header >> 1);
      if (run.count == 0 || size > bytes_.size() - at_) return fail();
      for (size_t i = 0; i < size; ++i) run.value |= uint32_t{bytes_[at_ + i]} << (8 * i);
      at_ += size;
    }
    return run;
  }
  bool failed() const { return failed_; }

 private:
  std::optional<Run> fail() {
    failed_ = true;
    return std::nullopt;
  }
  std::span<const uint8_t> bytes_;
  int width_;
  size_t at_ = 0;
  bool failed_ = false;
};

// Value `i` of a bit-packed run (values packed least significant bit first).
uint32_t packed_value(const uint8_t* bits, int width, int64_t i) {
  // At width 3, value 5 starts at bit 15, so it takes the top bit of byte 1 and the two low bits
  // of byte 2.
  uint64_t first = static_cast<uint64_t>(i) * static_cast<uint64_t>(width);
  uint64_t value = 0;
  for (int b = 0; b < width; ++b) {
    uint64_t bit = first + static_cast<uint64_t>(b);
    value |= uint64_t{(bits[bit / 8] >> (bit % 8)) & 1u} << b;
  }
  return static_cast<uint32_t>(value);
}

}  // namespace

std::optional<uint32_t> hybrid_value_at(std::span<const uint8_t> runs, int bit_width, int64_t index) {
  if (bit_width < 0 || bit_width > 32 || index < 0) return std::nullopt;
  if (bit_width == 0) return 0u;
  RunReader reader(runs, bit_width);
  while (auto run = reader.next()) {
    if (index < run->count) return run->packed ? packed_value(run->bits, bit_width, index) : run->value;
    // From here the index counts from the start of the next run.
    index -= run->count;
  }
  return std::nullopt;
}

std::optional<DefinedRank> defined_rank(std::span<const uint8_t> levels, int64_t row) {
  if (row < 0) return std::nullopt;
  RunReader reader(levels, 1);
  DefinedRank out;
  while (auto run = reader.next()) {
    // Ten repeated 1s and then packed bits 1, 0, 1 put row 12 at rank 11, defined: 10 from the
    // first run, 1 from the two bits before it.
    int64_t here = std::min(row, run->count);
    if (run->packed) {
      for (int64_t i = 0; i < here; ++i) out.rank += packed_value(run->bits, 1, i);
    } else if (run->value > 1) {
      return std::nullopt;
    } else {
      out.rank += run->value == 1 ? here : 0;
    }
    if (row < run->count) {
      out.defined = (run->packed ? packed_value(run->bits, 1, row) : run->value) == 1;
      return out;
    }
    row -= run->count;
  }
  return std::nullopt;
}

bool visit_hybrid(std::span<const uint8_t> runs, int bit_width, int64_t limit,
                  const std::function<bool(uint32_t value, int64_t count)>& visit) {
  if (bit_width < 0 || bit_width > 32 || limit < 0) return false;
  // The visitor's answer is dropped because stopping early also counts as success; a zero limit
  // makes no call.
  if (bit_width == 0) return limit == 0 || visit(0, limit) || true;
  RunReader reader(runs, bit_width);
  int64_t seen = 0;
  while (seen < limit) {
    auto run = reader.next();
    if (!run) return false;
    // Packed runs hold multiples of eight values, so the last may reach past the limit: with a
    // limit of 10, a run of 16 yields 10.
    int64_t count = std::min(run->count, limit - seen);
    if (!run->packed) {
      if (!visit(run->value, count)) return true;
    } else {
      for (int64_t i = 0; i < count; ++i) {
        if (!visit(packed_value(run->bits, bit_width, i), 1)) return true;
      }
    }
    seen += count;
  }
  return true;
}

std::optional<std::string_view> plain_byte_array_at(std::span<const uint8_t> values, int64_t index) {
  if (index < 0) return std::nullopt;
  size_t at = 0;
  for (int64_t i = 0;; ++i) {
    if (values.size() - at < 4) return std::nullopt;
    uint64_t length = uint64_t{values[at]} | uint64_t{values[at + 1]} << 8 | uint64_t{values[at + 2]} << 16 |
                      uint64_t{values[at + 3]} << 24;
    // This keeps `at` within the bytes, so the subtractions here cannot wrap.
    if (length > values.size() - at - 4) return std::nullopt;
    if (i == index) return std::string_view(reinterpret_cast<const char*>(values.data() + at), 4 + length);
    at += 4 + length;
  }
}

}  // namespace velkor::storage
