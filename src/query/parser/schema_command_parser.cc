// Schema-command grammar: SHOW, CREATE INDEX, CREATE CONSTRAINT, CREATE
// VECTOR INDEX and CREATE FULLTEXT INDEX. The command words are plain
// identifiers compared ignoring ASCII case.

#include <string>

#include "query/parser/ascii.h"
#include "query/parser/parser.h"

namespace velkor::query {

namespace {

// Replaces the hint of a failed result.
template <class T>
ParseResult<T> set_hint(ParseResult<T> result, std::string_view hint) {
  // Only a failure is touched; a success passes through as it came. The text is stored as given,
  // so it lacks the `while parsing` lead that the expect_token_in hints show.
  if (!result.ok()) result.error().hint = std::string(hint);
  return result;
}

}  // namespace

// A missing name is a success with an empty optional, and nothing is consumed then. IF and FOR are
// plain identifiers to the lexer, so without the two word checks `CREATE INDEX FOR (n:L) ...`
// would take `FOR` as the index name. ON needs no such check because it has its own token kind.
ParseResult<std::optional<Ident>> Parser::parse_optional_name() {
  if (peek_kind() != TokenKind::kIdentifier || at_word("IF") || at_word("FOR")) {
    return std::optional<Ident>();
  }
  Ident name;
  VELKOR_PARSE_ASSIGN(name, parse_identifier());
  return std::optional<Ident>(std::move(name));
}

// Without IF this consumes nothing and yields false. Once IF is read there is no way back: NOT and
// EXISTS must follow, so `CREATE INDEX IF EXISTS` fails here instead of being tried as something
// else.
ParseResult<bool> Parser::parse_if_not_exists() {
  if (!at_word("IF")) return false;
  skip();
  VELKOR_TRY(expect_token_in(TokenKind::kNot, "`IF NOT EXISTS`"));
  VELKOR_TRY(expect_word("EXISTS"));
  return true;
}

// Reads `(n:Label)` and returns only the label. The variable must be there but its result is
// dropped, and `)` has to follow the first label, so `(n:A:B)` fails.
ParseResult<Ident> Parser::parse_label_target() {
  VELKOR_TRY(expect_token(TokenKind::kLParen));
  VELKOR_TRY(parse_identifier());
  VELKOR_TRY(expect_token(TokenKind::kColon));
  Ident label;
  VELKOR_PARSE_ASSIGN(label, parse_identifier());
  VELKOR_TRY(expect_token(TokenKind::kRParen));
  return label;
}

// Reads `n.prop` and returns `prop`. The variable is not compared with the one in
// parse_label_target, so `FOR (n:User) REQUIRE m.email` is accepted.
ParseResult<Ident> Parser::parse_property_ref() {
  VELKOR_TRY(parse_identifier());
  VELKOR_TRY(expect_token(TokenKind::kDot));
  return parse_identifier();
}

ParseResult<ShowClause> Parser::parse_show() {
  Span keyword;
  VELKOR_PARSE_ASSIGN(keyword, expect_word("SHOW"));
  ShowClause clause;
  // These tests only look at the next word; it is consumed when the span is built. Singular and
  // plural are equal, and a constraint word leaves `indexes` at false.
  if (at_word("INDEX") || at_word("INDEXES")) {
    clause.indexes = true;
  } else if (!at_word("CONSTRAINT") && !at_word("CONSTRAINTS")) {
    const std::string prefix = "expected `CONSTRAINTS` or `INDEXES` after `SHOW`, found `";
    // End of input has the same code as a wrong word here, but with an empty span: `SHOW` alone
    // reports [4..4).
    if (at_end()) return fail(DiagnosticCode::kUnexpectedToken, prefix + "end of input`", end_span());
    return fail(DiagnosticCode::kUnexpectedToken,
                prefix + std::string(token_text(peek_kind())) + "`", current_span());
  }
  // One of the four words is known to be next, so next_token both consumes it and supplies the
  // end: `SHOW INDEXES` gets [0, 12).
  clause.span = {keyword.start, next_token().span.end};
  return clause;
}

// Accepts `ON :Label(prop)` and `FOR (n:Label) ON (n.prop)` and fills the same record from both,
// so later code cannot tell which was written. The name and IF NOT EXISTS are read before the
// forms part.
ParseResult<CreateIndexClause> Parser::parse_create_index() {
  Span create;
  VELKOR_PARSE_ASSIGN(create, expect_token(TokenKind::kCreate));
  VELKOR_TRY(expect_word("INDEX"));
  CreateIndexClause clause;
  VELKOR_PARSE_ASSIGN(clause.name, parse_optional_name());
  VELKOR_PARSE_ASSIGN(clause.if_not_exists, parse_if_not_exists());
  // An ON at this point selects the short form; in the long form ON comes only after the label
  // target.
  if (accept_token(TokenKind::kOn)) {
    VELKOR_TRY(expect_token(TokenKind::kColon));
    VELKOR_PARSE_ASSIGN(clause.label, parse_identifier());
    VELKOR_TRY(expect_token(TokenKind::kLParen));
    VELKOR_PARSE_ASSIGN(clause.property, parse_identifier());
  } else {
    VELKOR_TRY(expect_word("FOR"));
    VELKOR_PARSE_ASSIGN(clause.label, parse_label_target());
    VELKOR_TRY(expect_token_in(TokenKind::kOn, "index requires `ON (n.prop)`"));
    VELKOR_TRY(expect_token(TokenKind::kLParen));
    VELKOR_PARSE_ASSIGN(clause.property, parse_property_ref());
  }
  Span close;
  // Both forms close here, after exactly one property. `ON (n.a, n.b)` therefore fails at the
  // comma.
  VELKOR_PARSE_ASSIGN(close, expect_token_in(TokenKind::kRParen, "index target"));
  clause.span = {create.start, close.end};
  return clause;
}

ParseResult<CreateConstraintClause> Parser::parse_create_constraint() {
  Span create;
  VELKOR_PARSE_ASSIGN(create, expect_token(TokenKind::kCreate));
  VELKOR_TRY(expect_word("CONSTRAINT"));
  CreateConstraintClause clause;
  VELKOR_PARSE_ASSIGN(clause.name, parse_optional_name());
  VELKOR_PARSE_ASSIGN(clause.if_not_exists, parse_if_not_exists());
  // The opening word decides the later one: ON goes with ASSERT, FOR with REQUIRE. A mix such as
  // `FOR ... ASSERT` fails at the second word.
  std::string_view keyword = "REQUIRE";
  if (accept_token(TokenKind::kOn)) {
    keyword = "ASSERT";
  } else {
    VELKOR_TRY(expect_word("FOR"));
  }
  VELKOR_PARSE_ASSIGN(clause.label, parse_label_target());
  VELKOR_TRY(expect_word(keyword));
  // Parentheses are optional around one property and required for several. `(n.a)` and `n.a` give
  // the same one-entry list; order is kept and a repeated property is not merged.
  if (accept_token(TokenKind::kLParen)) {
    Ident first;
    VELKOR_PARSE_ASSIGN(first, parse_property_ref());
    clause.properties.push_back(std::move(first));
    while (accept_token(TokenKind::kComma)) {
      Ident more;
      VELKOR_PARSE_ASSIGN(more, parse_property_ref());
      clause.properties.push_back(std::move(more));
    }
    VELKOR_TRY(expect_token_in(TokenKind::kRParen, "constraint property list"));
  } else {
    Ident only;
    VELKOR_PARSE_ASSIGN(only, parse_property_ref());
    clause.properties.push_back(std::move(only));
  }
  VELKOR_TRY(expect_token_in(TokenKind::kIs, "constraint requires `IS UNIQUE`"));
  Span unique;
  VELKOR_PARSE_ASSIGN(unique, expect_word("UNIQUE"));
  clause.span = {create.start, unique.end};
  return clause;
}

// Unlike the plain index, the name is required and IF NOT EXISTS is not read. METRIC and DIMENSION
// are both mandatory and in this order; only the WITH options may be left out.
ParseResult<CreateVectorIndexClause> Parser::parse_create_vector_index() {
  Span create;
  VELKOR_PARSE_ASSIGN(create, expect_token(TokenKind::kCreate));
  VELKOR_TRY(expect_word("VECTOR"));
  VELKOR_TRY(expect_word("INDEX"));
  CreateVectorIndexClause clause;
  VELKOR_PARSE_ASSIGN(clause.name, parse_identifier());
  VELKOR_TRY(expect_token_in(TokenKind::kOn, "vector-index target"));
  VELKOR_TRY(expect_token(TokenKind::kColon));
  VELKOR_PARSE_ASSIGN(clause.label, parse_identifier());
  VELKOR_TRY(expect_token(TokenKind::kLParen));
  // The hint covers just this identifier. A missing `(` or `)` fails in its own check and does not
  // get it.
  VELKOR_PARSE_ASSIGN(clause.property, set_hint(parse_identifier(), "vector-index property goes in parentheses"));
  VELKOR_TRY(expect_token(TokenKind::kRParen));
  VELKOR_TRY(expect_word("METRIC"));
  VELKOR_PARSE_ASSIGN(clause.metric, parse_vector_metric());
  VELKOR_TRY(expect_word("DIMENSION"));
  VELKOR_PARSE_ASSIGN(clause.dimension, parse_vector_dimension());
  VELKOR_PARSE_ASSIGN(clause.options, parse_vector_options());
  // The command ends at the dimension or at the closing brace, depending on whether options were
  // given, so the end is taken from the parser's position after both.
  clause.span = {create.start, last_end()};
  return clause;
}

// The end check comes before next_token so that a cut-off command gets the end-of-input code and
// an empty span. A wrong word is named by its token kind, so `manhattan` shows as `identifier` and
// the span points to the word.
ParseResult<VectorMetric> Parser::parse_vector_metric() {
  const std::string prefix = "expected a metric (cosine, dot, or euclidean), found ";
  if (at_end()) return fail(DiagnosticCode::kUnexpectedEof, prefix + "end of input", end_span());
  const Token& token = next_token();
  if (token.kind == TokenKind::kIdentifier) {
    const std::string metric = ascii_lower(token.text);
    if (metric == "cosine") return VectorMetric::kCosine;
    if (metric == "dot") return VectorMetric::kDot;
    if (metric == "euclidean") return VectorMetric::kEuclidean;
  }
  return fail(DiagnosticCode::kUnexpectedToken,
              prefix + "`" + std::string(token_text(token.kind)) + "`", token.span);
}

ParseResult<uint32_t> Parser::parse_vector_dimension() {
  if (at_end()) {
    return fail(DiagnosticCode::kUnexpectedEof, "expected DIMENSION integer, found end of input",
                end_span());
  }
  const Token& token = next_token();
  if (token.kind != TokenKind::kIntegerLiteral) {
    return fail(DiagnosticCode::kUnexpectedToken,
                "expected DIMENSION integer, found `" + std::string(token_text(token.kind)) + "`",
                token.span);
  }
  // The limit is 2^32 - 1: 4294967295 passes and 4294967296 fails, which keeps the cast below from
  // wrapping. Zero is accepted.
  if (token.integer > 4294967295LL) {
    return fail(DiagnosticCode::kInvalidNumber,
                "DIMENSION must be a non-negative integer that fits in u32, got " +
                    std::to_string(token.integer),
                token.span);
  }
  return static_cast<uint32_t>(token.integer);
}

// Without WITH the result has all options empty. With it, the braces need at least one entry, and
// a comma must be followed by another key, so `{}` and `{r: 1,}` fail. A repeated key overwrites
// the earlier value: `r: 1, r: 2` gives 2.
ParseResult<VectorIndexOptions> Parser::parse_vector_options() {
  VectorIndexOptions options;
  if (!accept_token(TokenKind::kWith)) return options;
  VELKOR_TRY(expect_token(TokenKind::kLBrace));
  while (true) {
    Ident key;
    VELKOR_PARSE_ASSIGN(key, parse_identifier());
    VELKOR_TRY(expect_token(TokenKind::kColon));
    // Keys match in any ASCII case (`L_BUILD` works), and the lowered form is also what the error
    // messages show.
    const std::string name = ascii_lower(key.text);
    if (name == "r") {
      VELKOR_PARSE_ASSIGN(options.r, parse_option_integer(name));
    } else if (name == "l_build") {
      VELKOR_PARSE_ASSIGN(options.l_build, parse_option_integer(name));
    } else if (name == "alpha") {
      VELKOR_PARSE_ASSIGN(options.alpha, parse_option_number(name));
    } else {
      return fail(DiagnosticCode::kUnexpectedToken,
                  "unknown vector-index option `" + name + "` (expected r, l_build, or alpha)",
                  key.span);
    }
    if (!accept_token(TokenKind::kComma)) break;
  }
  VELKOR_TRY(expect_token(TokenKind::kRBrace));
  return options;
}

// Takes any integer literal, zero included, without a range check of its own. `1.5` is another
// token kind and fails. `key` serves only the messages.
ParseResult<uint64_t> Parser::parse_option_integer(const std::string& key) {
  if (at_end()) {
    return fail(DiagnosticCode::kUnexpectedEof, "expected " + key + " integer, found end of input",
                end_span());
  }
  const Token& token = next_token();
  if (token.kind != TokenKind::kIntegerLiteral) {
    return fail(DiagnosticCode::kUnexpectedToken,
                "expected " + key + " integer, found `" + std::string(token_text(token.kind)) + "`",
                token.span);
  }
  return static_cast<uint64_t>(token.integer);
}

// An integer is accepted as well, so `alpha: 1` is stored as 1.0. A sign is a separate token,
// which makes `-1` fail at the `-`. The value is narrowed to float and may be rounded.
ParseResult<float> Parser::parse_option_number(const std::string& key) {
  if (at_end()) {
    return fail(DiagnosticCode::kUnexpectedEof, "expected " + key + " number, found end of input",
                end_span());
  }
  const Token& token = next_token();
  if (token.kind == TokenKind::kIntegerLiteral) return static_cast<float>(token.integer);
  if (token.kind == TokenKind::kFloatLiteral) return static_cast<float>(token.number);
  return fail(DiagnosticCode::kUnexpectedToken,
              "expected " + key + " number, found `" + std::string(token_text(token.kind)) + "`",
              token.span);
}

// The properties are bare names, not `n.prop`, since this form has no variable. The name is
// required and the list cannot be empty.
ParseResult<CreateFulltextIndexClause> Parser::parse_create_fulltext_index() {
  Span create;
  VELKOR_PARSE_ASSIGN(create, expect_token(TokenKind::kCreate));
  VELKOR_TRY(expect_word("FULLTEXT"));
  VELKOR_TRY(expect_word("INDEX"));
  CreateFulltextIndexClause clause;
  VELKOR_PARSE_ASSIGN(clause.name, parse_identifier());
  VELKOR_TRY(expect_token_in(TokenKind::kOn, "fulltext-index target"));
  VELKOR_TRY(expect_token(TokenKind::kColon));
  VELKOR_PARSE_ASSIGN(clause.label, parse_identifier());
  VELKOR_TRY(expect_token(TokenKind::kLParen));
  // The first property is read outside the loop because only it gets the parentheses hint, the
  // likely place to notice that they were left out.
  Ident first;
  VELKOR_PARSE_ASSIGN(first, set_hint(parse_identifier(), "fulltext-index properties go in parentheses"));
  clause.properties.push_back(std::move(first));
  while (accept_token(TokenKind::kComma)) {
    Ident more;
    VELKOR_PARSE_ASSIGN(more, parse_identifier());
    clause.properties.push_back(std::move(more));
  }
  Span close;
  VELKOR_PARSE_ASSIGN(close, expect_token(TokenKind::kRParen));
  clause.span = {create.start, close.end};
  return clause;
}

}  // namespace velkor::query
