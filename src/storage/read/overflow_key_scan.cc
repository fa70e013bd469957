#include "storage/read/overflow_key_scan.h"

#include <cstdint>
#include <cstring>

namespace velkor::storage {
namespace {

// Whether every byte of `text` is printable ASCII other than a backslash:
// then a quote is the only byte that ends a string, and any text with
// another byte is no plain object (outside strings only punctuation and
// digits may come). Eight bytes at a time; each test below is exact as
// to whether any byte of the word is such a byte.
bool all_plain(std::string_view text) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHighs = 0x8080808080808080ULL;
  auto bad_word = [](uint64_t x) {
    const uint64_t control = (x - kOnes * 0x20) & ~x & kHighs;    // a byte below 0x20
    const uint64_t high = (x | (x + kOnes)) & kHighs;              // 0x7F or above (a carry starts only at 0xFF)
    const uint64_t slash = x ^ (kOnes * '\\');
    const uint64_t backslash = (slash - kOnes) & ~slash & kHighs;  // a backslash
    return (control | high | backslash) != 0;
  };
  size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    if (bad_word(word)) return false;
  }
  if (i < text.size()) {
    uint64_t word = kOnes * 'a';  // padding that passes
    std::memcpy(&word, text.data() + i, text.size() - i);
    if (bad_word(word)) return false;
  }
  return true;
}

bool digit(char c) { return c >= '0' && c <= '9'; }

// The string at text[i] (its opening quote), i moved past its close; the
// text is all_plain, so its close is the next quote.
std::optional<std::string_view> plain_string(std::string_view text, size_t& i) {
  if (i >= text.size() || text[i] != '"') return std::nullopt;
  const size_t start = ++i;
  while (i < text.size() && text[i] != '"') ++i;
  if (i >= text.size()) return std::nullopt;  // the end
  return text.substr(start, i++ - start);
}

}  // namespace

bool scan_plain_overflow(std::string_view text, std::span<const std::string> names,
                         std::span<std::optional<core::PropertyValue>> out) {
  for (auto& value : out) value.reset();
  const size_t n = text.size();
  if (n < 2 || text[0] != '{' || text[1] == '}' || !all_plain(text)) return false;
  size_t i = 1;
  std::string_view previous;
  bool first = true;
  while (true) {
    const std::optional<std::string_view> key = plain_string(text, i);
    if (!key) return false;
    // Ascending keys cannot repeat, so no later value replaces this one.
    if (!first && !(previous < *key)) return false;
    first = false;
    previous = *key;
    if (i >= n || text[i] != ':') return false;
    ++i;
    if (i >= n) return false;
    std::optional<std::string_view> string;
    int64_t integer = 0;
    if (text[i] == '"') {
      string = plain_string(text, i);
      if (!string) return false;
    } else {
      const bool negative = text[i] == '-';
      if (negative) ++i;
      const size_t start = i;
      while (i < n && digit(text[i])) integer = integer * 10 + (text[i++] - '0');
      const size_t digits = i - start;
      // At most 18 digits always fits an I64; a leading zero is no JSON
      // number, and -0 reads as a float.
      if (digits == 0 || digits > 18 || (text[start] == '0' && (digits > 1 || negative))) return false;
      if (negative) integer = -integer;
    }
    if (i >= n || (text[i] != ',' && text[i] != '}')) return false;  // a fraction, exponent or anything else
    for (size_t p = 0; p < names.size(); ++p) {
      if (names[p] != *key) continue;
      out[p] = string ? core::PropertyValue(std::string(*string)) : core::PropertyValue(integer);
    }
    if (text[i++] == '}') return i == n;
  }
}

}  // namespace velkor::storage
