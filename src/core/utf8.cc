/*
 * Decodes UTF-8 one character at a time and builds checking and repair on that step. The decoder
 * accepts only well-formed sequences: utf8_error_index walks the text until it refuses a position,
 * and utf8_lossy copies what it accepts and writes U+FFFD for the rest. A separate scan measures
 * how many bytes one replacement covers. The functions keep no state between calls.
 */
#include "core/utf8.h"

#include <cassert>

namespace velkor::core {

std::optional<Utf8Char> decode_utf8_char(std::string_view text, size_t pos) {
  if (pos >= text.size()) return std::nullopt;
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[pos + k]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return Utf8Char{lead, 1};
  size_t length;
  char32_t value;
  char32_t minimum;
  // The minimum is the smallest value that needs this length. For C3 A9 the lead gives 3, and 3 <<
  // 6 | 0x29 is 0xE9.
  if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return std::nullopt;  // continuation byte or a lead byte no encoding uses
  }
  if (text.size() - pos < length) return std::nullopt;
  for (size_t k = 1; k < length; ++k) {
    if ((byte(k) & 0xC0) != 0x80) return std::nullopt;
    value = value << 6 | (byte(k) & 0x3F);
  }
  // C0 AF gives 0x2F, below 0x80, so it is overlong; ED A0 80 gives the surrogate 0xD800; F4 90 80
  // 80 gives 0x110000.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return std::nullopt;
  }
  return Utf8Char{value, length};
}

// No value means the whole text is well formed, empty text included; a truncated sequence yields
// the index of its lead byte.
std::optional<size_t> utf8_error_index(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    // ASCII runs are the common case in names and keys.
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    auto c = decode_utf8_char(text, pos);
    if (!c) return pos;
    pos += c->length;
  }
  return std::nullopt;
}

namespace {

// The length of the longest prefix of text[pos..] that starts a well-formed
// sequence without completing one (at least 1).
size_t ill_formed_length(std::string_view text, size_t pos) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[pos + k]); };
  const unsigned char lead = byte(0);
  size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // These bounds refuse at the second byte what the decoder refuses by value, such as overlong
    // E0 80 or surrogate ED A0.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 1;
  }
  size_t k = 1;
  // E2 82 41 stops at k = 2, so two bytes share one U+FFFD and the A survives.
  for (; k < length && pos + k < text.size(); ++k) {
    unsigned char b = byte(k);
    if (k == 1 ? (b < low || b > high) : (b & 0xC0) != 0x80) break;
  }
  return k;
}

}  // namespace

std::string utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    if (auto c = decode_utf8_char(text, pos)) {
      out.append(text.substr(pos, c->length));
      pos += c->length;
    } else {
      append_utf8(out, 0xFFFD);
      // The length is at least 1, so the loop always advances.
      pos += ill_formed_length(text, pos);
    }
  }
  return out;
}

// The lead byte takes the top bits and each later byte six more: U+FFFD becomes EF BF BD.
void append_utf8(std::string& out, char32_t code_point) {
  assert(code_point <= 0x10FFFF);
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

}  // namespace velkor::core
