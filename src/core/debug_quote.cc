/*
 * Walks UTF-8 text one decoded character at a time and appends its quoted form to the caller's
 * string. Six characters have short escapes; the others are copied as their original bytes or
 * written in hex, as decided by a search in a table of ranges.
 */
#include "core/debug_quote.h"

#include "core/utf8.h"

#include <algorithm>
#include <cstdint>

namespace velkor::core {
namespace {

struct CodePointRange {
  uint32_t first;
  uint32_t last;
};

// Code points written as \u{hex}: not printable, or grapheme-extending.
constexpr CodePointRange kEscapedRanges[] = {
#include "core/debug_escape_ranges.inc"
};

bool needs_unicode_escape(uint32_t cp) {
  // The table has to be sorted and free of overlaps: this finds the first range starting after cp,
  // so just the range before it can hold cp.
  auto it = std::upper_bound(std::begin(kEscapedRanges), std::end(kEscapedRanges), cp,
                             [](uint32_t value, const CodePointRange& r) { return value < r.first; });
  return it != std::begin(kEscapedRanges) && cp <= std::prev(it)->last;
}

void append_unicode_escape(std::string& out, uint32_t cp) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u{";
  // Starts at the sixth hex digit, enough for U+10FFFF, and skips leading zeros but keeps the last
  // digit: 0x301 stops at shift 8 and gives 301.
  int shift = 20;
  while (shift > 0 && (cp >> shift) == 0) shift -= 4;
  for (; shift >= 0; shift -= 4) out.push_back(kHex[(cp >> shift) & 0xf]);
  out.push_back('}');
}


}  // namespace

void append_debug_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  for (size_t i = 0; i < text.size();) {
    const auto decoded = decode_utf8_char(text, i);
    if (!decoded) {
      out += "\\u{fffd}";
      // One byte only, so a valid character right after a stray byte is still decoded.
      ++i;
      continue;
    }
    const uint32_t cp = decoded->code_point;
    const size_t n = decoded->length;
    switch (cp) {
      case '\0': out += "\\0"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        if ((cp >= 0x20 && cp < 0x7f) || !needs_unicode_escape(cp)) {
          out.append(text.substr(i, n));
        } else {
          append_unicode_escape(out, cp);
        }
    }
    i += n;
  }
  out.push_back('"');
}

std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_debug_quoted(out, text);
  return out;
}

}  // namespace velkor::core
