#include "query/exec/sort_keys.h"

#include <cmath>
#include <cstdint>
#include <string_view>

namespace velkor::query {
namespace {

using core::RuntimeValue;
using K = RuntimeValue::Kind;

// Position of a kind in the global order; Integer and Float share one.
int kind_rank(K kind) {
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

template <class T>
int three_way(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

int compare_doubles(double a, double b) {
  const bool na = std::isnan(a), nb = std::isnan(b);
  if (na || nb) return na == nb ? 0 : (na ? 1 : -1);  // NaN after every number
  return three_way(a, b);
}

// An integer against a float, exactly: no rounding of the integer.
int compare_integer_double(int64_t i, double d) {
  if (std::isnan(d)) return -1;
  constexpr double kTwo63 = 9223372036854775808.0;
  if (d >= kTwo63) return -1;
  if (d < -kTwo63) return 1;
  const double whole = std::trunc(d);
  const auto w = static_cast<int64_t>(whole);
  if (i != w) return three_way(i, w);
  const double fraction = d - whole;
  return fraction > 0 ? -1 : (fraction < 0 ? 1 : 0);
}

int compare_values(const RuntimeValue& a, const RuntimeValue& b);

template <class Range, class Compare>
int compare_sequences(const Range& a, const Range& b, Compare compare) {
  auto ia = a.begin(), ib = b.begin();
  for (; ia != a.end() && ib != b.end(); ++ia, ++ib) {
    if (int c = compare(*ia, *ib)) return c;
  }
  if (ia == a.end()) return ib == b.end() ? 0 : -1;
  return 1;
}

int compare_maps(const core::RuntimeMap& a, const core::RuntimeMap& b) {
  return compare_sequences(a, b, [](const auto& x, const auto& y) {
    if (int c = three_way(std::string_view(x.first), std::string_view(y.first))) return c;
    return compare_values(x.second, y.second);
  });
}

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
  if (a.is_null()) return b.is_null() ? 0 : 1;  // nulls last in both directions
  if (b.is_null()) return -1;
  const int c = compare_values(a, b);
  return descending ? -c : c;
}

int compare_sort_keys(const std::vector<RuntimeValue>& a, const std::vector<RuntimeValue>& b,
                      const std::vector<plan::SortItem>& items) {
  for (size_t i = 0; i < items.size(); ++i) {
    if (int c = compare_sort_key(a[i], b[i], items[i].descending)) return c;
  }
  return 0;
}

}  // namespace velkor::query
