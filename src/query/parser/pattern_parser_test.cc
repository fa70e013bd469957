/*
 * Checks the pattern grammar in two ways. A table compares the one-line outcome of whole
 * statements, which covers the printed form of accepted text as well as the code, message and span
 * of rejected text. Two further tests walk the tree itself for facts the printed line does not
 * show, such as spans and the filled-in upper bound. Spans are half-open offsets into the
 * statement, so editing a statement in front of the construct it tests shifts the expected
 * numbers.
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

TEST(PatternParser, ParsesChainsLabelsTypesAndRanges) {
  // Accepted text is compared in its canonical form, which may differ from the input: `[*]` and
  // `[*1..]` both come out as `[*..]`, `[*..3]` as `[*1..3]`, `[*$n]` as `[*$n..$n]`, and
  // `|:LIKES` loses its colon. A change to the printer can therefore break these rows without any
  // change to the grammar.
  const Case cases[] = {
      {"MATCH (a)-->(b), (a)<--(b), (a)--(b) RETURN 1",
       "OK MATCH (a)-->(b), (a)<--(b), (a)--(b) RETURN 1"},
      {"MATCH (a)<-->(b) RETURN 1",
       "ERR UnexpectedToken relationship cannot be both `<-` and `->` [9..13)"},
      {"MATCH (a)<-[r]->(b) RETURN 1",
       "ERR UnexpectedToken relationship cannot be both `<-` and `->` [9..16)"},
      {"MATCH (a)<->(b) RETURN 1", "ERR UnexpectedToken expected `-`, found `>` [11..12)"},
      {"MATCH (a)-[*]->(b), (a)-[*2]->(b), (a)-[*2..]->(b), (a)-[*..3]->(b), (a)-[*0..1]->(b), (a"
       ")-[*1..]->(b), (a)-[*2..5]->(b) RETURN 1",
       "OK MATCH (a)-[*..]->(b), (a)-[*2]->(b), (a)-[*2..]->(b), (a)-[*1..3]->(b), (a)-[*0..1]->(b)"
       ", (a)-[*..]->(b), (a)-[*2..5]->(b) RETURN 1"},
      {"MATCH (a)-[*..0]->(b) RETURN 1",
       "ERR InvalidNumber invalid variable-length range *1..0 [11..12)"},
      {"MATCH (a)-[*3..2]->(b) RETURN 1",
       "ERR InvalidNumber invalid variable-length range *3..2 [11..12)"},
      {"MATCH (a)-[*$lo..$hi]->(b), (a)-[*$n]->(b), (a)-[*2..$hi]-(b), (a)-[*$lo..]-(b) RETURN 1",
       "OK MATCH (a)-[*$lo..$hi]->(b), (a)-[*$n..$n]->(b), (a)-[*2..$hi]-(b), (a)-[*$lo..]-(b) RE"
       "TURN 1"},
      {"MATCH (a)-[*4294967296]->(b) RETURN 1",
       "ERR InvalidNumber variable-length bound 4294967296 does not fit in u32 [12..22)"},
      {"MATCH (a)-[r:KNOWS|:LIKES*1..2 {since: 2000}]->(b) RETURN 1",
       "OK MATCH (a)-[r:KNOWS|LIKES*1..2 {since: 2000}]->(b) RETURN 1"},
      {"MATCH (a)-[:A|B]->(b) RETURN 1", "OK MATCH (a)-[:A|B]->(b) RETURN 1"},
      {"MATCH (a)-[:A:B]->(b) RETURN 1", "ERR UnexpectedToken expected `]`, found `:` [13..14)"},
      {"MATCH (a)-[*1..2:KNOWS]->(b) RETURN 1",
       "ERR UnexpectedToken expected `]`, found `:` [16..17)"},
      {"MATCH (n:A:B), (n:A|B), (n:A) RETURN 1", "OK MATCH (n:A:B), (n:A|B), (n:A) RETURN 1"},
      {"MATCH (n:A:B|C) RETURN 1",
       "ERR UnexpectedToken cannot mix ':' (all-of) and '|' (any-of) label separators [12..13)"},
      {"MATCH (n:A|B:C) RETURN 1",
       "ERR UnexpectedToken cannot mix '|' (any-of) and ':' (all-of) label separators [12..13)"},
      {"MATCH (n {name: 'x'}), (n $props), (n {}) RETURN 1",
       "OK MATCH (n {name: 'x'}), (n $props), (n {}) RETURN 1"},
      {"MATCH (MATCH) RETURN 1",
       "ERR ReservedKeyword `MATCH` is a reserved Cypher keyword and cannot be used as an identif"
       "ier here [7..12)"},
      {"MATCH (`MATCH`) RETURN 1", "OK MATCH (`MATCH`) RETURN 1"},
      {"MATCH p = shortestPath((a)-[*]-(b)) RETURN p",
       "OK MATCH p = shortestPath((a)-[*..]-(b)) RETURN p"},
      {"MATCH ALLSHORTESTPATHS((a)--(b)) RETURN 1", "OK MATCH allShortestPaths((a)--(b)) RETURN 1"},
      {"MATCH shortestPath (a)--(b) RETURN 1",
       "ERR UnexpectedToken expected `(`, found `identifier` [20..21)"},
      {"MATCH (a)-->(b) WHERE", "ERR UnexpectedEof expected expression [21..21)"},
      {"MATCH (a", "ERR UnexpectedEof expected `)`, found `<eof>` [8..8)"},
      {"MATCH (a)-[r", "ERR UnexpectedEof expected `]`, found `<eof>` [12..12)"},
      {"MATCH (a)-[r:]->(b) RETURN 1",
       "ERR UnexpectedToken expected identifier, found `]` [13..14)"},
      {"MATCH (a)- RETURN 1", "ERR UnexpectedToken expected `-`, found `RETURN` [11..17)"},
      {"MATCH p RETURN 1", "ERR UnexpectedToken expected `(`, found `identifier` [6..7)"},
      {"MATCH (a)-[r {w: 1}]-(b)<-[:T]-(c) RETURN 1",
       "OK MATCH (a)-[r {w: 1}]-(b)<-[:T]-(c) RETURN 1"},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the streamed statement tells which
  // row failed.
  for (const Case& c : cases) EXPECT_EQ(parse_check_line(c.statement), c.outcome) << c.statement;
}

// The query must have parsed and must begin with a MATCH clause; both are taken for granted here,
// which is why the callers assert `ok()` first. The returned reference points into the query, so
// the query has to outlive it.
const PathPattern& first_pattern(const core::Result<Query, Diagnostic>& query) {
  return query->first.clauses[0].as<MatchClause>()->patterns[0];
}

TEST(PatternParser, RecordsRangeBoundsAndDirections) {
  auto query = parse_statement("MATCH p = (a)<-[r:T*2..]-(b)-[*$n]-(c) RETURN 1");
  ASSERT_TRUE(query.ok());
  const PathPattern& pattern = first_pattern(query);
  EXPECT_EQ(pattern.variable->text, "p");
  EXPECT_EQ(pattern.kind, ShortestKind::kPlain);
  // With no wrapper the pattern ends with its last node: `p` stands at 6 and `(c)` fills 35 to 37,
  // so the end is 38.
  EXPECT_EQ(pattern.span, (Span{6, 38}));
  // An assertion rather than an expectation, because the lines below index both steps.
  ASSERT_EQ(pattern.chain.steps.size(), 2u);
  const RelationshipPattern& in = pattern.chain.steps[0].relationship;
  EXPECT_EQ(in.direction, RelDirection::kIncoming);
  // Covers the arrow and the bracket but neither node: `<-` starts at 13 and the closing `-` is at
  // 24.
  EXPECT_EQ(in.span, (Span{13, 25}));
  EXPECT_EQ(in.range->lower.value, 2u);
  // Nothing is written after `..`, so the parser supplies the open bound.
  EXPECT_EQ(in.range->upper.value, kOpenUpperBound);
  const RelationshipPattern& both = pattern.chain.steps[1].relationship;
  EXPECT_EQ(both.direction, RelDirection::kUndirected);
  EXPECT_EQ(both.range->lower.kind, RangeBound::Kind::kParameter);
  // `*$n` writes a single bound, so finding the name on the upper side shows that the lower one
  // was copied, and that it is stored without its `$`.
  EXPECT_EQ(both.range->upper.name, "n");
}

TEST(PatternParser, ShortestPathSpanLeavesTheWrapperCloseOut) {
  auto query = parse_statement("MATCH p = shortestPath((a)-->(b)) RETURN p");
  ASSERT_TRUE(query.ok());
  const PathPattern& pattern = first_pattern(query);
  EXPECT_EQ(pattern.kind, ShortestKind::kShortestPath);
  // The chain's last parenthesis is at 31 and the wrapper's own at 32, so the exclusive end of 32
  // leaves the wrapper's out.
  EXPECT_EQ(pattern.span, (Span{6, 32}));
}

}  // namespace
}  // namespace velkor::query
