// File: query/parser/parser.h
//
// Parser: the hand-written recursive-descent parser over the token list of
// one statement. It never backs up; lookahead reads tokens after the cursor
// without consuming them, and the first error ends the parse with one
// Diagnostic (no recovery).
//
// Nesting: every sub-expression parse, every clause body nested in a clause
// (FOREACH, CALL { }) and every unary operand opens one level of `depth_`;
// more than kMaxNesting open levels fail with a RecursionLimit diagnostic,
// and so do fewer on a thread whose stack holds fewer (stack_budget.h).
// Expression trees higher than kMaxNesting fail the same way, so long
// operator, postfix and label chains are bounded too, and the copies that a
// label test makes of its subject are charged against a budget linear in
// the statement's length. Together these bound the parser's recursion and
// every later recursive walk over the tree, whatever the input.
//
// The grammar rules are spread over expression_parser.cc, pattern_parser.cc,
// clause_parser.cc and schema_command_parser.cc; this header is their shared
// state. Most callers only need parse_statement (statement_parser.h).
//
// Thread safety: a Parser is used by one thread; separate parses share
// nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "query/parser/ast.h"
#include "query/parser/diagnostic.h"
#include "query/parser/token.h"

namespace velkor::query {

template <class T>
using ParseResult = core::Result<T, Diagnostic>;

// VELKOR_ASSIGN_OR_RETURN into an already declared `lhs`, with the temporary
// result confined to the statement. The grammar recurses through many rules
// per nesting level; scoping the temporaries lets the compiler share their
// stack slots, which roughly halves the stack that one level takes.
#define VELKOR_PARSE_ASSIGN(lhs, expr)                                                   \
  do {                                                                                   \
    auto velkor_parse_result_ = (expr);                                                  \
    if (!velkor_parse_result_.ok()) {                                                    \
      return ::velkor::core::Err{std::move(velkor_parse_result_).error()};               \
    }                                                                                    \
    lhs = std::move(velkor_parse_result_).value();                                       \
  } while (0)

class Parser {
 public:
  // `text_length` is the byte length of the statement the tokens came from.
  Parser(std::vector<Token> tokens, size_t text_length);

  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // --- Cursor operations -------------------------------------------------
  TokenKind peek_kind() const { return peek_kind_at(0); }
  // The kind `ahead` tokens after the cursor, kEndOfInput past the end.
  TokenKind peek_kind_at(size_t ahead) const;
  const Token* peek_token(size_t ahead = 0) const;
  bool at_end() const { return cursor_ >= tokens_.size(); }
  Span current_span() const;
  Span end_span() const { return {text_length_, text_length_}; }
  // The token under the cursor, then advances; past the end a kEndOfInput
  // token and no movement. The reference lives as long as the parser.
  const Token& next_token();
  void skip() { if (cursor_ < tokens_.size()) ++cursor_; }
  bool accept_token(TokenKind kind);
  // Consumes a token of `kind` and returns its span, or fails without
  // consuming ("expected `{kind}`, found `{found}`").
  ParseResult<Span> expect_token(TokenKind kind);
  ParseResult<Span> expect_token_in(TokenKind kind, std::string_view what);
  bool at_word(std::string_view word) const { return at_word_at(0, word); }
  bool at_word_at(size_t ahead, std::string_view word) const;
  ParseResult<Span> expect_word(std::string_view word);
  size_t cursor() const { return cursor_; }
  uint32_t depth() const { return depth_; }
  // The most levels open at once, or the highest tree, so far.
  uint32_t deepest() const { return deepest_; }

  // --- Failure helpers -----------------------------------------------------
  core::Err<Diagnostic> fail(DiagnosticCode code, std::string message, Span span) const;
  // "{prefix}`{found}`" at the current token, or the end-of-input variant.
  core::Err<Diagnostic> fail_found(std::string_view expected_prefix) const;

  // --- Nesting -------------------------------------------------------------
  // parse_expression(0) inside one more nesting level.
  ParseResult<Expr> parse_nested_expression();
  // parse_expression(min_power) inside one more nesting level.
  ParseResult<Expr> parse_guarded(uint8_t min_power);
  // Opens one nesting level (a clause body, or a pattern inside an
  // expression); fails past the limit with the clause or the expression
  // message. Close it with leave_level, or hold a LevelGuard.
  enum class Nesting : uint8_t { kExpression, kClause };
  ParseResult<bool> enter_level(Nesting nesting);
  void leave_level() { --depth_; }
  // Gives `expr` its height from its children; fails when it exceeds the
  // nesting limit.
  ParseResult<Expr> finish(Expr expr);

  // --- Expressions (expression_parser.cc) ------------------------------------
  ParseResult<Expr> parse_expression(uint8_t min_power);
  ParseResult<Ident> parse_identifier();
  ParseResult<std::vector<MapEntry>> parse_map_literal(Span* span);

  // --- Patterns (pattern_parser.cc) ------------------------------------------
  ParseResult<PathPattern> parse_pattern();
  ParseResult<PatternChain> parse_pattern_chain();
  // A pattern chain read inside an expression, one nesting level deeper.
  ParseResult<PatternChain> parse_nested_pattern_chain();
  ParseResult<LabelExpr> parse_label_expression(bool allow_any);

  // --- Clauses (clause_parser.cc) ----------------------------------------------
  ParseResult<QueryPart> parse_single_query();
  ParseResult<Clause> parse_clause();
  ParseResult<MatchClause> parse_match(bool optional);

  // --- Schema commands (schema_command_parser.cc) ------------------------------
  ParseResult<ShowClause> parse_show();
  ParseResult<CreateIndexClause> parse_create_index();
  ParseResult<CreateConstraintClause> parse_create_constraint();
  ParseResult<CreateVectorIndexClause> parse_create_vector_index();
  ParseResult<CreateFulltextIndexClause> parse_create_fulltext_index();

 private:
  // Expression sub-rules.
  ParseResult<Expr> parse_prefix();
  ParseResult<Expr> parse_primary();
  ParseResult<Expr> parse_primary_head();
  ParseResult<Expr> parse_identifier_led();
  ParseResult<Expr> parse_all_keyword();
  ParseResult<Expr> parse_function_call(std::vector<Ident> name, Span start);
  ParseResult<Expr> parse_quantifier(QuantifierKind kind, Span start);
  ParseResult<Expr> parse_exists_pattern(Span start);
  ParseResult<Expr> parse_exists_subquery(Span start);
  ParseResult<Expr> parse_paren_primary();
  ParseResult<Expr> parse_bracket_primary();
  ParseResult<Expr> parse_case();
  ParseResult<Expr> parse_postfix(Expr expr);
  ParseResult<Expr> parse_label_test(Expr subject);
  ParseResult<MapEntry> parse_map_entry();
  bool at_quantifier_open() const;
  bool paren_starts_pattern() const;

  // Pattern sub-rules.
  ParseResult<NodePattern> parse_node_pattern();
  ParseResult<RelationshipPattern> parse_relationship();
  ParseResult<std::optional<LengthRange>> parse_range();
  ParseResult<std::optional<RangeBound>> parse_range_bound();
  ParseResult<PatternProperties> parse_pattern_properties();
  ParseResult<std::optional<Ident>> parse_element_variable();

  // Clause sub-rules.
  ParseResult<ReturnClause> parse_return();
  // The optional `RETURN constants` that may close an EXISTS { MATCH ... } body.
  ParseResult<bool> parse_exists_return();
  ParseResult<WithClause> parse_with();
  ParseResult<std::vector<ProjectionItem>> parse_projection_items();
  ParseResult<ProjectionItem> parse_projection_item();
  struct OrderSkipLimit {
    std::vector<SortItem> order_by;
    std::optional<Expr> skip;
    std::optional<Expr> limit;
  };
  ParseResult<OrderSkipLimit> parse_order_skip_limit();
  ParseResult<SortItem> parse_sort_item();
  ParseResult<UnwindClause> parse_unwind();
  ParseResult<CreateClause> parse_create();
  ParseResult<MergeClause> parse_merge();
  ParseResult<SetClause> parse_set();
  ParseResult<std::vector<SetItem>> parse_set_items();
  ParseResult<SetItem> parse_set_item();
  ParseResult<RemoveClause> parse_remove();
  ParseResult<RemoveItem> parse_remove_item();
  ParseResult<DeleteClause> parse_delete();
  ParseResult<ForeachClause> parse_foreach();
  ParseResult<CallSubqueryClause> parse_call_subquery();
  ParseResult<QueryPart> parse_subquery_part();
  ParseResult<CallProcedureClause> parse_call_procedure();
  ParseResult<YieldItem> parse_yield_item();

  // Schema-command helpers.
  ParseResult<std::optional<Ident>> parse_optional_name();
  ParseResult<bool> parse_if_not_exists();
  ParseResult<Ident> parse_label_target();
  ParseResult<Ident> parse_property_ref();
  ParseResult<VectorMetric> parse_vector_metric();
  ParseResult<uint32_t> parse_vector_dimension();
  ParseResult<VectorIndexOptions> parse_vector_options();
  ParseResult<uint64_t> parse_option_integer(const std::string& key);
  ParseResult<float> parse_option_number(const std::string& key);

  // End of the last token consumed (0 before any).
  uint64_t last_end() const;

  std::vector<Token> tokens_;
  size_t text_length_;
  size_t cursor_ = 0;
  uint32_t depth_ = 0;
  uint32_t deepest_ = 0;
  // kMaxNesting, or fewer when the running thread's stack holds fewer.
  uint32_t nesting_limit_;
  // Nodes that label tests may still copy in this statement.
  uint64_t copy_budget_;
};

// Closes a nesting level opened by Parser::enter_level on every path out of
// the scope that holds it.
class LevelGuard {
 public:
  explicit LevelGuard(Parser& parser) : parser_(parser) {}
  ~LevelGuard() { parser_.leave_level(); }
  LevelGuard(const LevelGuard&) = delete;
  LevelGuard& operator=(const LevelGuard&) = delete;

 private:
  Parser& parser_;
};

}  // namespace velkor::query
