// File: core/utf8.h
//
// The one UTF-8 decoder and encoder of the system. Well-formed means the
// shortest encoding of a code point up to U+10FFFF that is not a surrogate;
// overlong forms, surrogates, stray continuation bytes and truncated
// sequences are ill-formed.
//
// Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velkor::core {

struct Utf8Char {
  char32_t code_point = 0;
  size_t length = 0;  // 1 to 4 bytes
};

// The well-formed character that starts at text[pos], or nullopt when the
// bytes there do not form one (or pos is at or past the end).
std::optional<Utf8Char> decode_utf8_char(std::string_view text, size_t pos);

// The byte index of the first ill-formed sequence, or nullopt when valid.
std::optional<size_t> utf8_error_index(std::string_view text);

inline bool is_valid_utf8(std::string_view text) { return !utf8_error_index(text).has_value(); }

// `text` with each ill-formed sequence replaced by U+FFFD: a maximal
// prefix of a well-formed sequence, or else one byte, counts as one (the
// replacement practice of the Unicode standard).
std::string utf8_lossy(std::string_view text);

// Appends the encoding of `code_point`. REQUIRES: code_point <= U+10FFFF.
void append_utf8(std::string& out, char32_t code_point);

}  // namespace velkor::core
