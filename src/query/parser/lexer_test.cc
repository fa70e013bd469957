/*
 * Compares the lexer's results with expected text: describe turns a token list, or the one error,
 * into a single line, so kinds, payloads and byte spans are checked in one string comparison.
 * Float values are missing from that line, so they get a direct comparison of their own. The UTF-8
 * decoder, the kind names and the token budget are also tested by calling them directly. Budget
 * results are measured against an unlimited run of the same text.
 */
#include "query/parser/lexer.h"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace velkor::query::lexer {
namespace {

// Tokens as "kind-text:payload[start,end)" joined by spaces; the kind is the
// display text, the payload shown for the kinds that carry one.
std::string describe(std::string_view text) {
  auto result = tokenize(text);
  if (!result.ok()) {
    const Diagnostic& d = result.error();
    // Checked for every failing text that passes through here; being an EXPECT, it records the
    // failure and still returns the line.
    EXPECT_FALSE(d.hint.has_value());
    return "ERR " + std::string(diagnostic_code_name(d.code)) + " " + d.message + " " +
           "[" + std::to_string(d.span.start) + "," + std::to_string(d.span.end) + ")";
  }
  std::string out;
  for (const Token& token : result.value()) {
    if (!out.empty()) out += ' ';
    // A backtick-quoted name and a plain one both print as `identifier`, so the line cannot tell
    // them apart, though it does tell a quoted `MATCH` from the keyword.
    out += token_text(token.kind);
    switch (token.kind) {
      case TokenKind::kIdentifier:
      case TokenKind::kQuotedIdentifier:
      case TokenKind::kStringLiteral:
      case TokenKind::kParameter:
        out += ":" + token.text;
        break;
      // Only integers show their value; a float falls to the default case and prints just its kind
      // and span.
      case TokenKind::kIntegerLiteral:
        out += ":" + std::to_string(token.integer);
        break;
      default:
        break;
    }
    // The span counts source bytes, not payload bytes: `'it\'s'` has the four-byte payload it's
    // but the span [0,7), because the quotes and the backslash count.
    out += "[" + std::to_string(token.span.start) + "," + std::to_string(token.span.end) + ")";
  }
  return out;
}

// Both members are C strings, so an input holding a NUL byte would be cut off there.
struct Case {
  const char* text;
  const char* expected;
};

TEST(Lexer, TokenizesWordsPunctuationAndSpans) {
  const Case cases[] = {
      {"", ""},
      {"  \t\r\n\f // only a comment", ""},
      {"MATCH (n) RETURN n",
       "MATCH[0,5) ([6,7) identifier:n[7,8) )[8,9) RETURN[10,16) identifier:n[17,18)"},
      {"match Match MATCH matches", "MATCH[0,5) MATCH[6,11) MATCH[12,17) identifier:matches[18,25)"},
      {"ascending DESCENDING optionals", "ASC[0,9) DESC[10,20) identifier:optionals[21,30)"},
      {"`MATCH` `a``b`", "identifier:MATCH[0,7) identifier:a`b[8,14)"},
      {"a<-b a<>b a-->b", "identifier:a[0,1) <-[1,3) identifier:b[3,4) identifier:a[5,6) <>[6,8) "
                          "identifier:b[8,9) identifier:a[10,11) -[11,12) ->[12,14) identifier:b[14,15)"},
      {"<= >= =~ :: .. . | ^ % /", "<=[0,2) >=[3,5) =~[6,8) ::[9,11) ..[12,14) .[15,16) |[17,18) "
                                   "^[19,20) %[21,22) /[23,24)"},
      {"$1 $name", "parameter:1[0,2) parameter:name[3,8)"},
      {"/* a /* b */ c", "identifier:c[13,14)"},
      {"a // x\nb", "identifier:a[0,1) identifier:b[7,8)"},
      {"a // x\rb", "identifier:a[0,1)"},
      {"1..3 1.x 123abc 0x1F", "integer literal:1[0,1) ..[1,3) integer literal:3[3,4) "
                               "integer literal:1[5,6) .[6,7) identifier:x[7,8) "
                               "integer literal:123[9,12) identifier:abc[12,15) "
                               "integer literal:0[16,17) identifier:x1F[17,20)"},
      {"9223372036854775807", "integer literal:9223372036854775807[0,19)"},
      {"'it\\'s' \"it's\"", "string literal:it's[0,7) string literal:it's[8,14)"},
      {"'a''b'", "string literal:a[0,3) string literal:b[3,6)"},
      {"'\\n\\r\\t\\\\\\\"\\`'", "string literal:\n\r\t\\\"`[0,14)"},
      {"'h\xC3\xA9'", "string literal:h\xC3\xA9[0,5)"},
      {"`\xE2\x82\xAC`", "identifier:\xE2\x82\xAC[0,5)"},
  };
  // Every case runs even after a mismatch, and the input is printed with the failure.
  for (const Case& c : cases) EXPECT_EQ(describe(c.text), c.expected) << c.text;
}

TEST(Lexer, ReportsTheFirstLexicalError) {
  const Case cases[] = {
      {"a != b", "ERR UnexpectedToken unexpected character `!` [2,3)"},
      {"RETURN \xC3\xA9", "ERR UnexpectedToken unexpected character `\xC3\xA9` [7,8)"},
      {"a \x0B b", "ERR UnexpectedToken unexpected character `\x0B` [2,3)"},
      {"a /* open", "ERR UnexpectedEof unterminated block comment [2,9)"},
      {"a /*/", "ERR UnexpectedEof unterminated block comment [2,5)"},
      {"'abc", "ERR UnterminatedString string literal is not closed [0,4)"},
      {"'abc\\", "ERR UnterminatedString string literal is not closed [0,5)"},
      {"x 'a\\qb'", "ERR InvalidEscape unknown escape `\\q` [4,6)"},
      {"'\\u0041'", "ERR InvalidEscape unknown escape `\\u` [1,3)"},
      {"'\\\xC3\xA9'", "ERR InvalidEscape unknown escape `\\\xC3\xA9` [1,3)"},
      {"'a\xFF'", "ERR UnexpectedToken invalid UTF-8 inside string literal [2,3)"},
      {"'a\xC3'", "ERR UnexpectedToken invalid UTF-8 inside string literal [2,3)"},
      {"'\xC0\x80'", "ERR UnexpectedToken invalid UTF-8 inside string literal [1,2)"},
      {"`ab", "ERR UnterminatedString backtick-quoted identifier is not closed [0,3)"},
      {"x ``", "ERR UnexpectedToken empty backtick identifier [2,4)"},
      {"`\xED\xA0\x80`", "ERR UnexpectedToken invalid UTF-8 inside identifier [1,2)"},
      {"$", "ERR UnexpectedToken empty parameter name after `$` [0,1)"},
      {"$ x", "ERR UnexpectedToken empty parameter name after `$` [0,1)"},
      {"1e", "ERR InvalidNumber exponent has no digits [0,2)"},
      {"1e+", "ERR InvalidNumber exponent has no digits [0,3)"},
      {"9223372036854775808",
       "ERR InvalidNumber `9223372036854775808` overflows i64 or is not an integer [0,19)"},
      {"99999999999999999999999",
       "ERR InvalidNumber `99999999999999999999999` overflows i64 or is not an integer [0,23)"},
  };
  for (const Case& c : cases) EXPECT_EQ(describe(c.text), c.expected) << c.text;
}

// Unlike integers, floats out of range are not errors: 1e400 becomes infinity and 1e-400 becomes
// zero.
TEST(Lexer, ReadsFloats) {
  const std::pair<const char*, double> cases[] = {
      {".5", 0.5}, {"1.5e3", 1500.0}, {"2E-2", 0.02}, {"1e400", std::numeric_limits<double>::infinity()},
      {"1e-400", 0.0}, {"3.25", 3.25},
  };
  for (const auto& [text, value] : cases) {
    auto tokens = tokenize(text);
    // Must stop the test on failure, since the lines below read the token list and its first
    // element.
    ASSERT_TRUE(tokens.ok()) << text;
    ASSERT_EQ(tokens->size(), 1u) << text;
    EXPECT_EQ((*tokens)[0].kind, TokenKind::kFloatLiteral) << text;
    EXPECT_EQ((*tokens)[0].number, value) << text;
  }
}

TEST(Lexer, DecodesUtf8CharactersOnly) {
  EXPECT_EQ(lex_char_at("a", 0), U'a');
  // The low five bits of C3 and the low six of A9 give 3 * 64 + 41 = 233, which is U+00E9.
  EXPECT_EQ(lex_char_at("\xC3\xA9", 0), U'\u00E9');
  EXPECT_EQ(lex_char_at("\xF0\x9F\x98\x80", 0), U'\U0001F600');
  EXPECT_EQ(lex_char_at("\xC3\xA9", 1), std::nullopt);      // continuation byte
  EXPECT_EQ(lex_char_at("\xE2\x82", 0), std::nullopt);      // cut short
  // These two bytes would decode to 0x7F, which fits in one byte, so the longer form is refused.
  EXPECT_EQ(lex_char_at("\xC1\xBF", 0), std::nullopt);      // overlong
  // Would decode to 0x110000, the first value past the Unicode range.
  EXPECT_EQ(lex_char_at("\xF4\x90\x80\x80", 0), std::nullopt);  // above U+10FFFF
  // A position equal to the length is a valid argument and gives nothing.
  EXPECT_EQ(lex_char_at("a", 1), std::nullopt);
}

TEST(Lexer, TokenTextsFollowTheKindTable) {
  EXPECT_EQ(token_text(TokenKind::kIntegerLiteral), "integer literal");
  EXPECT_EQ(token_text(TokenKind::kQuotedIdentifier), "identifier");
  EXPECT_EQ(token_text(TokenKind::kEnd), "END");
  EXPECT_EQ(token_text(TokenKind::kPipe), "|");
  EXPECT_EQ(token_text(TokenKind::kDotDot), "..");
  // Fixes the enumerator's number, so a change to the kinds that shifts it fails here and has to
  // be made knowingly.
  EXPECT_EQ(static_cast<int>(TokenKind::kEndOfInput), 74);
}

// A budget of tokens gives the whole list when the text has no more, and
// nothing once it has more; a lexical error within the budget still shows.
TEST(TokenizeAtMostTest, GivesTheTokensOnlyWithinTheBudget) {
  struct Case {
    std::string_view text;
    size_t max_tokens;
  };
  // Budgets sit on both sides of the limit: `RETURN [1, 2, 3]` has 8 tokens, so 8 is just enough,
  // while `RETURN 1` has 2 and fails to fit in 1. The empty text fits a budget of 0 and gives an
  // empty list, and comments use up none of the budget.
  for (const Case& c : {Case{"", 0}, Case{"RETURN 1", 2}, Case{"RETURN 1", 1}, Case{"RETURN [1, 2, 3]", 8},
                        Case{"RETURN [1, 2, 3]", 9}, Case{"  /* c */ RETURN  ", 0}, Case{"RETURN 'a' + 'b'", 3}}) {
    SCOPED_TRACE(c.text);
    // The unlimited run supplies the true count, so a new case needs no expected number, but its
    // text must be free of lexical errors.
    const size_t count = tokenize(c.text).value().size();
    auto within = tokenize_at_most(c.text, c.max_tokens);
    // Going over the budget is a successful result holding no list, not an error.
    ASSERT_TRUE(within.ok());
    if (count <= c.max_tokens) {
      ASSERT_TRUE(within.value().has_value());
      EXPECT_EQ(within.value()->size(), count);
    } else {
      EXPECT_FALSE(within.value().has_value());
    }
  }
  // The bad string would be the second token, well within 10, so the error must come through.
  auto unterminated = tokenize_at_most("RETURN 'abc", 10);
  ASSERT_FALSE(unterminated.ok());
  EXPECT_EQ(unterminated.error().code, DiagnosticCode::kUnterminatedString);
}

}  // namespace
}  // namespace velkor::query::lexer
