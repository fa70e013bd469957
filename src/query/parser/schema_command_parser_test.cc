/*
 * Runs schema commands through the whole front end, from text to result, and checks them in two
 * ways. A table compares the one-line outcome of each statement, either its canonical form or its
 * first error with span. Two further tests open the parsed records to check what the canonical
 * text cannot show, such as absent options and exact clause spans.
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

// Success rows show what the parser treats as equal: keyword case, singular and plural after SHOW,
// and the `ON` forms, which print in the `FOR` form. Since the variables are not kept, output has
// `n` even where the input says `m.email`. The last row makes sure that a CREATE with a pattern
// still reaches the ordinary clause and is not taken for a schema command.
TEST(SchemaCommandParser, ParsesTheFiveCommands) {
  // Error rows fix the code, the message and the byte span. Spans are half open: in `SHOW TABLES`
  // the wrong word covers [5..11). A command cut off at its end gets an empty span at the text
  // length, as [66..66) after `DIMENSION`. Long expected strings are split across adjacent
  // literals, which the language joins, so a break can fall inside a word or number.
  const Case cases[] = {
      {"SHOW INDEXES", "OK SHOW INDEXES"},
      {"show index", "OK SHOW INDEXES"},
      {"SHOW Constraints", "OK SHOW CONSTRAINTS"},
      {"SHOW constraint", "OK SHOW CONSTRAINTS"},
      {"SHOW TABLES",
       "ERR UnexpectedToken expected `CONSTRAINTS` or `INDEXES` after `SHOW`, found `identifier` "
       "[5..11)"},
      {"SHOW",
       "ERR UnexpectedToken expected `CONSTRAINTS` or `INDEXES` after `SHOW`, found `end of input"
       "` [4..4)"},
      {"CREATE INDEX FOR (n:Person) ON (n.name)", "OK CREATE INDEX FOR (n:Person) ON (n.name)"},
      {"CREATE INDEX ON :Person(name)", "OK CREATE INDEX FOR (n:Person) ON (n.name)"},
      {"CREATE INDEX idx IF NOT EXISTS FOR (n:Person) ON (n.name)",
       "OK CREATE INDEX idx IF NOT EXISTS FOR (n:Person) ON (n.name)"},
      {"CREATE INDEX FOR (n:Person) ON (n.a, n.b)",
       "ERR UnexpectedToken expected `)`, found `,` [35..36)"},
      {"CREATE INDEX if FOR (n:Person) ON (n.name)",
       "ERR UnexpectedToken expected `NOT`, found `identifier` [16..19)"},
      {"CREATE INDEX FOR (n:Person) (n.name)",
       "ERR UnexpectedToken expected `ON`, found `(` [28..29)"},
      {"CREATE CONSTRAINT c FOR (n:User) REQUIRE n.email IS UNIQUE",
       "OK CREATE CONSTRAINT c FOR (n:User) REQUIRE n.email IS UNIQUE"},
      {"CREATE CONSTRAINT ON (n:User) ASSERT n.email IS UNIQUE",
       "OK CREATE CONSTRAINT FOR (n:User) REQUIRE n.email IS UNIQUE"},
      {"CREATE CONSTRAINT c IF NOT EXISTS FOR (n:User) REQUIRE (n.a, n.b) IS UNIQUE",
       "OK CREATE CONSTRAINT c IF NOT EXISTS FOR (n:User) REQUIRE (n.a, n.b) IS UNIQUE"},
      {"CREATE CONSTRAINT FOR (n:User) REQUIRE n.email IS NOT NULL",
       "ERR UnexpectedToken expected `UNIQUE`, found `NOT` [50..53)"},
      {"CREATE CONSTRAINT FOR (n:User) ASSERT n.x IS UNIQUE",
       "ERR UnexpectedToken expected `REQUIRE`, found `identifier` [31..37)"},
      {"CREATE CONSTRAINT FOR (n:User) REQUIRE m.email IS UNIQUE",
       "OK CREATE CONSTRAINT FOR (n:User) REQUIRE n.email IS UNIQUE"},
      {"CREATE CONSTRAINT FOR (n:User) REQUIRE n.email UNIQUE",
       "ERR UnexpectedToken expected `IS`, found `identifier` [47..53)"},
      {"CREATE VECTOR INDEX emb ON :Doc(embedding) METRIC COSINE DIMENSION 384",
       "OK CREATE VECTOR INDEX emb ON :Doc(embedding) METRIC COSINE DIMENSION 384"},
      {"CREATE VECTOR INDEX emb ON :Doc(embedding) METRIC dot DIMENSION 4294967296",
       "ERR InvalidNumber DIMENSION must be a non-negative integer that fits in u32, got 42949672"
       "96 [64..74)"},
      {"CREATE VECTOR INDEX emb ON :Doc(embedding) METRIC manhattan DIMENSION 8",
       "ERR UnexpectedToken expected a metric (cosine, dot, or euclidean), found `identifier` [50"
       "..59)"},
      {"CREATE VECTOR INDEX emb ON :Doc(embedding) METRIC Euclidean DIMENSION 8 WITH {r: 16, L_BU"
       "ILD: 64, alpha: 1}",
       "OK CREATE VECTOR INDEX emb ON :Doc(embedding) METRIC EUCLIDEAN DIMENSION 8 WITH {r: 16, l"
       "_build: 64, alpha: 1.0}"},
      {"CREATE VECTOR INDEX emb ON :Doc(embedding) METRIC cosine DIMENSION 8 WITH {beam: 4}",
       "ERR UnexpectedToken unknown vector-index option `beam` (expected r, l_build, or alpha) [7"
       "5..79)"},
      {"CREATE VECTOR INDEX emb ON :Doc(embedding) METRIC cosine DIMENSION 8 WITH {r: 1.5}",
       "ERR UnexpectedToken expected r integer, found `float literal` [78..81)"},
      {"CREATE VECTOR INDEX emb ON :Doc(embedding) METRIC cosine DIMENSION 8 WITH {}",
       "ERR UnexpectedToken expected identifier, found `}` [75..76)"},
      {"CREATE VECTOR INDEX emb ON :Doc(embedding) METRIC cosine DIMENSION 8 WITH {alpha: 1.25, r"
       ": 1, r: 2}",
       "OK CREATE VECTOR INDEX emb ON :Doc(embedding) METRIC COSINE DIMENSION 8 WITH {r: 2, alpha"
       ": 1.25}"},
      {"CREATE VECTOR INDEX emb ON :Doc(embedding) METRIC cosine DIMENSION 8 WITH {alpha: -1}",
       "ERR UnexpectedToken expected alpha number, found `-` [82..83)"},
      {"CREATE VECTOR INDEX emb ON :Doc(embedding) METRIC cosine DIMENSION",
       "ERR UnexpectedEof expected DIMENSION integer, found end of input [66..66)"},
      {"CREATE VECTOR INDEX emb ON :Doc(embedding) METRIC",
       "ERR UnexpectedEof expected a metric (cosine, dot, or euclidean), found end of input [49.."
       "49)"},
      {"CREATE VECTOR INDEX emb ON :Doc(embedding) METRIC cosine DIMENSION x",
       "ERR UnexpectedToken expected DIMENSION integer, found `identifier` [67..68)"},
      {"CREATE VECTOR INDEX emb ON :Doc(embedding) METRIC cosine DIMENSION 8 WITH {r:",
       "ERR UnexpectedEof expected r integer, found end of input [77..77)"},
      {"CREATE FULLTEXT INDEX ft ON :Note(title, body)",
       "OK CREATE FULLTEXT INDEX ft ON :Note(title, body)"},
      {"CREATE FULLTEXT INDEX ft ON :Note title",
       "ERR UnexpectedToken expected `(`, found `identifier` [34..39)"},
      {"CREATE (n:Person) RETURN n", "OK CREATE (n:Person) RETURN n"},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the streamed statement tells which
  // row failed.
  for (const Case& c : cases) EXPECT_EQ(parse_check_line(c.statement), c.outcome) << c.statement;
}

// Gives just one of the three options, so that the set and unset states can be told apart in one
// record.
TEST(SchemaCommandParser, VectorIndexRecordHoldsEveryOption) {
  auto query = parse_statement(
      "CREATE VECTOR INDEX emb ON :Doc(embedding) METRIC dot DIMENSION 0 WITH {l_build: 3}");
  // Stops the test before the result is dereferenced below.
  ASSERT_TRUE(query.ok());
  const auto& index = *query->first.clauses[0].as<CreateVectorIndexClause>();
  EXPECT_EQ(index.name.text, "emb");
  EXPECT_EQ(index.metric, VectorMetric::kDot);
  // Zero is a valid dimension for the parser, which checks only the upper limit.
  EXPECT_EQ(index.dimension, 0u);
  // An option not written stays empty and does not become 0, so later code can tell the two apart.
  EXPECT_FALSE(index.options.r.has_value());
  EXPECT_EQ(index.options.l_build, 3u);
  // The end is that of the closing brace, so the span covers all 83 bytes of the statement,
  // options included.
  EXPECT_EQ(index.span, (Span{0, 83}));
}

TEST(SchemaCommandParser, ConstraintKeepsNamesNotVariables) {
  // The two statements differ only in the backquotes around the name, so the failure of this one
  // can have no other cause.
  auto query = parse_statement("CREATE CONSTRAINT `c` IF NOT EXISTS FOR (n:User) REQUIRE n.email IS UNIQUE");
  ASSERT_FALSE(query.ok());  // a quoted name is never taken as the name
  auto plain = parse_statement("CREATE CONSTRAINT c IF NOT EXISTS FOR (n:User) REQUIRE n.email IS UNIQUE");
  ASSERT_TRUE(plain.ok());
  const auto& constraint = *plain->first.clauses[0].as<CreateConstraintClause>();
  EXPECT_EQ(constraint.name->text, "c");
  EXPECT_TRUE(constraint.if_not_exists);
  EXPECT_EQ(constraint.label.text, "User");
  // A single property without parentheses still arrives as a list. The size is asserted first
  // because the next line indexes it.
  ASSERT_EQ(constraint.properties.size(), 1u);
  EXPECT_EQ(constraint.properties[0].text, "email");
}

}  // namespace
}  // namespace velkor::query
