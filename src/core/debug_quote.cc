#include "core/debug_quote.h"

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
  auto it = std::upper_bound(std::begin(kEscapedRanges), std::end(kEscapedRanges), cp,
                             [](uint32_t value, const CodePointRange& r) { return value < r.first; });
  return it != std::begin(kEscapedRanges) && cp <= std::prev(it)->last;
}

void append_unicode_escape(std::string& out, uint32_t cp) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u{";
  int shift = 20;
  while (shift > 0 && (cp >> shift) == 0) shift -= 4;
  for (; shift >= 0; shift -= 4) out.push_back(kHex[(cp >> shift) & 0xf]);
  out.push_back('}');
}

// Decodes one well-formed UTF-8 character at text[i]: returns its length and
// sets *cp, or returns 0 for a byte that does not start one (overlong forms,
// surrogates and values above U+10FFFF included).
size_t decode_utf8(std::string_view text, size_t i, uint32_t* cp) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[i + k]); };
  unsigned char b0 = byte(0);
  size_t n;
  uint32_t value, min;
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  } else if (b0 >= 0xc2 && b0 <= 0xdf) {
    n = 2, value = b0 & 0x1f, min = 0x80;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    n = 3, value = b0 & 0x0f, min = 0x800;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    n = 4, value = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > text.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((byte(k) & 0xc0) != 0x80) return 0;
    value = value << 6 | (byte(k) & 0x3f);
  }
  if (value < min || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) return 0;
  *cp = value;
  return n;
}

}  // namespace

void append_debug_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  for (size_t i = 0; i < text.size();) {
    uint32_t cp;
    size_t n = decode_utf8(text, i, &cp);
    if (n == 0) {
      out += "\\u{fffd}";
      ++i;
      continue;
    }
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
