// Clause grammar: the clause dispatcher, query parts, projections, updates,
// FOREACH and the two CALL forms.

#include <string>

#include "query/parser/parser.h"

namespace velkor::query {

// Gathers clauses by calling parse_clause until the end of input, a `;` or a UNION. The UNION
// token is left unread, so the caller decides whether another part follows. Clause order is not
// looked at: `RETURN 1 MATCH (n)` gives a part of two clauses.
ParseResult<QueryPart> Parser::parse_single_query() {
  const uint64_t start = current_span().start;
  QueryPart part;
  // These are the only stops. Another token that starts no clause, such as a stray `}`, goes to
  // parse_clause and comes back as its "expected a clause keyword" error, so the loop cannot spin
  // without consuming anything.
  while (!at_end() && peek_kind() != TokenKind::kSemicolon && peek_kind() != TokenKind::kUnion) {
    Clause clause;
    VELKOR_PARSE_ASSIGN(clause, parse_clause());
    part.clauses.push_back(std::move(clause));
  }
  if (part.clauses.empty()) {
    // Reached for empty text, and also when the part begins with `;` or UNION. The span has no
    // width because there is no clause to point at.
    return fail(DiagnosticCode::kUnexpectedEof, "query has no clauses", {start, start});
  }
  // The end comes from the last clause and not from the last token read, so the semicolons
  // swallowed below stay outside the part's span.
  part.span = {start, part.clauses.back().span().end};
  // Takes a run of semicolons, so `RETURN 1;;` is accepted. Whatever stands after them is left for
  // the caller.
  while (accept_token(TokenKind::kSemicolon)) {
  }
  return part;
}

// Picks the clause parser from the first token, looking one token further for CREATE and CALL. The
// keyword is only peeked at, since each clause parser expects to consume its own; OPTIONAL is the
// exception. Bodies of FOREACH and CALL subqueries come back through here, so a clause kind added
// here becomes valid syntax inside them too.
ParseResult<Clause> Parser::parse_clause() {
  const TokenKind kind = peek_kind();
  switch (kind) {
    case TokenKind::kEndOfInput:
      return fail(DiagnosticCode::kUnexpectedEof, "expected a clause keyword", end_span());
    case TokenKind::kMatch: {
      MatchClause match;
      VELKOR_PARSE_ASSIGN(match, parse_match(false));
      return Clause{std::move(match)};
    }
    case TokenKind::kOptional: {
      // OPTIONAL is consumed here because parse_match insists on starting at MATCH. Its start
      // offset is kept to repair the span afterwards.
      const uint64_t start = next_token().span.start;
      if (peek_kind() != TokenKind::kMatch) {
        return fail(DiagnosticCode::kUnexpectedToken, "expected `MATCH` after `OPTIONAL`",
                    current_span());
      }
      MatchClause match;
      VELKOR_PARSE_ASSIGN(match, parse_match(true));
      // parse_match began its span at MATCH. For `OPTIONAL MATCH (n)` with one space between the
      // words that is 9 characters too late, so the start moves back to OPTIONAL.
      match.span.start = start;
      return Clause{std::move(match)};
    }
    case TokenKind::kReturn: {
      ReturnClause clause;
      VELKOR_PARSE_ASSIGN(clause, parse_return());
      return Clause{std::move(clause)};
    }
    case TokenKind::kWith: {
      WithClause clause;
      VELKOR_PARSE_ASSIGN(clause, parse_with());
      return Clause{std::move(clause)};
    }
    case TokenKind::kUnwind: {
      UnwindClause clause;
      VELKOR_PARSE_ASSIGN(clause, parse_unwind());
      return Clause{std::move(clause)};
    }
    case TokenKind::kCreate: {
      // The word after CREATE separates the schema commands from a pattern. Nothing is consumed by
      // these tests, so each parser below still finds CREATE as its current token. `CREATE (n)`
      // matches none of the words and falls through to the pattern form.
      if (at_word_at(1, "INDEX")) {
        CreateIndexClause clause;
        VELKOR_PARSE_ASSIGN(clause, parse_create_index());
        return Clause{std::move(clause)};
      }
      if (at_word_at(1, "CONSTRAINT")) {
        CreateConstraintClause clause;
        VELKOR_PARSE_ASSIGN(clause, parse_create_constraint());
        return Clause{std::move(clause)};
      }
      if (at_word_at(1, "VECTOR")) {
        CreateVectorIndexClause clause;
        VELKOR_PARSE_ASSIGN(clause, parse_create_vector_index());
        return Clause{std::move(clause)};
      }
      if (at_word_at(1, "FULLTEXT")) {
        CreateFulltextIndexClause clause;
        VELKOR_PARSE_ASSIGN(clause, parse_create_fulltext_index());
        return Clause{std::move(clause)};
      }
      CreateClause clause;
      VELKOR_PARSE_ASSIGN(clause, parse_create());
      return Clause{std::move(clause)};
    }
    case TokenKind::kMerge: {
      MergeClause clause;
      VELKOR_PARSE_ASSIGN(clause, parse_merge());
      return Clause{std::move(clause)};
    }
    case TokenKind::kSet: {
      SetClause clause;
      VELKOR_PARSE_ASSIGN(clause, parse_set());
      return Clause{std::move(clause)};
    }
    // Both spellings share one parser, which reads the optional DETACH itself. Neither token may
    // be consumed here.
    case TokenKind::kDelete:
    case TokenKind::kDetach: {
      DeleteClause clause;
      VELKOR_PARSE_ASSIGN(clause, parse_delete());
      return Clause{std::move(clause)};
    }
    case TokenKind::kRemove: {
      RemoveClause clause;
      VELKOR_PARSE_ASSIGN(clause, parse_remove());
      return Clause{std::move(clause)};
    }
    default:
      break;
  }
  // SHOW, CALL and FOREACH have no case in the switch and are recognised by their text instead.
  // This must stay ahead of the final error, which would otherwise reject them.
  if (at_word("SHOW")) {
    ShowClause clause;
    VELKOR_PARSE_ASSIGN(clause, parse_show());
    return Clause{std::move(clause)};
  }
  if (at_word("CALL")) {
    // A `{` right after CALL means a subquery; anything else is read as a procedure name.
    if (peek_kind_at(1) == TokenKind::kLBrace) {
      CallSubqueryClause clause;
      VELKOR_PARSE_ASSIGN(clause, parse_call_subquery());
      return Clause{std::move(clause)};
    }
    CallProcedureClause clause;
    VELKOR_PARSE_ASSIGN(clause, parse_call_procedure());
    return Clause{std::move(clause)};
  }
  if (at_word("FOREACH")) {
    ForeachClause clause;
    VELKOR_PARSE_ASSIGN(clause, parse_foreach());
    return Clause{std::move(clause)};
  }
  // A WHERE standing alone also ends here, since WHERE is read only as the tail of a MATCH or
  // WITH.
  return fail(DiagnosticCode::kUnexpectedToken,
              "expected a clause keyword, found `" + std::string(token_text(kind)) + "`",
              current_span());
}

// Must be called with the cursor on MATCH; `optional` is only recorded. One WHERE at most follows
// the comma-separated patterns and it belongs to the whole clause, not to the last pattern.
ParseResult<MatchClause> Parser::parse_match(bool optional) {
  MatchClause match;
  match.optional = optional;
  Span keyword;
  VELKOR_PARSE_ASSIGN(keyword, expect_token(TokenKind::kMatch));
  PathPattern first;
  VELKOR_PARSE_ASSIGN(first, parse_pattern());
  match.patterns.push_back(std::move(first));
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
  // patterns.back() is valid here because the first pattern is mandatory. The predicate, when
  // present, is the later of the two and so sets the end.
  const uint64_t end =
      match.predicate ? match.predicate->span.end : match.patterns.back().span.end;
  match.span = {keyword.start, end};
  return match;
}

// Reads DISTINCT, the items, then the shared ORDER BY / SKIP / LIMIT tail. The span is closed last
// with last_end(), so it reaches whichever optional part came last without testing for each.
ParseResult<ReturnClause> Parser::parse_return() {
  ReturnClause clause;
  Span keyword;
  VELKOR_PARSE_ASSIGN(keyword, expect_token(TokenKind::kReturn));
  clause.distinct = accept_token(TokenKind::kDistinct);
  VELKOR_PARSE_ASSIGN(clause.items, parse_projection_items());
  OrderSkipLimit tail;
  VELKOR_PARSE_ASSIGN(tail, parse_order_skip_limit());
  clause.order_by = std::move(tail.order_by);
  clause.skip = std::move(tail.skip);
  clause.limit = std::move(tail.limit);
  clause.span = {keyword.start, last_end()};
  return clause;
}

// Follows the steps of parse_return and then allows a WHERE, which has to come after the tail. In
// `WITH n WHERE n.x ORDER BY n.y` the ORDER is left unread, and parse_clause then rejects it as no
// clause keyword.
ParseResult<WithClause> Parser::parse_with() {
  WithClause clause;
  Span keyword;
  VELKOR_PARSE_ASSIGN(keyword, expect_token(TokenKind::kWith));
  clause.distinct = accept_token(TokenKind::kDistinct);
  VELKOR_PARSE_ASSIGN(clause.items, parse_projection_items());
  OrderSkipLimit tail;
  VELKOR_PARSE_ASSIGN(tail, parse_order_skip_limit());
  clause.order_by = std::move(tail.order_by);
  clause.skip = std::move(tail.skip);
  clause.limit = std::move(tail.limit);
  if (accept_token(TokenKind::kWhere)) {
    Expr predicate;
    VELKOR_PARSE_ASSIGN(predicate, parse_nested_expression());
    clause.predicate = std::move(predicate);
  }
  clause.span = {keyword.start, last_end()};
  return clause;
}

// Requires one item, and one more after each comma, so a trailing comma is an error.
ParseResult<std::vector<ProjectionItem>> Parser::parse_projection_items() {
  std::vector<ProjectionItem> items;
  ProjectionItem first;
  VELKOR_PARSE_ASSIGN(first, parse_projection_item());
  items.push_back(std::move(first));
  while (accept_token(TokenKind::kComma)) {
    ProjectionItem more;
    VELKOR_PARSE_ASSIGN(more, parse_projection_item());
    items.push_back(std::move(more));
  }
  return items;
}

ParseResult<ProjectionItem> Parser::parse_projection_item() {
  Expr expr;
  VELKOR_PARSE_ASSIGN(expr, parse_nested_expression());
  // Copied before the braces below move the expression away; they are evaluated left to right, so
  // reading the span there would touch a moved-from Expr.
  const Span start = expr.span;
  ProjectionItem item{std::move(expr), std::nullopt, start};
  if (accept_token(TokenKind::kAs)) {
    Ident alias;
    VELKOR_PARSE_ASSIGN(alias, parse_identifier());
    // With an alias the item runs from the expression to the alias; without one it keeps the
    // expression's own span.
    item.span.end = alias.span.end;
    item.alias = std::move(alias);
  }
  return item;
}

// Each of the three parts is optional, but their order is fixed. With none present it consumes
// nothing and returns an empty tail. In `LIMIT 5 SKIP 2` the SKIP stays unread, and the query
// fails when parse_clause meets it.
ParseResult<Parser::OrderSkipLimit> Parser::parse_order_skip_limit() {
  OrderSkipLimit tail;
  if (accept_token(TokenKind::kOrder)) {
    VELKOR_TRY(expect_token(TokenKind::kBy));
    SortItem first;
    VELKOR_PARSE_ASSIGN(first, parse_sort_item());
    tail.order_by.push_back(std::move(first));
    while (accept_token(TokenKind::kComma)) {
      SortItem more;
      VELKOR_PARSE_ASSIGN(more, parse_sort_item());
      tail.order_by.push_back(std::move(more));
    }
  }
  if (accept_token(TokenKind::kSkip)) {
    Expr skip;
    VELKOR_PARSE_ASSIGN(skip, parse_nested_expression());
    tail.skip = std::move(skip);
  }
  if (accept_token(TokenKind::kLimit)) {
    Expr limit;
    VELKOR_PARSE_ASSIGN(limit, parse_nested_expression());
    tail.limit = std::move(limit);
  }
  return tail;
}

// Ascending is the default. An explicit ASC gives the same `descending` value as no word at all
// and only lengthens the span.
ParseResult<SortItem> Parser::parse_sort_item() {
  Expr expr;
  VELKOR_PARSE_ASSIGN(expr, parse_nested_expression());
  const Span span = expr.span;
  SortItem item{std::move(expr), false, span};
  if (peek_kind() == TokenKind::kAsc || peek_kind() == TokenKind::kDesc) {
    // The direction must be read before next_token() on the following line consumes it.
    item.descending = peek_kind() == TokenKind::kDesc;
    item.span.end = next_token().span.end;
  }
  return item;
}

// Unlike in a projection item, the `AS` name is mandatory here.
ParseResult<UnwindClause> Parser::parse_unwind() {
  Span keyword;
  VELKOR_PARSE_ASSIGN(keyword, expect_token(TokenKind::kUnwind));
  Expr list;
  VELKOR_PARSE_ASSIGN(list, parse_nested_expression());
  VELKOR_TRY(expect_token(TokenKind::kAs));
  Ident alias;
  VELKOR_PARSE_ASSIGN(alias, parse_identifier());
  // Taken while `alias` still holds its value; the return below moves it into the clause.
  const Span span{keyword.start, alias.span.end};
  return UnwindClause{std::move(list), std::move(alias), span};
}

// Handles only the pattern form, since parse_clause has already sent the schema commands
// elsewhere.
ParseResult<CreateClause> Parser::parse_create() {
  CreateClause clause;
  Span keyword;
  VELKOR_PARSE_ASSIGN(keyword, expect_token(TokenKind::kCreate));
  PathPattern first;
  VELKOR_PARSE_ASSIGN(first, parse_pattern());
  clause.patterns.push_back(std::move(first));
  while (accept_token(TokenKind::kComma)) {
    PathPattern more;
    VELKOR_PARSE_ASSIGN(more, parse_pattern());
    clause.patterns.push_back(std::move(more));
  }
  clause.span = {keyword.start, last_end()};
  return clause;
}

ParseResult<MergeClause> Parser::parse_merge() {
  Span keyword;
  VELKOR_PARSE_ASSIGN(keyword, expect_token(TokenKind::kMerge));
  PathPattern pattern;
  VELKOR_PARSE_ASSIGN(pattern, parse_pattern());
  MergeClause clause{std::move(pattern), {}, {}};
  // Any number of ON actions may follow, in any order. Repeated ones are kept as separate entries
  // in the order written, not merged. A SET without ON ends the loop and becomes a clause of its
  // own.
  while (accept_token(TokenKind::kOn)) {
    MergeAction action;
    // Read after ON has been consumed, so an action's span begins at its MATCH or CREATE. With `ON
    // CREATE` at offset 10, the action starts at 13.
    const uint64_t start = current_span().start;
    if (accept_token(TokenKind::kMatch)) {
      action.on_create = false;
    } else if (accept_token(TokenKind::kCreate)) {
      action.on_create = true;
    } else {
      return fail(DiagnosticCode::kUnexpectedToken, "expected `MATCH` or `CREATE` after `ON`",
                  current_span());
    }
    VELKOR_TRY(expect_token(TokenKind::kSet));
    VELKOR_PARSE_ASSIGN(action.items, parse_set_items());
    action.span = {start, last_end()};
    clause.actions.push_back(std::move(action));
  }
  clause.span = {keyword.start, last_end()};
  return clause;
}

ParseResult<SetClause> Parser::parse_set() {
  Span keyword;
  VELKOR_PARSE_ASSIGN(keyword, expect_token(TokenKind::kSet));
  std::vector<SetItem> items;
  VELKOR_PARSE_ASSIGN(items, parse_set_items());
  return SetClause{std::move(items), {keyword.start, last_end()}};
}

// Shared by the SET clause and the ON actions of MERGE. The caller has already consumed the SET
// keyword. At least one item is required.
ParseResult<std::vector<SetItem>> Parser::parse_set_items() {
  std::vector<SetItem> items;
  SetItem first;
  VELKOR_PARSE_ASSIGN(first, parse_set_item());
  items.push_back(std::move(first));
  while (accept_token(TokenKind::kComma)) {
    SetItem more;
    VELKOR_PARSE_ASSIGN(more, parse_set_item());
    items.push_back(std::move(more));
  }
  return items;
}

// The token after the variable selects the form: `n.key = e`, `n = e`, `n += e` or `n:A:B`. The
// target is a variable with at most one key, so `n.a.b = 1` fails at the second dot, where `=` is
// expected.
ParseResult<SetItem> Parser::parse_set_item() {
  Ident variable;
  VELKOR_PARSE_ASSIGN(variable, parse_identifier());
  const uint64_t start = variable.span.start;
  switch (peek_kind()) {
    case TokenKind::kDot: {
      skip();
      Ident key;
      VELKOR_PARSE_ASSIGN(key, parse_identifier());
      VELKOR_TRY(expect_token(TokenKind::kEq));
      Expr value;
      VELKOR_PARSE_ASSIGN(value, parse_nested_expression());
      const Span span{start, value.span.end};
      return SetItem{SetPropertyItem{std::move(variable), std::move(key), std::move(value), span}};
    }
    case TokenKind::kEq: {
      skip();
      Expr value;
      VELKOR_PARSE_ASSIGN(value, parse_nested_expression());
      const Span span{start, value.span.end};
      return SetItem{SetAssignItem{std::move(variable), std::move(value), span}};
    }
    case TokenKind::kPlus:
      // `+=` arrives as two tokens. Both are checked before either is consumed, so for a `+`
      // without `=` the error below still points at the `+`.
      if (peek_kind_at(1) == TokenKind::kEq) {
        skip();
        skip();
        Expr value;
        VELKOR_PARSE_ASSIGN(value, parse_nested_expression());
        const Span span{start, value.span.end};
        return SetItem{SetMergeMapItem{std::move(variable), std::move(value), span}};
      }
      break;
    case TokenKind::kColon: {
      std::vector<Ident> labels;
      // The case only peeked at the colon, so the first pass always succeeds in taking it and
      // `labels` ends up with at least one entry.
      while (accept_token(TokenKind::kColon)) {
        Ident label;
        VELKOR_PARSE_ASSIGN(label, parse_identifier());
        labels.push_back(std::move(label));
      }
      const Span span{start, last_end()};
      return SetItem{SetLabelsItem{std::move(variable), std::move(labels), span}};
    }
    default:
      break;
  }
  return fail(DiagnosticCode::kUnexpectedToken, "expected `.`, `=`, `+=`, or `:` in SET item",
              current_span());
}

ParseResult<RemoveClause> Parser::parse_remove() {
  RemoveClause clause;
  Span keyword;
  VELKOR_PARSE_ASSIGN(keyword, expect_token(TokenKind::kRemove));
  RemoveItem first;
  VELKOR_PARSE_ASSIGN(first, parse_remove_item());
  clause.items.push_back(std::move(first));
  while (accept_token(TokenKind::kComma)) {
    RemoveItem more;
    VELKOR_PARSE_ASSIGN(more, parse_remove_item());
    clause.items.push_back(std::move(more));
  }
  clause.span = {keyword.start, last_end()};
  return clause;
}

// Mirrors the label and property forms of parse_set_item, without a value. A variable alone is an
// error, as there would be nothing to remove from it.
ParseResult<RemoveItem> Parser::parse_remove_item() {
  Ident variable;
  VELKOR_PARSE_ASSIGN(variable, parse_identifier());
  const uint64_t start = variable.span.start;
  // Peeks instead of accepting, because the loop below consumes a colon before each label, the
  // first included.
  if (peek_kind() == TokenKind::kColon) {
    std::vector<Ident> labels;
    while (accept_token(TokenKind::kColon)) {
      Ident label;
      VELKOR_PARSE_ASSIGN(label, parse_identifier());
      labels.push_back(std::move(label));
    }
    const Span span{start, last_end()};
    return RemoveItem{RemoveLabelsItem{std::move(variable), std::move(labels), span}};
  }
  if (accept_token(TokenKind::kDot)) {
    Ident key;
    VELKOR_PARSE_ASSIGN(key, parse_identifier());
    const Span span{start, key.span.end};
    return RemoveItem{RemovePropertyItem{std::move(variable), std::move(key), span}};
  }
  return fail(DiagnosticCode::kUnexpectedToken, "expected `.` or `:` in REMOVE item",
              current_span());
}

ParseResult<DeleteClause> Parser::parse_delete() {
  DeleteClause clause;
  // Taken before the optional DETACH, so the span covers it. A DETACH not followed by DELETE fails
  // on the next expected token.
  const uint64_t start = current_span().start;
  clause.detach = accept_token(TokenKind::kDetach);
  VELKOR_TRY(expect_token(TokenKind::kDelete));
  Expr first;
  VELKOR_PARSE_ASSIGN(first, parse_nested_expression());
  clause.exprs.push_back(std::move(first));
  while (accept_token(TokenKind::kComma)) {
    Expr more;
    VELKOR_PARSE_ASSIGN(more, parse_nested_expression());
    clause.exprs.push_back(std::move(more));
  }
  clause.span = {start, last_end()};
  return clause;
}

// Reads `FOREACH (x IN list | clause clause ...)`. Body clauses have no separator; each begins
// where the previous one stopped. They come from parse_clause, so this accepts clause kinds other
// than updates, and a nested FOREACH as well.
ParseResult<ForeachClause> Parser::parse_foreach() {
  Span keyword;
  VELKOR_PARSE_ASSIGN(keyword, expect_word("FOREACH"));
  VELKOR_TRY(expect_token(TokenKind::kLParen));
  Ident variable;
  VELKOR_PARSE_ASSIGN(variable, parse_identifier());
  VELKOR_TRY(expect_token(TokenKind::kIn));
  Expr list;
  VELKOR_PARSE_ASSIGN(list, parse_nested_expression());
  VELKOR_TRY(expect_token(TokenKind::kPipe));
  ForeachClause clause{std::move(variable), std::move(list), {}, {}};
  // FOREACH recurses through parse_clause, so each nested one enters a level of its own. The guard
  // is built only once the level has been granted, and it has to be a named local: a temporary
  // would be gone before the body is parsed.
  VELKOR_TRY(enter_level(Nesting::kClause));
  LevelGuard level(*this);
  while (true) {
    // Tested before parse_clause gets a chance, so that a missing `)` is reported as such and not
    // as a missing clause keyword.
    if (at_end()) {
      return fail(DiagnosticCode::kUnexpectedEof, "unterminated FOREACH: expected `)`",
                  end_span());
    }
    if (peek_kind() == TokenKind::kRParen) {
      const Span close = next_token().span;
      // Set before leaving the loop because the empty-body error below uses this span, from
      // FOREACH to the `)`.
      clause.span = {keyword.start, close.end};
      break;
    }
    Clause body;
    VELKOR_PARSE_ASSIGN(body, parse_clause());
    clause.body.push_back(std::move(body));
  }
  if (clause.body.empty()) {
    return fail(DiagnosticCode::kUnexpectedToken,
                "FOREACH body must contain at least one update clause", clause.span);
  }
  return clause;
}

// Reads `CALL { part UNION [ALL] part ... }`. Each part ends with its UNION or `}` still unread,
// so the loop here sees every UNION and the brace is consumed once at the end.
ParseResult<CallSubqueryClause> Parser::parse_call_subquery() {
  Span keyword;
  VELKOR_PARSE_ASSIGN(keyword, expect_word("CALL"));
  VELKOR_TRY(expect_token(TokenKind::kLBrace));
  VELKOR_TRY(enter_level(Nesting::kClause));
  LevelGuard level(*this);
  Query query;
  VELKOR_PARSE_ASSIGN(query.first, parse_subquery_part());
  while (peek_kind() == TokenKind::kUnion) {
    // The union entry's span starts at the UNION keyword, while the part inside it keeps a span
    // that starts at its first clause.
    const uint64_t start = next_token().span.start;
    UnionPart part;
    part.all = accept_token(TokenKind::kAll);
    VELKOR_PARSE_ASSIGN(part.part, parse_subquery_part());
    part.span = {start, part.part.span.end};
    query.unions.push_back(std::move(part));
  }
  // The inner query's span leaves out the braces, and the clause's own span includes them. For
  // `CALL { RETURN 1 }` starting at 0, the query is 7 to 15 and the clause 0 to 17.
  query.span = {query.first.span.start,
                query.unions.empty() ? query.first.span.end : query.unions.back().span.end};
  Span close;
  VELKOR_PARSE_ASSIGN(close, expect_token(TokenKind::kRBrace));
  return CallSubqueryClause{Box<Query>(std::move(query)), {keyword.start, close.end}};
}

// The counterpart of parse_single_query inside braces. Here the end of input is an error and not a
// stop, and a `;` is no stop either: it reaches parse_clause and is rejected.
ParseResult<QueryPart> Parser::parse_subquery_part() {
  QueryPart part;
  const uint64_t start = current_span().start;
  while (true) {
    if (at_end()) {
      return fail(DiagnosticCode::kUnexpectedEof, "unterminated CALL subquery: expected `}`",
                  end_span());
    }
    if (peek_kind() == TokenKind::kUnion || peek_kind() == TokenKind::kRBrace) break;
    Clause clause;
    VELKOR_PARSE_ASSIGN(clause, parse_clause());
    part.clauses.push_back(std::move(clause));
  }
  // Catches `CALL { }` and also an empty branch, as in `CALL { RETURN 1 UNION }`. The span marks
  // the spot where a clause was expected.
  if (part.clauses.empty()) {
    const uint64_t at = current_span().start;
    return fail(DiagnosticCode::kUnexpectedToken,
                "CALL subquery body must contain at least one clause", {at, at});
  }
  part.span = {start, part.clauses.back().span().end};
  return part;
}

// Reads a dotted name, then an optional argument list and an optional YIELD.
ParseResult<CallProcedureClause> Parser::parse_call_procedure() {
  Span keyword;
  VELKOR_PARSE_ASSIGN(keyword, expect_word("CALL"));
  std::vector<Ident> parts;
  Ident first;
  VELKOR_PARSE_ASSIGN(first, parse_identifier());
  parts.push_back(std::move(first));
  while (accept_token(TokenKind::kDot)) {
    Ident more;
    VELKOR_PARSE_ASSIGN(more, parse_identifier());
    parts.push_back(std::move(more));
  }
  CallProcedureClause clause;
  clause.name = parts.back().text;
  // For `a.b.c` the name is `c` and the namespace `a.b`. A name of one part leaves the namespace
  // unset, which differs from an empty string.
  if (parts.size() > 1) {
    std::string joined;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
      if (i > 0) joined += '.';
      joined += parts[i].text;
    }
    clause.namespace_name = std::move(joined);
  }
  // The parentheses may be left out: `CALL p` and `CALL p()` both give an empty argument list and
  // differ only in their spans.
  if (accept_token(TokenKind::kLParen)) {
    // Lets `()` through. Once a comma has been read, another argument is required.
    if (peek_kind() != TokenKind::kRParen) {
      Expr arg;
      VELKOR_PARSE_ASSIGN(arg, parse_nested_expression());
      clause.args.push_back(std::move(arg));
      while (accept_token(TokenKind::kComma)) {
        Expr more;
        VELKOR_PARSE_ASSIGN(more, parse_nested_expression());
        clause.args.push_back(std::move(more));
      }
    }
    VELKOR_TRY(expect_token(TokenKind::kRParen));
  }
  // An empty `yields` means no YIELD was written, since the word must be followed by at least one
  // item. No WHERE is read after the items, so one there is left over and parse_clause rejects it.
  if (at_word("YIELD")) {
    skip();
    YieldItem item;
    VELKOR_PARSE_ASSIGN(item, parse_yield_item());
    clause.yields.push_back(std::move(item));
    while (accept_token(TokenKind::kComma)) {
      YieldItem more;
      VELKOR_PARSE_ASSIGN(more, parse_yield_item());
      clause.yields.push_back(std::move(more));
    }
  }
  clause.span = {keyword.start, last_end()};
  return clause;
}

// Takes a plain name and not an expression, unlike a projection item.
ParseResult<YieldItem> Parser::parse_yield_item() {
  Ident name;
  VELKOR_PARSE_ASSIGN(name, parse_identifier());
  YieldItem item{std::move(name), std::nullopt, {}};
  // Read from `item.name` because `name` was moved from on the line above.
  item.span = item.name.span;
  if (accept_token(TokenKind::kAs)) {
    Ident alias;
    VELKOR_PARSE_ASSIGN(alias, parse_identifier());
    item.span.end = alias.span.end;
    item.alias = std::move(alias);
  }
  return item;
}

}  // namespace velkor::query
