// File: storage/sst/edges/property_stream_rows.h
//
// PropertyStreamRows: the values of one property stream of an edge table
// (one optional text per edge, in edge order) read in place. A decoded
// stream keeps its decompressed bytes whole and views each batch's Utf8
// column inside them, so decoding copies no text and a stream weighs
// little more than its decompressed bytes: what a cache of decoded streams
// is charged (weight()). Rows of tests and of other sources can be given
// as texts (from_texts), which it then holds.
//
// Made by decode_property_stream_rows (property_stream.h), which checks
// every batch in full (offsets inside their buffers, texts UTF-8) before
// any row is read, so at() never reads outside what it holds.
//
// Immutable; any number of threads may read one at once. Copies share
// the bytes.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::storage {

class PropertyStreamRows {
 public:
  // One batch's column: `rows` values from `first_row` on, value i being
  // data[offsets[i] .. offsets[i + 1]) unless bit (bit_offset + i) of
  // `validity` is clear (no validity: no null).
  struct Batch {
    uint64_t first_row = 0;
    uint64_t rows = 0;
    const char* offsets = nullptr;  // rows + 1 little-endian int32, maybe unaligned
    const char* data = nullptr;
    const uint8_t* validity = nullptr;
    int64_t bit_offset = 0;
  };

  PropertyStreamRows() = default;
  // `batches` in row order, without gap, viewing bytes that `owner` keeps
  // alive; `weight` is what the whole holds.
  PropertyStreamRows(std::shared_ptr<const void> owner, std::vector<Batch> batches, uint64_t weight);
  // Rows given as texts (absent = null): the texts are held here.
  // Implicit, so that a list of texts stands where rows are expected.
  PropertyStreamRows(std::vector<std::optional<std::string>> texts);  // NOLINT(google-explicit-constructor)

  uint64_t size() const { return rows_; }
  // The value of `row`; absent when null or past the end.
  std::optional<std::string_view> at(uint64_t row) const;
  // The bytes these rows keep alive (decompressed stream, column views).
  uint64_t weight() const { return weight_; }
  // Every row as an owned text (the list form of the stream).
  std::vector<std::optional<std::string>> texts() const;

 private:
  const Batch& batch_of(uint64_t row) const;

  std::shared_ptr<const void> owner_;
  std::vector<Batch> batches_;
  uint64_t rows_ = 0;
  uint64_t weight_ = 0;
};

inline std::optional<std::string_view> PropertyStreamRows::at(uint64_t row) const {
  if (row >= rows_) return std::nullopt;
  const Batch& b = batch_of(row);
  const uint64_t i = row - b.first_row;
  if (b.validity != nullptr) {
    const uint64_t bit = static_cast<uint64_t>(b.bit_offset) + i;
    if (((b.validity[bit / 8] >> (bit % 8)) & 1) == 0) return std::nullopt;
  }
  int32_t begin = 0;
  int32_t end = 0;
  std::memcpy(&begin, b.offsets + i * 4, 4);
  std::memcpy(&end, b.offsets + (i + 1) * 4, 4);
  return std::string_view(b.data + begin, static_cast<size_t>(end - begin));
}

}  // namespace velkor::storage
