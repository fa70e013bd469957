// File: core/debug_quote.h
//
// Debug-quoted text, the one way every debug form of the system writes a
// string: a double quote, the characters, a double quote, with NUL, tab,
// carriage return, line feed, backslash and double quote escaped as \0, \t,
// \r, \n, \\ and \", and non-printable or combining (grapheme-extending)
// characters as \u{hex}. The single quote is not escaped.
//
// Input is taken as UTF-8; a byte sequence that is not valid UTF-8 is written
// as \u{fffd} per bad byte so the output is always valid UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace velkor::core {

void append_debug_quoted(std::string& out, std::string_view text);
std::string debug_quote(std::string_view text);

}  // namespace velkor::core
