/*
 * Checks how expression text is turned into a syntax tree, in two ways. A table of whole
 * statements goes through parse_check_line and is compared with the exact canonical text or error
 * line, which pins precedence, accepted forms, messages and byte ranges together. The remaining
 * tests parse one expression through the helper returned() and look into the tree itself, for what
 * printed text does not show: spans, the shape of label tests and the independence of copies. The
 * helper puts `RETURN ` in front of its input, so offsets in those tests start at 7.
 */
#include <string>

#include <gtest/gtest.h>

#include "query/parser/parse_check.h"
#include "query/parser/expr_printer.h"
#include "query/parser/statement_parser.h"

namespace velkor::query {
namespace {

// Both strings are compared whole, so a reworded message or a shifted span fails a row just as a
// wrong tree does.
struct Case {
  const char* statement;
  const char* outcome;  // parse_check_line: "OK <canonical form>" or "ERR <code> ..."
};

TEST(ExpressionParser, BindsOperatorsAndBuildsPrimaries) {
  // Printed parentheses show the grouping: `2 ^ 2 ^ 2` groups to the right, while `1 < x < 3`
  // groups to the left as `((1 < x) < 3)`. Ranges in errors are half-open byte offsets into the
  // statement: in `RETURN +a` the plus sign is byte 7, hence `[7..8)`. An error at the end of
  // input has an empty range at the text length, as `[10..10)` for the ten bytes of `RETURN f(a`.
  // After `[`, an opening parenthesis starts a pattern, which is why `[(1 + 2)]` is refused at the
  // `1`, byte 9.
  const Case cases[] = {
      {"RETURN 1 + 2 * 3 ^ 2 ^ 2", "OK RETURN (1 + (2 * (3 ^ (2 ^ 2))))"},
      {"RETURN a OR b XOR c AND d", "OK RETURN (a OR (b XOR (c AND d)))"},
      {"RETURN NOT a = b AND c", "OK RETURN (NOT ((a = b)) AND c)"},
      {"RETURN - - a", "OK RETURN -(-(a))"},
      {"RETURN +a", "ERR UnexpectedToken expected expression, found `+` [7..8)"},
      {"RETURN 1 < x < 3, a = b IN c, a IN b + c, -a * b, -2^2, NOT a AND b",
       "OK RETURN ((1 < x) < 3), ((a = b) IN c), (a IN (b + c)), (-(a) * b), -((2 ^ 2)), (NOT (a)"
       " AND b)"},
      {"RETURN x IS NOT NULL AND y STARTS WITH 'a'",
       "OK RETURN ((x IS NOT NULL) AND (y STARTS WITH 'a'))"},
      {"RETURN x IS TRUE", "ERR UnexpectedToken expected `NULL`, found `TRUE` [12..16)"},
      {"RETURN x STARTS 'a'",
       "ERR UnexpectedToken expected `WITH`, found `string literal` [16..19)"},
      {"RETURN a NOT IN b", "ERR UnexpectedToken expected a clause keyword, found `NOT` [9..12)"},
      {"RETURN n.name, n.`end`", "OK RETURN n.name, n.`end`"},
      {"RETURN n.end",
       "ERR ReservedKeyword `END` is a reserved Cypher keyword and cannot be used as an identifie"
       "r here [9..12)"},
      {"RETURN count(*), count(DISTINCT x), f(), f(DISTINCT), a.b.c(x), `my`.fn(1)",
       "OK RETURN count(*), count(DISTINCT x), f(), f(DISTINCT ), a.b.c(x), my.fn(1)"},
      {"RETURN f(a,)", "ERR UnexpectedToken expected expression, found `)` [11..12)"},
      {"RETURN f(a", "ERR UnexpectedEof expected `)`, found `<eof>` [10..10)"},
      {"RETURN any(x IN xs WHERE x > 1), any(xs), ALL(x IN xs WHERE p), none(x IN xs WHERE p), SI"
       "NGLE(x IN xs WHERE p)",
       "OK RETURN any(x IN xs WHERE (x > 1)), any(xs), all(x IN xs WHERE p), none(x IN xs WHERE p"
       "), single(x IN xs WHERE p)"},
      {"RETURN all(xs)",
       "ERR UnexpectedToken ALL is only valid here as a list quantifier, e.g. `all(x IN list WHER"
       "E ...)` [7..10)"},
      {"RETURN all", "ERR UnexpectedToken expected expression, found `ALL` [7..10)"},
      {"RETURN all(x IN xs)", "ERR UnexpectedToken expected `WHERE`, found `)` [18..19)"},
      {"RETURN exists((a)-->())", "OK RETURN exists((a)-->())"},
      {"RETURN exists(n.prop)", "ERR UnexpectedToken expected `(`, found `identifier` [14..15)"},
      {"MATCH (a) WHERE EXISTS { MATCH (a)-->(b) WHERE a.x = 1 } RETURN a",
       "OK MATCH (a) WHERE EXISTS { MATCH (a)-->(b) WHERE (a.x = 1) } RETURN a"},
      {"MATCH (a) WHERE EXISTS { (a)-->(b), (b)-->(c) WHERE b.y } RETURN a",
       "OK MATCH (a) WHERE EXISTS { MATCH (a)-->(b), (b)-->(c) WHERE b.y } RETURN a"},
      // A RETURN of constants closes the body without changing it; one that
      // reads names or cuts rows is refused.
      {"MATCH (a) WHERE EXISTS { MATCH (a)-->(b) RETURN DISTINCT true, 1 AS one } RETURN a",
       "OK MATCH (a) WHERE EXISTS { MATCH (a)-->(b) } RETURN a"},
      {"MATCH (a) WHERE EXISTS { MATCH (a) RETURN a } RETURN a",
       "ERR UnexpectedToken the RETURN of an EXISTS subquery may only return constants, without "
       "ORDER BY, SKIP or LIMIT [35..43)"},
      {"MATCH (a) WHERE EXISTS { MATCH (a) RETURN true LIMIT 0 } RETURN a",
       "ERR UnexpectedToken the RETURN of an EXISTS subquery may only return constants, without "
       "ORDER BY, SKIP or LIMIT [35..54)"},
      {"MATCH (a) WHERE EXISTS { (a)-->(b) RETURN true } RETURN a",
       "ERR UnexpectedToken expected `}`, found `RETURN` [35..41)"},
      {"RETURN (a), (a)--(b), (:Person), (a:Person), (a + 1), (a {x: 1}), ()-->(b)",
       "OK RETURN a, exists((a)--(b)), exists((:Person)), exists((a:Person)), (a + 1), exists((a "
       "{x: 1})), exists(()-->(b))"},
      {"RETURN [], [1, 2], [x IN xs], [x IN xs WHERE x > 1 | x * 2], [(a)-->(b) | b.name], [(a)--"
       ">(b) WHERE a.x | b]",
       "OK RETURN [], [1, 2], [x IN xs], [x IN xs WHERE (x > 1) | (x * 2)], [(a)-->(b) | b.name],"
       " [(a)-->(b) WHERE a.x | b]"},
      {"RETURN [(a)-->(b)]", "ERR UnexpectedToken expected `|`, found `]` [17..18)"},
      {"RETURN [(1 + 2) * 3]", "ERR UnexpectedToken expected `)`, found `integer literal` [9..10)"},
      {"RETURN [(1 + 2)]", "ERR UnexpectedToken expected `)`, found `integer literal` [9..10)"},
      {"RETURN [1, 2", "ERR UnexpectedEof expected `]`, found `<eof>` [12..12)"},
      {"RETURN xs[1], xs[1..], xs[..2], xs[1..2], xs[..], $map.key, f(x).y, [1, 2, 3][0], (a)[1..]",
       "OK RETURN xs[1], xs[1..], xs[..2], xs[1..2], xs[..], $map.key, f(x).y, [1, 2, 3][0], a[1."
       ".]"},
      {"RETURN {}, {a: 1}, {`a key`: 1}, {a: 1, a: 2}",
       "OK RETURN {}, {a: 1}, {`a key`: 1}, {a: 1, a: 2}"},
      {"RETURN {'a': 1}",
       "ERR UnexpectedToken expected identifier, found `string literal` [8..11)"},
      {"RETURN {a: 1", "ERR UnexpectedEof expected `}`, found `<eof>` [12..12)"},
      {"RETURN CASE x END", "ERR UnexpectedToken CASE must have at least one WHEN branch [7..11)"},
      {"RETURN CASE END", "ERR UnexpectedToken expected expression, found `END` [12..15)"},
      {"RETURN CASE x WHEN 1 THEN 'a' ELSE 'b' END, CASE WHEN a THEN 1 END",
       "OK RETURN CASE x WHEN 1 THEN 'a' ELSE 'b' END, CASE WHEN a THEN 1 END"},
      {"RETURN CASE WHEN a THEN 1", "ERR UnexpectedEof expected `END`, found `<eof>` [25..25)"},
      {"RETURN n:A:B, n:A",
       "OK RETURN (__label_eq(n, 'A') AND __label_eq(n, 'B')), __label_eq(n, 'A')"},
      {"RETURN n:A|B", "ERR UnexpectedToken expected a clause keyword, found `|` [10..11)"},
      {"RETURN 1, 1.0, 2.5, 'it\\'s', 'a\\tb', 'say \"hi\"', 1e19, 1e3, 0.0001, 1e400, 1e-400, TR"
       "UE, false, null",
       "OK RETURN 1, 1.0, 2.5, 'it\\'s', 'a\\tb', 'say \"hi\"', 10000000000000000000.0, 1000.0, 0"
       ".0001, inf, 0.0, TRUE, FALSE, NULL"},
      {"RETURN `a``b`, ab, `ab`", "OK RETURN `a``b`, ab, `ab`"},
      {"RETURN", "ERR UnexpectedEof expected expression [6..6)"},
      {"RETURN `x` = 1 AS `weird name`", "OK RETURN (`x` = 1) AS `weird name`"},
      {"MATCH (n) RETURN n.age >= 18 AND n.name STARTS WITH 'A'",
       "OK MATCH (n) RETURN ((n.age >= 18) AND (n.name STARTS WITH 'A'))"},
  };
  // EXPECT_EQ does not stop the loop, so one run reports every failing row, and the streamed
  // statement tells which row it was.
  for (const Case& c : cases) EXPECT_EQ(parse_check_line(c.statement), c.outcome) << c.statement;
}

// The single expression of "RETURN <text>".
Expr returned(const std::string& text) {
  // The prefix is seven bytes long, so byte i of `text` has offset 7 + i in every span of the
  // result.
  auto query = parse_statement("RETURN " + text);
  EXPECT_TRUE(query.ok()) << text;
  // The expression is returned by value because the parsed query is a local that dies here; the
  // copy must own its whole subtree. Only the first item of the first clause is read, so `text`
  // has to be a valid single expression.
  return query->first.clauses[0].as<ReturnClause>()->items[0].expr;
}

// Parentheses that merely group leave no mark on a span, whereas brackets and parentheses that
// belong to a construct, such as a call, a slice or a node pattern, are counted in it.
TEST(ExpressionParser, SpansCoverOperandsButNotParentheses) {
  // In the full statement `(` is byte 7, `a` byte 8 and `c` byte 17. The sum therefore runs from 8
  // to 18: it starts at its left operand, not at the parenthesis around it.
  const Expr sum = returned("(a) + b * c");
  EXPECT_EQ(sum.kind(), ExprKind::kBinary);
  EXPECT_EQ(sum.span, (Span{8, 18}));
  // The seven bytes of `(a + 1)` occupy 7 to 14; dropping the two parentheses leaves 8 to 13.
  EXPECT_EQ(returned("(a + 1)").span, (Span{8, 13}));
  EXPECT_EQ(returned("x IS NOT NULL").span, (Span{7, 20}));
  EXPECT_EQ(returned("-x").span, (Span{7, 9}));
  EXPECT_EQ(returned("f(DISTINCT x)").span, (Span{7, 20}));
  EXPECT_EQ(returned("$p").span, (Span{7, 9}));
  EXPECT_EQ(returned("xs[1..]").span, (Span{7, 14}));
  // Here the parentheses are part of the node patterns, so the span begins at byte 7 and covers
  // all nine bytes.
  EXPECT_EQ(returned("(a)-->(b)").span, (Span{7, 16}));
  EXPECT_EQ(returned("exists((a)-->(b))").span, (Span{7, 24}));
}

// A label test has no node kind of its own in the tree: `n:A:B` is rewritten into one `__label_eq`
// call per label, joined by AND. Code that walks expressions thus meets ordinary calls and binary
// nodes.
TEST(ExpressionParser, LabelTestBecomesLabelCallsJoinedByAnd) {
  const Expr test = returned("n:A:B");
  const auto* both = test.as<BinaryExpr>();
  // ASSERT_NE ends the test on a null pointer, which is what as<>() is checked for here, before
  // the next line dereferences it.
  ASSERT_NE(both, nullptr);
  EXPECT_EQ(both->op, BinaryOp::kAnd);
  const auto* first = both->left->as<FunctionCallExpr>();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(join_name_parts(first->name), "__label_eq");
  // The function name is not in the source, so it borrows the span of the label that caused it:
  // `n` is byte 7, the colon byte 8 and `A` byte 9.
  EXPECT_EQ(first->name[0].span, (Span{9, 10}));
  ASSERT_EQ(first->args.size(), 2u);
  EXPECT_EQ(first->args[0].as<VariableExpr>()->name.text, "n");
  // The label travels as a literal argument holding its bare text, with the same span as the
  // made-up function name.
  EXPECT_EQ(first->args[1].as<LiteralExpr>()->value.text, "A");
  EXPECT_EQ(first->args[1].span, (Span{9, 10}));
}

TEST(ExpressionParser, CopiesOfATreeAreDeep) {
  const Expr original = returned("[x IN xs WHERE x > 1 | {k: x}]");
  // The edits below reach a plain field of the copied node and then a child behind a pointer. A
  // copy that shared its children would pass the first and let the second change `original` too.
  Expr copy = original;
  auto* comprehension = copy.as<ListComprehensionExpr>();
  comprehension->variable.text = "y";
  (*comprehension->predicate)->as<BinaryExpr>()->op = BinaryOp::kLt;
  // The original must still print `x > 1` after the copy was switched to `<`; the printed text
  // covers the whole tree, so a shared node that was edited would show up here.
  EXPECT_EQ(expr_text(original), "[x IN xs WHERE (x > 1) | {k: x}]");
  EXPECT_EQ(expr_text(copy), "[y IN xs WHERE (x < 1) | {k: x}]");
}

}  // namespace
}  // namespace velkor::query
