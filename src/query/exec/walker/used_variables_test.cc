// Which variables a plan reads as values and which only as present or by
// identity: an expansion binds a target outside plan_value_used_variables
// by its id.
#include <gtest/gtest.h>

#include "query/exec/walker/walker.h"
#include "query/parser/statement_parser.h"
#include "query/plan/lower.h"

namespace velkor::query::walker {
namespace {

struct Case {
  const char* query;
  std::vector<std::string> values;   // read as values
  std::vector<std::string> present;  // read at most as present
};

TEST(UsedVariables, CountOfAVariableReadsOnlyItsPresence) {
  const Case cases[] = {
      {"MATCH (p:P)-[:K]->(m)-[:K]->(q) RETURN count(q) AS n", {}, {"p", "m", "q"}},
      {"MATCH (p:P)-[:K]->(q) RETURN q.age AS a", {"q"}, {"p"}},
      {"MATCH (p:P)-[:K]->(q) RETURN q", {"q"}, {"p"}},
      // A node's key is its id: DISTINCT and equality of two nodes read no more.
      {"MATCH (p:P)-[:K]->(q) RETURN count(DISTINCT q) AS n", {}, {"p", "q"}},
      {"MATCH (p:P)-[:K]->(m)-[:K]->(q) WHERE p <> q RETURN count(DISTINCT q) AS n", {}, {"p", "m", "q"}},
      {"MATCH (p:P)-[:K]->(q) WHERE q = p.best RETURN count(q) AS n", {"p", "q"}, {}},
      {"MATCH (p:P)-[:K]->(q) RETURN count(DISTINCT q.age) AS n", {"q"}, {"p"}},
      {"MATCH (p:P)-[:K]->(q) RETURN count(q.age) AS n", {"q"}, {"p"}},
      {"MATCH (p:P)-[:K]->(q) WHERE q.age > 3 RETURN count(q) AS n", {"q"}, {"p"}},
      {"MATCH (p:P)-[:K]->(q) RETURN p.x AS x, count(q) AS n", {"p"}, {"q"}},
      {"MATCH (p:P)-[:K*0..2]->(q) RETURN count(q) AS n", {"p"}, {"q"}},
      {"MATCH path = (p:P)-[:K]->(q) RETURN count(path) AS n", {"p", "q"}, {}},
  };
  for (const Case& c : cases) {
    auto parsed = parse_statement(c.query);
    ASSERT_TRUE(parsed.ok()) << c.query;
    auto lowered = plan::lower_query(parsed.value());
    ASSERT_TRUE(lowered.ok()) << c.query;
    plan::NameSet values = plan_value_used_variables(lowered.value());
    plan::NameSet used = plan_used_variables(lowered.value());
    for (const std::string& name : c.values) EXPECT_TRUE(values.contains(name)) << c.query << " " << name;
    for (const std::string& name : c.present) EXPECT_FALSE(values.contains(name)) << c.query << " " << name;
    // Never more than the used set, but for expansion sources and path ends.
    for (const std::string& name : values) {
      bool path_or_source = c.values.end() != std::find(c.values.begin(), c.values.end(), name);
      EXPECT_TRUE(used.contains(name) || path_or_source) << c.query << " " << name;
    }
  }
}

}  // namespace
}  // namespace velkor::query::walker
