// The clause loop: UNION, UNWIND, CALL subqueries and procedures, pattern
// predicates and EXISTS, schema commands and write clauses, with errors.

#include <gtest/gtest.h>

#include "query/plan/testing/lower_suites.h"

namespace velkor::query::plan {
namespace {

using testing::lower_text;
using Case = testing::LowerCase;

// Each case pairs a statement with the text of its plan, root operator first and each input two
// spaces deeper than the operator that reads it. Clauses therefore read bottom up: in the first
// case UNWIND is lowered over Empty, and RETURN then puts Project on top. A statement that must
// fail has "error: " and the error's text in place of a plan. Offsets in that text count from the
// start of the statement and leave out the end: in the UNION case the second `n` after RETURN is
// character 32, so its span is [32..33).
VELKOR_LOWER_SHAPE_SUITE(QueryShape)

INSTANTIATE_TEST_SUITE_P(
    Frame, QueryShape,
    ::testing::Values(
        Case{"UNWIND [1, 2] AS x RETURN x", "Project x=x\n  Unwind x=[1, 2]\n    Empty\n"},
        Case{"MATCH (n) RETURN n UNION MATCH (m) RETURN m AS n",
             "Distinct\n"
             "  Union\n"
             "    Project n=n\n"
             "      NodeScan n\n"
             "    Project n=m\n"
             "      NodeScan m\n"},
        Case{"MATCH (n) RETURN n UNION ALL MATCH (m) RETURN m AS n",
             "UnionAll\n"
             "  Project n=n\n"
             "    NodeScan n\n"
             "  Project n=m\n"
             "    NodeScan m\n"},
        // One UNION anywhere makes the whole result distinct.
        Case{"RETURN 1 AS a UNION ALL RETURN 2 AS a UNION RETURN 3 AS a",
             "Distinct\n"
             "  Union\n"
             "    UnionAll\n"
             "      Project a=1\n"
             "        Empty\n"
             "      Project a=2\n"
             "        Empty\n"
             "    Project a=3\n"
             "      Empty\n"},
        // Names of one UNION part are not visible in the next.
        Case{"MATCH (n) RETURN n UNION RETURN n",
             "error: BindingNotFound: binding `n` is not in scope at [32..33)"},
        Case{"CALL algo.wcc() YIELD node_id AS n RETURN n",
             "Project n=n\n  CallProcedure algo.wcc() yield node_id=n\n"},
        Case{"CALL search.bm25('x', 3) YIELD node_id, score RETURN node_id, score",
             "Project node_id=node_id, score=score\n"
             "  CallProcedure search.bm25('x', 3) yield node_id=node_id, score=score\n"},
        Case{"CALL pagerank() RETURN 1", "Project 1=1\n  CallProcedure pagerank()\n"},
        Case{"MATCH (a) CALL { WITH a MATCH (a)-->(b) RETURN b } RETURN a, b",
             "Project a=a, b=b\n"
             "  Apply\n"
             "    NodeScan a\n"
             "    Project b=b\n"
             "      Expand (a)-[]->(b)\n"
             "        Argument [a]\n"},
        Case{"MATCH (a) CALL { MATCH (c) RETURN c } RETURN a, c",
             "Project a=a, c=c\n"
             "  CrossProduct\n"
             "    NodeScan a\n"
             "    Project c=c\n"
             "      NodeScan c\n"},
        Case{"CALL { MATCH (c) RETURN c } RETURN c", "Project c=c\n  Project c=c\n    NodeScan c\n"},
        Case{"MATCH (a) CALL { WITH zz RETURN zz } RETURN a",
             "error: BindingNotFound: binding `zz` is not in scope at [22..24)"},
        Case{"MATCH (a) CALL { RETURN 1 AS x UNION RETURN 2 AS x } RETURN a, x",
             "Project a=a, x=x\n"
             "  CrossProduct\n"
             "    NodeScan a\n"
             "    Distinct\n"
             "      Union\n"
             "        Project x=1\n"
             "          Empty\n"
             "        Project x=2\n"
             "          Empty\n"}));

// A pattern test that stands as a conjunct of WHERE leaves the expression and becomes an operator:
// SemiApply, or AntiSemiApply under NOT. The plain conjuncts stay together in one Filter above it,
// so `a.x > 1 AND EXISTS {...} AND a.z < 3` gives Filter ((a.x > 1) AND (a.z < 3)) over SemiApply.
// Under OR the test cannot drop rows by itself, so it stays inside the Filter's expression.
// Argument lists the outer names the subplan reads, while names first bound inside EXISTS stay
// there, which is why the last case cannot return `b`.
INSTANTIATE_TEST_SUITE_P(
    Predicates, QueryShape,
    ::testing::Values(
        Case{"MATCH (a) WHERE EXISTS((a)-[:R]->()) RETURN a",
             "Project a=a\n"
             "  SemiApply\n"
             "    NodeScan a\n"
             "    Expand (a)-[:R]->(__anon0)\n"
             "      Argument [a]\n"},
        Case{"MATCH (a) WHERE (a)-[:R]->() RETURN a",
             "Project a=a\n"
             "  SemiApply\n"
             "    NodeScan a\n"
             "    Expand (a)-[:R]->(__anon0)\n"
             "      Argument [a]\n"},
        Case{"MATCH (a) WHERE NOT EXISTS((a)-[:R]->()) AND a.x > 1 RETURN a",
             "Project a=a\n"
             "  Filter (a.x > 1)\n"
             "    AntiSemiApply\n"
             "      NodeScan a\n"
             "      Expand (a)-[:R]->(__anon0)\n"
             "        Argument [a]\n"},
        Case{"MATCH (a) WHERE a.x > 1 AND EXISTS { (a)-->(b) WHERE b.y = 2 } AND a.z < 3 "
             "RETURN a",
             "Project a=a\n"
             "  Filter ((a.x > 1) AND (a.z < 3))\n"
             "    SemiApply\n"
             "      NodeScan a\n"
             "      Filter (b.y = 2)\n"
             "        Expand (a)-[]->(b)\n"
             "          Argument [a]\n"},
        Case{"MATCH (a) WHERE a.x > 1 OR EXISTS((a)-->()) RETURN a",
             "Project a=a\n  Filter ((a.x > 1) OR exists((a)-->()))\n    NodeScan a\n"},
        // Every outer name the subplan reads is carried into it.
        Case{"MATCH (a), (b) WHERE (a)-->(b) RETURN a",
             "Project a=a\n"
             "  SemiApply\n"
             "    CrossProduct\n"
             "      NodeScan a\n"
             "      NodeScan b\n"
             "    ExpandInto (a)-[]->(b) bound\n"
             "      Argument [a, b]\n"},
        Case{"MATCH (a), (b) WHERE EXISTS { (x)-->(a) WHERE x.v = b.v } RETURN a",
             "Project a=a\n"
             "  SemiApply\n"
             "    CrossProduct\n"
             "      NodeScan a\n"
             "      NodeScan b\n"
             "    Filter (x.v = b.v)\n"
             "      Expand (a)<-[]-(x)\n"
             "        Argument [a, b]\n"},
        Case{"MATCH (a) WHERE EXISTS { (a)-->(b) } RETURN b",
             "error: BindingNotFound: binding `b` is not in scope at [44..45)"}));

// These cases hold the error's text alone, without the "error: " that the plan cases put before
// it: the kind, the message, then the span of the part refused. `SET n.x = 1` has 11 characters,
// hence [0..11). `DELETE n` reports the missing earlier clause and not an unbound `n`, because
// lower_clause tests for a plan before it hands the clause on. Clauses inside a subquery are still
// placed by their offset in the whole statement, so an importing WITH after `MATCH (a) CALL { `
// starts at 17.
VELKOR_LOWER_ERROR_SUITE(QueryError)

INSTANTIATE_TEST_SUITE_P(
    Errors, QueryError,
    ::testing::Values(
        Case{"SET n.x = 1",
             "InvalidPattern: this clause requires a preceding MATCH/WITH/UNWIND at [0..11)"},
        Case{"DELETE n", "InvalidPattern: this clause requires a preceding MATCH/WITH/UNWIND at [0..8)"},
        Case{"MATCH (n) CALL algo.wcc() YIELD node_id RETURN node_id",
             "InvalidPattern: CALL must be the first clause in a query at [10..39)"},
        Case{"CALL algo.x() YIELD a, a RETURN a",
             "DoubleBinding: binding `a` is already in scope at [0..24)"},
        Case{"UNWIND [1] AS x UNWIND [2] AS x RETURN x",
             "DoubleBinding: binding `x` is already in scope at [30..31)"},
        Case{"UNWIND y AS x RETURN x", "BindingNotFound: binding `y` is not in scope at [7..8)"},
        Case{"MATCH (a) CALL { WITH a AS b RETURN b } RETURN a",
             "UnsupportedFeature: the importing WITH of a correlated CALL subquery may only list "
             "already-bound variables (no aliases, WHERE, ORDER BY, SKIP, LIMIT or DISTINCT) at "
             "[17..28)"},
        Case{"MATCH (a) CALL { WITH a WHERE a.x > 1 RETURN a } RETURN a",
             "UnsupportedFeature: the importing WITH of a correlated CALL subquery may only list "
             "already-bound variables (no aliases, WHERE, ORDER BY, SKIP, LIMIT or DISTINCT) at "
             "[17..37)"},
        Case{"MATCH (a) CALL { WITH a, zz RETURN a } RETURN a",
             "InvalidPattern: CALL subquery imports a variable that is not bound in the outer "
             "query at [17..27)"},
        Case{"MATCH (a) CALL { WITH a RETURN a UNION RETURN 1 AS a } RETURN a",
             "UnsupportedFeature: a correlated CALL subquery (importing WITH) cannot use UNION "
             "yet at [17..52)"},
        Case{"CREATE INDEX FOR (n:L) ON (n.x)",
             "UnsupportedFeature: CREATE INDEX is a schema command and must be the sole "
             "statement; it cannot be lowered to a query plan at [0..31)"},
        Case{"SHOW INDEXES",
             "UnsupportedFeature: SHOW CONSTRAINTS / SHOW INDEXES is a schema command and must "
             "be the sole statement; it cannot be lowered to a query plan at [0..12)"},
        Case{"CREATE VECTOR INDEX emb ON :Doc(embedding) METRIC COSINE DIMENSION 384",
             "UnsupportedFeature: CREATE VECTOR INDEX is a schema command and must be the sole "
             "statement; it cannot be lowered to a query plan at [0..70)"},
        Case{"CREATE CONSTRAINT c FOR (n:User) REQUIRE n.email IS UNIQUE",
             "UnsupportedFeature: CREATE CONSTRAINT is a schema command and must be the sole "
             "statement; it cannot be lowered to a query plan at [0..58)"},
        // A subquery ending in a write clause gives no names to the outer query.
        Case{"MATCH (a) CALL { WITH a CREATE (b:L) } RETURN b",
             "BindingNotFound: binding `b` is not in scope at [46..47)"},
        Case{"MATCH (n) CREATE INDEX FOR (m:L) ON (m.x)",
             "UnsupportedFeature: CREATE INDEX is a schema command and must be the sole "
             "statement; it cannot be lowered to a query plan at [10..41)"}));

// The grammar builds no free-standing WHERE; the loop still refuses one.
TEST(LowerQuery, FreeStandingWhereIsRefused) {
  // The parser attaches this WHERE to the MATCH, which gives the test a ready-made predicate to
  // put into a clause built by hand.
  auto parsed = parse_statement("MATCH (n) WHERE n.x = 1 RETURN n");
  ASSERT_TRUE(parsed.ok());
  Query query = std::move(parsed).value();
  // The predicate is copied, not referred to: the insert below moves the clauses in the vector,
  // and a reference into the MATCH clause would not survive that.
  const Expr predicate = *query.first.clauses[0].as<MatchClause>()->predicate;
  // The WHERE goes between MATCH and RETURN, so the loop has already lowered a MATCH when it meets
  // it. The statement has only 32 characters, so [24..35) can come from nowhere but this clause:
  // seeing it in the message shows that the error carries the clause's own span.
  query.first.clauses.insert(query.first.clauses.begin() + 1,
                             Clause{WhereClause{predicate, Span{24, 35}}});
  auto lowered = lower_query(query);
  ASSERT_FALSE(lowered.ok());
  EXPECT_EQ(lowered.error().to_string(),
            "InvalidPattern: free-standing WHERE clause should be attached to MATCH or WITH at "
            "[24..35)");
}

// With no clauses the loop body never runs and the plan stays unset. The check after the loop
// turns that into an error, which keeps lower_clauses from dereferencing an empty optional.
TEST(LowerQuery, EmptyClauseListProducesNoOperators) {
  Query query;
  // This is the span the error reports, since lower_query passes the whole query's span for the
  // first part. Only the later parts of a UNION are reported by their own span.
  query.span = Span{0, 0};
  query.first.span = Span{0, 0};
  auto lowered = lower_query(query);
  ASSERT_FALSE(lowered.ok());
  EXPECT_EQ(lowered.error().to_string(), "InvalidPattern: query produced no operators at [0..0)");
}

TEST(LowerQuery, CallSubqueryOutputsJoinTheScope) {
  // `b` comes out of the subquery; a later clause may read it.
  EXPECT_EQ(lower_text("MATCH (a) CALL { WITH a MATCH (a)-->(b) RETURN b } WITH b RETURN b"),
            "Project b=b\n"
            "  Project b=b\n"
            "    Apply\n"
            "      NodeScan a\n"
            "      Project b=b\n"
            "        Expand (a)-[]->(b)\n"
            "          Argument [a]\n");
}

// A statement whose plan would be very deep is refused with an error, and
// the deep plan built on the way is freed without exhausting the stack.
TEST(LowerQuery, VeryDeepPlansAreRefused) {
  // All the nodes belong to one MATCH. The depth check in lower_clauses runs only between clauses,
  // so it cannot stop this statement early: the whole plan is built first and then has to be
  // destroyed.
  std::string statement = "MATCH (n0)";
  // Each further node puts one more CrossProduct over the plan so far, so 100000 nodes give a plan
  // about 100000 operators deep, far over the limit of 2000.
  for (int i = 1; i < 100000; ++i) statement += ", (n" + std::to_string(i) + ")";
  statement += " RETURN 1";
  auto parsed = parse_statement(statement);
  ASSERT_TRUE(parsed.ok());
  auto lowered = lower_query(parsed.value());
  ASSERT_FALSE(lowered.ok());
  // The span covers the whole statement, not the clause that went too deep, because lower_clauses
  // reports the span it was given for the query.
  EXPECT_EQ(lowered.error().to_string(),
            "UnsupportedFeature: the query is too large to plan: its plan would be more than "
            "2000 operators deep at [0.." + std::to_string(statement.size()) + ")");
  // A long chain of clauses, each adding names to the scope, is refused as
  // soon as its plan is too deep rather than after every clause is lowered.
  std::string clauses;
  // Here each node has a clause of its own, so the check runs after every one. At one level or
  // more per clause the limit is passed by the 2001st clause at the latest, and the tens of
  // thousands that follow are never lowered. Without the early stop each of them would copy a
  // scope that keeps growing.
  for (int i = 0; i < 50000; ++i) clauses += "OPTIONAL MATCH (m" + std::to_string(i) + ") ";
  auto many = parse_statement(clauses + "RETURN 1");
  ASSERT_TRUE(many.ok());
  auto refused = lower_query(many.value());
  ASSERT_FALSE(refused.ok());
  // Only the fixed part of the message is compared, so the test does not depend on the length of
  // the generated text.
  EXPECT_NE(refused.error().to_string().find("the query is too large to plan"), std::string::npos);
  // Just below the limit the plan is built.
  std::string fits = "MATCH (n0)";
  // The names run from n0 to n1998, which makes 1999 nodes: 1998 CrossProducts over a scan are
  // 1999 levels, and the Project of RETURN is the 2000th.
  for (int i = 1; i < 1999; ++i) fits += ", (n" + std::to_string(i) + ")";
  auto fits_parsed = parse_statement(fits + " RETURN 1");
  ASSERT_TRUE(fits_parsed.ok());
  auto fits_plan = lower_query(fits_parsed.value());
  ASSERT_TRUE(fits_plan.ok());
  // The plan sits exactly on the limit. It is accepted because the check refuses only a depth
  // greater than kMaxPlanDepth; one more node would give 2001 and an error.
  EXPECT_EQ(plan_depth(fits_plan.value()), 2000u);
  // Cloning and comparing both have to get through a plan of the greatest depth lowering lets out,
  // so this also tests them at that depth.
  EXPECT_TRUE(plan_equals(fits_plan.value(), clone_plan(fits_plan.value())));
}

TEST(LowerError, TextForm) {
  // The braces build the Span: start 15, end 16, the end not included.
  const LowerError error =
      LowerError::make(LowerErrorKind::kBindingNotFound, "binding `x` is not in scope", {15, 16});
  EXPECT_EQ(error.to_string(), "BindingNotFound: binding `x` is not in scope at [15..16)");
  // The names are the enumerators without their leading k. They open the error texts expected by
  // the suites above, so a renamed kind breaks those cases as well.
  EXPECT_EQ(lower_error_kind_name(LowerErrorKind::kDoubleBinding), "DoubleBinding");
  EXPECT_EQ(lower_error_kind_name(LowerErrorKind::kUnsupportedFeature), "UnsupportedFeature");
  EXPECT_EQ(lower_error_kind_name(LowerErrorKind::kInvalidPattern), "InvalidPattern");
  // No case above expects this kind, so its name is checked only here.
  EXPECT_EQ(lower_error_kind_name(LowerErrorKind::kInvalidUnion), "InvalidUnion");
}

}  // namespace
}  // namespace velkor::query::plan
