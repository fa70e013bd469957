/*
 * Cuts a statement into tokens, each with a half-open byte range into the text. Both tokenize
 * functions create a Lexer and call run(), which alternates between skipping blanks and comments
 * and reading one token in next(). That method picks a reader from the first byte or two, and the
 * readers share one position, moving it past a token only once the token is complete. The first
 * error ends the scan and is returned in place of the tokens. The end of the text adds no token of
 * its own.
 */
#include "query/parser/lexer.h"

#include "core/utf8.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <string>

namespace velkor::query::lexer {

namespace {

// Tab, line feed, form feed, carriage return and space. Any other space character, such as a
// vertical tab or a non-ASCII space, is not skipped and ends as an unexpected character when it
// stands between tokens.
bool is_blank(unsigned char c) {
  return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20;
}
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_letter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// ASCII only: bytes from 0x80 up are not word bytes, so an unquoted name stops in front of a
// non-ASCII character. Such names need backticks.
bool is_word_byte(unsigned char c) { return is_letter(c) || is_digit(c) || c == '_'; }



// The character shown in a message about byte `pos`: the whole UTF-8
// character that begins there, or, when none decodes, the byte itself taken
// as a code point.
std::string shown_char(std::string_view text, size_t pos) {
  std::string out;
  auto c = lex_char_at(text, pos);
  // The cast to unsigned char matters where char is signed: byte 0xFF must become code point 255,
  // not a negative number widened to a huge one.
  core::append_utf8(out, c ? *c : static_cast<unsigned char>(text[pos]));
  return out;
}

// `word` has to be in upper case, because the lookup folds the input to upper case and then
// compares exactly.
struct Keyword {
  std::string_view word;
  TokenKind kind;
};

// Keywords grouped by length, so a word is compared only with those of its
// own length; no keyword has 1, 7 or more than 10 letters.
constexpr Keyword kLength2[] = {{"BY", TokenKind::kBy}, {"AS", TokenKind::kAs},
                                {"ON", TokenKind::kOn}, {"OR", TokenKind::kOr},
                                {"IN", TokenKind::kIn}, {"IS", TokenKind::kIs}};
constexpr Keyword kLength3[] = {{"ASC", TokenKind::kAsc}, {"SET", TokenKind::kSet},
                                {"ALL", TokenKind::kAll}, {"AND", TokenKind::kAnd},
                                {"XOR", TokenKind::kXor}, {"NOT", TokenKind::kNot},
                                {"END", TokenKind::kEnd}};
constexpr Keyword kLength4[] = {{"WITH", TokenKind::kWith}, {"DESC", TokenKind::kDesc},
                                {"SKIP", TokenKind::kSkip}, {"ENDS", TokenKind::kEnds},
                                {"CASE", TokenKind::kCase}, {"WHEN", TokenKind::kWhen},
                                {"THEN", TokenKind::kThen}, {"ELSE", TokenKind::kElse},
                                {"TRUE", TokenKind::kTrue}, {"NULL", TokenKind::kNull}};
constexpr Keyword kLength5[] = {{"MATCH", TokenKind::kMatch}, {"WHERE", TokenKind::kWhere},
                                {"ORDER", TokenKind::kOrder}, {"LIMIT", TokenKind::kLimit},
                                {"MERGE", TokenKind::kMerge}, {"UNION", TokenKind::kUnion},
                                {"FALSE", TokenKind::kFalse}};
constexpr Keyword kLength6[] = {{"RETURN", TokenKind::kReturn}, {"UNWIND", TokenKind::kUnwind},
                                {"CREATE", TokenKind::kCreate}, {"DELETE", TokenKind::kDelete},
                                {"DETACH", TokenKind::kDetach}, {"REMOVE", TokenKind::kRemove},
                                {"STARTS", TokenKind::kStarts}};
constexpr Keyword kLength8[] = {{"OPTIONAL", TokenKind::kOptional},
                                {"DISTINCT", TokenKind::kDistinct},
                                {"CONTAINS", TokenKind::kContains}};
// Long and short forms share a kind, so the parser sees the same token for ASC and ASCENDING, and
// likewise for DESC and DESCENDING.
constexpr Keyword kLength9[] = {{"ASCENDING", TokenKind::kAsc}};
constexpr Keyword kLength10[] = {{"DESCENDING", TokenKind::kDesc}};

template <size_t N>
std::optional<TokenKind> find_in(const Keyword (&table)[N], std::string_view upper) {
  for (const Keyword& k : table) {
    if (k.word == upper) return k.kind;
  }
  return std::nullopt;
}

// Finds the keyword a word spells in any letter case, or nothing for an ordinary name: `Return` is
// folded to `RETURN` and looked up among the six-letter words.
std::optional<TokenKind> keyword_kind(std::string_view word) {
  // This test also keeps the copy below within the ten bytes of upper_buf. A longer keyword would
  // need a new limit here, a larger buffer and its own case in the switch.
  if (word.size() < 2 || word.size() > 10 || word.size() == 7) return std::nullopt;
  char upper_buf[10];
  for (size_t i = 0; i < word.size(); ++i) {
    char c = word[i];
    upper_buf[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  std::string_view upper(upper_buf, word.size());
  switch (word.size()) {
    case 2: return find_in(kLength2, upper);
    case 3: return find_in(kLength3, upper);
    case 4: return find_in(kLength4, upper);
    case 5: return find_in(kLength5, upper);
    case 6: return find_in(kLength6, upper);
    case 8: return find_in(kLength8, upper);
    case 9: return find_in(kLength9, upper);
    // Only length 10 can arrive here, since the other lengths have a case above or were turned
    // away at the top.
    default: return find_in(kLength10, upper);
  }
}

// One pass over a statement; holds the text and the position.
class Lexer {
 public:
  // The view is kept, not copied, so the caller's text must stay alive until run() has returned.
  explicit Lexer(std::string_view text) : text_(text) {}

  // Nothing once more than `max_tokens` tokens were met.
  core::Result<std::optional<std::vector<Token>>, Diagnostic> run(size_t max_tokens) {
    std::vector<Token> tokens;
    // A guess of one token per six bytes, so 60 bytes reserve room for 10. It affects only the
    // capacity; the cap avoids reserving more than the limit allows.
    tokens.reserve(std::min(text_.size() / 6, max_tokens));
    while (true) {
      // Skipping comes before the end test, so trailing blanks and comments do not lead to a read
      // past the text.
      VELKOR_TRY(skip_blanks_and_comments());
      if (pos_ >= text_.size()) return std::optional<std::vector<Token>>(std::move(tokens));
      // Tested after the end of the text, so a statement with exactly max_tokens tokens still
      // succeeds. With a limit of 3, `RETURN 1 +` gives its three tokens, while `RETURN 1 + 2`
      // gives an empty optional. The token beyond the limit is never read, so an error inside it
      // is not reported.
      if (tokens.size() == max_tokens) return std::optional<std::vector<Token>>();
      VELKOR_ASSIGN_OR_RETURN(Token token, next());
      tokens.push_back(std::move(token));
    }
  }

 private:
  // Lets callers look ahead without a bounds test. A zero byte in the text gives the same answer
  // as the end, so loops that must tell the two apart ask has().
  unsigned char at(size_t i) const { return i < text_.size() ? text_[i] : 0; }
  bool has(size_t i) const { return i < text_.size(); }

  core::Err<Diagnostic> fail(DiagnosticCode code, std::string message, Span span) const {
    return core::Err{Diagnostic::make(code, std::move(message), span)};
  }

  core::Result<void, Diagnostic> skip_blanks_and_comments() {
    // Loops because blanks and comments can follow one another in any order.
    while (pos_ < text_.size()) {
      unsigned char c = text_[pos_];
      if (is_blank(c)) {
        ++pos_;
      } else if (c == '/' && at(pos_ + 1) == '/') {
        size_t newline = text_.find('\n', pos_ + 2);
        // A line comment without a newline runs to the end of the text and is no error, unlike an
        // open block comment.
        pos_ = newline == std::string_view::npos ? text_.size() : newline + 1;
      } else if (c == '/' && at(pos_ + 1) == '*') {
        size_t close = text_.find("*/", pos_ + 2);
        if (close == std::string_view::npos) {
          return fail(DiagnosticCode::kUnexpectedEof, "unterminated block comment",
                      {pos_, text_.size()});
        }
        pos_ = close + 2;
      } else {
        break;
      }
    }
    return {};
  }

  // Makes a token that its kind alone describes, and steps over it. `length` must equal the bytes
  // the caller has matched.
  Token simple(TokenKind kind, size_t length) {
    Token token;
    token.kind = kind;
    token.span = {pos_, pos_ + length};
    pos_ += length;
    return token;
  }

  // Needs a position inside the text and past any blanks, which run() ensures. Two-byte operators
  // are tested before their one-byte prefixes, otherwise `<=` would come out as `<` and `=`.
  core::Result<Token, Diagnostic> next() {
    unsigned char c = text_[pos_];
    unsigned char n = at(pos_ + 1);
    switch (c) {
      case '"':
      case '\'':
        return string_literal();
      case '`':
        return quoted_identifier();
      case '$':
        return parameter();
      case '.':
        // A dot directly before a digit starts a number, so `.5` is one float token, while `..`
        // and a lone dot are punctuation.
        if (is_digit(n)) return lex_number(text_, pos_);
        if (n == '.') return simple(TokenKind::kDotDot, 2);
        return simple(TokenKind::kDot, 1);
      case ':':
        return n == ':' ? simple(TokenKind::kDoubleColon, 2) : simple(TokenKind::kColon, 1);
      case '<':
        // Chosen without regard to context: `a<-1` yields a left arrow and then 1, whereas `a <
        // -1` yields a less-than and a minus.
        if (n == '-') return simple(TokenKind::kLeftArrow, 2);
        if (n == '=') return simple(TokenKind::kLe, 2);
        if (n == '>') return simple(TokenKind::kNotEq, 2);
        return simple(TokenKind::kLt, 1);
      case '>':
        return n == '=' ? simple(TokenKind::kGe, 2) : simple(TokenKind::kGt, 1);
      case '=':
        return n == '~' ? simple(TokenKind::kRegexMatch, 2) : simple(TokenKind::kEq, 1);
      case '-':
        // The pattern arrow `-->` has no token of its own: its first dash sees another dash and
        // becomes a minus, then the remaining `->` becomes an arrow.
        return n == '>' ? simple(TokenKind::kArrow, 2) : simple(TokenKind::kMinus, 1);
      case '+': return simple(TokenKind::kPlus, 1);
      case '*': return simple(TokenKind::kStar, 1);
      // A slash that opens a comment has already been consumed by the skipping step, so this one
      // is an operator.
      case '/': return simple(TokenKind::kSlash, 1);
      case '%': return simple(TokenKind::kPercent, 1);
      case '^': return simple(TokenKind::kCaret, 1);
      case ',': return simple(TokenKind::kComma, 1);
      case ';': return simple(TokenKind::kSemicolon, 1);
      case '(': return simple(TokenKind::kLParen, 1);
      case ')': return simple(TokenKind::kRParen, 1);
      case '[': return simple(TokenKind::kLBracket, 1);
      case ']': return simple(TokenKind::kRBracket, 1);
      case '{': return simple(TokenKind::kLBrace, 1);
      case '}': return simple(TokenKind::kRBrace, 1);
      case '|': return simple(TokenKind::kPipe, 1);
      default:
        break;
    }
    if (is_digit(c)) return lex_number(text_, pos_);
    if (is_letter(c) || c == '_') return word();
    // The message shows the whole character, while the span covers just its first byte.
    return fail(DiagnosticCode::kUnexpectedToken,
                "unexpected character `" + shown_char(text_, pos_) + "`", {pos_, pos_ + 1});
  }

  // Reads a string in either quote style, resolving escapes as it copies. The other quote mark is
  // ordinary text, so `"it's"` needs no escape.
  core::Result<Token, Diagnostic> string_literal() {
    const size_t start = pos_;
    const unsigned char quote = text_[pos_];
    std::string value;
    size_t p = pos_ + 1;
    while (true) {
      if (!has(p)) {
        return fail(DiagnosticCode::kUnterminatedString, "string literal is not closed",
                    {start, text_.size()});
      }
      unsigned char c = text_[p];
      if (c == quote) break;
      if (c == '\\') {
        // A backslash as the last byte has nothing to escape, so it is reported as an unclosed
        // string and not as a bad escape.
        if (!has(p + 1)) {
          return fail(DiagnosticCode::kUnterminatedString, "string literal is not closed",
                      {start, text_.size()});
        }
        // An escape outside this list is an error, not kept as written. The `\0` case stores a
        // real zero byte, so the value must be handled by its length and not as a C string.
        switch (text_[p + 1]) {
          case 'n': value += '\n'; break;
          case 'r': value += '\r'; break;
          case 't': value += '\t'; break;
          case '0': value += '\0'; break;
          case '\\': value += '\\'; break;
          case '"': value += '"'; break;
          case '\'': value += '\''; break;
          case '`': value += '`'; break;
          default:
            return fail(DiagnosticCode::kInvalidEscape,
                        "unknown escape `\\" + shown_char(text_, p + 1) + "`", {p, p + 2});
        }
        p += 2;
        continue;
      }
      // Decoding checks the bytes, and the original ones are then copied as a unit. Stepping by
      // whole characters keeps `p` on a character boundary.
      auto ch = core::decode_utf8_char(text_, p);
      if (!ch) {
        return fail(DiagnosticCode::kUnexpectedToken, "invalid UTF-8 inside string literal",
                    {p, p + 1});
      }
      value.append(text_.substr(p, ch->length));
      p += ch->length;
    }
    Token token;
    token.kind = TokenKind::kStringLiteral;
    token.text = std::move(value);
    // The range takes in both quotes and the escapes, so it can be longer than the value:
    // `'it\'s'` spans seven bytes and holds four.
    token.span = {start, p + 1};
    pos_ = p + 1;
    return token;
  }

  // Reads a name between backticks. A backslash has no special meaning here; the one escape is a
  // doubled backtick, which stands for a single one.
  core::Result<Token, Diagnostic> quoted_identifier() {
    const size_t start = pos_;
    std::string name;
    size_t p = pos_ + 1;
    while (true) {
      if (!has(p)) {
        return fail(DiagnosticCode::kUnterminatedString,
                    "backtick-quoted identifier is not closed", {start, text_.size()});
      }
      unsigned char c = text_[p];
      if (c == '`') {
        // Looking one byte ahead separates an escaped backtick from the closing one. Both bytes of
        // the pair are skipped, or the second would be taken as the end of the name.
        if (at(p + 1) == '`') {
          name += '`';
          p += 2;
          continue;
        }
        break;
      }
      auto ch = core::decode_utf8_char(text_, p);
      if (!ch) {
        return fail(DiagnosticCode::kUnexpectedToken, "invalid UTF-8 inside identifier",
                    {p, p + 1});
      }
      name.append(text_.substr(p, ch->length));
      p += ch->length;
    }
    // True when the closing backtick directly follows the opening one. Four backticks in a row
    // pass, as the inner pair forms a name of one backtick.
    if (p == start + 1) {
      return fail(DiagnosticCode::kUnexpectedToken, "empty backtick identifier",
                  {start, start + 2});
    }
    Token token;
    // The name is not looked up among the keywords, which is what lets a reserved word such as
    // `end` serve as a name when quoted.
    token.kind = TokenKind::kQuotedIdentifier;
    token.text = std::move(name);
    token.span = {start, p + 1};
    pos_ = p + 1;
    return token;
  }

  // Reads `$` and the word bytes after it. Digits may come first, so `$1` is accepted, and a
  // keyword after the dollar sign is just a name. The text leaves out the `$`, the span includes
  // it.
  core::Result<Token, Diagnostic> parameter() {
    const size_t start = pos_;
    size_t p = pos_ + 1;
    while (has(p) && is_word_byte(text_[p])) ++p;
    if (p == start + 1) {
      return fail(DiagnosticCode::kUnexpectedToken, "empty parameter name after `$`",
                  {start, start + 1});
    }
    Token token;
    token.kind = TokenKind::kParameter;
    token.text = std::string(text_.substr(start + 1, p - start - 1));
    token.span = {start, p};
    pos_ = p;
    return token;
  }

  // The caller has seen a letter or underscore, so the word has at least one byte.
  Token word() {
    const size_t start = pos_;
    size_t p = pos_;
    while (has(p) && is_word_byte(text_[p])) ++p;
    std::string_view spelling = text_.substr(start, p - start);
    Token token;
    token.span = {start, p};
    // A keyword token carries no text; its spelling in the source can be recovered only through
    // the span. An identifier keeps its letter case.
    if (auto kind = keyword_kind(spelling)) {
      token.kind = *kind;
    } else {
      token.kind = TokenKind::kIdentifier;
      token.text = std::string(spelling);
    }
    pos_ = p;
    return token;
  }

  std::string_view text_;
  size_t pos_ = 0;
};

}  // namespace

std::optional<char32_t> lex_char_at(std::string_view text, size_t pos) {
  auto c = core::decode_utf8_char(text, pos);
  if (!c) return std::nullopt;
  return c->code_point;
}

// Reads an integer or float starting at `pos`, which must be at a digit or at a dot followed by
// one. `pos` moves only on success. No sign is read here, since a minus is a token of its own.
core::Result<Token, Diagnostic> lex_number(std::string_view text, size_t& pos) {
  auto at = [&](size_t i) -> unsigned char { return i < text.size() ? text[i] : 0; };
  const size_t start = pos;
  size_t p = pos;
  bool is_float = false;
  if (at(p) == '.') {
    is_float = true;
    ++p;
  }
  assert(is_digit(at(p)));
  while (is_digit(at(p))) ++p;
  // A dot joins the number only when a digit follows, so `1..3` gives 1, `..` and 3 for slices. A
  // literal that began with a dot takes no second fraction.
  if (!is_float && at(p) == '.' && is_digit(at(p + 1))) {
    is_float = true;
    p += 1;
    while (is_digit(at(p))) ++p;
  }
  // An `e` straight after the digits commits to an exponent: `1e3` is a float, and `1e` is an
  // error, not 1 followed by a name.
  if (at(p) == 'e' || at(p) == 'E') {
    is_float = true;
    ++p;
    if (at(p) == '+' || at(p) == '-') ++p;
    if (!is_digit(at(p))) {
      return core::Err{Diagnostic::make(DiagnosticCode::kInvalidNumber, "exponent has no digits",
                                        {start, p})};
    }
    while (is_digit(at(p))) ++p;
  }
  // The copy ends in a zero byte, as strtod requires, and keeps it from reading beyond the
  // literal.
  const std::string literal(text.substr(start, p - start));
  Token token;
  token.span = {start, p};
  if (is_float) {
    // strtod never fails on this shape; out-of-range values saturate to
    // infinity or underflow towards zero, which is the wanted reading.
    token.kind = TokenKind::kFloatLiteral;
    token.number = std::strtod(literal.c_str(), nullptr);
  } else {
    uint64_t value = 0;
    constexpr uint64_t kMax = 9223372036854775807ULL;
    // Only digits can occur here, because a dot or an exponent has set is_float.
    for (char c : literal) {
      const uint64_t digit = static_cast<uint64_t>(c - '0');
      // Tests before multiplying, so `value` cannot wrap. With 922337203685477580 read so far, a
      // final 7 passes because (kMax - 7) / 10 is that same number; for a final 8 the bound is one
      // lower and the literal is refused.
      if (value > (kMax - digit) / 10) {
        return core::Err{Diagnostic::make(DiagnosticCode::kInvalidNumber,
                                          "`" + literal + "` overflows i64 or is not an integer",
                                          token.span)};
      }
      value = value * 10 + digit;
    }
    token.kind = TokenKind::kIntegerLiteral;
    token.integer = static_cast<int64_t>(value);
  }
  pos = p;
  return token;
}

core::Result<std::vector<Token>, Diagnostic> tokenize(std::string_view text) {
  VELKOR_ASSIGN_OR_RETURN(std::optional<std::vector<Token>> tokens,
                          Lexer(text).run(std::numeric_limits<size_t>::max()));
  // The limit is the largest size_t, which no vector of tokens can reach, so the optional holds a
  // value here.
  return std::move(*tokens);
}

// An empty optional means the limit was exceeded and is separate from a lexical error, so callers
// must check both the result and the optional.
core::Result<std::optional<std::vector<Token>>, Diagnostic> tokenize_at_most(std::string_view text,
                                                                             size_t max_tokens) {
  return Lexer(text).run(max_tokens);
}

}  // namespace velkor::query::lexer
