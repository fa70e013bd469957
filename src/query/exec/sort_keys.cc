/*
 * Orders ORDER BY keys along two paths that must agree: compare_sort_key works on single values,
 * while SortKeyTable works on whole columns. Rows enter the table through append_row; seal then
 * picks a typed array for each column where it can, replaces strings by ranks and plans the packed
 * lead. compare and lead only read what seal left behind, so they need it to have succeeded. Both
 * paths settle nulls before applying the descending flag, which is what keeps nulls last in either
 * direction.
 */
#include "query/exec/sort_keys.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <numeric>
#include <unordered_map>
#include <utility>

#include "query/exec/stoppable_sort.h"

namespace velkor::query {
namespace {

using core::RuntimeValue;
using K = RuntimeValue::Kind;

// Position of a kind in the global order; Integer and Float share one.
int kind_rank(K kind) {
  // Only the relative order of these numbers matters. Kinds that share a number must be comparable
  // with each other in compare_values, as Integer with Float and the two vector kinds are.
  switch (kind) {
    case K::kMap: return 0;
    case K::kNode: return 1;
    case K::kRel: return 2;
    case K::kList: return 3;
    case K::kPath: return 4;
    case K::kBytes: return 5;
    case K::kVector:
    case K::kVector8: return 6;
    case K::kDateTime: return 7;
    case K::kDate: return 8;
    case K::kString: return 9;
    case K::kBool: return 10;
    case K::kInteger:
    case K::kFloat: return 11;
    case K::kNull: return 12;
  }
  return 12;
}

// Needs only operator< and yields exactly -1, 0 or 1, so callers can negate the result to reverse
// an order.
template <class T>
int three_way(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// three_way alone would call NaN equal to every number, since both of its tests are false, and
// equality would stop being transitive. Here all NaNs are equal to each other whatever their sign,
// and -0.0 equals 0.0.
int compare_doubles(double a, double b) {
  const bool na = std::isnan(a), nb = std::isnan(b);
  if (na || nb) return na == nb ? 0 : (na ? 1 : -1);  // NaN after every number
  return three_way(a, b);
}

// An integer against a float, exactly: no rounding of the integer.
int compare_integer_double(int64_t i, double d) {
  if (std::isnan(d)) return -1;
  // 2^63 is exactly representable as a double and is one above the largest int64_t. The two range
  // tests must precede the cast below, which is undefined outside the range; -2^63 itself fits,
  // hence the strict comparison.
  constexpr double kTwo63 = 9223372036854775808.0;
  if (d >= kTwo63) return -1;
  if (d < -kTwo63) return 1;
  const double whole = std::trunc(d);
  const auto w = static_cast<int64_t>(whole);
  // Unequal whole parts decide; otherwise the sign of the fraction does. 1 against 1.5 gives equal
  // wholes and fraction 0.5, so -1; -1 against -1.5 gives fraction -0.5, so 1.
  if (i != w) return three_way(i, w);
  const double fraction = d - whole;
  return fraction > 0 ? -1 : (fraction < 0 ? 1 : 0);
}

// Declared ahead because maps compare their values through it, and it in turn compares maps.
int compare_values(const RuntimeValue& a, const RuntimeValue& b);

template <class Range, class Compare>
int compare_sequences(const Range& a, const Range& b, Compare compare) {
  auto ia = a.begin(), ib = b.begin();
  for (; ia != a.end() && ib != b.end(); ++ia, ++ib) {
    if (int c = compare(*ia, *ib)) return c;
  }
  // With all shared positions equal, the shorter sequence comes first: [1] sorts before [1, "x"],
  // and two empty sequences are equal.
  if (ia == a.end()) return ib == b.end() ? 0 : -1;
  return 1;
}

int compare_maps(const core::RuntimeMap& a, const core::RuntimeMap& b) {
  return compare_sequences(a, b, [](const auto& x, const auto& y) {
    // Keys decide before values at each position, so {a: 2} sorts before {b: 1}.
    if (int c = three_way(std::string_view(x.first), std::string_view(y.first))) return c;
    return compare_values(x.second, y.second);
  });
}

// Brings both vector kinds to doubles, a coded element being its code times the scale, so a float
// vector and an 8-bit one can be compared and can be equal.
std::vector<double> vector_elements(const RuntimeValue& v) {
  std::vector<double> out;
  if (const auto* floats = v.get_if<std::vector<float>>()) {
    out.assign(floats->begin(), floats->end());
  } else if (const auto* codes = v.get_if<core::VecI8>()) {
    for (int8_t code : codes->codes) out.push_back(static_cast<double>(code) * codes->scale);
  }
  return out;
}

// The ascending total order; Null is the greatest value.
int compare_values(const RuntimeValue& a, const RuntimeValue& b) {
  const int ra = kind_rank(a.kind()), rb = kind_rank(b.kind());
  // Past this point the kinds are the same or share a rank. The switch on a's kind may therefore
  // dereference b's get_if result, except for numbers, where Integer and Float mix and each side
  // is probed.
  if (ra != rb) return three_way(ra, rb);
  switch (a.kind()) {
    case K::kNull: return 0;
    case K::kBool: return three_way(*a.get_if<bool>(), *b.get_if<bool>());
    case K::kInteger:
    case K::kFloat: {
      const int64_t* ia = a.get_if<int64_t>();
      const int64_t* ib = b.get_if<int64_t>();
      if (ia && ib) return three_way(*ia, *ib);
      if (ia) return compare_integer_double(*ia, *b.get_if<double>());
      // The helper takes the integer first, so the operands are swapped and the sign is turned
      // back.
      if (ib) return -compare_integer_double(*ib, *a.get_if<double>());
      return compare_doubles(*a.get_if<double>(), *b.get_if<double>());
    }
    case K::kString: return three_way(std::string_view(*a.get_if<std::string>()), std::string_view(*b.get_if<std::string>()));
    case K::kDate: return three_way(a.get_if<core::Date>()->days, b.get_if<core::Date>()->days);
    case K::kDateTime: return three_way(a.get_if<core::DateTime>()->micros, b.get_if<core::DateTime>()->micros);
    case K::kList: return compare_sequences(*a.get_if<core::RuntimeList>(), *b.get_if<core::RuntimeList>(), compare_values);
    case K::kPath:
      return compare_sequences(a.get_if<core::Path>()->elements, b.get_if<core::Path>()->elements, compare_values);
    case K::kMap: return compare_maps(*a.get_if<core::RuntimeMap>(), *b.get_if<core::RuntimeMap>());
    case K::kNode: return three_way(a.get_if<core::NodeValue>()->id, b.get_if<core::NodeValue>()->id);
    case K::kRel: {
      const auto& x = *a.get_if<core::RelValue>();
      const auto& y = *b.get_if<core::RelValue>();
      if (int c = three_way(std::string_view(x.edge_type), std::string_view(y.edge_type))) return c;
      if (int c = three_way(x.src, y.src)) return c;
      return three_way(x.dst, y.dst);
    }
    case K::kBytes: return compare_sequences(a.get_if<core::Bytes>()->data, b.get_if<core::Bytes>()->data, three_way<uint8_t>);
    case K::kVector:
    case K::kVector8: return compare_sequences(vector_elements(a), vector_elements(b), compare_doubles);
  }
  return 0;
}

}  // namespace

int compare_sort_key(const RuntimeValue& a, const RuntimeValue& b, bool descending) {
  // Nulls are settled before compare_values, whose result is negated for descending; letting them
  // through would put them first there.
  if (a.is_null()) return b.is_null() ? 0 : 1;  // nulls last in both directions
  if (b.is_null()) return -1;
  const int c = compare_values(a, b);
  return descending ? -c : c;
}

int compare_sort_keys(const std::vector<RuntimeValue>& a, const std::vector<RuntimeValue>& b,
                      const std::vector<plan::SortItem>& items) {
  return compare_sort_keys(std::span<const RuntimeValue>(a), std::span<const RuntimeValue>(b), items);
}

int compare_sort_keys(std::span<const RuntimeValue> a, std::span<const RuntimeValue> b,
                      const std::vector<plan::SortItem>& items) {
  // Both lists need at least one key per item, as nothing checks their lengths. With no items
  // every pair is equal.
  for (size_t i = 0; i < items.size(); ++i) {
    if (int c = compare_sort_key(a[i], b[i], items[i].descending)) return c;
  }
  return 0;
}

SortKeyTable::SortKeyTable(const std::vector<plan::SortItem>& items, size_t rows) : columns_(items.size()) {
  for (size_t i = 0; i < items.size(); ++i) {
    columns_[i].descending = items[i].descending;
    columns_[i].values.reserve(rows);
  }
}

void SortKeyTable::append_row(std::vector<RuntimeValue>& keys) {
  // Leaves the entries of `keys` moved from; it must hold at least one key per column.
  for (size_t i = 0; i < columns_.size(); ++i) columns_[i].values.push_back(std::move(keys[i]));
  ++rows_;
}

// A column of strings is sorted by the rank of each string among the
// column's distinct strings: the order of the ranks is the order of the
// strings, and comparing two integers is far cheaper than comparing two
// strings stored apart.
std::optional<ExecError> SortKeyTable::rank_strings(Column& column) {
  // The views point into the strings of column.values, so those must stay in place until the ranks
  // are written. seal frees them only after this function returns.
  std::unordered_map<std::string_view, int64_t> ids;
  std::vector<std::string_view> distinct;
  column.integers.resize(rows_);
  StopPoll poll;
  for (size_t r = 0; r < rows_; ++r) {
    if (auto stop = poll.step()) return stop;
    const std::string* text = column.values[r].get_if<std::string>();
    if (text == nullptr) continue;
    // Ids are given by first appearance, then turned into ranks. For "b", "a", "b" the rows get
    // ids 0, 1, 0; sorting the ids by text gives 1, 0; the inverse gives id 0 rank 1 and id 1 rank
    // 0, so the rows end as 1, 0, 1.
    auto [it, fresh] = ids.try_emplace(std::string_view(*text), static_cast<int64_t>(distinct.size()));
    if (fresh) distinct.push_back(it->first);
    column.integers[r] = it->second;
  }
  std::vector<int64_t> by_text(distinct.size());
  std::iota(by_text.begin(), by_text.end(), int64_t{0});
  if (auto stop = merge_sort(by_text, [&](int64_t a, int64_t b) { return distinct[a] < distinct[b]; })) return stop;
  std::vector<int64_t> rank(distinct.size());
  for (size_t i = 0; i < by_text.size(); ++i) rank[by_text[i]] = static_cast<int64_t>(i);
  for (size_t r = 0; r < rows_; ++r) {
    // Null rows hold no id, only the 0 from resize, and must not be mapped.
    if (!column.nulls[r]) column.integers[r] = rank[column.integers[r]];
  }
  column.shape = Shape::kIntegers;
  return std::nullopt;
}

std::optional<ExecError> SortKeyTable::seal() {
  for (Column& column : columns_) {
    bool integers = true, floats = true, strings = true;
    column.nulls.resize(rows_);
    // A null fits all three candidates, so it never rules out a typed array. Integers mixed with
    // Floats rule out all of them, and the column keeps Shape::kAny.
    for (size_t r = 0; r < rows_; ++r) {
      const K kind = column.values[r].kind();
      column.nulls[r] = kind == K::kNull;
      integers = integers && (kind == K::kInteger || kind == K::kNull);
      floats = floats && (kind == K::kFloat || kind == K::kNull);
      strings = strings && (kind == K::kString || kind == K::kNull);
    }
    // A column of nulls alone compares as Integers; the nulls decide.
    if (integers) {
      column.shape = Shape::kIntegers;
      column.integers.resize(rows_);
      for (size_t r = 0; r < rows_; ++r) {
        if (const int64_t* v = column.values[r].get_if<int64_t>()) column.integers[r] = *v;
      }
    } else if (floats) {
      column.shape = Shape::kFloats;
      column.floats.resize(rows_);
      for (size_t r = 0; r < rows_; ++r) {
        if (const double* v = column.values[r].get_if<double>()) column.floats[r] = *v;
      }
    } else if (strings) {
      if (auto stop = rank_strings(column)) return stop;
    }
    // Swapping with an empty vector releases the memory, which clear() would keep. Null flags and
    // typed values are already copied out.
    if (column.shape != Shape::kAny) std::vector<RuntimeValue>().swap(column.values);
  }
  // Runs last because it reads the final shapes and the string ranks.
  plan_lead();
  return std::nullopt;
}

void SortKeyTable::plan_lead() {
  std::vector<unsigned> widths;
  unsigned total = 0;
  // Packing covers an unbroken run of leading integer columns. A later column cannot be packed
  // past a gap, because the skipped column has to decide first.
  for (size_t k = 0; k < columns_.size() && columns_[k].shape == Shape::kIntegers; ++k) {
    Column& column = columns_[k];
    bool any = false;
    for (size_t r = 0; r < rows_; ++r) {
      if (column.nulls[r]) continue;
      const int64_t v = column.integers[r];
      column.low = any ? std::min(column.low, v) : v;
      column.high = any ? std::max(column.high, v) : v;
      any = true;
    }
    // The first column's nulls are told apart by lead_null; the others need
    // one code more.
    const uint64_t span = static_cast<uint64_t>(column.high) - static_cast<uint64_t>(column.low);
    // For values -2 to 7 the span is 9, which takes 4 bits; in a later column null takes code 10,
    // still 4 bits. The subtraction is unsigned so that even the full int64_t range does not
    // overflow.
    const uint64_t codes_top = k == 0 ? span : span + 1;
    // span + 1 wraps to 0 when a later column covers the full range. Width 65 then makes the fit
    // test below fail.
    const unsigned width = codes_top < span ? 65 : static_cast<unsigned>(std::bit_width(codes_top));
    if (total + width > 64) break;
    widths.push_back(width);
    total += width;
  }
  // The first column gets the highest bits so that it decides first: widths 4 and 4 give shifts 4
  // and 0.
  unsigned shift = total;
  for (size_t k = 0; k < widths.size(); ++k) {
    shift -= widths[k];
    packed_.push_back(LeadPart{k, shift});
  }
  if (!packed_.empty()) {
    whole_lead_ = packed_.size() == columns_.size();
  } else {
    whole_lead_ = columns_.size() == 1 && columns_[0].shape != Shape::kAny;
  }
}

// Valid only after seal, which fills the null flags and shapes.
int SortKeyTable::compare(size_t a, size_t b) const {
  for (const Column& column : columns_) {
    const bool null_a = column.nulls[a], null_b = column.nulls[b];
    if (null_a || null_b) {
      // Two nulls tie, and the next column decides.
      if (null_a && null_b) continue;
      return null_a ? 1 : -1;  // nulls last in both directions
    }
    int c = 0;
    switch (column.shape) {
      case Shape::kIntegers: c = three_way(column.integers[a], column.integers[b]); break;
      case Shape::kFloats: c = compare_doubles(column.floats[a], column.floats[b]); break;
      case Shape::kAny: c = compare_values(column.values[a], column.values[b]); break;
    }
    if (c != 0) return column.descending ? -c : c;
  }
  return 0;
}

uint64_t SortKeyTable::lead(size_t row) const {
  if (!packed_.empty()) {
    uint64_t bits = 0;
    for (const LeadPart& part : packed_) {
      const Column& column = columns_[part.column];
      uint64_t code = 0;
      if (column.nulls[row]) {
        // lead_null tells the first column's nulls apart, which all share
        // code 0 there.
        if (part.column != 0) code = static_cast<uint64_t>(column.high) - static_cast<uint64_t>(column.low) + 1;
      } else {
        // Unsigned wraparound yields the true distance. In a range of -2 to 7, the value 3 gets
        // code 5 ascending and 4 descending.
        const auto v = static_cast<uint64_t>(column.integers[row]);
        code = column.descending ? static_cast<uint64_t>(column.high) - v : v - static_cast<uint64_t>(column.low);
      }
      // A first column with a single value has width 0, so its shift is the total width, which can
      // be 64. Shifting by 64 is undefined, but that column's code is 0 and is skipped.
      if (code != 0) bits |= code << part.shift;
    }
    return bits;
  }
  const Column& column = columns_[0];
  constexpr uint64_t kSign = uint64_t{1} << 63;
  uint64_t bits = 0;
  switch (column.shape) {
    case Shape::kIntegers: bits = static_cast<uint64_t>(column.integers[row]) ^ kSign; break;
    case Shape::kFloats: {
      const double value = column.floats[row];
      if (std::isnan(value)) {
        bits = ~uint64_t{0};  // after every number, +infinity included
      } else {
        // The two zeros compare equal, so they must not give different leads.
        const uint64_t raw = std::bit_cast<uint64_t>(value == 0 ? 0.0 : value);  // -0 equals 0
        // Negative doubles have bit patterns that grow with magnitude, so complementing them
        // reverses their order and clears the top bit. Setting that bit on the others places them
        // above: -1.0 becomes 0x400FFFFFFFFFFFFF and 1.0 becomes 0xBFF0000000000000.
        bits = (raw & kSign) ? ~raw : raw | kSign;
      }
      break;
    }
    // All leads tie, and as whole_lead_ is false for such a column, compare() decides.
    case Shape::kAny: return 0;
  }
  return column.descending ? ~bits : bits;
}

}  // namespace velkor::query
