// Expression grammar: precedence climbing over the binary operators, prefix
// minus and NOT, primaries and their postfix chain (property access,
// indexing, slicing, label tests).

#include <string>

#include "query/parser/ascii.h"
#include "query/parser/expr_children.h"
#include "query/parser/parser.h"

namespace velkor::query {

namespace {

// Selects the node parse_expression builds for an operator. kIsNull stands apart because it takes
// no right operand.
enum class OperatorShape : uint8_t { kBinary, kIn, kStringMatch, kIsNull };

// Binding powers of one operator; a larger number binds tighter. left_power is compared with the
// caller's min_power to decide whether the operator belongs to this call, and right_power becomes
// the min_power for the right operand. binary counts only for kBinary and string_op only for
// kStringMatch.
struct OperatorInfo {
  OperatorShape shape;
  uint8_t left_power;
  uint8_t right_power;
  BinaryOp binary = BinaryOp::kAdd;
  StringOp string_op = StringOp::kContains;
};

// Returns nullopt for a token that is not an operator, which ends the expression. A right power
// one above the left makes an operator group to the left: in a - b - c the right side is parsed
// with 10, the second minus has 9 and stops it, and the result is (a - b) - c.
std::optional<OperatorInfo> operator_info(TokenKind kind) {
  using S = OperatorShape;
  switch (kind) {
    case TokenKind::kOr: return OperatorInfo{S::kBinary, 1, 2, BinaryOp::kOr};
    case TokenKind::kXor: return OperatorInfo{S::kBinary, 3, 4, BinaryOp::kXor};
    case TokenKind::kAnd: return OperatorInfo{S::kBinary, 5, 6, BinaryOp::kAnd};
    case TokenKind::kEq: return OperatorInfo{S::kBinary, 7, 8, BinaryOp::kEq};
    case TokenKind::kNotEq: return OperatorInfo{S::kBinary, 7, 8, BinaryOp::kNotEq};
    case TokenKind::kLt: return OperatorInfo{S::kBinary, 7, 8, BinaryOp::kLt};
    case TokenKind::kGt: return OperatorInfo{S::kBinary, 7, 8, BinaryOp::kGt};
    case TokenKind::kLe: return OperatorInfo{S::kBinary, 7, 8, BinaryOp::kLe};
    case TokenKind::kGe: return OperatorInfo{S::kBinary, 7, 8, BinaryOp::kGe};
    case TokenKind::kRegexMatch: return OperatorInfo{S::kBinary, 7, 8, BinaryOp::kRegexMatch};
    case TokenKind::kIn: return OperatorInfo{S::kIn, 7, 8};
    case TokenKind::kIs: return OperatorInfo{S::kIsNull, 7, 8};
    // kAdd only fills the binary field so that the initializer can reach string_op; nothing reads
    // it for this shape.
    case TokenKind::kStarts:
      return OperatorInfo{S::kStringMatch, 7, 8, BinaryOp::kAdd, StringOp::kStartsWith};
    case TokenKind::kEnds:
      return OperatorInfo{S::kStringMatch, 7, 8, BinaryOp::kAdd, StringOp::kEndsWith};
    case TokenKind::kContains:
      return OperatorInfo{S::kStringMatch, 7, 8, BinaryOp::kAdd, StringOp::kContains};
    case TokenKind::kPlus: return OperatorInfo{S::kBinary, 9, 10, BinaryOp::kAdd};
    case TokenKind::kMinus: return OperatorInfo{S::kBinary, 9, 10, BinaryOp::kSub};
    case TokenKind::kStar: return OperatorInfo{S::kBinary, 11, 12, BinaryOp::kMul};
    case TokenKind::kSlash: return OperatorInfo{S::kBinary, 11, 12, BinaryOp::kDiv};
    case TokenKind::kPercent: return OperatorInfo{S::kBinary, 11, 12, BinaryOp::kMod};
    // Equal powers make this operator group to the right: in a ^ b ^ c the right side is parsed
    // with 13 and may take the second caret, giving a ^ (b ^ c).
    case TokenKind::kCaret: return OperatorInfo{S::kBinary, 13, 13, BinaryOp::kPow};
    default: return std::nullopt;
  }
}

// Covers the operands themselves. Parentheses around an operand are not part of its span, so for
// (a) + (b) the result runs from a to b.
Span operand_cover(const Expr& left, const Expr& right) {
  return {std::min(left.span.start, right.span.start), std::max(left.span.end, right.span.end)};
}

// The third field starts at 1. Nodes with children are then passed through finish, while literal,
// parameter and star nodes are used as made here.
Expr make(ExprNode node, Span span) { return Expr{std::move(node), span, 1}; }

// Compares without regard to ASCII case. A match alone does not make a quantifier: the caller also
// asks at_quantifier_open, so any(x) stays an ordinary function call.
std::optional<QuantifierKind> quantifier_kind(std::string_view name) {
  if (equals_ignoring_ascii_case(name, "all")) return QuantifierKind::kAll;
  if (equals_ignoring_ascii_case(name, "any")) return QuantifierKind::kAny;
  if (equals_ignoring_ascii_case(name, "none")) return QuantifierKind::kNone;
  if (equals_ignoring_ascii_case(name, "single")) return QuantifierKind::kSingle;
  return std::nullopt;
}

}  // namespace

// Parses one operand, then keeps folding operators of at least min_power into left. For a + b * c
// started with 0, the plus asks for a right side with power 10; the star has 11, so that inner
// call takes b * c whole and the plus receives it as its right operand.
ParseResult<Expr> Parser::parse_expression(uint8_t min_power) {
  Expr left;
  VELKOR_PARSE_ASSIGN(left, parse_prefix());
  while (!at_end()) {
    auto info = operator_info(peek_kind());
    // The operator is only peeked at so far. One that binds too weakly stays unread for the outer
    // call, which may accept it with its lower min_power.
    if (!info || info->left_power < min_power) break;
    const TokenKind op = next_token().kind;
    // STARTS and ENDS are two-word operators and fail without WITH; CONTAINS stands alone.
    if (op == TokenKind::kStarts || op == TokenKind::kEnds) VELKOR_TRY(expect_token(TokenKind::kWith));
    if (info->shape == OperatorShape::kIsNull) {
      const bool negated = accept_token(TokenKind::kNot);
      Span null_token;
      VELKOR_PARSE_ASSIGN(null_token, expect_token(TokenKind::kNull));
      // The span is taken before left is moved into the box on the next line. The loop then
      // continues with the new node as left, so a IS NULL = b compares the null test with b.
      Span span{left.span.start, null_token.end};
      VELKOR_PARSE_ASSIGN(left, finish(make(IsNullExpr{Box<Expr>(std::move(left)), negated}, span)));
      continue;
    }
    Expr right;
    // The right operand counts as a nesting level like a prefix operand does, since a long chain
    // of carets recurses here once per operator.
    VELKOR_PARSE_ASSIGN(right, parse_guarded(info->right_power));
    // This has to come before the switch, which moves both operands into the new node.
    const Span span = operand_cover(left, right);
    ExprNode node;
    switch (info->shape) {
      case OperatorShape::kBinary:
        node = BinaryExpr{info->binary, Box<Expr>(std::move(left)), Box<Expr>(std::move(right))};
        break;
      case OperatorShape::kIn:
        node = InExpr{Box<Expr>(std::move(left)), Box<Expr>(std::move(right))};
        break;
      case OperatorShape::kStringMatch:
        node = StringMatchExpr{info->string_op, Box<Expr>(std::move(left)),
                               Box<Expr>(std::move(right))};
        break;
      case OperatorShape::kIsNull:
        break;  // handled above
    }
    // The finished node becomes the left operand of the next round, which is how operators of
    // equal power build up to the left.
    VELKOR_PARSE_ASSIGN(left, finish(make(std::move(node), span)));
  }
  return left;
}

ParseResult<Expr> Parser::parse_prefix() {
  const TokenKind kind = peek_kind();
  if (kind != TokenKind::kMinus && kind != TokenKind::kNot) return parse_primary();
  const Span start = next_token().span;
  // Both prefix operands open a nesting level, so `NOT NOT ... x` and
  // `- - ... x` are bounded like every other nesting.
  Expr operand;
  // Minus takes 13, so -x ^ 2 negates the whole power but -x * y negates only x. NOT takes 7, so
  // NOT a = b negates the comparison, while NOT a AND b stops before AND, whose power is 5.
  VELKOR_PARSE_ASSIGN(operand, parse_guarded(kind == TokenKind::kMinus ? 13 : 7));
  const Span span{start.start, operand.span.end};
  const UnaryOp op = kind == TokenKind::kMinus ? UnaryOp::kNeg : UnaryOp::kNot;
  return finish(make(UnaryExpr{op, Box<Expr>(std::move(operand))}, span));
}

// Takes any token is_name_token accepts and keeps whether it was quoted, which format_ident needs
// later. The token is consumed even when the call fails. End of input, a reserved word and any
// other token each get their own diagnostic, and only the reserved word comes with a hint to quote
// it.
ParseResult<Ident> Parser::parse_identifier() {
  if (at_end()) {
    return fail(DiagnosticCode::kUnexpectedEof, "expected identifier, found end of input",
                end_span());
  }
  const Token& token = next_token();
  if (is_name_token(token.kind)) {
    return Ident{token.text, token.span, token.kind == TokenKind::kQuotedIdentifier};
  }
  const std::string shown(token_text(token.kind));
  if (is_reserved_word(token.kind)) {
    Diagnostic diagnostic = Diagnostic::make(
        DiagnosticCode::kReservedKeyword,
        "`" + shown + "` is a reserved Cypher keyword and cannot be used as an identifier here",
        token.span);
    diagnostic.hint = "quote it as `` `" + shown + "` `` to use it as a label or variable name";
    return core::Err{std::move(diagnostic)};
  }
  return fail(DiagnosticCode::kUnexpectedToken, "expected identifier, found `" + shown + "`",
              token.span);
}

// Postfix parts are attached before parse_expression looks at an operator, so they bind tighter
// than all of them: -x.y negates x.y.
ParseResult<Expr> Parser::parse_primary() {
  Expr head;
  VELKOR_PARSE_ASSIGN(head, parse_primary_head());
  return parse_postfix(std::move(head));
}

ParseResult<Expr> Parser::parse_primary_head() {
  if (at_end()) return fail(DiagnosticCode::kUnexpectedEof, "expected expression", end_span());
  // Only peeked at, because the helpers called below expect to read their own first token. Plain
  // literals are the cases that break out of the switch, and their token is consumed after it.
  const Token& token = *peek_token();
  Literal literal;
  switch (token.kind) {
    case TokenKind::kIntegerLiteral:
      literal.kind = LiteralKind::kInteger;
      literal.integer = token.integer;
      break;
    case TokenKind::kFloatLiteral:
      literal.kind = LiteralKind::kFloat;
      literal.number = token.number;
      break;
    case TokenKind::kStringLiteral:
      literal.kind = LiteralKind::kString;
      literal.text = token.text;
      break;
    case TokenKind::kTrue:
    case TokenKind::kFalse:
      literal.kind = LiteralKind::kBool;
      literal.boolean = token.kind == TokenKind::kTrue;
      break;
    case TokenKind::kNull:
      literal.kind = LiteralKind::kNull;
      break;
    case TokenKind::kParameter: {
      const Token& parameter = next_token();
      return make(ParameterExpr{parameter.text}, parameter.span);
    }
    case TokenKind::kStar:
      return make(StarExpr{}, next_token().span);
    case TokenKind::kLBrace: {
      Span span;
      std::vector<MapEntry> entries;
      // The entries carry no position of the whole literal, so the span comes back through the
      // pointer.
      VELKOR_PARSE_ASSIGN(entries, parse_map_literal(&span));
      return finish(make(MapExpr{std::move(entries)}, span));
    }
    case TokenKind::kLBracket:
      return parse_bracket_primary();
    case TokenKind::kLParen:
      return parse_paren_primary();
    case TokenKind::kCase:
      return parse_case();
    case TokenKind::kAll:
      return parse_all_keyword();
    case TokenKind::kIdentifier:
    case TokenKind::kQuotedIdentifier:
      return parse_identifier_led();
    default:
      return fail(DiagnosticCode::kUnexpectedToken,
                  "expected expression, found `" + std::string(token_text(token.kind)) + "`",
                  token.span);
  }
  const Span span = next_token().span;
  return make(LiteralExpr{std::move(literal)}, span);
}

// Sorts out what a name begins by looking at the token after it: an exists test, a list
// quantifier, a function call, or a variable with properties. Quantifiers must be tried before
// function calls, because both continue with an opening parenthesis.
ParseResult<Expr> Parser::parse_identifier_led() {
  Ident first;
  VELKOR_PARSE_ASSIGN(first, parse_identifier());
  const Span start = first.span;
  // The word is special only directly before a parenthesis or a brace; otherwise exists is a name
  // like any other.
  if (equals_ignoring_ascii_case(first.text, "exists")) {
    if (peek_kind() == TokenKind::kLParen) return parse_exists_pattern(start);
    if (peek_kind() == TokenKind::kLBrace) return parse_exists_subquery(start);
  }
  // The dotted names are collected first, since only the token after the last one tells whether
  // a.b.c is a function name or a property path.
  std::vector<Ident> parts;
  parts.push_back(std::move(first));
  while (peek_kind() == TokenKind::kDot) {
    skip();
    Ident part;
    VELKOR_PARSE_ASSIGN(part, parse_identifier());
    parts.push_back(std::move(part));
  }
  if (parts.size() == 1) {
    if (auto kind = quantifier_kind(parts[0].text); kind && at_quantifier_open()) {
      return parse_quantifier(*kind, start);
    }
  }
  if (peek_kind() == TokenKind::kLParen) return parse_function_call(std::move(parts), start);
  Ident variable = std::move(parts[0]);
  const Span variable_span = variable.span;
  Expr expr;
  VELKOR_PARSE_ASSIGN(expr, finish(make(VariableExpr{std::move(variable)}, variable_span)));
  // Builds the path from the inside out: a.b.c becomes property c of property b of variable a.
  // Each node's span runs from the first name to its own key, and is read before that key is
  // moved.
  for (size_t i = 1; i < parts.size(); ++i) {
    const Span span{start.start, parts[i].span.end};
    VELKOR_PARSE_ASSIGN(expr, finish(make(PropertyExpr{Box<Expr>(std::move(expr)), std::move(parts[i])}, span)));
  }
  return expr;
}

ParseResult<Expr> Parser::parse_function_call(std::vector<Ident> name, Span start) {
  // Has to be read before name is moved into the call below. The vector must not be empty, which
  // holds because the caller puts the first identifier in it.
  const Span name_span{name.front().span.start, name.back().span.end};
  VELKOR_TRY(expect_token(TokenKind::kLParen));
  FunctionCallExpr call{std::move(name), name_span, false, {}};
  // Accepted for any function name and also without arguments, so f(DISTINCT) parses.
  call.distinct = accept_token(TokenKind::kDistinct);
  if (peek_kind() == TokenKind::kRParen) {
    // no arguments
  } else if (peek_kind() == TokenKind::kStar && peek_kind_at(1) == TokenKind::kRParen) {
    call.args.push_back(make(StarExpr{}, next_token().span));
  } else {
    Expr arg;
    // An expression must follow each comma, so f(1,) fails at the closing parenthesis.
    VELKOR_PARSE_ASSIGN(arg, parse_nested_expression());
    call.args.push_back(std::move(arg));
    while (accept_token(TokenKind::kComma)) {
      Expr more;
      VELKOR_PARSE_ASSIGN(more, parse_nested_expression());
      call.args.push_back(std::move(more));
    }
  }
  Span close;
  VELKOR_PARSE_ASSIGN(close, expect_token_in(TokenKind::kRParen, "function call arguments"));
  return finish(make(std::move(call), {start.start, close.end}));
}

// Looks for an opening parenthesis, a name and IN without consuming them. This settles the choice:
// after any(x IN xs the parser insists on WHERE and does not fall back to a function call.
bool Parser::at_quantifier_open() const {
  return peek_kind() == TokenKind::kLParen && is_name_token(peek_kind_at(1)) &&
         peek_kind_at(2) == TokenKind::kIn;
}

ParseResult<Expr> Parser::parse_all_keyword() {
  const Span all_span = current_span();
  if (peek_kind_at(1) != TokenKind::kLParen) {
    return fail(DiagnosticCode::kUnexpectedToken, "expected expression, found `ALL`", all_span);
  }
  // Moves past ALL so that the parenthesis is the current token, which at_quantifier_open and
  // parse_quantifier both expect. The span was saved above for the diagnostics and for the start
  // of the node.
  skip();
  if (!at_quantifier_open()) {
    return fail(DiagnosticCode::kUnexpectedToken,
                "ALL is only valid here as a list quantifier, e.g. `all(x IN list WHERE ...)`",
                all_span);
  }
  return parse_quantifier(QuantifierKind::kAll, all_span);
}

// Must be called with the opening parenthesis as the current token; start is the span of the
// quantifier word, so the node covers it as well.
ParseResult<Expr> Parser::parse_quantifier(QuantifierKind kind, Span start) {
  VELKOR_TRY(expect_token(TokenKind::kLParen));
  Ident variable;
  VELKOR_PARSE_ASSIGN(variable, parse_identifier());
  VELKOR_TRY(expect_token(TokenKind::kIn));
  Expr list;
  VELKOR_PARSE_ASSIGN(list, parse_nested_expression());
  VELKOR_TRY(expect_token_in(TokenKind::kWhere, "list quantifier requires a WHERE predicate"));
  Expr predicate;
  VELKOR_PARSE_ASSIGN(predicate, parse_nested_expression());
  Span close;
  VELKOR_PARSE_ASSIGN(close, expect_token_in(TokenKind::kRParen, "list quantifier"));
  QuantifierExpr quantifier{kind, std::move(variable), Box<Expr>(std::move(list)),
                            Box<Expr>(std::move(predicate))};
  return finish(make(std::move(quantifier), {start.start, close.end}));
}

ParseResult<Expr> Parser::parse_exists_pattern(Span start) {
  VELKOR_TRY(expect_token(TokenKind::kLParen));
  PatternChain chain;
  VELKOR_PARSE_ASSIGN(chain, parse_nested_pattern_chain());
  Span close;
  VELKOR_PARSE_ASSIGN(close, expect_token(TokenKind::kRParen));
  return finish(make(ExistsPatternExpr{Box<PatternChain>(std::move(chain))},
                     {start.start, close.end}));
}

// Accepts a body that opens with MATCH or one that lists patterns directly with an optional WHERE.
// Both end up as a MatchClause, so later code sees a single form.
ParseResult<Expr> Parser::parse_exists_subquery(Span start) {
  VELKOR_TRY(expect_token(TokenKind::kLBrace));
  VELKOR_TRY(enter_level(Nesting::kExpression));
  // Created only after enter_level has succeeded, so a refused level is not handed to the guard.
  LevelGuard level(*this);
  MatchClause match;
  if (peek_kind() == TokenKind::kMatch) {
    VELKOR_PARSE_ASSIGN(match, parse_match(false));
    // Only success or failure counts here: the RETURN is checked and then dropped, and the node
    // does not record it.
    if (peek_kind() == TokenKind::kReturn) VELKOR_TRY(parse_exists_return());
  } else {
    const uint64_t first = current_span().start;
    PathPattern pattern;
    VELKOR_PARSE_ASSIGN(pattern, parse_pattern());
    match.patterns.push_back(std::move(pattern));
    while (accept_token(TokenKind::kComma)) {
      PathPattern more;
      VELKOR_PARSE_ASSIGN(more, parse_pattern());
      match.patterns.push_back(std::move(more));
    }
    if (accept_token(TokenKind::kWhere)) {
      Expr predicate;
      VELKOR_PARSE_ASSIGN(predicate, parse_nested_expression());
      match.predicate = std::move(predicate);
    }
    // Set by hand because this form does not go through parse_match. The span starts at the first
    // pattern and ends with the last token consumed.
    match.span = {first, last_end()};
  }
  Span close;
  VELKOR_PARSE_ASSIGN(close, expect_token(TokenKind::kRBrace));
  return finish(make(ExistsSubqueryExpr{Box<MatchClause>(std::move(match))},
                     {start.start, close.end}));
}

// A RETURN closing an EXISTS body decides nothing as long as it returns
// constants: the subquery holds when its MATCH finds a row. A RETURN that
// reads names, or cuts rows with ORDER BY, SKIP or LIMIT, is refused
// rather than read as something it is not.
ParseResult<bool> Parser::parse_exists_return() {
  ReturnClause clause;
  VELKOR_PARSE_ASSIGN(clause, parse_return());
  bool constants = clause.order_by.empty() && !clause.skip && !clause.limit;
  for (const ProjectionItem& item : clause.items) {
    // The test is on the node kind, so 1 or 'a' passes and 1 + 1 does not.
    constants = constants && item.expr.kind() == ExprKind::kLiteral;
  }
  if (!constants) {
    return fail(DiagnosticCode::kUnexpectedToken,
                "the RETURN of an EXISTS subquery may only return constants, without ORDER BY, SKIP "
                "or LIMIT",
                clause.span);
  }
  return true;
}

// Decides from the three tokens after the parenthesis, consuming nothing, and so must run while
// the parenthesis is still current. A pattern is recognised by a colon, by a name followed by a
// colon or brace, or by a closed (n) or () followed by the start of a relationship.
bool Parser::paren_starts_pattern() const {
  const TokenKind t1 = peek_kind_at(1), t2 = peek_kind_at(2), t3 = peek_kind_at(3);
  auto is_rel_start = [](TokenKind k) { return k == TokenKind::kMinus || k == TokenKind::kLeftArrow; };
  if (t1 == TokenKind::kColon) return true;
  if (is_name_token(t1) && (t2 == TokenKind::kColon || t2 == TokenKind::kLBrace)) return true;
  if (is_name_token(t1) && t2 == TokenKind::kRParen && is_rel_start(t3)) return true;
  return t1 == TokenKind::kRParen && is_rel_start(t2);
}

ParseResult<Expr> Parser::parse_paren_primary() {
  if (paren_starts_pattern()) {
    PatternChain chain;
    VELKOR_PARSE_ASSIGN(chain, parse_nested_pattern_chain());
    // Copied before the chain is moved into the node.
    const Span span = chain.span;
    return finish(make(ExistsPatternExpr{Box<PatternChain>(std::move(chain))}, span));
  }
  skip();  // "("
  Expr inner;
  VELKOR_PARSE_ASSIGN(inner, parse_nested_expression());
  VELKOR_TRY(expect_token(TokenKind::kRParen));
  // Parentheses leave no node behind. They have done their work by shaping the tree, and the inner
  // expression keeps its own span.
  return inner;
}

// The tokens after the bracket choose the form: a parenthesis means a pattern comprehension, a
// name followed by IN a list comprehension, and anything else a plain list.
ParseResult<Expr> Parser::parse_bracket_primary() {
  const Span open = next_token().span;  // "["
  if (peek_kind() == TokenKind::kLParen) {
    PatternChain chain;
    VELKOR_PARSE_ASSIGN(chain, parse_nested_pattern_chain());
    std::optional<Box<Expr>> predicate;
    if (accept_token(TokenKind::kWhere)) {
      Expr p;
      VELKOR_PARSE_ASSIGN(p, parse_nested_expression());
      predicate = Box<Expr>(std::move(p));
    }
    // The projection is required in this form, so a missing bar is an error, while the list
    // comprehension below may omit both WHERE and the bar.
    VELKOR_TRY(expect_token(TokenKind::kPipe));
    Expr projection;
    VELKOR_PARSE_ASSIGN(projection, parse_nested_expression());
    Span close;
    VELKOR_PARSE_ASSIGN(close, expect_token(TokenKind::kRBracket));
    PatternComprehensionExpr comprehension{Box<PatternChain>(std::move(chain)),
                                           std::move(predicate), Box<Expr>(std::move(projection))};
    return finish(make(std::move(comprehension), {open.start, close.end}));
  }
  // This makes [x IN xs] a comprehension over xs and not a list holding one membership test.
  if (is_name_token(peek_kind()) && peek_kind_at(1) == TokenKind::kIn) {
    Ident variable;
    VELKOR_PARSE_ASSIGN(variable, parse_identifier());
    VELKOR_TRY(expect_token(TokenKind::kIn));
    Expr source;
    VELKOR_PARSE_ASSIGN(source, parse_nested_expression());
    ListComprehensionExpr comprehension{std::move(variable), Box<Expr>(std::move(source)),
                                        std::nullopt, std::nullopt};
    if (accept_token(TokenKind::kWhere)) {
      Expr p;
      VELKOR_PARSE_ASSIGN(p, parse_nested_expression());
      comprehension.predicate = Box<Expr>(std::move(p));
    }
    if (accept_token(TokenKind::kPipe)) {
      Expr p;
      VELKOR_PARSE_ASSIGN(p, parse_nested_expression());
      comprehension.projection = Box<Expr>(std::move(p));
    }
    Span close;
    VELKOR_PARSE_ASSIGN(close, expect_token(TokenKind::kRBracket));
    return finish(make(std::move(comprehension), {open.start, close.end}));
  }
  ListExpr list;
  if (peek_kind() != TokenKind::kRBracket) {
    Expr item;
    VELKOR_PARSE_ASSIGN(item, parse_nested_expression());
    list.items.push_back(std::move(item));
    while (accept_token(TokenKind::kComma)) {
      Expr more;
      VELKOR_PARSE_ASSIGN(more, parse_nested_expression());
      list.items.push_back(std::move(more));
    }
  }
  Span close;
  VELKOR_PARSE_ASSIGN(close, expect_token_in(TokenKind::kRBracket, "list literal"));
  return finish(make(std::move(list), {open.start, close.end}));
}

ParseResult<Expr> Parser::parse_case() {
  const Span case_span = next_token().span;
  CaseExpr case_expr;
  // Anything other than WHEN must be the subject, as in CASE x WHEN 1; without one each WHEN holds
  // its own condition.
  if (peek_kind() != TokenKind::kWhen) {
    Expr subject;
    VELKOR_PARSE_ASSIGN(subject, parse_nested_expression());
    case_expr.subject = Box<Expr>(std::move(subject));
  }
  while (accept_token(TokenKind::kWhen)) {
    Expr when;
    VELKOR_PARSE_ASSIGN(when, parse_nested_expression());
    VELKOR_TRY(expect_token(TokenKind::kThen));
    Expr then;
    VELKOR_PARSE_ASSIGN(then, parse_nested_expression());
    case_expr.branches.push_back(CaseBranch{Box<Expr>(std::move(when)), Box<Expr>(std::move(then))});
  }
  // Catches input such as CASE x END, and points at the CASE word because there is no branch to
  // point at.
  if (case_expr.branches.empty()) {
    return fail(DiagnosticCode::kUnexpectedToken, "CASE must have at least one WHEN branch",
                case_span);
  }
  if (accept_token(TokenKind::kElse)) {
    Expr otherwise;
    VELKOR_PARSE_ASSIGN(otherwise, parse_nested_expression());
    case_expr.otherwise = Box<Expr>(std::move(otherwise));
  }
  Span end;
  VELKOR_PARSE_ASSIGN(end, expect_token_in(TokenKind::kEnd, "CASE expression"));
  return finish(make(std::move(case_expr), {case_span.start, end.end}));
}

// Entries keep their source order and repeated keys are not checked. span may be null, and it is
// written only when the whole literal has parsed.
ParseResult<std::vector<MapEntry>> Parser::parse_map_literal(Span* span) {
  Span open;
  VELKOR_PARSE_ASSIGN(open, expect_token(TokenKind::kLBrace));
  std::vector<MapEntry> entries;
  if (peek_kind() != TokenKind::kRBrace) {
    MapEntry entry;
    VELKOR_PARSE_ASSIGN(entry, parse_map_entry());
    entries.push_back(std::move(entry));
    while (accept_token(TokenKind::kComma)) {
      MapEntry more;
      VELKOR_PARSE_ASSIGN(more, parse_map_entry());
      entries.push_back(std::move(more));
    }
  }
  Span close;
  VELKOR_PARSE_ASSIGN(close, expect_token_in(TokenKind::kRBrace, "map literal"));
  if (span != nullptr) *span = {open.start, close.end};
  return entries;
}

ParseResult<MapEntry> Parser::parse_map_entry() {
  Ident key;
  // Reading the key as an identifier means a reserved word has to be quoted here too.
  VELKOR_PARSE_ASSIGN(key, parse_identifier());
  VELKOR_TRY(expect_token(TokenKind::kColon));
  Expr value;
  VELKOR_PARSE_ASSIGN(value, parse_nested_expression());
  return MapEntry{std::move(key), Box<Expr>(std::move(value))};
}

// Each round wraps expr in one more node, so xs[0].name becomes a property of an index. The loop
// ends at the first token that cannot continue the chain and leaves it unread.
ParseResult<Expr> Parser::parse_postfix(Expr expr) {
  while (true) {
    const TokenKind kind = peek_kind();
    if (kind == TokenKind::kDot) {
      skip();
      Ident key;
      VELKOR_PARSE_ASSIGN(key, parse_identifier());
      const Span span{expr.span.start, key.span.end};
      VELKOR_PARSE_ASSIGN(expr, finish(make(PropertyExpr{Box<Expr>(std::move(expr)), std::move(key)}, span)));
    } else if (kind == TokenKind::kLBracket) {
      skip();
      std::optional<Box<Expr>> lower;
      // Leading dots mean there is no lower bound. For xs[1..] the first expression is 1, the dots
      // after it make it the lower bound, and the closing bracket leaves upper empty; without
      // dots, xs[1] is a plain index.
      if (!accept_token(TokenKind::kDotDot)) {
        Expr first;
        VELKOR_PARSE_ASSIGN(first, parse_nested_expression());
        if (!accept_token(TokenKind::kDotDot)) {
          Span close;
          VELKOR_PARSE_ASSIGN(close, expect_token(TokenKind::kRBracket));
          const Span span{expr.span.start, close.end};
          VELKOR_PARSE_ASSIGN(expr, finish(make(IndexExpr{Box<Expr>(std::move(expr)), Box<Expr>(std::move(first))},
                                span)));
          continue;
        }
        lower = Box<Expr>(std::move(first));
      }
      std::optional<Box<Expr>> upper;
      if (peek_kind() != TokenKind::kRBracket) {
        Expr bound;
        VELKOR_PARSE_ASSIGN(bound, parse_nested_expression());
        upper = Box<Expr>(std::move(bound));
      }
      Span close;
      VELKOR_PARSE_ASSIGN(close, expect_token(TokenKind::kRBracket));
      const Span span{expr.span.start, close.end};
      VELKOR_PARSE_ASSIGN(expr, finish(make(SliceExpr{Box<Expr>(std::move(expr)), std::move(lower), std::move(upper)},
                            span)));
    } else if (kind == TokenKind::kColon) {
      VELKOR_PARSE_ASSIGN(expr, parse_label_test(std::move(expr)));
    } else {
      return expr;
    }
  }
}

// Rewrites a label test as calls joined by AND: n:A:B becomes __label_eq(n, 'A') AND __label_eq(n,
// 'B'). Each call needs its own subject tree, so the subject is copied for all labels but the
// last.
ParseResult<Expr> Parser::parse_label_test(Expr subject) {
  const Span colon = current_span();
  LabelExpr labels;
  VELKOR_PARSE_ASSIGN(labels, parse_label_expression(false));
  // Relies on parse_label_expression giving at least one label, as does the dereference of result
  // at the end.
  const uint64_t copies = labels.labels.size() - 1;
  if (copies > 0) {
    const uint64_t size = expr_node_count(subject, copy_budget_);
    // The size is checked alone first, which bounds it before the multiplication. With three
    // labels and a subject of size 5, copies is 2 and the budget falls by 10.
    if (size > copy_budget_ || copies * size > copy_budget_) {
      return fail(DiagnosticCode::kRecursionLimit,
                  "label test expands its expression beyond the size limit", colon);
    }
    // The budget is a member and is not restored here, so later tests share what is left. Stacked
    // label tests would otherwise multiply the tree at each step.
    copy_budget_ -= copies * size;
  }
  std::optional<Expr> result;
  for (size_t i = 0; i < labels.labels.size(); ++i) {
    Ident& label = labels.labels[i];
    const bool last = i + 1 == labels.labels.size();
    // The move is allowed only in the last round, since earlier rounds still need the subject to
    // copy from.
    Expr argument = last ? std::move(subject) : subject;
    const Span call_span{argument.span.start, label.span.end};
    FunctionCallExpr call;
    call.name.push_back(Ident{"__label_eq", label.span, false});
    // The made-up call name points at the label in the query, so a message about it has a real
    // position.
    call.name_span = label.span;
    call.args.push_back(std::move(argument));
    Literal text{LiteralKind::kString, 0, 0, label.text, false};
    call.args.push_back(make(LiteralExpr{std::move(text)}, label.span));
    Expr call_expr;
    VELKOR_PARSE_ASSIGN(call_expr, finish(make(std::move(call), call_span)));
    if (!result) {
      result = std::move(call_expr);
      continue;
    }
    const Span span = operand_cover(*result, call_expr);
    // Joins to the left: three labels give (A AND B) AND C. The span is computed above because
    // both operands are moved here.
    VELKOR_PARSE_ASSIGN(result, finish(make(BinaryExpr{BinaryOp::kAnd, Box<Expr>(std::move(*result)),
                                       Box<Expr>(std::move(call_expr))},
                            span)));
  }
  return std::move(*result);
}

}  // namespace velkor::query
