#include "storage/read/column_predicates.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <vector>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define VELKOR_COLUMN_TESTS_SSE2 1
#endif

namespace velkor::storage {
namespace {

using Op = PropertyPredicate::Op;
using Kind = PredicateScalar::Kind;

// A constant as the words of an array meet it: as an int64 (integers
// against integers), as a double (wherever a float is involved), or not at
// all (no order and never equal).
struct WordConstant {
  enum class As : uint8_t { kInt, kDouble, kNone };
  As as = As::kNone;
  int64_t i = 0;
  double f = 0.0;
};

WordConstant word_constant(const PredicateScalar& s, bool floats) {
  const bool integral = s.kind == Kind::kInt32 || s.kind == Kind::kInt64;
  const bool floating = s.kind == Kind::kFloat32 || s.kind == Kind::kFloat64;
  if (!floats) {
    if (integral || s.kind == Kind::kDate || s.kind == Kind::kTimestamp) return {WordConstant::As::kInt, s.i, 0.0};
    if (floating) return {WordConstant::As::kDouble, 0, s.f};
    return {};
  }
  if (floating) return {WordConstant::As::kDouble, 0, s.f};
  if (integral) return {WordConstant::As::kDouble, 0, static_cast<double>(s.i)};
  return {};
}

// pass[r] &= present[r] & test(x) for every row, x the row's word as T
// (an int64, or a double: the word's bits, or an int64 widened). A row
// without a value holds an unset word, which is read but never decides.
// Eight rows at a time: their verdicts as the bytes of one word, anded
// with eight presence and selection bytes at once.
template <class T, class Test>
void and_rows(bool floats, const uint64_t* __restrict words, const uint8_t* __restrict present, size_t n,
              uint8_t* __restrict pass, Test test) {
  auto value = [&](size_t r) -> T {
    if constexpr (std::is_same_v<T, double>) {
      return floats ? std::bit_cast<double>(words[r]) : static_cast<double>(static_cast<int64_t>(words[r]));
    } else {
      return static_cast<int64_t>(words[r]);
    }
  };
  size_t r = 0;
  for (; r + 8 <= n; r += 8) {
    uint64_t verdicts = 0;
    for (unsigned j = 0; j < 8; ++j) verdicts |= static_cast<uint64_t>(test(value(r + j))) << (8 * j);
    uint64_t held;
    uint64_t selected;
    std::memcpy(&held, present + r, 8);
    std::memcpy(&selected, pass + r, 8);
    selected &= held & verdicts;
    std::memcpy(pass + r, &selected, 8);
  }
  for (; r < n; ++r) pass[r] &= present[r] & static_cast<uint8_t>(test(value(r)));
}

#ifdef VELKOR_COLUMN_TESTS_SSE2
// Per byte of eight verdict bits, the eight bytes of 0 or 1 they stand for.
constexpr std::array<uint64_t, 256> kSpreadBits = [] {
  std::array<uint64_t, 256> table{};
  for (unsigned bits = 0; bits < 256; ++bits) {
    for (unsigned j = 0; j < 8; ++j) {
      if ((bits >> j & 1) != 0) table[bits] |= uint64_t{1} << (8 * j);
    }
  }
  return table;
}();

// and_rows over words that hold doubles, two rows per compare: the
// compiler leaves the byte-per-row form of and_rows scalar, at about twice
// the time. `compare` is the vector form of `test`, with the same verdict
// for NaN (the ordered compares fail it, the unordered `!=` passes it).
template <class Compare, class Test>
void and_double_rows(const uint64_t* __restrict words, const uint8_t* __restrict present, size_t n,
                     uint8_t* __restrict pass, double c, Compare compare, Test test) {
  const __m128d constant = _mm_set1_pd(c);
  size_t r = 0;
  for (; r + 8 <= n; r += 8) {
    unsigned bits = 0;
    for (unsigned j = 0; j < 8; j += 2) {
      const __m128d x = _mm_castsi128_pd(_mm_loadu_si128(reinterpret_cast<const __m128i*>(words + r + j)));
      bits |= static_cast<unsigned>(_mm_movemask_pd(compare(x, constant))) << j;
    }
    uint64_t held;
    uint64_t selected;
    std::memcpy(&held, present + r, 8);
    std::memcpy(&selected, pass + r, 8);
    selected &= held & kSpreadBits[bits];
    std::memcpy(pass + r, &selected, 8);
  }
  for (; r < n; ++r) pass[r] &= present[r] & static_cast<uint8_t>(test(std::bit_cast<double>(words[r])));
}

// The comparisons of doubles against doubles; false for another op.
bool and_double_comparison(Op op, bool not_equal, double c, const uint64_t* words, const uint8_t* present, size_t n,
                           uint8_t* pass) {
  switch (op) {
    case Op::kEq:
      if (not_equal) {
        and_double_rows(words, present, n, pass, c, [](__m128d x, __m128d k) { return _mm_cmpneq_pd(x, k); },
                        [c](double x) { return !(x == c); });
      } else {
        and_double_rows(words, present, n, pass, c, [](__m128d x, __m128d k) { return _mm_cmpeq_pd(x, k); },
                        [c](double x) { return x == c; });
      }
      return true;
    case Op::kLt:
      and_double_rows(words, present, n, pass, c, [](__m128d x, __m128d k) { return _mm_cmplt_pd(x, k); },
                      [c](double x) { return x < c; });
      return true;
    case Op::kLe:
      and_double_rows(words, present, n, pass, c, [](__m128d x, __m128d k) { return _mm_cmple_pd(x, k); },
                      [c](double x) { return x <= c; });
      return true;
    case Op::kGt:
      and_double_rows(words, present, n, pass, c, [](__m128d x, __m128d k) { return _mm_cmpgt_pd(x, k); },
                      [c](double x) { return x > c; });
      return true;
    case Op::kGe:
      and_double_rows(words, present, n, pass, c, [](__m128d x, __m128d k) { return _mm_cmpge_pd(x, k); },
                      [c](double x) { return x >= c; });
      return true;
    default:
      return false;
  }
}
#endif

template <class T>
void and_comparison(Op op, bool not_equal, T c, bool floats, const uint64_t* words, const uint8_t* present, size_t n,
                    uint8_t* pass) {
#ifdef VELKOR_COLUMN_TESTS_SSE2
  if constexpr (std::is_same_v<T, double>) {
    if (floats && and_double_comparison(op, not_equal, c, words, present, n, pass)) return;
  }
#endif
  switch (op) {
    case Op::kEq:
      if (not_equal) and_rows<T>(floats, words, present, n, pass, [c](T x) { return !(x == c); });
      else and_rows<T>(floats, words, present, n, pass, [c](T x) { return x == c; });
      return;
    case Op::kLt: and_rows<T>(floats, words, present, n, pass, [c](T x) { return x < c; }); return;
    case Op::kLe: and_rows<T>(floats, words, present, n, pass, [c](T x) { return x <= c; }); return;
    case Op::kGt: and_rows<T>(floats, words, present, n, pass, [c](T x) { return x > c; }); return;
    case Op::kGe: and_rows<T>(floats, words, present, n, pass, [c](T x) { return x >= c; }); return;
    default: return;
  }
}

// IN over an array: a row passes when its value equals one element.
void and_in_list(const std::vector<PredicateScalar>& values, const TypedScanArray& array, uint8_t* pass) {
  const size_t n = array.size();
  const uint64_t* words = array.words.data();
  const uint8_t* present = array.present.data();
  std::vector<int64_t> ints;
  std::vector<double> doubles;  // NaN elements equal nothing and are left out
  for (const PredicateScalar& value : values) {
    const WordConstant c = word_constant(value, array.floats);
    if (c.as == WordConstant::As::kInt) ints.push_back(c.i);
    if (c.as == WordConstant::As::kDouble && !std::isnan(c.f)) doubles.push_back(c.f);
  }
  std::vector<uint8_t> any(n, 0);
  constexpr size_t kLoopedElements = 8;
  if (ints.size() + doubles.size() <= kLoopedElements) {
    for (int64_t c : ints) {
      for (size_t r = 0; r < n; ++r) any[r] |= static_cast<uint8_t>(static_cast<int64_t>(words[r]) == c);
    }
    for (double c : doubles) {
      for (size_t r = 0; r < n; ++r) {
        const double x = array.floats ? std::bit_cast<double>(words[r])
                                      : static_cast<double>(static_cast<int64_t>(words[r]));
        any[r] |= static_cast<uint8_t>(x == c);
      }
    }
  } else {
    // 0.0 and -0.0 are equal and hash alike.
    const std::unordered_set<int64_t> int_set(ints.begin(), ints.end());
    const std::unordered_set<double> double_set(doubles.begin(), doubles.end());
    for (size_t r = 0; r < n; ++r) {
      if (present[r] == 0) continue;
      const auto i = static_cast<int64_t>(words[r]);
      const double x = array.floats ? std::bit_cast<double>(words[r]) : static_cast<double>(i);
      any[r] = static_cast<uint8_t>((!array.floats && int_set.contains(i)) || double_set.contains(x));
    }
  }
  for (size_t r = 0; r < n; ++r) pass[r] &= present[r] & any[r];
}

}  // namespace

void select_live_rows(const uint8_t* __restrict tombstones, size_t n, uint8_t* __restrict pass) {
  for (size_t r = 0; r < n; ++r) pass[r] = static_cast<uint8_t>(tombstones[r] == 0);
}

size_t count_selected(const uint8_t* pass, size_t n) {
  // Bytes of 0 or 1 summed in runs of at most 255 into a byte: the loop
  // then stays in byte lanes, where a wider sum would widen every byte.
  constexpr size_t kRun = 255;
  size_t passing = 0;
  for (size_t r = 0; r < n;) {
    const size_t end = std::min(n, r + kRun);
    uint8_t run = 0;
    for (; r < end; ++r) run = static_cast<uint8_t>(run + pass[r]);
    passing += run;
  }
  return passing;
}

bool column_test_matches(const ColumnTest& test, const core::PropertyValue* value) {
  if (test.text) {
    const auto* text = value == nullptr ? nullptr : value->get_if<std::string>();
    return text != nullptr && test.text(*text);
  }
  if (test.not_equal && test.predicate.op == Op::kEq) {
    if (value == nullptr || value->is_null()) return false;
    return !predicate_matches(test.predicate, value);
  }
  return predicate_matches(test.predicate, value);
}

void and_test_over_array(const ColumnTest& test, const TypedScanArray& array, uint8_t* pass) {
  const PropertyPredicate& p = test.predicate;
  const size_t n = array.size();
  if (test.text) {
    std::fill(pass, pass + n, uint8_t{0});  // numbers are never texts
    return;
  }
  const uint64_t* words = array.words.data();
  const uint8_t* present = array.present.data();
  switch (p.op) {
    case Op::kIsNull:
      for (size_t r = 0; r < n; ++r) pass[r] &= static_cast<uint8_t>(present[r] == 0);
      return;
    case Op::kIsNotNull:
      for (size_t r = 0; r < n; ++r) pass[r] &= present[r];
      return;
    case Op::kIn: and_in_list(p.values, array, pass); return;
    default: break;
  }
  const WordConstant c = word_constant(p.value, array.floats);
  if (c.as == WordConstant::As::kNone) {
    // Never equal and never ordered: only `<>` passes, where a value is.
    if (test.not_equal && p.op == Op::kEq) {
      for (size_t r = 0; r < n; ++r) pass[r] &= present[r];
    } else {
      for (size_t r = 0; r < n; ++r) pass[r] = 0;
    }
    return;
  }
  if (c.as == WordConstant::As::kInt) {
    and_comparison<int64_t>(p.op, test.not_equal, c.i, array.floats, words, present, n, pass);
  } else {
    and_comparison<double>(p.op, test.not_equal, c.f, array.floats, words, present, n, pass);
  }
}

void and_test_over_codes(const ColumnTest& test, const NodeTableColumn& column, uint8_t* pass) {
  // Each distinct value decided once; code 0 is no value.
  std::vector<uint8_t> by_code(column.values.size() + 1);
  by_code[0] = column_test_matches(test, nullptr) ? 1 : 0;
  const PropertyPredicate& p = test.predicate;
  const bool texts_only = p.op == Op::kIn && std::all_of(p.values.begin(), p.values.end(), [](const auto& s) {
                            return s.kind == Kind::kUtf8 || s.kind == Kind::kLargeUtf8;
                          });
  constexpr size_t kLoopedElements = 8;
  if (test.text) {
    for (size_t k = 0; k < column.values.size(); ++k) {
      const auto* text = column.values[k].get_if<std::string>();
      by_code[k + 1] = text != nullptr && test.text(*text) ? 1 : 0;
    }
  } else if (texts_only && p.values.size() > kLoopedElements) {
    // A long list of texts by hash: a text equals only a text.
    std::unordered_set<std::string_view> texts;
    for (const PredicateScalar& s : p.values) texts.insert(s.s);
    for (size_t k = 0; k < column.values.size(); ++k) {
      const auto* text = column.values[k].get_if<std::string>();
      by_code[k + 1] = text != nullptr && texts.contains(*text) ? 1 : 0;
    }
  } else {
    for (size_t k = 0; k < column.values.size(); ++k) {
      by_code[k + 1] = column_test_matches(test, &column.values[k]) ? 1 : 0;
    }
  }
  const uint32_t* codes = column.codes.data();
  const uint8_t* decided = by_code.data();
  for (size_t r = 0; r < column.codes.size(); ++r) pass[r] &= decided[codes[r]];
}

}  // namespace velkor::storage
