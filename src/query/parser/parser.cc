/*
 * Moves a cursor over the tokens and keeps the parse within a nesting limit taken from the stack
 * of the thread that constructs the Parser, so the parse should run on that same thread. The
 * expect functions advance only on a match and otherwise build the error. Nesting is bounded in
 * two ways: depth_ counts the levels open during the parse, and finish limits the height of the
 * resulting tree.
 */
#include "query/parser/ascii.h"
#include "query/parser/parser.h"

#include <algorithm>

#include "core/stack_room.h"
#include "query/parser/expr_children.h"
#include "query/stack_budget.h"

namespace velkor::query {

namespace {

constexpr std::string_view kNestingMessage = "expression nesting exceeds the limit of 128";
constexpr std::string_view kClauseNestingMessage = "clause nesting exceeds the limit of 128";
static_assert(kMaxNesting == 128, "the nesting messages name the limit");

// The nesting the running thread's stack holds past the statement's
// reserve; the runner checks the nesting and the plan's depth together
// before anything walks the plan.
uint32_t nesting_for_stack() {
  const size_t room = core::stack_room();
  // Also keeps the unsigned subtraction below from wrapping. A limit of 0 makes the first attempt
  // to open a level fail.
  if (room <= kStatementStackReserve) return 0;
  const size_t levels = (room - kStatementStackReserve) / kExpressionLevelStackBytes;
  // The cap is applied before the cast, so a huge stack cannot truncate to a small number.
  return static_cast<uint32_t>(std::min<size_t>(levels, kMaxNesting));
}

std::string nesting_message(uint32_t limit, bool clause) {
  // At the full limit the stack was not the tighter bound, so the message leaves it out.
  if (limit == kMaxNesting) return std::string(clause ? kClauseNestingMessage : kNestingMessage);
  return std::string(clause ? "clause" : "expression") + " nesting exceeds the limit of " +
         std::to_string(limit) + " that this thread's stack holds";
}

}  // namespace

// As an example of the budget, a 100-byte statement may copy 8 * 100 + 4096 = 4896 nodes.
Parser::Parser(std::vector<Token> tokens, size_t text_length)
    : tokens_(std::move(tokens)),
      text_length_(text_length),
      // Label tests copy their subject once per label; a budget linear in
      // the input keeps the tree linear too, however the tests are stacked.
      nesting_limit_(nesting_for_stack()),
      copy_budget_(8 * static_cast<uint64_t>(text_length) + 4096) {}

TokenKind Parser::peek_kind_at(size_t ahead) const {
  const size_t index = cursor_ + ahead;
  return index < tokens_.size() ? tokens_[index].kind : TokenKind::kEndOfInput;
}

const Token* Parser::peek_token(size_t ahead) const {
  const size_t index = cursor_ + ahead;
  return index < tokens_.size() ? &tokens_[index] : nullptr;
}

Span Parser::current_span() const {
  return cursor_ < tokens_.size() ? tokens_[cursor_].span : end_span();
}

uint64_t Parser::last_end() const {
  // The zero check comes first because subtracting 1 from an unsigned 0 would index far out of
  // range.
  return cursor_ == 0 ? 0 : tokens_[std::min(cursor_, tokens_.size()) - 1].span.end;
}

const Token& Parser::next_token() {
  // Static, so the returned reference stays valid after the call.
  static const Token kEndOfInput{};
  if (cursor_ >= tokens_.size()) return kEndOfInput;
  return tokens_[cursor_++];
}

bool Parser::accept_token(TokenKind kind) {
  if (peek_kind() != kind) return false;
  ++cursor_;
  return true;
}

core::Err<Diagnostic> Parser::fail(DiagnosticCode code, std::string message, Span span) const {
  return core::Err{Diagnostic::make(code, std::move(message), span)};
}

core::Err<Diagnostic> Parser::fail_found(std::string_view expected_prefix) const {
  std::string message(expected_prefix);
  if (at_end()) {
    message += "`<eof>`";
    // Running out of input has its own code and an empty span at the end of the text.
    return fail(DiagnosticCode::kUnexpectedEof, std::move(message), end_span());
  }
  message += "`";
  message += token_text(peek_kind());
  message += "`";
  return fail(DiagnosticCode::kUnexpectedToken, std::move(message), current_span());
}

ParseResult<Span> Parser::expect_token(TokenKind kind) {
  if (peek_kind() == kind) return tokens_[cursor_++].span;
  return fail_found("expected `" + std::string(token_text(kind)) + "`, found ");
}

ParseResult<Span> Parser::expect_token_in(TokenKind kind, std::string_view what) {
  auto result = expect_token(kind);
  if (!result.ok()) result.error().hint = "while parsing " + std::string(what);
  return result;
}

// Only plain identifiers match, so a backtick-quoted name is never taken for a grammar word.
bool Parser::at_word_at(size_t ahead, std::string_view word) const {
  const Token* token = peek_token(ahead);
  return token != nullptr && token->kind == TokenKind::kIdentifier &&
         equals_ignoring_ascii_case(token->text, word);
}

ParseResult<Span> Parser::expect_word(std::string_view word) {
  if (at_word(word)) return tokens_[cursor_++].span;
  return fail_found("expected `" + std::string(word) + "`, found ");
}

ParseResult<Expr> Parser::parse_guarded(uint8_t min_power) {
  // With a limit of 128, the 128th level opens and the 129th fails.
  if (depth_ + 1 > nesting_limit_) {
    return fail(DiagnosticCode::kRecursionLimit, nesting_message(nesting_limit_, false), current_span());
  }
  ++depth_;
  deepest_ = std::max(deepest_, depth_);
  auto result = parse_expression(min_power);
  // Reached when the inner parse fails too, because its result is held rather than returned at
  // once.
  --depth_;
  return result;
}

ParseResult<Expr> Parser::parse_nested_expression() { return parse_guarded(0); }

// A failed call leaves depth_ unchanged, so leave_level, or a LevelGuard that calls it, belongs
// only after a success.
ParseResult<bool> Parser::enter_level(Nesting nesting) {
  if (depth_ + 1 > nesting_limit_) {
    return fail(DiagnosticCode::kRecursionLimit, nesting_message(nesting_limit_, nesting == Nesting::kClause),
                current_span());
  }
  ++depth_;
  deepest_ = std::max(deepest_, depth_);
  return true;
}

// Reads only the direct children's heights, so they must have been finished first. A leaf gets
// height 1 and `1 + 1` gets 2; a left-leaning chain of 127 additions reaches 128, the tallest tree
// allowed.
ParseResult<Expr> Parser::finish(Expr expr) {
  uint32_t child_height = 0;
  for_each_child(expr, [&](const Expr& child) { child_height = std::max(child_height, child.height); });
  expr.height = child_height + 1;
  if (expr.height > nesting_limit_) {
    return fail(DiagnosticCode::kRecursionLimit, nesting_message(nesting_limit_, false), current_span());
  }
  deepest_ = std::max(deepest_, expr.height);
  return expr;
}

}  // namespace velkor::query
