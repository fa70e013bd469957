/*
 * Turns one statement text into a Query. The tokens go to a single Parser whose position moves
 * forward through the prefix, the first part and the UNION parts, so the calls must keep the order
 * of the grammar. Whatever is left after the last part is an error.
 */
#include "query/parser/statement_parser.h"

#include "query/parser/lexer.h"
#include "query/parser/parser.h"

namespace velkor::query {

core::Result<Query, Diagnostic> parse_statement(std::string_view text) {
  std::vector<Token> tokens;
  VELKOR_PARSE_ASSIGN(tokens, lexer::tokenize(text));
  return parse_statement_tokens(std::move(tokens), text.size());
}

core::Result<Query, Diagnostic> parse_statement_tokens(std::vector<Token> tokens, size_t text_length) {
  if (tokens.empty()) {
    return core::Err{Diagnostic::make(DiagnosticCode::kUnexpectedEof, "query is empty", {0, 0})};
  }
  Parser parser(std::move(tokens), text_length);
  Query query;
  // Taken before the prefix is skipped, so query.span includes EXPLAIN while first.span does not.
  const uint64_t start = parser.current_span().start;
  // `explain(` is left to the grammar (a function call), and so is a quoted
  // `explain`.
  if (parser.at_word("explain") && parser.peek_kind_at(1) != TokenKind::kLParen) {
    parser.skip();
    query.explain = true;
    // RAW is tried once and before VERBOSE; in `EXPLAIN VERBOSE RAW` the last word is left to the
    // clause grammar, which rejects it.
    if (parser.at_word("raw")) {
      parser.skip();
      query.raw = true;
    }
    if (parser.at_word("verbose")) {
      parser.skip();
      query.verbose = true;
    }
  }
  VELKOR_PARSE_ASSIGN(query.first, parser.parse_single_query());
  while (parser.peek_kind() == TokenKind::kUnion) {
    const uint64_t union_start = parser.next_token().span.start;
    UnionPart part;
    part.all = parser.accept_token(TokenKind::kAll);
    VELKOR_PARSE_ASSIGN(part.part, parser.parse_single_query());
    // Starts at UNION, not at the part's first clause.
    part.span = {union_start, part.part.span.end};
    query.unions.push_back(std::move(part));
  }
  if (!parser.at_end()) {
    return parser.fail(DiagnosticCode::kUnexpectedToken,
                       "expected end of input, found `" +
                           std::string(token_text(parser.peek_kind())) + "`",
                       parser.current_span());
  }
  const uint64_t end = query.unions.empty() ? query.first.span.end : query.unions.back().span.end;
  query.span = {start, end};
  query.nesting = parser.deepest();
  return query;
}

}  // namespace velkor::query
