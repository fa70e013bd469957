/*
 * Checks the exact printed text of expressions. Most cases go through column, which parses a
 * one-item RETURN statement and prints its expression, so they pin down what the parser builds as
 * well as how the printer writes it. Float values that are easier to state in C++ than in a query
 * are given to float_text directly.
 */
#include "query/parser/expr_printer.h"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "query/parser/statement_parser.h"

namespace velkor::query {
namespace {

// The column name an unaliased "RETURN <text>" item gets.
std::string column(const std::string& text) {
  auto query = parse_statement("RETURN " + text);
  EXPECT_TRUE(query.ok()) << text;
  // EXPECT_TRUE records the failure but does not stop the test, so this return keeps a failed
  // parse from being dereferenced below.
  if (!query.ok()) return "";
  return expr_text(query->first.clauses[0].as<ReturnClause>()->items[0].expr);
}

TEST(ExprPrinter, NamesColumnsWithTheCanonicalText) {
  // Each pair holds the query text and the expected column name. Rows where the two differ show
  // what the tree does not keep, such as redundant spelling, or what it adds, such as the
  // __label_eq call for n:Person.
  const std::pair<const char*, const char*> cases[] = {
      {"n.name", "n.name"},
      {"count(*)", "count(*)"},
      {"count(DISTINCT x)", "count(DISTINCT x)"},
      {"f(DISTINCT)", "f(DISTINCT )"},
      {"`my`.`fn`(1, 'a')", "my.fn(1, 'a')"},
      {"1", "1"},
      {"1.0", "1.0"},
      {"2.5", "2.5"},
      {"1e19", "10000000000000000000.0"},
      {"1e23", "99999999999999991611392.0"},
      {"1e3", "1000.0"},
      {"0.0001", "0.0001"},
      {"1e-7", "0.0000001"},
      {"123.456", "123.456"},
      {"1e400", "inf"},
      {"'it\\'s'", "'it\\'s'"},
      {"'a\\tb\\nc\\rd\\\\e'", "'a\\tb\\nc\\rd\\\\e'"},
      {"`a``b`", "`a``b`"},
      {"`ab`", "`ab`"},
      {"a + b * c", "(a + (b * c))"},
      {"NOT a = b", "NOT ((a = b))"},
      {"-x", "-(x)"},
      {"n.age >= 18 AND n.name STARTS WITH 'A'", "((n.age >= 18) AND (n.name STARTS WITH 'A'))"},
      {"a =~ 'x' XOR b ENDS WITH c OR d CONTAINS e",
       "(((a =~ 'x') XOR (b ENDS WITH c)) OR (d CONTAINS e))"},
      {"a IS NULL", "(a IS NULL)"},
      {"x IN [1, 2.5, NULL, TRUE]", "(x IN [1, 2.5, NULL, TRUE])"},
      {"CASE WHEN a THEN 1 END", "CASE WHEN a THEN 1 END"},
      {"CASE x WHEN 1 THEN 'a' ELSE 'b' END", "CASE x WHEN 1 THEN 'a' ELSE 'b' END"},
      {"[x IN xs WHERE x > 1 | x * 2]", "[x IN xs WHERE (x > 1) | (x * 2)]"},
      {"all(x IN xs WHERE x > 0)", "all(x IN xs WHERE (x > 0))"},
      {"ALL(x IN xs WHERE x > 0)", "all(x IN xs WHERE (x > 0))"},
      {"xs[1..]", "xs[1..]"},
      {"xs[..]", "xs[..]"},
      {"{a: 1, `b c`: $p}", "{a: 1, `b c`: $p}"},
      {"exists((a)-[r:KNOWS*2]->(:Person {name: $n}))",
       "exists((a)-[r:KNOWS*2]->(:Person {name: $n}))"},
      {"[(a)<-[:X|Y]-(b) | b.name]", "[(a)<-[:X|Y]-(b) | b.name]"},
      {"[(a)-[:X|:Y]->(b) WHERE b.ok | b]", "[(a)-[:X|Y]->(b) WHERE b.ok | b]"},
      {"EXISTS { (a)-->(b) WHERE a.x = 1 }", "EXISTS { MATCH (a)-->(b) WHERE (a.x = 1) }"},
      {"n:Person", "__label_eq(n, 'Person')"},
      {"(n:A|B {k: 1})--()", "exists((n:A|B {k: 1})--())"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(column(text), expected) << text;
  // Double quotes, NUL and non-ASCII characters are written as themselves.
  EXPECT_EQ(column("'say \"hi\" \\0 h\xC3\xA9'"), std::string("'say \"hi\" \0 h\xC3\xA9'", 16));
}

TEST(ExprPrinter, PrintsRangesCompactly) {
  // The input has its brackets while the expected text gets them in the loop. A lone parameter
  // fills both bounds, and a missing lower bound becomes 1.
  const std::pair<const char*, const char*> cases[] = {
      {"[*]", "*.."},       {"[*1..]", "*.."},      {"[*3]", "*3"},         {"[*2..5]", "*2..5"},
      {"[*..5]", "*1..5"},  {"[*2..]", "*2.."},   {"[*$n]", "*$n..$n"},   {"[*$a..]", "*$a.."},
      {"[*$a..7]", "*$a..7"}, {"[*2..$b]", "*2..$b"}, {"[*0..0]", "*0"},
  };
  for (const auto& [range, expected] : cases) {
    EXPECT_EQ(column(std::string("exists((a)-") + range + "->(b))"),
              std::string("exists((a)-[") + expected + "]->(b))")
        << range;
  }
}

TEST(ExprPrinter, PrintsSpecialFloats) {
  EXPECT_EQ(float_text(std::numeric_limits<double>::quiet_NaN()), "NaN");
  EXPECT_EQ(float_text(-std::numeric_limits<double>::infinity()), "-inf");
  // In a query the minus would become a unary node, so a negative double is tested here.
  EXPECT_EQ(float_text(-2.0), "-2.0");
  EXPECT_EQ(float_text(0.0), "0.0");
  EXPECT_EQ(float_text(-0.5), "-0.5");
  EXPECT_EQ(float_text(0.1 + 0.2), "0.30000000000000004");
  // The largest double has 309 integer digits, and the .0 suffix makes 311 characters.
  EXPECT_EQ(float_text(std::numeric_limits<double>::max()).size(), 311u);
}

}  // namespace
}  // namespace velkor::query
