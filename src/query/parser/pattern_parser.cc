// Pattern grammar: path patterns, node and relationship patterns, label
// expressions, relationship types and variable-length ranges.

#include <algorithm>
#include <string>

#include "query/parser/ascii.h"
#include "query/parser/parser.h"

namespace velkor::query {

namespace {

// Turns the token stream into path patterns by recursive descent: a path holds a chain, and a
// chain alternates nodes with relationships, each with an optional property part. The methods
// share the parser's token position and choose a branch by looking at most two tokens ahead,
// without stepping back. Spans are built from the first and last token of an element, and the
// expression height of a chain is gathered from its property maps on the way up. Shapes that
// cannot be given one meaning, such as a relationship with two arrow heads, end in a diagnostic
// here.
uint32_t properties_height(const PatternProperties& properties) {
  uint32_t height = 0;
  for (const MapEntry& entry : properties.entries) height = std::max(height, entry.value->height);
  return height;
}

}  // namespace

ParseResult<PathPattern> Parser::parse_pattern() {
  PathPattern pattern;
  const uint64_t start = current_span().start;
  // A name opens a path variable only if `=` follows it. In `MATCH p RETURN 1` the name is left
  // unread, and the node pattern then reports the missing `(`.
  if (is_name_token(peek_kind()) && peek_kind_at(1) == TokenKind::kEq) {
    Ident variable;
    VELKOR_PARSE_ASSIGN(variable, parse_identifier());
    pattern.variable = std::move(variable);
    VELKOR_TRY(expect_token(TokenKind::kEq));
  }
  if (at_word("allShortestPaths")) {
    skip();
    VELKOR_TRY(expect_token(TokenKind::kLParen));
    pattern.kind = ShortestKind::kAllShortestPaths;
  } else if (at_word("shortestPath")) {
    skip();
    VELKOR_TRY(expect_token(TokenKind::kLParen));
    pattern.kind = ShortestKind::kShortestPath;
  }
  VELKOR_PARSE_ASSIGN(pattern.chain, parse_pattern_chain());
  // The span runs from the variable or wrapper word to the last node and leaves out the wrapper's
  // closing parenthesis: `p = shortestPath((a)-->(b))` starting at offset 6 gives [6..32), with
  // that parenthesis at 32.
  pattern.span = {start, pattern.chain.span.end};
  if (pattern.kind != ShortestKind::kPlain) VELKOR_TRY(expect_token(TokenKind::kRParen));
  return pattern;
}

ParseResult<PatternChain> Parser::parse_pattern_chain() {
  PatternChain chain;
  VELKOR_PARSE_ASSIGN(chain.start, parse_node_pattern());
  uint32_t height = properties_height(chain.start.properties);
  // A `-` or `<-` after a node commits the chain to another step. `(a)- RETURN 1` therefore fails
  // on the missing second `-` instead of ending the chain after `(a)`.
  while (peek_kind() == TokenKind::kMinus || peek_kind() == TokenKind::kLeftArrow) {
    PatternStep step;
    VELKOR_PARSE_ASSIGN(step.relationship, parse_relationship());
    VELKOR_PARSE_ASSIGN(step.node, parse_node_pattern());
    // Only property maps contribute to the height. A `$props` parameter or an empty map has no
    // entries and counts as 0.
    height = std::max({height, properties_height(step.relationship.properties),
                       properties_height(step.node.properties)});
    chain.steps.push_back(std::move(step));
  }
  // A chain without steps ends where its single node ends, since there is no last step to ask.
  const Span last = chain.steps.empty() ? chain.start.span : chain.steps.back().node.span;
  chain.span = {chain.start.span.start, last.end};
  chain.expr_height = height;
  return chain;
}

ParseResult<PatternChain> Parser::parse_nested_pattern_chain() {
  // Patterns nest through the property maps of their elements; a level per
  // pattern keeps the deepest such text within the stack that the limit of
  // plain expressions takes.
  VELKOR_TRY(enter_level(Nesting::kExpression));
  // Created only after enter_level has succeeded, and kept alive until the chain has been parsed.
  LevelGuard level(*this);
  return parse_pattern_chain();
}

ParseResult<std::optional<Ident>> Parser::parse_element_variable() {
  const TokenKind kind = peek_kind();
  // Reserved words are passed to parse_identifier on purpose: `(MATCH)` then gets the
  // reserved-keyword diagnostic, where returning no variable would only complain about a missing
  // `)`.
  if (!is_name_token(kind) && !is_reserved_word(kind)) return std::optional<Ident>();
  Ident variable;
  VELKOR_PARSE_ASSIGN(variable, parse_identifier());
  return std::optional<Ident>(std::move(variable));
}

// Variable, labels and properties are each optional but must come in this order; `()` yields a
// node with none of them.
ParseResult<NodePattern> Parser::parse_node_pattern() {
  NodePattern node;
  Span open;
  VELKOR_PARSE_ASSIGN(open, expect_token(TokenKind::kLParen));
  VELKOR_PARSE_ASSIGN(node.variable, parse_element_variable());
  VELKOR_PARSE_ASSIGN(node.labels, parse_label_expression(true));
  VELKOR_PARSE_ASSIGN(node.properties, parse_pattern_properties());
  Span close;
  VELKOR_PARSE_ASSIGN(close, expect_token_in(TokenKind::kRParen, "node pattern"));
  node.span = {open.start, close.end};
  return node;
}

// Reads a left end, an optional bracket and a right end. `-->` arrives as `-` and `->`, and `<--`
// as `<-` and `-`, so the short forms take the same path as the bracketed ones.
ParseResult<RelationshipPattern> Parser::parse_relationship() {
  RelationshipPattern rel;
  const uint64_t start = current_span().start;
  bool left_arrow = false;
  if (accept_token(TokenKind::kLeftArrow)) {
    left_arrow = true;
  } else {
    VELKOR_TRY(expect_token(TokenKind::kMinus));
  }
  if (accept_token(TokenKind::kLBracket)) {
    VELKOR_PARSE_ASSIGN(rel.variable, parse_element_variable());
    if (accept_token(TokenKind::kColon)) {
      Ident type;
      VELKOR_PARSE_ASSIGN(type, parse_identifier());
      rel.types.push_back(std::move(type));
      while (accept_token(TokenKind::kPipe)) {
        // Both `:A|B` and `:A|:B` are accepted and give the same list. A colon without a pipe, as
        // in `:A:B`, is not consumed and fails at the expected `]`.
        accept_token(TokenKind::kColon);
        Ident more;
        VELKOR_PARSE_ASSIGN(more, parse_identifier());
        rel.types.push_back(std::move(more));
      }
    }
    // The range has to follow the types and precede the properties; `[*1..2:KNOWS]` fails at the
    // colon.
    VELKOR_PARSE_ASSIGN(rel.range, parse_range());
    VELKOR_PARSE_ASSIGN(rel.properties, parse_pattern_properties());
    VELKOR_TRY(expect_token_in(TokenKind::kRBracket, "relationship pattern"));
  }
  bool right_arrow = false;
  if (peek_kind() == TokenKind::kArrow) {
    right_arrow = true;
    skip();
  } else {
    VELKOR_TRY(expect_token(TokenKind::kMinus));
  }
  // Set before the arrow check because the diagnostic reports the whole relationship: `<-->` at
  // offset 9 gives [9..13).
  rel.span = {start, last_end()};
  if (left_arrow && right_arrow) {
    return fail(DiagnosticCode::kUnexpectedToken, "relationship cannot be both `<-` and `->`",
                rel.span);
  }
  rel.direction = right_arrow ? RelDirection::kOutgoing
                  : left_arrow ? RelDirection::kIncoming
                               : RelDirection::kUndirected;
  return rel;
}

// Fills both bounds from whatever was written: `*` is 1 to open, `*2` is 2 to 2, `*2..` is 2 to
// open and `*..3` is 1 to 3.
ParseResult<std::optional<LengthRange>> Parser::parse_range() {
  if (peek_kind() != TokenKind::kStar) return std::optional<LengthRange>();
  const Span star = next_token().span;
  LengthRange range;
  std::optional<RangeBound> lower;
  VELKOR_PARSE_ASSIGN(lower, parse_range_bound());
  range.lower = lower ? *lower : RangeBound{RangeBound::Kind::kLiteral, 1, {}};
  if (accept_token(TokenKind::kDotDot)) {
    std::optional<RangeBound> upper;
    VELKOR_PARSE_ASSIGN(upper, parse_range_bound());
    range.upper = upper ? *upper : RangeBound{RangeBound::Kind::kLiteral, kOpenUpperBound, {}};
  } else if (lower) {
    // A single bound without `..` means an exact length, so it is copied to the other side; `*$n`
    // becomes `$n..$n`.
    range.upper = *lower;
  } else {
    range.upper = RangeBound{RangeBound::Kind::kLiteral, kOpenUpperBound, {}};
  }
  // A parameter has no value at this point, so the order is checked only between two literals. The
  // filled-in lower bound takes part: `*..0` is rejected as `*1..0`.
  if (range.lower.kind == RangeBound::Kind::kLiteral &&
      range.upper.kind == RangeBound::Kind::kLiteral && range.upper.value < range.lower.value) {
    return fail(DiagnosticCode::kInvalidNumber,
                "invalid variable-length range *" + std::to_string(range.lower.value) + ".." +
                    std::to_string(range.upper.value),
                star);
  }
  return std::optional<LengthRange>(std::move(range));
}

ParseResult<std::optional<RangeBound>> Parser::parse_range_bound() {
  if (peek_kind() == TokenKind::kIntegerLiteral) {
    const Token& token = *peek_token();
    // A written bound must fit the unsigned 32-bit range; the largest value
    // also means "open", so a literal 4294967295 reads as an open bound.
    if (token.integer > static_cast<int64_t>(kOpenUpperBound)) {
      return fail(DiagnosticCode::kInvalidNumber,
                  "variable-length bound " + std::to_string(token.integer) +
                      " does not fit in u32",
                  token.span);
    }
    const uint32_t value = static_cast<uint32_t>(next_token().integer);
    return std::optional<RangeBound>(RangeBound{RangeBound::Kind::kLiteral, value, {}});
  }
  if (peek_kind() == TokenKind::kParameter) {
    // The 0 is only a filler for a parameter, so the kind has to be tested before the value is
    // used, as parse_range does.
    return std::optional<RangeBound>(
        RangeBound{RangeBound::Kind::kParameter, 0, next_token().text});
  }
  return std::optional<RangeBound>();
}

// Without a parameter or a `{` the kind stays kNone. An empty `{}` gives kMap with no entries, so
// the two remain distinguishable.
ParseResult<PatternProperties> Parser::parse_pattern_properties() {
  PatternProperties properties;
  if (peek_kind() == TokenKind::kParameter) {
    const Token& token = next_token();
    properties.kind = PatternProperties::Kind::kParameter;
    properties.parameter = token.text;
    properties.span = token.span;
  } else if (peek_kind() == TokenKind::kLBrace) {
    properties.kind = PatternProperties::Kind::kMap;
    VELKOR_PARSE_ASSIGN(properties.entries, parse_map_literal(&properties.span));
  }
  return properties;
}

// The first separator fixes the form, and a later one of the other sort is an error at that
// separator. With `allow_any` false a `|` is not consumed but simply ends the list. Unlike
// relationship types, `:A|:B` is not accepted here, because an identifier must follow the pipe.
ParseResult<LabelExpr> Parser::parse_label_expression(bool allow_any) {
  LabelExpr labels;
  if (!accept_token(TokenKind::kColon)) return labels;
  Ident first;
  VELKOR_PARSE_ASSIGN(first, parse_identifier());
  labels.labels.push_back(std::move(first));
  bool all_of = false;
  while (true) {
    if (allow_any && peek_kind() == TokenKind::kPipe) {
      if (all_of) {
        return fail(DiagnosticCode::kUnexpectedToken,
                    "cannot mix ':' (all-of) and '|' (any-of) label separators", current_span());
      }
      skip();
      Ident label;
      VELKOR_PARSE_ASSIGN(label, parse_identifier());
      labels.labels.push_back(std::move(label));
      labels.any = true;
    } else if (peek_kind() == TokenKind::kColon) {
      if (labels.any) {
        return fail(DiagnosticCode::kUnexpectedToken,
                    "cannot mix '|' (any-of) and ':' (all-of) label separators", current_span());
      }
      skip();
      Ident label;
      VELKOR_PARSE_ASSIGN(label, parse_identifier());
      labels.labels.push_back(std::move(label));
      all_of = true;
    } else {
      return labels;
    }
  }
}

}  // namespace velkor::query
