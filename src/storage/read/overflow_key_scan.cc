#include "storage/read/overflow_key_scan.h"

#include <cstdint>

namespace velkor::storage {
namespace {

// A character that stands for itself inside a JSON string.
bool plain(char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; }

bool digit(char c) { return c >= '0' && c <= '9'; }

// The plain string at text[i] (its opening quote), i moved past its close.
std::optional<std::string_view> plain_string(std::string_view text, size_t& i) {
  if (i >= text.size() || text[i] != '"') return std::nullopt;
  const size_t start = ++i;
  while (i < text.size() && plain(text[i])) ++i;
  if (i >= text.size() || text[i] != '"') return std::nullopt;  // an escape, a control or high byte, or the end
  return text.substr(start, i++ - start);
}

}  // namespace

bool scan_plain_overflow(std::string_view text, std::span<const std::string> names,
                         std::span<std::optional<core::PropertyValue>> out) {
  for (auto& value : out) value.reset();
  const size_t n = text.size();
  if (n < 2 || text[0] != '{' || text[1] == '}') return false;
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
