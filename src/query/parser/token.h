// File: query/parser/token.h
//
// TokenKind and Token: the output of the Cypher lexer. The 75 kinds are
// numbered 0 to 74 in a fixed order that later layers rely on; kind 74
// (kEndOfInput) is never produced by the lexer, only by the parser's cursor
// past the last token.
//
// A token owns its text; copying a token duplicates it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "query/parser/span.h"

namespace velkor::query {

enum class TokenKind : uint8_t {
  kIntegerLiteral = 0,
  kFloatLiteral = 1,
  kStringLiteral = 2,
  kTrue = 3,
  kFalse = 4,
  kNull = 5,
  kIdentifier = 6,
  kQuotedIdentifier = 7,
  kParameter = 8,
  // Reserved keywords, 9 to 45.
  kMatch = 9,
  kOptional,
  kWhere,
  kReturn,
  kWith,
  kOrder,
  kBy,
  kAsc,
  kDesc,
  kSkip,
  kLimit,
  kDistinct,
  kAs,
  kUnwind,
  kCreate,
  kMerge,
  kOn,
  kSet,
  kDelete,
  kDetach,
  kRemove,
  kUnion,
  kAll,
  kAnd,
  kOr,
  kXor,
  kNot,
  kIn,
  kIs,
  kStarts,
  kEnds,
  kContains,
  kCase,
  kWhen,
  kThen,
  kElse,
  kEnd = 45,
  kPlus = 46,
  kMinus,
  kStar,
  kSlash,
  kPercent,
  kCaret,
  kEq = 52,
  kNotEq,
  kLt,
  kGt,
  kLe,
  kGe,
  kRegexMatch,
  kDot = 59,
  kComma,
  kSemicolon,
  kColon,
  kDoubleColon,
  kPipe = 64,
  kLParen = 65,
  kRParen,
  kLBracket,
  kRBracket,
  kLBrace,
  kRBrace,
  kArrow = 71,
  kLeftArrow,
  kDotDot,
  kEndOfInput = 74,
};

static_assert(static_cast<int>(TokenKind::kEnd) == 45);
static_assert(static_cast<int>(TokenKind::kRBrace) == 70);

// True for TRUE, FALSE, NULL and the keyword kinds 9 to 45: the words the
// grammar refuses where a name is expected.
inline bool is_reserved_word(TokenKind kind) {
  int k = static_cast<int>(kind);
  return (k >= 3 && k <= 5) || (k >= 9 && k <= 45);
}

// True for the two kinds that carry a name: plain and backtick-quoted.
inline bool is_name_token(TokenKind kind) {
  return kind == TokenKind::kIdentifier || kind == TokenKind::kQuotedIdentifier;
}

// The display text of a kind, as parse messages show the token found:
// "integer literal", "identifier", "MATCH", "<>", ... ; "<eof>" for
// kEndOfInput.
std::string_view token_text(TokenKind kind);

struct Token {
  TokenKind kind = TokenKind::kEndOfInput;
  // kStringLiteral: the value after escapes; kIdentifier: the spelling;
  // kQuotedIdentifier: the name between the backticks; kParameter: the name
  // after `$`. Empty for every other kind.
  std::string text;
  int64_t integer = 0;  // kIntegerLiteral only
  double number = 0;    // kFloatLiteral only
  Span span;            // delimiters included
};

}  // namespace velkor::query
