// File: query/exec/expr_text.cc
#include "query/exec/expr_text.h"

#include "query/parser/lexer.h"
#include "query/parser/parser.h"

namespace velkor::query {

// Parses the text as one complete expression and returns the first Diagnostic met; leftover tokens
// after a valid expression, as in `1 2`, are refused and not silently dropped.
core::Result<Expr, Diagnostic> parse_expression_text(std::string_view text) {
  auto tokens = lexer::tokenize(text);
  if (!tokens.ok()) return core::Err(std::move(tokens).error());
  Parser parser(std::move(tokens).value(), text.size());
  auto expr = parser.parse_nested_expression();
  if (!expr.ok()) return expr;
  if (!parser.at_end()) return parser.fail_found("expected end of expression, found ");
  return expr;
}

}  // namespace velkor::query
