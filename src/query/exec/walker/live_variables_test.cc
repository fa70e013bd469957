// Which bindings the rows of an operator keep: what the operators above
// read, everything where their reads cannot be named.
#include "query/exec/walker/live_variables.h"

#include <gtest/gtest.h>

#include <optional>

#include "query/parser/statement_parser.h"
#include "query/plan/lower.h"

namespace velkor::query::walker {
namespace {

// The operator of `kind` met after `skip` others of it in a walk from the
// root, parents first.
const plan::LogicalPlan* find_kind(const plan::LogicalPlan& node, plan::PlanKind kind, int& skip) {
  if (node.kind() == kind && skip-- == 0) return &node;
  for (const plan::LogicalPlan* child : node.children()) {
    if (const plan::LogicalPlan* found = find_kind(*child, kind, skip)) return found;
  }
  return nullptr;
}

struct Case {
  const char* query;
  plan::PlanKind kind;
  std::optional<plan::NameSet> kept;  // absent: every binding
  int skip = 0;
};

TEST(LiveVariables, RowsKeepWhatTheOperatorsAboveRead) {
  using K = plan::PlanKind;
  const Case cases[] = {
      // The walked list is read by the UNWIND only.
      {"WITH range(1, 5) AS l UNWIND l AS x RETURN count(*) AS n", K::kUnwind, plan::NameSet{}},
      // An operator's input keeps the names the operator binds (none is
      // there unless bound before, and then it is matched again).
      {"WITH range(1, 5) AS l UNWIND l AS x RETURN count(*) AS n", K::kProject, plan::NameSet{"l", "x"}, 1},
      {"WITH range(1, 5) AS l UNWIND l AS x RETURN x, size(l) AS n", K::kUnwind, plan::NameSet{"l", "x"}},
      {"WITH range(1, 5) AS l, 2 AS k UNWIND l AS x RETURN sum(x * k) AS s", K::kUnwind, plan::NameSet{"k", "x"}},
      // ORDER BY a variable that is not returned keeps it below the sort.
      {"UNWIND [1, 2] AS x WITH x, [x] AS l UNWIND l AS y RETURN y ORDER BY x", K::kUnwind,
       plan::NameSet{"x", "y"}},
      // The source of an expansion, and what is read after it.
      {"UNWIND [1] AS x MATCH (a)-[r]->(b) RETURN a.name AS n", K::kNodeScan, plan::NameSet{"a", "b", "r"}},
      // A subplan's outer row keeps what the subplan names.
      {"WITH 1 AS k, [2] AS l MATCH (a) WHERE exists((a)-->()) RETURN count(*) AS n", K::kNodeScan,
       plan::NameSet{"__anon0", "a"}},
      // Whole rows compared, a pattern inside an expression, and the
      // statement's result keep everything.
      {"WITH [1] AS l UNWIND l AS x RETURN x UNION RETURN 1 AS x", K::kProject, std::nullopt},
      {"UNWIND [1] AS x MATCH (a) WHERE size([(a)-->(b) | b]) > x RETURN a", K::kNodeScan, std::nullopt},
      {"WITH [1] AS l UNWIND l AS x RETURN *", K::kProject, std::nullopt},
  };
  for (const Case& c : cases) {
    auto parsed = parse_statement(c.query);
    ASSERT_TRUE(parsed.ok()) << c.query;
    auto lowered = plan::lower_query(parsed.value());
    ASSERT_TRUE(lowered.ok()) << c.query << ": " << lowered.error().to_string();
    const plan::LogicalPlan& root = lowered.value();
    LiveVariables live = live_variables(root);
    EXPECT_EQ(live.after(root), nullptr) << c.query;
    int skip = c.skip;
    const plan::LogicalPlan* node = find_kind(root, c.kind, skip);
    ASSERT_NE(node, nullptr) << c.query;
    const plan::NameSet* kept = live.after(*node);
    if (!c.kept) {
      EXPECT_EQ(kept, nullptr) << c.query;
      continue;
    }
    ASSERT_NE(kept, nullptr) << c.query;
    EXPECT_EQ(*kept, *c.kept) << c.query;
  }
}

TEST(LiveVariables, DroppingKeepsOnlyTheLiveBindings) {
  Rows rows(2);
  for (Row& row : rows) {
    row_bind(row, "l", core::RuntimeValue(core::RuntimeList(3, core::RuntimeValue(int64_t{1}))));
    row_bind(row, "x", core::RuntimeValue(int64_t{2}));
  }
  EXPECT_TRUE(has_dead_bindings(rows.front(), plan::NameSet{"x"}));
  EXPECT_FALSE(has_dead_bindings(rows.front(), plan::NameSet{"l", "x", "y"}));
  EXPECT_EQ(copy_live_bindings(rows.front(), plan::NameSet{"x", "y"}).size(), 1u);
  drop_dead_bindings(rows, plan::NameSet{"x"});
  for (const Row& row : rows) {
    ASSERT_EQ(row.size(), 1u);
    EXPECT_EQ(row.begin()->first, "x");
  }
}

}  // namespace
}  // namespace velkor::query::walker
