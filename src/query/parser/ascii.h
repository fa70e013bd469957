// File: query/parser/ascii.h
//
// ASCII-only case handling of the front end: keywords and contextual words
// (CALL, SHOW, INDEX, ...) compare ignoring ASCII case, never Unicode case.
#pragma once

#include <string>
#include <string_view>

namespace velkor::query {

inline char ascii_lower_char(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

inline bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower_char(a[i]) != ascii_lower_char(b[i])) return false;
  }
  return true;
}

inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower_char(c);
  return out;
}

}  // namespace velkor::query
