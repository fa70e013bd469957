/*
 * Checks the statement grammar from text to Query or first error. A large table compares one-line
 * outcomes, and the tests after it look at what that line does not show: flags, spans, split
 * procedure names and hints. The last one checks the display text of a diagnostic. Apart from the
 * table, the tests call parse_statement directly.
 */
#include <string>

#include <gtest/gtest.h>

#include "query/parser/parse_check.h"
#include "query/parser/statement_parser.h"

namespace velkor::query {
namespace {

struct Case {
  const char* statement;
  const char* outcome;  // parse_check_line: "OK <canonical form>" or "ERR <code> ..."
};

// Each row pins one rule of the grammar. Trailing semicolons are dropped, even several, but a
// second statement after one fails, and so does a semicolon inside `CALL { }`. Clause parts have a
// fixed order: SKIP before LIMIT, and in WITH the WHERE comes after ORDER BY and LIMIT. When a
// part comes too late, the clause has already ended, so the message asks for a clause keyword.
TEST(StatementParser, ParsesPartsClausesAndReportsTheFirstError) {
  // Two kinds of emptiness differ. A text without tokens is `query is empty` at [0..0), even for
  // three spaces, while `;` or a lone `EXPLAIN` has tokens but `no clauses`. Canonical output also
  // adds what was implied, such as the parentheses in `CALL x()`. A quoted keyword is an ordinary
  // name, so `` `CALL` x `` starts no clause.
  const Case cases[] = {
      {";", "ERR UnexpectedEof query has no clauses [0..0)"},
      {"MATCH (n) RETURN n;", "OK MATCH (n) RETURN n"},
      {"MATCH (n) RETURN n;;", "OK MATCH (n) RETURN n"},
      {"MATCH (n) RETURN n; ;", "OK MATCH (n) RETURN n"},
      {"RETURN 1; RETURN 2", "ERR UnexpectedToken expected end of input, found `RETURN` [10..16)"},
      {"RETURN 1 UNION", "ERR UnexpectedEof query has no clauses [14..14)"},
      {"RETURN 1 UNION ALL RETURN 2 UNION RETURN 3",
       "OK RETURN 1 UNION ALL RETURN 2 UNION RETURN 3"},
      {"EXPLAIN MATCH (n) RETURN n", "OK EXPLAIN MATCH (n) RETURN n"},
      {"explain raw verbose RETURN 1", "OK EXPLAIN RAW VERBOSE RETURN 1"},
      {"EXPLAIN VERBOSE RAW RETURN 1",
       "ERR UnexpectedToken expected a clause keyword, found `identifier` [16..19)"},
      {"EXPLAIN", "ERR UnexpectedEof query has no clauses [7..7)"},
      {"explain(1)", "ERR UnexpectedToken expected a clause keyword, found `identifier` [0..7)"},
      {"`explain` RETURN 1",
       "ERR UnexpectedToken expected a clause keyword, found `identifier` [0..9)"},
      {"UNWIND [1]", "ERR UnexpectedEof expected `AS`, found `<eof>` [10..10)"},
      {"UNWIND [1] x", "ERR UnexpectedToken expected `AS`, found `identifier` [11..12)"},
      {"", "ERR UnexpectedEof query is empty [0..0)"},
      {"   ", "ERR UnexpectedEof query is empty [0..0)"},
      {"WHERE n.x = 1", "ERR UnexpectedToken expected a clause keyword, found `WHERE` [0..5)"},
      {"OPTIONAL RETURN 1", "ERR UnexpectedToken expected `MATCH` after `OPTIONAL` [9..15)"},
      {"OPTIONAL", "ERR UnexpectedToken expected `MATCH` after `OPTIONAL` [8..8)"},
      {"MATCH (a), (b) WHERE a.x = b.x RETURN a", "OK MATCH (a), (b) WHERE (a.x = b.x) RETURN a"},
      {"RETURN DISTINCT a AS x, b ORDER BY x DESC, b SKIP 1 LIMIT 2",
       "OK RETURN DISTINCT a AS x, b ORDER BY x DESC, b SKIP 1 LIMIT 2"},
      {"RETURN a LIMIT 1 SKIP 2",
       "ERR UnexpectedToken expected a clause keyword, found `SKIP` [17..21)"},
      {"WITH a WHERE a > 1 RETURN a", "OK WITH a WHERE (a > 1) RETURN a"},
      {"WITH a ORDER BY a LIMIT 3 WHERE a > 1 RETURN a",
       "OK WITH a ORDER BY a LIMIT 3 WHERE (a > 1) RETURN a"},
      {"WITH a WHERE a > 1 ORDER BY a RETURN a",
       "ERR UnexpectedToken expected a clause keyword, found `ORDER` [19..24)"},
      {"MERGE (n:A {id: 1}) ON CREATE SET n.c = 1 ON MATCH SET n.m = 2, n.k = 3",
       "OK MERGE (n:A {id: 1}) ON CREATE SET n.c = 1 ON MATCH SET n.m = 2, n.k = 3"},
      {"MERGE (n) ON DELETE SET n.x = 1",
       "ERR UnexpectedToken expected `MATCH` or `CREATE` after `ON` [13..19)"},
      {"MERGE (a), (b)", "ERR UnexpectedToken expected a clause keyword, found `,` [9..10)"},
      {"SET n += {a: 1}", "OK SET n += {a: 1}"},
      {"SET n + = {a: 1}", "OK SET n += {a: 1}"},
      {"SET n:A:B, n = {}, n.x = 1", "OK SET n:A:B, n = {}, n.x = 1"},
      {"SET n - 1", "ERR UnexpectedToken expected `.`, `=`, `+=`, or `:` in SET item [6..7)"},
      {"SET n + 1", "ERR UnexpectedToken expected `.`, `=`, `+=`, or `:` in SET item [6..7)"},
      {"REMOVE n.x, n:L:M", "OK REMOVE n.x, n:L:M"},
      {"REMOVE n", "ERR UnexpectedToken expected `.` or `:` in REMOVE item [8..8)"},
      {"DETACH n", "ERR UnexpectedToken expected `DELETE`, found `identifier` [7..8)"},
      {"DETACH DELETE a, b", "OK DETACH DELETE a, b"},
      {"DELETE a", "OK DELETE a"},
      {"FOREACH (x IN [1,2] | CREATE (:N {v: x}))",
       "OK FOREACH (x IN [1, 2] | CREATE (:N {v: x}))"},
      {"FOREACH (x IN [1] | )",
       "ERR UnexpectedToken FOREACH body must contain at least one update clause [0..21)"},
      {"FOREACH (x IN [1] | CREATE (n)",
       "ERR UnexpectedEof unterminated FOREACH: expected `)` [30..30)"},
      {"FOREACH (x IN [1] | MATCH (n) RETURN n)", "OK FOREACH (x IN [1] | MATCH (n) RETURN n)"},
      {"CALL { MATCH (n) RETURN n UNION ALL MATCH (m) RETURN m } RETURN 1",
       "OK CALL { MATCH (n) RETURN n UNION ALL MATCH (m) RETURN m } RETURN 1"},
      {"CALL { }",
       "ERR UnexpectedToken CALL subquery body must contain at least one clause [7..7)"},
      {"CALL { RETURN 1", "ERR UnexpectedEof unterminated CALL subquery: expected `}` [15..15)"},
      {"CALL { RETURN 1; }", "ERR UnexpectedToken expected a clause keyword, found `;` [15..16)"},
      {"CALL { RETURN 1 UNION }",
       "ERR UnexpectedToken CALL subquery body must contain at least one clause [22..22)"},
      {"CALL algo.pagerank({label: 'P'}) YIELD node_id, score AS s",
       "OK CALL algo.pagerank({label: 'P'}) YIELD node_id, score AS s"},
      {"CALL x", "OK CALL x()"},
      {"call Algo.Wcc()", "OK CALL Algo.Wcc()"},
      {"`CALL` x", "ERR UnexpectedToken expected a clause keyword, found `identifier` [0..6)"},
      {"CALL db.labels() yield label", "OK CALL db.labels() YIELD label"},
  };
  // A mismatch does not end the loop, so one run lists all rows that differ, each with its
  // statement.
  for (const Case& c : cases) EXPECT_EQ(parse_check_line(c.statement), c.outcome) << c.statement;
}

// Uses one statement with both prefix words and both kinds of UNION, so that each flag is seen
// next to the other values.
TEST(StatementParser, RecordsUnionPartsAndExplainFlags) {
  auto query = parse_statement("explain raw verbose RETURN 1 UNION ALL RETURN 2 UNION RETURN 3");
  ASSERT_TRUE(query.ok());
  EXPECT_TRUE(query->explain && query->raw && query->verbose);
  // Must hold before the two parts are indexed below.
  ASSERT_EQ(query->unions.size(), 2u);
  EXPECT_TRUE(query->unions[0].all);
  EXPECT_FALSE(query->unions[1].all);
  // A union part begins at its UNION keyword: UNION stands at 29 and `RETURN 2` ends at 47.
  EXPECT_EQ(query->unions[0].span, (Span{29, 47}));
  // The whole query runs from `explain` at 0 to the end of the last part at 62, while the first
  // part below starts only at its RETURN, at 20.
  EXPECT_EQ(query->span, (Span{0, 62}));
  EXPECT_EQ(query->first.span, (Span{20, 28}));
}

// Offsets are counted in the one-line statement below, so any edit to that text shifts the
// numbers.
TEST(StatementParser, ClauseSpansRunFromTheKeywordToTheLastPart) {
  auto query = parse_statement("OPTIONAL MATCH (a)-->(b) WHERE a.x = 1 RETURN a AS x ORDER BY x DESC");
  ASSERT_TRUE(query.ok());
  const auto& clauses = query->first.clauses;
  ASSERT_EQ(clauses.size(), 2u);
  EXPECT_EQ(clauses[0].kind(), ClauseKind::kMatch);
  EXPECT_TRUE(clauses[0].as<MatchClause>()->optional);
  // OPTIONAL belongs to the MATCH clause and WHERE is part of it too, hence 0 up to the end of
  // `a.x = 1`.
  EXPECT_EQ(clauses[0].span(), (Span{0, 38}));
  const ReturnClause& ret = *clauses[1].as<ReturnClause>();
  // ORDER BY is likewise inside the RETURN clause, which therefore ends with DESC at 68.
  EXPECT_EQ(ret.span, (Span{39, 68}));
  // An item's span includes its alias: `a AS x` is [46, 52).
  EXPECT_EQ(ret.items[0].span, (Span{46, 52}));
  // The sort item includes its direction word: `x DESC` is [62, 68).
  EXPECT_EQ(ret.order_by[0].span, (Span{62, 68}));
  EXPECT_TRUE(ret.order_by[0].descending);
}

// The dotted name is split at its last dot: `a.b.proc` gives namespace `a.b` and name `proc`.
TEST(StatementParser, CallProcedureSplitsNamespaceAndName) {
  auto query = parse_statement("CALL a.b.proc(1, 2) YIELD x AS y, z");
  ASSERT_TRUE(query.ok());
  const auto& call = *query->first.clauses[0].as<CallProcedureClause>();
  EXPECT_EQ(call.namespace_name, "a.b");
  EXPECT_EQ(call.name, "proc");
  EXPECT_EQ(call.args.size(), 2u);
  ASSERT_EQ(call.yields.size(), 2u);
  // The alias is optional; `x AS y` has one, which is why this entry is the one dereferenced.
  EXPECT_EQ(call.yields[0].alias->text, "y");
  // With a YIELD list the clause ends at its last entry, here `z` at 35, not at the closing
  // parenthesis.
  EXPECT_EQ(call.span, (Span{0, 35}));
}

// Each text breaks off or goes wrong inside one construct, and the hint has to name that
// construct. Most hints start with `while parsing`; those for a reserved word and for the
// properties of vector and fulltext indexes are plain advice without that lead.
TEST(StatementParser, HintsNameTheConstructBeingParsed) {
  // First the statement, then the exact hint expected for it.
  const std::pair<const char*, const char*> cases[] = {
      {"RETURN {a: 1", "while parsing map literal"},
      {"RETURN [1", "while parsing list literal"},
      {"RETURN CASE WHEN a THEN 1", "while parsing CASE expression"},
      {"RETURN f(1", "while parsing function call arguments"},
      {"RETURN any(x IN y WHERE x", "while parsing list quantifier"},
      {"RETURN any(x IN y)", "while parsing list quantifier requires a WHERE predicate"},
      {"MATCH (a RETURN a", "while parsing node pattern"},
      {"MATCH (a)-[r RETURN a", "while parsing relationship pattern"},
      {"RETURN n.end", "quote it as `` `END` `` to use it as a label or variable name"},
      {"CREATE INDEX IF EXISTS", "while parsing `IF NOT EXISTS`"},
      {"CREATE INDEX FOR (n:L) (n.p)", "while parsing index requires `ON (n.prop)`"},
      {"CREATE INDEX FOR (n:L) ON (n.p", "while parsing index target"},
      {"CREATE CONSTRAINT FOR (n:L) REQUIRE (n.p IS UNIQUE", "while parsing constraint property list"},
      {"CREATE CONSTRAINT FOR (n:L) REQUIRE n.p UNIQUE", "while parsing constraint requires `IS UNIQUE`"},
      {"CREATE VECTOR INDEX v :L(p)", "while parsing vector-index target"},
      {"CREATE VECTOR INDEX v ON :L(1)", "vector-index property goes in parentheses"},
      {"CREATE FULLTEXT INDEX f :L(p)", "while parsing fulltext-index target"},
      {"CREATE FULLTEXT INDEX f ON :L(1)", "fulltext-index properties go in parentheses"},
  };
  for (const auto& [text, hint] : cases) {
    auto result = parse_statement(text);
    // Without a failure there is no error to read, so the test stops here and prints the
    // statement.
    ASSERT_FALSE(result.ok()) << text;
    // The expected text is wrapped in an optional, so an absent hint counts as a mismatch and is
    // not dereferenced.
    EXPECT_EQ(result.error().hint, std::optional<std::string>(hint)) << text;
  }
  // The opposite case: a missing AS in UNWIND is an error that has no hint, and the field stays
  // empty instead of holding an empty string.
  auto plain = parse_statement("UNWIND [1] x");
  ASSERT_FALSE(plain.ok());
  EXPECT_FALSE(plain.error().hint.has_value());
}

// The same statement has a hint in the test above, so its absence from the text below shows that
// the display leaves it out. What remains is the code in brackets, the message and the span, where
// `end` in `RETURN n.end` is [9..12).
TEST(StatementParser, DiagnosticDisplayLeavesTheHintOut) {
  auto result = parse_statement("RETURN n.end");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(diagnostic_display(result.error()),
            "Cypher parse error [ReservedKeyword]: `END` is a reserved Cypher keyword and cannot "
            "be used as an identifier here at [9..12)");
}

}  // namespace
}  // namespace velkor::query
