// File: storage/read/arrow_column_writers.h
//
// Arrow columns written in place, row by row, for tables built from stored
// columns: straight into their buffers rather than through Arrow's
// builders, which check capacity and status per value. Each writer takes
// the row count and a function that gives a row's value (false for a
// null row).
//
// Thread safety: pure functions of their arguments.
#pragma once

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>
#include <type_traits>

#include <arrow/api.h>
#include <arrow/util/bit_util.h>

namespace velkor::storage {

// Where the table's buffers come from: the system allocator hands a large
// buffer back to the system when Python lets the table go, where the
// default pool keeps it about for a while, and a caller that scans again
// and again would hold several tables' worth.
inline arrow::MemoryPool* output_pool() { return arrow::system_memory_pool(); }

// The buffers of one column, written in place: built straight rather than
// through Arrow's builders, which check capacity and status per value.
struct Validity {
  std::shared_ptr<arrow::Buffer> bits;
  int64_t nulls = 0;

  static arrow::Result<Validity> make(int64_t rows) {
    Validity out;
    ARROW_ASSIGN_OR_RAISE(out.bits, arrow::AllocateBitmap(rows, output_pool()));
    std::memset(out.bits->mutable_data(), 0xff, static_cast<size_t>(out.bits->size()));
    return out;
  }
  void clear(int64_t row) {
    arrow::bit_util::ClearBit(bits->mutable_data(), row);
    ++nulls;
  }
  // The bitmap, or none when every row holds a value.
  std::shared_ptr<arrow::Buffer> take() { return nulls == 0 ? nullptr : std::move(bits); }
};

// A text column of `rows` values; text_of(row, view) sets a row's text and
// returns false for a null row. Called twice per row: once to size the
// texts, once to copy them.
template <class TextOf>
arrow::Result<std::shared_ptr<arrow::Array>> text_column(int64_t rows, TextOf&& text_of) {
  ARROW_ASSIGN_OR_RAISE(Validity validity, Validity::make(rows));
  ARROW_ASSIGN_OR_RAISE(std::shared_ptr<arrow::Buffer> offsets, arrow::AllocateBuffer((rows + 1) * sizeof(int32_t), output_pool()));
  auto* offset = reinterpret_cast<int32_t*>(offsets->mutable_data());
  int64_t total = 0;
  std::string_view text;
  for (int64_t row = 0; row < rows; ++row) {
    offset[row] = static_cast<int32_t>(total);
    if (!text_of(row, text)) {
      validity.clear(row);
      continue;
    }
    total += static_cast<int64_t>(text.size());
    if (total > std::numeric_limits<int32_t>::max()) return arrow::Status::CapacityError("texts past 2 GiB");
  }
  offset[rows] = static_cast<int32_t>(total);
  ARROW_ASSIGN_OR_RAISE(std::shared_ptr<arrow::Buffer> data, arrow::AllocateBuffer(total, output_pool()));
  char* out = reinterpret_cast<char*>(data->mutable_data());
  for (int64_t row = 0; row < rows; ++row) {
    if (offset[row + 1] != offset[row] && text_of(row, text)) std::memcpy(out + offset[row], text.data(), text.size());
  }
  const int64_t nulls = validity.nulls;
  return std::make_shared<arrow::StringArray>(rows, std::move(offsets), std::move(data), validity.take(), nulls);
}

// A column of 64-bit values (T: int64_t or double); value_of(row, value)
// sets a row's value and returns false for a null row.
template <class T, class ValueOf>
arrow::Result<std::shared_ptr<arrow::Array>> word_column(int64_t rows, ValueOf&& value_of) {
  ARROW_ASSIGN_OR_RAISE(Validity validity, Validity::make(rows));
  ARROW_ASSIGN_OR_RAISE(std::shared_ptr<arrow::Buffer> values, arrow::AllocateBuffer(rows * sizeof(T), output_pool()));
  auto* value = reinterpret_cast<T*>(values->mutable_data());
  for (int64_t row = 0; row < rows; ++row) {
    if (!value_of(row, value[row])) {
      value[row] = T{};
      validity.clear(row);
    }
  }
  const int64_t nulls = validity.nulls;
  using ArrayType = std::conditional_t<std::is_same_v<T, double>, arrow::DoubleArray, arrow::Int64Array>;
  return std::make_shared<ArrayType>(rows, std::move(values), validity.take(), nulls);
}

template <class ValueOf>
arrow::Result<std::shared_ptr<arrow::Array>> bool_column(int64_t rows, ValueOf&& value_of) {
  ARROW_ASSIGN_OR_RAISE(Validity validity, Validity::make(rows));
  ARROW_ASSIGN_OR_RAISE(std::shared_ptr<arrow::Buffer> values, arrow::AllocateEmptyBitmap(rows, output_pool()));
  for (int64_t row = 0; row < rows; ++row) {
    bool value = false;
    if (!value_of(row, value)) {
      validity.clear(row);
    } else if (value) {
      arrow::bit_util::SetBit(values->mutable_data(), row);
    }
  }
  const int64_t nulls = validity.nulls;
  return std::make_shared<arrow::BooleanArray>(rows, std::move(values), validity.take(), nulls);
}

}  // namespace velkor::storage
