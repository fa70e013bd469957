// File: query/parser/lexer.h
//
// The Cypher lexer: one left-to-right pass over the bytes of one statement,
// producing its tokens or the first lexical error.
//
// Whitespace (tab, line feed, form feed, carriage return, space), `//` line
// comments and non-nesting `/* */` block comments separate tokens. Keywords
// are the reserved words of TokenKind, matched ignoring ASCII case; every
// other word (CALL, FOREACH, SHOW, EXPLAIN, ...) is an identifier that the
// grammar recognises by spelling. Non-ASCII text is allowed only inside string
// literals and backtick-quoted identifiers.
//
// Thread safety: pure functions; any number of calls may run concurrently.
// Errors: one Diagnostic (hint always absent); no tokens survive a failure.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "query/parser/diagnostic.h"
#include "query/parser/token.h"

namespace velkor::query::lexer {

// The tokens of `text` in text order, without an end-of-input token. An
// empty or all-blank text gives an empty list.
core::Result<std::vector<Token>, Diagnostic> tokenize(std::string_view text);

// As tokenize, but nothing once the text has more than `max_tokens`
// tokens (a lexical error met before that is still returned): for a
// caller that bounds what a statement's tokens and syntax tree may hold.
core::Result<std::optional<std::vector<Token>>, Diagnostic> tokenize_at_most(std::string_view text,
                                                                             size_t max_tokens);

// The statement runner's name for tokenize.
inline core::Result<std::vector<Token>, Diagnostic> lex_query(std::string_view text) {
  return tokenize(text);
}

// The UTF-8 character that begins at byte `pos`, or nothing when `pos` is at
// or past the end, lands on a continuation byte, or the sequence is cut short
// or not valid UTF-8 (overlong forms, surrogates, values above U+10FFFF).
std::optional<char32_t> lex_char_at(std::string_view text, size_t pos);

// Scans the numeric literal that starts at `pos` (a digit, or a `.` followed
// by a digit) and advances `pos` past it.
// REQUIRES: text[pos] is a digit, or a `.` followed by a digit.
core::Result<Token, Diagnostic> lex_number(std::string_view text, size_t& pos);

}  // namespace velkor::query::lexer
