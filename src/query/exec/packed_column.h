// File: query/exec/packed_column.h
//
// PackedColumn: the values of one result column, all of one plain kind
// (integers, floats or texts) or null, kept as a value a row. A large
// result held as a RuntimeValue per cell costs over a hundred bytes a
// cell, while the statement makes it and while the caller converts it.
//
//   PackedColumn column(PackedColumn::Kind::kString, rows);
//   column.push_text("ann");
//   column.push_null();
//   column.value(0);  // RuntimeValue("ann")
//
// Plain values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime_value.h"

namespace velkor::query {

struct PackedColumn {
  using Kind = core::RuntimeValue::Kind;

  Kind kind = Kind::kNull;  // kInteger, kFloat, kString, or kNull for a column of nulls
  std::vector<uint8_t> present;  // per row: 0 for null
  std::vector<int64_t> integers;  // per row (kInteger)
  std::vector<double> floats;     // per row (kFloat)
  std::string text;               // the texts one after the other (kString)
  std::vector<uint64_t> ends;     // per row: where its text ends in `text`

  PackedColumn() = default;
  // Room for `rows` values reserved.
  PackedColumn(Kind kind, size_t rows);

  // Whether a column of values of `kind` (and nulls) packs.
  static bool packs(Kind kind);

  size_t size() const { return present.size(); }
  bool is_null(size_t row) const { return present[row] == 0; }
  // REQUIRES: the value is null or of the column's kind.
  void push(const core::RuntimeValue& value);
  void push_null();
  void push_integer(int64_t value);
  void push_float(double value);
  void push_text(std::string_view value);
  // REQUIRES: kind == kString and !is_null(row).
  std::string_view text_at(size_t row) const;
  core::RuntimeValue value(size_t row) const;
  uint64_t bytes() const;
};

// The row-major `cells` (`width` a row) as columns, when the values of
// each column other than nulls are of one kind that packs; none otherwise.
std::optional<std::vector<PackedColumn>> pack_cells(const std::vector<core::RuntimeValue>& cells, size_t rows,
                                                    size_t width);

}  // namespace velkor::query
