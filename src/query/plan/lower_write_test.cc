// CREATE, MERGE, SET, REMOVE, DELETE and FOREACH lowering, with errors.

#include <gtest/gtest.h>

#include "query/plan/testing/lower_suites.h"

namespace velkor::query::plan {
namespace {

using Case = testing::LowerCase;

// Pairs query texts with the plan they must lower to, printed one operator per line with its
// children indented two spaces deeper, and in a second suite with the error they must give. The
// suite macro has to precede the instantiation of the same name. Generated names belong to the
// expected text and count up in order of appearance, so `CREATE (:A), (:B)` gives `__anon0` and
// `__anon1`. A Foreach prints its input first and its body second. The last shape cases fix the
// scope rules: names created in a body outlive it, and a shadowing loop variable appears twice in
// Argument.
VELKOR_LOWER_SHAPE_SUITE(WriteShape)

INSTANTIATE_TEST_SUITE_P(
    Writes, WriteShape,
    ::testing::Values(
        Case{"CREATE (a:L)-[:R]->(b:M)", "Create (a:L); (b:M); (a)-[:R]->(b)\n  Empty\n"},
        Case{"CREATE (a:L)-[r:R]->(b:M)<-[s:S {w: 1}]-(c:N)",
             "Create (a:L); (b:M); (a)-[r:R]->(b); (c:N); (b)<-[s:S {w: 1}]-(c)\n  Empty\n"},
        Case{"MATCH (a:L) CREATE (a)-[:R]->(:M {x: 1})",
             "Create (__anon0:M {x: 1}); (a)-[:R]->(__anon0)\n  NodeScan a:L\n"},
        Case{"CREATE (a:L $props)", "Create (a:L $props)\n  Empty\n"},
        Case{"CREATE (a:L), (a:M)", "Create (a:L)\n  Empty\n"},
        Case{"MATCH (a) CREATE (a:X {p: 1})", "Create\n  NodeScan a\n"},
        Case{"CREATE (:A), (:B)", "Create (__anon0:A); (__anon1:B)\n  Empty\n"},
        Case{"CREATE (n:L {x: m.y})", "Create (n:L {x: m.y})\n  Empty\n"},
        Case{"CREATE (a:L)-[:R]->(:M) RETURN *",
             "Project a=a\n  Create (a:L); (__anon0:M); (a)-[:R]->(__anon0)\n    Empty\n"},
        Case{"MERGE (n:L {k: 1}) ON CREATE SET n.c = 1 ON MATCH SET n.m = 1 ON CREATE SET n.d = 2",
             "Merge (n:L {k: 1}) on_create[n.c = 1, n.d = 2] on_match[n.m = 1]\n  Empty\n"},
        Case{"MATCH (n) SET n = {a: 1}, n += $m, n.x = 2, n:A:B",
             "Set n = {a: 1}, n += $m, n.x = 2, n:A:B\n  NodeScan n\n"},
        Case{"MATCH (n) REMOVE n.x, n:A:B", "Remove n.x, n:A:B\n  NodeScan n\n"},
        Case{"MATCH (a)-[r]->() DETACH DELETE a, r",
             "DetachDelete a, r\n  Expand (a)-[r]->(__anon0)\n    NodeScan a\n"},
        Case{"MATCH (a) DELETE a", "Delete a\n  NodeScan a\n"},
        Case{"FOREACH (x IN [1, 2] | CREATE (:L {v: x}))",
             "Foreach x IN [1, 2]\n  Empty\n  Create (__anon0:L {v: x})\n    Argument [x]\n"},
        Case{"MATCH (b) FOREACH (x IN [1] | SET b.v = x FOREACH (y IN [x] | CREATE (:L)))",
             "Foreach x IN [1]\n"
             "  NodeScan b\n"
             "  Foreach y IN [x]\n"
             "    Set b.v = x\n"
             "      Argument [b, x]\n"
             "    Create (__anon0:L)\n"
             "      Argument [b, x, y]\n"},
        Case{"FOREACH (x IN [1] | CREATE (n:L)) RETURN n",
             "Project n=n\n"
             "  Foreach x IN [1]\n"
             "    Empty\n"
             "    Create (n:L)\n"
             "      Argument [x]\n"},
        Case{"UNWIND [1] AS x FOREACH (x IN [2] | CREATE (:L {v: x})) RETURN x",
             "Project x=x\n"
             "  Foreach x IN [2]\n"
             "    Unwind x=[1]\n"
             "      Empty\n"
             "    Create (__anon0:L {v: x})\n"
             "      Argument [x, x]\n"}));

// The expected text holds the error kind, the message and the span, whose offsets start at 0 and
// exclude the end: in `CREATE ()` the node fills offsets 7 and 8, hence [7..9). A relationship's
// span includes its dashes and arrow, so `-[:R|S]->` starting at 11 gives [11..20). `MERGE (n)`
// reports a message about CREATE because both clauses share the pattern code. Several cases depend
// on the order of checks: in `FOREACH (x IN [x] | ...)` the list is checked before the loop
// variable is bound, so the `x` at offset 15 is not in scope.
VELKOR_LOWER_ERROR_SUITE(WriteError)

INSTANTIATE_TEST_SUITE_P(
    Errors, WriteError,
    ::testing::Values(
        Case{"CREATE ()", "InvalidPattern: CREATE node must carry at least one label at [7..9)"},
        Case{"MATCH ()-[r]->() CREATE (r)-[:T]->(:B)",
             "DoubleBinding: binding `r` is already in scope as a relationship and cannot be used as a node "
             "at [25..26)"},
        Case{"WITH 1 AS n MERGE (:A)-[:T]->(n)",
             "DoubleBinding: binding `n` is already in scope as a value (not a node, relationship or path) "
             "and cannot be used as a node at [30..31)"},
        Case{"MERGE (n)", "InvalidPattern: CREATE node must carry at least one label at [6..9)"},
        Case{"CREATE (:A)-[:R]-(:B)",
             "InvalidPattern: CREATE relationship must be directed (use `->` or `<-`) at [11..17)"},
        Case{"CREATE (:A)-[:R|S]->(:B)",
             "InvalidPattern: CREATE relationship must have exactly one type at [11..20)"},
        Case{"CREATE (:A)-->(:B)",
             "InvalidPattern: CREATE relationship must have exactly one type at [11..14)"},
        Case{"CREATE (:A)-[:R*2]->(:B)",
             "InvalidPattern: CREATE does not accept variable-length patterns at [11..20)"},
        // The right node is lowered before its relationship is checked.
        Case{"CREATE (:A)-[:R|S]->()",
             "InvalidPattern: CREATE node must carry at least one label at [20..22)"},
        Case{"CREATE p = (:A)",
             "UnsupportedFeature: path bindings inside CREATE are not yet supported at [7..15)"},
        Case{"MERGE p = (:A)",
             "UnsupportedFeature: path bindings inside MERGE are not yet supported at [6..14)"},
        Case{"MATCH (a)-[r]->(b) CREATE (a)-[r:R]->(b)",
             "DoubleBinding: binding `r` is already in scope at [31..32)"},
        Case{"MATCH (a) SET b.x = 1", "BindingNotFound: binding `b` is not in scope at [14..15)"},
        Case{"MATCH (a) SET a.x = b", "BindingNotFound: binding `b` is not in scope at [20..21)"},
        Case{"MATCH (a) REMOVE b:L", "BindingNotFound: binding `b` is not in scope at [17..18)"},
        Case{"MATCH (a) DELETE a, b", "BindingNotFound: binding `b` is not in scope at [20..21)"},
        Case{"MERGE (n:L) ON CREATE SET m.x = 1",
             "BindingNotFound: binding `m` is not in scope at [26..27)"},
        Case{"FOREACH (x IN [1] | MATCH (n) DELETE n)",
             "UnsupportedFeature: FOREACH body may only contain CREATE, SET, MERGE, REMOVE, "
             "DELETE, or a nested FOREACH at [20..29)"},
        Case{"FOREACH (x IN [x] | CREATE (:L))",
             "BindingNotFound: binding `x` is not in scope at [15..16)"}));

}  // namespace
}  // namespace velkor::query::plan
