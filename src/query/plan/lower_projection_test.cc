// WITH and RETURN lowering: aggregates, ordering and paging, DISTINCT, `*`,
// pattern comprehensions, WITH ... WHERE; with their errors.

#include <gtest/gtest.h>

#include "query/plan/testing/lower_suites.h"

namespace velkor::query::plan {
namespace {

using Case = testing::LowerCase;

// Each expected string is the printed plan, root operator first and each input indented two spaces
// deeper, so the order of operators is part of what a case pins. Sorts below the Project read the
// rows there: with `n.city AS city, count(*) AS c`, ORDER BY `n.city, c + 1` becomes `[city,
// (__agg0 + 1)]`, because `city` is a group key's column while `c` exists only above the Project.
// In printed TopNs, limit=-1 means no LIMIT was written. SKIP 0 equals the default and adds no
// TopN, whereas LIMIT 0 differs from -1 and does. Failures here carry an `error: ` prefix.
VELKOR_LOWER_SHAPE_SUITE(ProjectionShape)

INSTANTIATE_TEST_SUITE_P(
    Projection, ProjectionShape,
    ::testing::Values(
        Case{"RETURN 1", "Project 1=1\n  Empty\n"},
        Case{"RETURN count(*)",
             "Project count(*)=__agg0\n  Aggregate keys[] aggs[__agg0=count(*)]\n    Empty\n"},
        Case{"MATCH (n) RETURN n.city AS city, count(*) AS c ORDER BY c DESC LIMIT 3",
             "Project city=city, c=__agg0\n"
             "  TopN sort[__agg0 DESC] skip=0 limit=3\n"
             "    Aggregate keys[city=n.city] aggs[__agg0=count(*)]\n"
             "      NodeScan n\n"},
        Case{"MATCH (n) RETURN n.x ORDER BY n.y",
             "Project n.x=n.x\n  TopN sort[n.y] skip=0 limit=-1\n    NodeScan n\n"},
        Case{"MATCH (n) WITH n.age AS a ORDER BY a RETURN a",
             "Project a=a\n"
             "  Project a=n.age\n"
             "    TopN sort[n.age] skip=0 limit=-1\n"
             "      NodeScan n\n"},
        Case{"MATCH (n) WITH n.tags AS t ORDER BY t[0] RETURN t",
             "Project t=t\n"
             "  Project t=n.tags\n"
             "    TopN sort[n.tags[0]] skip=0 limit=-1\n"
             "      NodeScan n\n"},
        // Ordering by a grouped or aggregated item reads its column.
        Case{"MATCH (n) RETURN n.city, count(*) ORDER BY n.city",
             "Project n.city=n.city, count(*)=__agg0\n"
             "  TopN sort[n.city] skip=0 limit=-1\n"
             "    Aggregate keys[n.city=n.city] aggs[__agg0=count(*)]\n"
             "      NodeScan n\n"},
        Case{"MATCH (n) RETURN n.x, count(*) AS c ORDER BY count(*)",
             "Project n.x=n.x, c=__agg0\n"
             "  TopN sort[__agg0] skip=0 limit=-1\n"
             "    Aggregate keys[n.x=n.x] aggs[__agg0=count(*)]\n"
             "      NodeScan n\n"},
        Case{"MATCH (n) RETURN n.city AS city, count(*) AS c ORDER BY n.city, c + 1",
             "Project city=city, c=__agg0\n"
             "  TopN sort[city, (__agg0 + 1)] skip=0 limit=-1\n"
             "    Aggregate keys[city=n.city] aggs[__agg0=count(*)]\n"
             "      NodeScan n\n"},
        // An aggregating clause's rows hold only its columns.
        Case{"MATCH (n) RETURN n.city AS city, count(*) AS c ORDER BY sum(n.x)",
             "error: BindingNotFound: binding `n` is not in scope at [60..61)"},
        Case{"UNWIND [1] AS x RETURN x SKIP 0", "Project x=x\n  Unwind x=[1]\n    Empty\n"},
        Case{"UNWIND [1] AS x RETURN x LIMIT 0",
             "Project x=x\n  TopN sort[] skip=0 limit=0\n    Unwind x=[1]\n      Empty\n"},
        Case{"UNWIND [1] AS x RETURN x SKIP $s LIMIT $k",
             "Project x=x\n  TopN sort[] skip=$s limit=$k\n    Unwind x=[1]\n      Empty\n"},
        Case{"MATCH (a), (b) RETURN count(a, b) AS c",
             "error: InvalidPattern: count takes 0 or 1 argument at [22..33)"},
        Case{"MATCH (x) RETURN count(sum(x))",
             "Project count(sum(x))=__agg0\n"
             "  Aggregate keys[] aggs[__agg0=count(sum(x))]\n"
             "    NodeScan x\n"},
        Case{"MATCH (x) RETURN Count(DISTINCT x) AS c, collect(x.v) + [1] AS l",
             "Project c=__agg0, l=(__agg1 + [1])\n"
             "  Aggregate keys[] aggs[__agg0=count(DISTINCT x), __agg1=collect(x.v)]\n"
             "    NodeScan x\n"},
        Case{"RETURN {c: count(*)} AS m", "Project m={c: count(*)}\n  Empty\n"},
        Case{"MATCH (a) RETURN [(a)-->(b) | b.name]",
             "Project __pc0=__pc0\n"
             "  PatternList __pc0=b.name\n"
             "    NodeScan a\n"
             "    Expand (a)-[]->(b)\n"
             "      Argument [a]\n"},
        Case{"MATCH (a) RETURN [(a)-->(b) WHERE b.x > 1 | b.name] AS names, a",
             "Project names=__pc0, a=a\n"
             "  PatternList __pc0=b.name\n"
             "    NodeScan a\n"
             "    Filter (b.x > 1)\n"
             "      Expand (a)-[]->(b)\n"
             "        Argument [a]\n"},
        Case{"MATCH (a)-->(b) WITH a, b.x RETURN *",
             "Project a=a, b.x=b.x\n"
             "  Project a=a, b.x=b.x\n"
             "    Expand (a)-[]->(b)\n"
             "      NodeScan a\n"},
        Case{"MATCH (a:L)-->(:M) RETURN *",
             "Project a=a\n  Expand (a)-[]->(__anon0:M)\n    NodeScan a:L\n"},
        Case{"MATCH (n) WITH n.x AS x WHERE x > 1 RETURN x",
             "Project x=x\n  Filter (x > 1)\n    Project x=n.x\n      NodeScan n\n"},
        // A DISTINCT clause pages over the distinct rows.
        Case{"MATCH (n) RETURN DISTINCT n.x AS x ORDER BY x DESC LIMIT 2",
             "TopN sort[x DESC] skip=0 limit=2\n"
             "  ProjectDistinct x=n.x\n"
             "    NodeScan n\n"},
        Case{"MATCH (n) RETURN DISTINCT n.x ORDER BY n.x SKIP 1",
             "TopN sort[n.x] skip=1 limit=-1\n"
             "  ProjectDistinct n.x=n.x\n"
             "    NodeScan n\n"},
        // A DISTINCT clause's rows hold only its columns.
        Case{"MATCH (n) RETURN DISTINCT n.x AS x ORDER BY n.y",
             "error: BindingNotFound: binding `n` is not in scope at [44..45)"},
        Case{"MATCH (n) RETURN DISTINCT n.x AS x", "ProjectDistinct x=n.x\n  NodeScan n\n"}));

// These expectations have no `error: ` prefix, and each also pins which check fires first, so
// reordering steps in lower_projection can change them. With `SUM(a, a), zz` the unbound `zz` is
// reported, since every item is scope-checked before aggregates are extracted; without `zz` the
// argument count fails, naming the function as written. `SKIP n.k LIMIT -1` reports [24..27), the
// SKIP expression, because SKIP is settled before LIMIT. Spans are zero-based and exclude their
// end. In the last case `n` is unbound because the scope has already been cut down to the column
// `x` when WHERE is checked.
VELKOR_LOWER_ERROR_SUITE(ProjectionError)

INSTANTIATE_TEST_SUITE_P(
    Errors, ProjectionError,
    ::testing::Values(
        Case{"MATCH (n) RETURN * AS x",
             "InvalidPattern: `*` projection cannot carry an alias at [17..18)"},
        Case{"MATCH (:L) RETURN *",
             "InvalidPattern: `*` projection requires at least one named binding in scope at "
             "[18..19)"},
        Case{"MATCH (a) RETURN size([(a)-->(b) | b])",
             "UnsupportedFeature: pattern comprehensions are only supported as top-level "
             "projection items in v0 at [22..37)"},
        Case{"MATCH (a) RETURN a, zz", "BindingNotFound: binding `zz` is not in scope at [20..22)"},
        Case{"MATCH (a) RETURN SUM(a, a), zz",
             "BindingNotFound: binding `zz` is not in scope at [28..30)"},
        Case{"MATCH (a) RETURN SUM(a, a)", "InvalidPattern: SUM takes exactly 1 argument at [17..26)"},
        Case{"MATCH (a) RETURN collect()", "InvalidPattern: collect takes exactly 1 argument at [17..26)"},
        Case{"RETURN 1 LIMIT -1",
             "InvalidPattern: SKIP / LIMIT must be a non-negative integer literal or a $parameter "
             "at [15..17)"},
        Case{"RETURN 1 LIMIT 1.5",
             "InvalidPattern: SKIP / LIMIT must be a non-negative integer literal or a $parameter "
             "at [15..18)"},
        Case{"RETURN 1 LIMIT '3'",
             "InvalidPattern: SKIP / LIMIT must be a non-negative integer literal or a $parameter "
             "at [15..18)"},
        Case{"MATCH (n) RETURN n SKIP n.k LIMIT -1",
             "InvalidPattern: SKIP / LIMIT must be a non-negative integer literal or a $parameter "
             "at [24..27)"},
        Case{"MATCH (n) WITH n.x AS x WHERE n.y > 1 RETURN x",
             "BindingNotFound: binding `n` is not in scope at [30..31)"}));

}  // namespace
}  // namespace velkor::query::plan
