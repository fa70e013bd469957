// MATCH, OPTIONAL MATCH and pattern lowering: plan shapes as text.

#include <gtest/gtest.h>

#include "query/plan/testing/lower_suites.h"

namespace velkor::query::plan {
namespace {

using Case = testing::LowerCase;

// Declares the parameterised suite that the Patterns, Optional and Orientation groups below all
// instantiate, each case pairing a query with its full expected plan. Plans print root first with
// two more spaces per level, so rows flow from the bottom line up. For `(n:A:B:C)` the scan takes
// the first label, then add_label_filters wraps it with B and then C, which puts C outermost.
// Generated names are part of the text: name_shared_relationships hands out __anon_r0 and
// __anon_r1 in step order before any step is lowered, so allocating names in another order changes
// the expected strings even where the plan means the same.
VELKOR_LOWER_SHAPE_SUITE(MatchShape)

INSTANTIATE_TEST_SUITE_P(
    Patterns, MatchShape,
    ::testing::Values(
        Case{"MATCH (n:Person) RETURN n", "Project n=n\n  NodeScan n:Person\n"},
        Case{"MATCH (n) RETURN n", "Project n=n\n  NodeScan n\n"},
        Case{"MATCH (n:A:B:C) RETURN n",
             "Project n=n\n"
             "  Filter __label_eq(n, 'C')\n"
             "    Filter __label_eq(n, 'B')\n"
             "      NodeScan n:A\n"},
        Case{"MATCH (n:A|B|C) RETURN n",
             "Project n=n\n"
             "  Filter ((__label_eq(n, 'A') OR __label_eq(n, 'B')) OR __label_eq(n, 'C'))\n"
             "    NodeScan n\n"},
        Case{"MATCH (n:Person {name: 'x', age: 3}) RETURN n",
             "Project n=n\n"
             "  Filter (n.age = 3)\n"
             "    Filter (n.name = 'x')\n"
             "      NodeScan n:Person\n"},
        Case{"MATCH (n:Person {_id: $id, name: 'x'}) RETURN n",
             "Project n=n\n"
             "  Filter (n.name = 'x')\n"
             "    NodeById n:Person id=$id\n"
             "      Empty\n"},
        Case{"MATCH (a) MATCH (n:Person {_id: $id}) RETURN n",
             "Project n=n\n"
             "  NodeById n:Person id=$id\n"
             "    NodeScan a\n"},
        Case{"MATCH (a)-[:KNOWS]->(b) RETURN b",
             "Project b=b\n  Expand (a)-[:KNOWS]->(b)\n    NodeScan a\n"},
        Case{"MATCH (a)<-[:KNOWS]-(b) RETURN b",
             "Project b=b\n  Expand (a)<-[:KNOWS]-(b)\n    NodeScan a\n"},
        Case{"MATCH (a)-[:KNOWS]-(b) RETURN b",
             "Project b=b\n  Expand (a)-[:KNOWS]-(b)\n    NodeScan a\n"},
        Case{"MATCH (a)-->(b) RETURN b", "Project b=b\n  Expand (a)-[]->(b)\n    NodeScan a\n"},
        Case{"MATCH (a), (b) RETURN a",
             "Project a=a\n  CrossProduct\n    NodeScan a\n    NodeScan b\n"},
        Case{"MATCH (a) MATCH (b) RETURN a",
             "Project a=a\n  CrossProduct\n    NodeScan a\n    NodeScan b\n"},
        // Two steps of one clause that could bind one relationship: the
        // later is told apart from the earlier.
        Case{"MATCH (a)-->(b), (b)-->(c) RETURN c",
             "Project c=c\n"
             "  Filter __distinct_relationships(__anon_r1, __anon_r0)\n"
             "    Expand (b)-[__anon_r1]->(c)\n"
             "      Expand (a)-[__anon_r0]->(b)\n"
             "        NodeScan a\n"},
        // A relationship an earlier clause bound is matched again.
        Case{"MATCH (a)-[r]->(b) MATCH (b)-[r]->(c) RETURN c",
             "Project c=c\n"
             "  Filter NOT (__distinct_relationships(__anon0, r))\n"
             "    Expand (b)-[__anon0]->(c)\n"
             "      Expand (a)-[r]->(b)\n"
             "        NodeScan a\n"},
        // A walk holds many relationships: the step compares with all of them.
        Case{"MATCH (a)-[:R*1..2]->(b)<-[r:R|S]-(c) RETURN c",
             "Project c=c\n"
             "  Filter __distinct_relationships(r,  anon0)\n"
             "    Expand (b)<-[r:R|S]-(c)\n"
             "      Expand (a)-[:R *1..2]->(b) path= anon0\n"
             "        NodeScan a\n"},
        // A type written twice is one alternative.
        Case{"MATCH (a)-[:T|:T|S|T]->(b) RETURN b",
             "Project b=b\n  Expand (a)-[:T|S]->(b)\n    NodeScan a\n"},
        Case{"MATCH (a)-->(a) RETURN a",
             "Project a=a\n  ExpandInto (a)-[]->(a) bound\n    NodeScan a\n"},
        Case{"MATCH (a)-[:R]->()-[:S]->(c) RETURN c",
             "Project c=c\n"
             "  Expand (__anon0)-[:S]->(c)\n"
             "    Expand (a)-[:R]->(__anon0)\n"
             "      NodeScan a\n"},
        // A bound start node still has its labels and properties tested.
        Case{"MATCH (a) MATCH (a:Person {x: 1})-->(b) RETURN b",
             "Project b=b\n"
             "  Expand (a)-[]->(b)\n"
             "    Filter __label_eq(a, 'Person')\n"
             "      Filter (a.x = 1)\n"
             "        NodeScan a\n"},
        Case{"MATCH (a)-[r:R*2..]->(b:B:C) RETURN r",
             "Project r=r\n  Expand (a)-[r:R *2..4294967295]->(b:B:C)\n    NodeScan a\n"},
        Case{"MATCH (a)-[*$lo..$hi]->(b) RETURN b",
             "Project b=b\n  Expand (a)-[ *$lo..$hi]->(b)\n    NodeScan a\n"},
        Case{"MATCH (a)-->(b:X|Y) RETURN b",
             "Project b=b\n"
             "  Filter (__label_eq(b, 'X') OR __label_eq(b, 'Y'))\n"
             "    Expand (a)-[]->(b)\n"
             "      NodeScan a\n"},
        Case{"MATCH (a)-->(b {x: 1, _id: 2}) RETURN b",
             "Project b=b\n"
             "  Filter (b._id = 2)\n"
             "    Filter (b.x = 1)\n"
             "      Expand (a)-[]->(b)\n"
             "        NodeScan a\n"},
        // Relationship property maps restrict the match inside the expansion.
        Case{"MATCH (a)-[r:KNOWS {since: 2020}]->(b) RETURN b",
             "Project b=b\n  Expand (a)-[r:KNOWS {since: 2020}]->(b)\n    NodeScan a\n"},
        Case{"MATCH (a)-[*1..3 {w: 1}]->(b) RETURN b",
             "Project b=b\n  Expand (a)-[ *1..3 {w: 1}]->(b)\n    NodeScan a\n"},
        // Path variables.
        Case{"MATCH p = (a)-->(b) RETURN p",
             "Project p=p\n"
             "  Project p=__path(a,  anon0, b) +input\n"
             "    Expand (a)-[ anon0]->(b)\n"
             "      NodeScan a\n"},
        Case{"MATCH p = ()-->() RETURN p",
             "Project p=p\n"
             "  Project p=__path( anon0,  anon1,  anon2) +input\n"
             "    Expand ( anon0)-[ anon1]->( anon2)\n"
             "      NodeScan  anon0\n"},
        Case{"MATCH p = (a)-[*1..3]->(b) RETURN p",
             "Project p=p\n  Expand (a)-[ anon0 *1..3]->(b) path=p\n    NodeScan a\n"},
        Case{"MATCH (a), (b) MATCH p = shortestPath((a)-[*..5]-(b)) RETURN p",
             "Project p=p\n"
             "  ShortestPath (a)-[ *1..5]-(b) bound shortest path=p\n"
             "    CrossProduct\n"
             "      NodeScan a\n"
             "      NodeScan b\n"},
        Case{"MATCH (a:A) MATCH p = allShortestPaths((a)-[:R*..5]->(b:B {x: 1})) RETURN p",
             "Project p=p\n"
             "  AllShortestPaths (a)-[:R *1..5]->(b) bound all_shortest path=p\n"
             "    Filter (b.x = 1)\n"
             "      CrossProduct\n"
             "        NodeScan a:A\n"
             "        NodeScan b:B\n"},
        // WHERE comes last, over the whole clause.
        Case{"MATCH (a)-->(b) WHERE b.x = 1 RETURN b",
             "Project b=b\n  Filter (b.x = 1)\n    Expand (a)-[]->(b)\n      NodeScan a\n"}));

// Two plan forms keep a row that finds no match. A single step from a bound node, with no WHERE
// and no path variable, becomes OptionalExpand; lower_chain hands it the target's property map,
// because a Filter above it would drop the row whose b is null. The other cases run under an
// optional Apply: its second child starts from Argument, which names the outer bindings it reads,
// or from a fresh scan, and nulls[...] lists what the clause itself introduces. In the two-hop
// case that is __anon_r0, __anon_r1, b and c, but not a, which the outer row already holds.
INSTANTIATE_TEST_SUITE_P(
    Optional, MatchShape,
    ::testing::Values(
        // From a bound node, one relationship: an optional expansion whose
        // target properties are tested inside it.
        Case{"MATCH (a) OPTIONAL MATCH (a)-[r]->(b:B {x: 1}) RETURN b",
             "Project b=b\n  OptionalExpand (a)-[r]->(b:B {x: 1})\n    NodeScan a\n"},
        // An unbound start keeps optional semantics through an optional Apply.
        Case{"MATCH (a) OPTIONAL MATCH (b:X) RETURN a, b",
             "Project a=a, b=b\n"
             "  Apply optional nulls[b]\n"
             "    NodeScan a\n"
             "    NodeScan b:X\n"},
        Case{"OPTIONAL MATCH (n:X) RETURN n",
             "Project n=n\n  Apply optional nulls[n]\n    Empty\n    NodeScan n:X\n"},
        // A WHERE belongs to the optional clause, so it runs inside the Apply.
        Case{"MATCH (a) OPTIONAL MATCH (a)-->(b) WHERE b.x = 1 RETURN b",
             "Project b=b\n"
             "  Apply optional nulls[b]\n"
             "    NodeScan a\n"
             "    Filter (b.x = 1)\n"
             "      Expand (a)-[]->(b)\n"
             "        Argument [a]\n"},
        // Several hops must all match, or none is bound.
        Case{"MATCH (a) OPTIONAL MATCH (a)-->(b)-->(c) RETURN c",
             "Project c=c\n"
             "  Apply optional nulls[__anon_r0, __anon_r1, b, c]\n"
             "    NodeScan a\n"
             "    Filter __distinct_relationships(__anon_r1, __anon_r0)\n"
             "      Expand (b)-[__anon_r1]->(c)\n"
             "        Expand (a)-[__anon_r0]->(b)\n"
             "          Argument [a]\n"},
        Case{"MATCH (a), (c) OPTIONAL MATCH (x)-->(c) RETURN x",
             "Project x=x\n"
             "  Apply optional nulls[x]\n"
             "    CrossProduct\n"
             "      NodeScan a\n"
             "      NodeScan c\n"
             "    Expand (c)<-[]-(x)\n"
             "      Argument [c]\n"},
        Case{"MATCH (a), (b) OPTIONAL MATCH p = shortestPath((a)-[*..3]->(b)) RETURN p",
             "Project p=p\n"
             "  Apply optional nulls[p]\n"
             "    CrossProduct\n"
             "      NodeScan a\n"
             "      NodeScan b\n"
             "    ShortestPath (a)-[ *1..3]->(b) bound shortest path=p\n"
             "      Argument [a, b]\n"},
        Case{"MATCH (a), (b) OPTIONAL MATCH (a)-[r {w: 1}]->(b {x: 2}) RETURN r",
             "Project r=r\n"
             "  OptionalExpand (a)-[r {w: 1}]->(b {x: 2}) bound\n"
             "    CrossProduct\n"
             "      NodeScan a\n"
             "      NodeScan b\n"},
        Case{"MATCH (a) OPTIONAL MATCH p = (a)-->(b) RETURN p",
             "Project p=p\n"
             "  Apply optional nulls[ anon0, b, p]\n"
             "    NodeScan a\n"
             "    Project p=__path(a,  anon0, b) +input\n"
             "      Expand (a)-[ anon0]->(b)\n"
             "        Argument [a]\n"}));

// A chain is walked from the end a lookup finds when its start is not
// filtered; a path, a walk, an `_id` or a map reading another node keeps
// the written order.
INSTANTIATE_TEST_SUITE_P(
    Orientation, MatchShape,
    ::testing::Values(
        Case{"MATCH (:P)-[:T]->(h:P {name: $n}) RETURN h",
             "Project h=h\n"
             "  Expand (h)<-[:T]-(__anon0:P)\n"
             "    Filter (h.name = $n)\n"
             "      NodeScan h:P\n"},
        Case{"MATCH (a:P)-[:T]->(h:P) WHERE h.name = $n RETURN a",
             "Project a=a\n"
             "  Filter (h.name = $n)\n"
             "    Expand (h)<-[:T]-(a:P)\n"
             "      NodeScan h:P\n"},
        Case{"MATCH (h:P {name: $n}) MATCH (a:P)-[:T]->(h) RETURN a",
             "Project a=a\n"
             "  Expand (h)<-[:T]-(a:P)\n"
             "    Filter (h.name = $n)\n"
             "      NodeScan h:P\n"},
        Case{"MATCH (h:P {name: $n}), (a)-[:T]->(b)<-[:S]-(h) RETURN a",
             "Project a=a\n"
             "  Expand (b)<-[:T]-(a)\n"
             "    Expand (h)-[:S]->(b)\n"
             "      Filter (h.name = $n)\n"
             "        NodeScan h:P\n"},
        Case{"MATCH (a:P {age: 3})-[:T]->(h:P {name: $n}) RETURN a",
             "Project a=a\n"
             "  Filter (h.name = $n)\n"
             "    Expand (a)-[:T]->(h:P)\n"
             "      Filter (a.age = 3)\n"
             "        NodeScan a:P\n"},
        Case{"MATCH (a:P)-[:T]->(h:P) WHERE a.age > 3 AND h.name = $n RETURN a",
             "Project a=a\n"
             "  Filter ((a.age > 3) AND (h.name = $n))\n"
             "    Expand (a)-[:T]->(h:P)\n"
             "      NodeScan a:P\n"},
        Case{"MATCH p = (a:P)-[:T]->(h:P {name: $n}) RETURN p",
             "Project p=p\n"
             "  Project p=__path(a,  anon0, h) +input\n"
             "    Filter (h.name = $n)\n"
             "      Expand (a)-[ anon0:T]->(h:P)\n"
             "        NodeScan a:P\n"},
        Case{"MATCH (a:P)-[:T*1..2]->(h:P {name: $n}) RETURN a",
             "Project a=a\n"
             "  Filter (h.name = $n)\n"
             "    Expand (a)-[:T *1..2]->(h:P)\n"
             "      NodeScan a:P\n"},
        Case{"MATCH (a:P)-[:T]->(h:P {name: a.name}) RETURN a",
             "Project a=a\n"
             "  Filter (h.name = a.name)\n"
             "    Expand (a)-[:T]->(h:P)\n"
             "      NodeScan a:P\n"},
        Case{"MATCH (a)-[:T]->(h {name: $n}) RETURN a",
             "Project a=a\n"
             "  Filter (h.name = $n)\n"
             "    Expand (a)-[:T]->(h)\n"
             "      NodeScan a\n"},
        Case{"MATCH (a:P)-[:T]->(h:P {_id: $id}) RETURN a",
             "Project a=a\n"
             "  Filter (h._id = $id)\n"
             "    Expand (a)-[:T]->(h:P)\n"
             "      NodeScan a:P\n"}));

using ErrorCase = testing::LowerCase;

// Here the second string is the expected error: kind, message and a half-open range of offsets
// into the query. In the first case `(n {_id: $id})` starts at 6 and is 14 characters long, giving
// [6..20), so editing a query's text before or inside the reported part moves the numbers. A
// repeated relationship name fails in two ways: lower_chain first rejects a name bound as another
// kind, then one already named in the same clause, as with `r` at [18..24). The same name from an
// earlier clause is legal and is lowered as a rebind, which MatchShape covers.
VELKOR_LOWER_ERROR_SUITE(MatchError)

INSTANTIATE_TEST_SUITE_P(
    Errors, MatchError,
    ::testing::Values(
        ErrorCase{"MATCH (n {_id: $id}) RETURN n",
                  "UnsupportedFeature: _id-lookup requires an explicit label (e.g. `MATCH "
                  "(n:Label {_id: $x})`) at [6..20)"},
        ErrorCase{"MATCH (n:A|B {_id: $id}) RETURN n",
                  "UnsupportedFeature: _id-lookup requires an explicit label (e.g. `MATCH "
                  "(n:Label {_id: $x})`) at [6..24)"},
        ErrorCase{"MATCH (n:Person $props) RETURN n",
                  "UnsupportedFeature: $params spread in a MATCH pattern is not supported yet; "
                  "list the keys explicitly in WHERE at [16..22)"},
        ErrorCase{"MATCH (a)-->(b $props) RETURN b",
                  "UnsupportedFeature: $params spread in a MATCH pattern is not supported yet; "
                  "list the keys explicitly in WHERE at [15..21)"},
        ErrorCase{"MATCH (a)-[r $props]->(b) RETURN b",
                  "UnsupportedFeature: $params spread in a MATCH pattern is not supported yet; "
                  "list the keys explicitly in WHERE at [13..19)"},
        ErrorCase{"MATCH (a)-[r]->(b)-[r]->(c) RETURN c",
                  "DoubleBinding: binding `r` is already in scope at [18..24)"},
        ErrorCase{"MATCH (a) MATCH p = (a)-->(b), p = (a)-->(c) RETURN p",
                  "DoubleBinding: binding `p` is already in scope at [31..32)"},
        ErrorCase{"MATCH (a) OPTIONAL MATCH (a)-->(b:X|Y) RETURN b",
                  "UnsupportedFeature: a `|` label disjunction on the target of an OPTIONAL "
                  "MATCH is not supported yet at [31..38)"},
        ErrorCase{"MATCH shortestPath((a)-[*..5]-(b)) RETURN a",
                  "UnsupportedFeature: shortestPath / allShortestPaths require a path variable "
                  "(e.g. `MATCH p = shortestPath(...)`) at [6..33)"},
        ErrorCase{"MATCH p = shortestPath((a)-[*..5]-(b)-[*..5]-(c)) RETURN p",
                  "UnsupportedFeature: shortestPath accepts a single relationship hop; split "
                  "multi-leg paths across separate MATCH clauses at [6..48)"},
        ErrorCase{"MATCH p = shortestPath((a)-[*]-(b)) RETURN p",
                  "UnsupportedFeature: shortestPath requires a finite upper bound (e.g. `*..15` "
                  "or `*1..5`); unbounded `*` is rejected at [26..31)"},
        ErrorCase{"MATCH p = shortestPath((a)-[*..$n]-(b)) RETURN p",
                  "UnsupportedFeature: shortestPath requires a finite upper bound (e.g. `*..15` "
                  "or `*1..5`); unbounded `*` is rejected at [26..35)"},
        ErrorCase{"MATCH p = shortestPath((a)-->(b)) RETURN p",
                  "UnsupportedFeature: shortestPath requires a finite upper bound (e.g. `*..15` "
                  "or `*1..5`); unbounded `*` is rejected at [26..29)"},
        ErrorCase{"MATCH p = shortestPath(()-[*..5]-(b)) RETURN p",
                  "UnsupportedFeature: shortestPath source must reference a previously bound "
                  "node (e.g. `MATCH (a:Person ...) MATCH p = shortestPath((a)-[*..15]-(b))`) at "
                  "[23..25)"},
        ErrorCase{"MATCH p = shortestPath((a)-[*..5]-()) RETURN p",
                  "UnsupportedFeature: shortestPath target must reference a previously bound "
                  "node at [34..36)"},
        ErrorCase{"MATCH (p) MATCH p = shortestPath((a)-[*..5]-(b)) RETURN p",
                  "DoubleBinding: binding `p` is already in scope at [16..17)"},
        ErrorCase{"MATCH (a) WHERE c.x = 1 RETURN a",
                  "BindingNotFound: binding `c` is not in scope at [16..17)"},
        // A bound name is matched again only as what it holds.
        ErrorCase{"MATCH ()-[r]->() MATCH (r) RETURN r",
                  "DoubleBinding: binding `r` is already in scope as a relationship and cannot be used as "
                  "a node at [24..25)"},
        ErrorCase{"MATCH (r) MATCH ()-[r]->() RETURN r",
                  "DoubleBinding: binding `r` is already in scope as a node and cannot be used as a "
                  "relationship at [18..24)"},
        ErrorCase{"MATCH ()-[r*]->() MATCH ()-[q]->(r) RETURN r",
                  "DoubleBinding: binding `r` is already in scope as a list of relationships and cannot "
                  "be used as a node at [33..34)"},
        ErrorCase{"MATCH r = ()-->(), ()-[r]->() RETURN r",
                  "DoubleBinding: binding `r` is already in scope as a path and cannot be used as a "
                  "relationship at [21..27)"},
        ErrorCase{"WITH {x: 1} AS n MATCH (n) RETURN n",
                  "DoubleBinding: binding `n` is already in scope as a value (not a node, relationship "
                  "or path) and cannot be used as a node at [24..25)"},
        ErrorCase{"UNWIND [1, 'a'] AS n MATCH (n) RETURN n",
                  "DoubleBinding: binding `n` is already in scope as a value (not a node, relationship "
                  "or path) and cannot be used as a node at [28..29)"},
        ErrorCase{"MATCH ()-[r]->() WITH r AS q MATCH (q)-->() RETURN q",
                  "DoubleBinding: binding `q` is already in scope as a relationship and cannot be used as "
                  "a node at [36..37)"}));

}  // namespace
}  // namespace velkor::query::plan
