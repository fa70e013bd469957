// The expression helpers of lowering: the scope check, conjunct splitting,
// ORDER BY substitution, the nested comprehension check and expression
// equality.

#include <gtest/gtest.h>

#include "query/parser/expr_printer.h"
#include "query/parser/statement_parser.h"
#include "query/plan/expr_equals.h"
#include "query/plan/internal/lowering.h"

namespace velkor::query::plan {
namespace {

// The expression of `RETURN <text>`.
Expr parse_expr(const std::string& text) {
  // The prefix is seven characters long, so the expression starts at offset 7. The spans expected
  // in the tests below include that shift.
  auto parsed = parse_statement("RETURN " + text);
  EXPECT_TRUE(parsed.ok()) << text;
  return parsed.value().first.clauses[0].as<ReturnClause>()->items[0].expr;
}

BindingScope scope_of(std::initializer_list<const char*> names) {
  BindingScope scope;
  for (const char* name : names) scope.add(name);
  return scope;
}

// Folds both outcomes into one string, so a single comparison covers the error kind, the name and
// the span.
std::string check(const std::string& text, const BindingScope& scope) {
  auto result = check_expr_bound(parse_expr(text), scope);
  return result.ok() ? "ok" : result.error().to_string();
}

// Expressions that mention unbound names and still pass are as important here as the failures:
// they show which parts the check leaves to an inner scope.
TEST(CheckExprBound, LooksOnlyWhereTheOuterScopeApplies) {
  const BindingScope scope = scope_of({"a", "xs"});
  EXPECT_EQ(check("a.x + 1", scope), "ok");
  // `zz` and `yy` are unbound but sit in the body; only `xs` is looked up.
  EXPECT_EQ(check("[x IN xs WHERE x > zz | x + yy]", scope), "ok");
  EXPECT_EQ(check("all(x IN xs WHERE x > zz)", scope), "ok");
  // A pattern predicate binds nothing: its names must be bound already.
  EXPECT_EQ(check("exists((a)-->(zz))", scope), "BindingNotFound: binding `zz` is not in scope at [21..23)");
  // A relationship variable counts as a name too. With the prefix, `r` is the character at offset
  // 19.
  EXPECT_EQ(check("exists((a)-[r]->(a))", scope), "BindingNotFound: binding `r` is not in scope at [19..20)");
  EXPECT_EQ(check("exists((a)-->(:L {k: 1}))", scope), "ok");
  // The same unbound `zz` that fails in a pattern predicate is accepted here, because a pattern
  // comprehension binds its own names.
  EXPECT_EQ(check("[(a)-->(zz) | zz.v]", scope), "ok");
  EXPECT_EQ(check("$p + 1", scope), "ok");
  EXPECT_EQ(check("[x IN ys | x]", scope), "BindingNotFound: binding `ys` is not in scope at [13..15)");
  // Both `b` and `c` are unbound; the subject comes first and is the one reported.
  EXPECT_EQ(check("CASE b WHEN 1 THEN c END", scope),
            "BindingNotFound: binding `b` is not in scope at [12..13)");
  EXPECT_EQ(check("{k: a, l: [q]}", scope),
            "BindingNotFound: binding `q` is not in scope at [18..19)");
  // The lower bound is reported before the upper one, and the base `a` is in scope.
  EXPECT_EQ(check("a[i..j]", scope), "BindingNotFound: binding `i` is not in scope at [9..10)");
}

// Results are compared as printed text, which leaves spans out of the comparison.
TEST(SplitConjuncts, TopLevelAndsOnly) {
  auto texts = [](const std::string& text) {
    std::vector<std::string> out;
    for (const Expr& e : split_conjuncts(parse_expr(text))) out.push_back(expr_text(e));
    return out;
  };
  // Nesting to the right and to the left gives the same flat list in the same order.
  EXPECT_EQ(texts("a AND (b AND c)"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(texts("(a AND b) AND c"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(texts("a AND (b OR (c AND d))"), (std::vector<std::string>{"a", "(b OR (c AND d))"}));
  // The AND lies under a NOT, and splitting there would change the meaning, so the expression
  // stays one conjunct.
  EXPECT_EQ(texts("NOT (a AND b)"), (std::vector<std::string>{"NOT ((a AND b))"}));
}

// `x` is both kept and given a replacement on purpose, to show that keeping takes precedence.
TEST(SubstituteVariables, KeptNamesWinAndReplacementsTakeTheSpan) {
  std::vector<std::pair<std::string, Expr>> replacements;
  replacements.emplace_back("x", parse_expr("n.age"));
  replacements.emplace_back("y", parse_expr("n.name"));
  const NameSet kept{"x"};
  EXPECT_EQ(expr_text(substitute_variables(parse_expr("x + y"), kept, replacements)),
            "(x + n.name)");
  EXPECT_EQ(expr_text(substitute_variables(parse_expr("toLower(y)"), kept, replacements)),
            "toLower(n.name)");
  EXPECT_EQ(expr_text(substitute_variables(parse_expr("y[0]"), kept, replacements)),
            "n.name[0]");
  // Comprehension bodies are left alone; their source list is not.
  EXPECT_EQ(expr_text(substitute_variables(parse_expr("[e IN y | y]"), kept, replacements)),
            "[e IN n.name | y]");
  const Expr replaced = substitute_variables(parse_expr("y"), kept, replacements);
  // The span is that of the `y` being replaced. The replacement `n.name`, parsed by itself, covers
  // [7..13).
  EXPECT_EQ(replaced.span, (Span{7, 8}));
}

TEST(NestedPatternComprehension, FoundBelowTheTopButNotInsideExists) {
  EXPECT_TRUE(check_no_nested_pattern_comprehension(parse_expr("size(a)")).ok());
  // The pattern comprehension is in the projection of a list comprehension, a body that the scope
  // check does not enter but this check does. The reported span covers the inner brackets only.
  auto nested = check_no_nested_pattern_comprehension(parse_expr("[x IN [1] | [(a)-->(b) | b]]"));
  ASSERT_FALSE(nested.ok());
  EXPECT_EQ(nested.error().to_string(),
            "UnsupportedFeature: pattern comprehensions are only supported as top-level "
            "projection items in v0 at [19..34)");
}

TEST(ExprEquals, StructureAndSpans) {
  const Expr a = parse_expr("n.x = 1 AND exists { (n)-[:R]->(m {k: 2}) WHERE m.y > 0 }");
  EXPECT_TRUE(expr_equals(a, Expr(a)));
  // Changing 2 to 3 keeps the length and thus all spans, so the literal deep inside the subquery
  // alone makes the difference.
  EXPECT_FALSE(expr_equals(a, parse_expr("n.x = 1 AND exists { (n)-[:R]->(m {k: 3}) WHERE m.y > 0 }")));
  EXPECT_FALSE(expr_equals(parse_expr("1.5"), parse_expr("2.5")));
  EXPECT_TRUE(expr_equals(parse_expr("1.5"), parse_expr("1.5")));
  // The name is `a` in both; quoting is enough to make them unequal.
  EXPECT_FALSE(expr_equals(parse_expr("a"), parse_expr("`a`")));
  Expr shifted = a;
  // Moves only the root's span and leaves the content alone, which proves that position takes part
  // in equality.
  shifted.span.start += 1;
  EXPECT_FALSE(expr_equals(a, shifted));
}

}  // namespace
}  // namespace velkor::query::plan
