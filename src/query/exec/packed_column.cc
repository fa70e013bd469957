/*
 * Stores a column as a presence byte per row plus one array for its kind; texts share one string
 * and are cut apart by their end offsets. Each push adds one entry to the presence array and one
 * to the kind's array, which keeps a row's index the same in both. pack_cells settles every
 * column's kind in a first pass over the cells and fills the columns in a second.
 */
#include "query/exec/packed_column.h"

namespace velkor::query {

PackedColumn::PackedColumn(Kind kind, size_t rows) : kind(kind) {
  present.reserve(rows);
  if (kind == Kind::kInteger) integers.reserve(rows);
  if (kind == Kind::kFloat) floats.reserve(rows);
  if (kind == Kind::kString) ends.reserve(rows);
}

bool PackedColumn::packs(Kind kind) {
  return kind == Kind::kNull || kind == Kind::kInteger || kind == Kind::kFloat || kind == Kind::kString;
}

void PackedColumn::push(const core::RuntimeValue& value) {
  if (const auto* integer = value.get_if<int64_t>()) return push_integer(*integer);
  if (const auto* number = value.get_if<double>()) return push_float(*number);
  if (const auto* string = value.get_if<std::string>()) return push_text(*string);
  push_null();
}

void PackedColumn::push_null() {
  present.push_back(0);
  if (kind == Kind::kInteger) integers.push_back(0);
  if (kind == Kind::kFloat) floats.push_back(0);
  // A null repeats the previous end, so the next text still starts in the right place: "ann",
  // null, "bo" gives ends 3, 3, 5, and row 2 spans 3 to 5.
  if (kind == Kind::kString) ends.push_back(text.size());
}

// Call this only on a kInteger column, as the kind is not checked; in a kString column the row
// would get no end offset and later rows would be misread.
void PackedColumn::push_integer(int64_t value) {
  present.push_back(1);
  integers.push_back(value);
}

void PackedColumn::push_float(double value) {
  present.push_back(1);
  floats.push_back(value);
}

void PackedColumn::push_text(std::string_view value) {
  present.push_back(1);
  text.append(value);
  ends.push_back(text.size());
}

std::string_view PackedColumn::text_at(size_t row) const {
  const uint64_t start = row == 0 ? 0 : ends[row - 1];
  return std::string_view(text).substr(start, ends[row] - start);
}

core::RuntimeValue PackedColumn::value(size_t row) const {
  if (is_null(row)) return core::RuntimeValue();
  switch (kind) {
    case Kind::kInteger: return core::RuntimeValue(integers[row]);
    case Kind::kFloat: return core::RuntimeValue(floats[row]);
    case Kind::kString: return core::RuntimeValue(std::string(text_at(row)));
    default: return core::RuntimeValue();
  }
}

uint64_t PackedColumn::bytes() const {
  // Counts capacity, so room reserved but not yet filled is included.
  return present.capacity() + integers.capacity() * sizeof(int64_t) + floats.capacity() * sizeof(double) +
         text.capacity() + ends.capacity() * sizeof(uint64_t);
}

std::optional<std::vector<PackedColumn>> pack_cells(const std::vector<core::RuntimeValue>& cells, size_t rows,
                                                    size_t width) {
  using Kind = core::RuntimeValue::Kind;
  if (width == 0 || cells.size() != rows * width) return std::nullopt;
  std::vector<Kind> kinds(width, Kind::kNull);
  for (size_t c = 0; c < width; ++c) {
    for (size_t r = 0; r < rows; ++r) {
      const Kind at = cells[r * width + c].kind();
      if (at == Kind::kNull) continue;
      // Kinds are never converted: one integer and one float in the same column make the whole
      // result unpacked, not just that column.
      if (!PackedColumn::packs(at) || (kinds[c] != Kind::kNull && at != kinds[c])) return std::nullopt;
      kinds[c] = at;
    }
  }
  std::vector<PackedColumn> out;
  out.reserve(width);
  for (size_t c = 0; c < width; ++c) {
    PackedColumn& column = out.emplace_back(kinds[c], rows);
    if (kinds[c] == Kind::kString) {
      size_t bytes = 0;
      for (size_t r = 0; r < rows; ++r) {
        // The text lengths are summed first so that the shared string is allocated once.
        if (const auto* text = cells[r * width + c].get_if<std::string>()) bytes += text->size();
      }
      column.text.reserve(bytes);
    }
    for (size_t r = 0; r < rows; ++r) column.push(cells[r * width + c]);
  }
  return out;
}

}  // namespace velkor::query
