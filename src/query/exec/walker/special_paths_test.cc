// Each special path answers what a plain enumeration of the graph gives,
// taken (its count event recorded) when the switch leaves it on, and left
// to the general operators, with the same answer, when the switch names it
// or says "all".
#include "query/exec/walker/special_paths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/test_support.h"
#include "query/runner/run_cypher.h"
#include "query/testing/memory_database.h"

namespace velkor::query::walker {
namespace {

using core::RuntimeValue;
using Table = std::vector<std::vector<int64_t>>;

// The graph as formulas: node i (0..43) has k = "k<i>" (unique), g = i % 4
// and s = 1.5 i;
// nodes below 40 link to (7i + 1) % 40 and (i + 3) % 40, and 40..43 form
// a transitive tournament (a 4-clique) of their own.
constexpr int64_t kNodes = 44;
// Eleven nodes fall in each group, since 44 is four times eleven. This and score_of restate the g
// and s that SetUp writes in its CREATE statement, so a change to either formula has to be made in
// both places.
int64_t group_of(int64_t i) { return i % 4; }
double score_of(int64_t i) { return 1.5 * static_cast<double>(i); }

// The set keeps one entry where the two formulas meet: nodes 7 and 27 link to 10 and 30 by both,
// so the nodes below 40 have 78 links, not 80. SetUp's OR over one (a, b) row likewise creates a
// single relationship there. No formula links a node to itself.
std::set<std::pair<int64_t, int64_t>> relationships() {
  std::set<std::pair<int64_t, int64_t>> out;
  for (int64_t i = 0; i < 40; ++i) {
    out.insert({i, (7 * i + 1) % 40});
    out.insert({i, (i + 3) % 40});
  }
  // Links go only from a lower to a higher number, which gives six of them and no cycle: 40 has
  // three, 43 has none.
  for (int64_t a = 40; a < kNodes; ++a) {
    for (int64_t b = a + 1; b < kNodes; ++b) out.insert({a, b});
  }
  return out;
}

bool linked(int64_t a, int64_t b) { return relationships().count({a, b}) > 0; }

// Indexed by node, with an empty list for 43. Targets come in ascending order because the set is
// walked in pair order.
std::vector<std::vector<int64_t>> out_lists() {
  std::vector<std::vector<int64_t>> out(kNodes);
  for (auto [a, b] : relationships()) out[a].push_back(b);
  return out;
}

// --- Plain answers ---------------------------------------------------------

Table groups_from(int64_t lowest) {  // g, count, sum of i over i >= lowest
  // The ordered map yields the groups by ascending g, the order into which answer() sorts the
  // statement's rows. For lowest = 10, group 0 holds 12, 16, ..., 40: eight nodes with the sum
  // 208.
  std::map<int64_t, std::pair<int64_t, int64_t>> groups;
  for (int64_t i = lowest; i < kNodes; ++i) {
    groups[group_of(i)].first += 1;
    groups[group_of(i)].second += i;
  }
  Table out;
  for (auto [g, cs] : groups) out.push_back({g, cs.first, cs.second});
  return out;
}

Table top_of_group(int64_t g, size_t skip, size_t limit) {  // i by s descending
  std::vector<int64_t> picked;
  for (int64_t i = 0; i < kNodes; ++i) {
    if (group_of(i) == g) picked.push_back(i);
  }
  // The scores within a group are all different, so the order has no ties for std::sort to settle
  // either way. Group 1 starts 41, 37, 33, 29, and SKIP 1 LIMIT 3 leaves 37, 33, 29.
  std::sort(picked.begin(), picked.end(), [](int64_t a, int64_t b) { return score_of(a) > score_of(b); });
  Table out;
  for (size_t k = skip; k < picked.size() && k < skip + limit; ++k) out.push_back({picked[k]});
  return out;
}

Table relationships_from_group(int64_t g) {
  int64_t n = 0;
  // For g = 2 the ten nodes 2, 6, ..., 38 give two links each and node 42 gives one, which makes
  // 21.
  for (auto [a, b] : relationships()) n += group_of(a) == g ? 1 : 0;
  return {{n}};
}

Table target_groups() {
  std::map<int64_t, int64_t> counts;
  for (auto [a, b] : relationships()) counts[group_of(b)] += 1;
  Table out;
  for (auto [g, n] : counts) out.push_back({g, n});
  return out;
}

// The first argument is a group to leave out, the second one to require. Rows follow the set's (a,
// b) order and so need no sort.
Table ends_where(int64_t source_group_not, int64_t target_group) {
  Table out;
  for (auto [a, b] : relationships()) {
    if (group_of(a) != source_group_not && group_of(b) == target_group) out.push_back({a, b});
  }
  return out;
}

Table two_paths() {
  int64_t n = 0;
  // Each relationship a->b extends to as many paths as b has outgoing links. Cypher forbids using
  // one relationship twice in a match, but without self-links that cannot happen here, so nothing
  // is subtracted. The tournament adds four: 40-41-42, 40-41-43, 40-42-43 and 41-42-43.
  for (auto [a, b] : relationships()) n += static_cast<int64_t>(out_lists()[b].size());
  return {{n}};
}

// A directed triangle counts once for each of its nodes taken as a, as the pattern's bindings do.
// In this graph the answer is 0: both link formulas join an even number to an odd one, which rules
// out cycles of three, and the tournament only climbs.
Table triangles() {
  const auto out = out_lists();
  int64_t n = 0;
  for (int64_t a = 0; a < kNodes; ++a) {
    for (int64_t b : out[a]) {
      for (int64_t c : out[b]) n += linked(c, a) ? 1 : 0;
    }
  }
  return {{n}};
}

// The edge directions fix the roles of a, b, c and d, so a transitive tournament of four counts
// once. Nodes below 40 contain no triangle in any direction, which leaves 40, 41, 42, 43 and the
// answer 1.
Table cliques() {  // a->b, a->c, a->d, b->c, b->d, c->d
  const auto out = out_lists();
  int64_t n = 0;
  for (int64_t a = 0; a < kNodes; ++a) {
    for (int64_t b : out[a]) {
      for (int64_t c : out[b]) {
        if (!linked(a, c)) continue;
        for (int64_t d : out[c]) n += linked(a, d) && linked(b, d) ? 1 : 0;
      }
    }
  }
  return {{n}};
}

// The set drops duplicates and sorts, and numbers without a node are passed over: {3, 5, 99} gives
// the rows 3 and 5.
Table nodes_in(std::set<int64_t> wanted) {
  Table out;
  for (int64_t i : wanted) {
    if (i < kNodes) out.push_back({i});
  }
  return out;
}

Table scored_above(double bound) {
  Table out;
  for (int64_t i = 0; i < kNodes; ++i) {
    // Strictly above: with the bound 30.0, node 20 scores exactly 30 and stays out, so the rows
    // are 21 to 43. Multiples of 1.5 this small are exact doubles.
    if (score_of(i) > bound) out.push_back({i});
  }
  return out;
}

// Breadth-first from `from`: the length of a shortest path to `to` and how
// many shortest paths there are (none when unreached within `most` hops).
Table shortest(int64_t from, int64_t to, int64_t most, bool count_paths) {
  const auto out = out_lists();
  // -1 marks a node not reached yet.
  std::vector<int64_t> depth(kNodes, -1);
  std::vector<int64_t> ways(kNodes, 0);
  std::deque<int64_t> queue{from};
  depth[from] = 0;
  ways[from] = 1;
  while (!queue.empty()) {
    const int64_t at = queue.front();
    queue.pop_front();
    for (int64_t next : out[at]) {
      if (depth[next] < 0) {
        depth[next] = depth[at] + 1;
        queue.push_back(next);
      }
      // Also true right after the discovery above, so the first predecessor's ways are counted
      // too. The queue runs level by level, so a node's ways are complete before it is taken out
      // and passed on.
      if (depth[next] == depth[at] + 1) ways[next] += ways[at];
    }
  }
  // Below 1 covers both an unreached target (-1) and from == to (0). A count still returns one row
  // holding 0, while a path search returns no row. From 0 to 17 the only shortest path is 0, 1, 8,
  // 17, so the length is 3 and the count 1.
  if (depth[to] < 1 || depth[to] > most) return count_paths ? Table{{0}} : Table{};
  return {{count_paths ? ways[to] : depth[to]}};
}

// For x in 0..9 and y in 0..x (with x % 3 <> 1): the rows, the sum of y
// and the largest y.
Table unwound() {
  int64_t rows = 0, sum = 0, most = 0;
  for (int64_t x = 0; x <= 9; ++x) {
    // Drops 1, 4 and 7. The remaining x give 1 + 3 + 4 + 6 + 7 + 9 + 10 = 40 rows, a sum of 126
    // and a largest y of 9.
    if (x % 3 == 1) continue;
    for (int64_t y = 0; y <= x; ++y) {
      ++rows;
      sum += y;
      most = std::max(most, y);
    }
  }
  return {{rows, sum, most}};
}

// --- The cases --------------------------------------------------------------

struct Case {
  std::string path;   // the switch's name
  std::string event;  // the count event the path records when it answers
  std::string text;
  std::vector<std::string> columns;
  // Must already be in ascending row order unless `ordered` is set, because answer() sorts only
  // the rows the database returns.
  Table expected;
  bool ordered = false;
};

// A statement's aliases must match `columns`, and each returned value must be an int64, since
// answer() reads nothing else. Parameters such as $x come from SetUp.
std::vector<Case> cases() {
  return {
      {"scan_aggregate", "walker::scan_aggregate.ran",
       "MATCH (n:P) WHERE n.i >= 10 RETURN n.g AS g, count(*) AS c, sum(n.i) AS s", {"g", "c", "s"},
       groups_from(10)},
      {"scan_top_n", "walker::scan_top_n.ran",
       "MATCH (n:P) WHERE n.g = 1 RETURN n.i AS i ORDER BY n.s DESC SKIP 1 LIMIT 3", {"i"}, top_of_group(1, 1, 3),
       true},
      {"expand_count", "walker::expand_count.ran", "MATCH (a:P)-[:T]->(b) WHERE a.g = 2 RETURN count(*) AS c", {"c"},
       relationships_from_group(2)},
      {"expand_group_count", "walker::expand_group_count.ran",
       "MATCH (a:P)-[:T]->(b:P) RETURN b.g AS g, count(*) AS n", {"g", "n"}, target_groups()},
      {"expand_projection", "walker::expand_projection.ran",
       "MATCH (a:P)-[:T]->(b:P) WHERE a.g <> 0 AND b.g = 1 RETURN a.i AS a, b.i AS b", {"a", "b"},
       ends_where(0, 1)},
      {"path_count", "walker::path_count.ran", "MATCH (a:P)-[:T]->(b:P)-[:T]->(c:P) RETURN count(*) AS n", {"n"},
       two_paths()},
      {"cycle_count", "walker::cycle_count.ran",
       "MATCH (a:P)-[:T]->(b:P)-[:T]->(c:P)-[:T]->(a) RETURN count(*) AS n", {"n"}, triangles()},
      {"clique_count", "walker::clique_count.ran",
       "MATCH (a:P)-[:T]->(b:P), (a)-[:T]->(c:P), (a)-[:T]->(d:P), (b)-[:T]->(c), (b)-[:T]->(d), (c)-[:T]->(d) "
       "RETURN count(*) AS n",
       {"n"}, cliques()},
      {"column_filtered_scan", "walker::column_filtered_scan.ran", "MATCH (n:P) WHERE n.s > $x RETURN n.i AS i",
       {"i"}, scored_above(30.0)},
      {"unwind_fold", "walker::unwind_fold.ran",
       "UNWIND range(0, 9) AS x WITH x WHERE x % 3 <> 1 UNWIND range(0, x) AS y "
       "RETURN count(*) AS n, sum(y) AS s, max(y) AS m",
       {"n", "s", "m"}, unwound()},
  };
}

// The shortest-path search is the operator of a shortest-path Expand, no
// special path: it runs whatever is skipped.
std::vector<Case> searches() {
  return {
      {"all", "walker::shortest_path.found",
       "MATCH (a:P {i: 0}), (b:P {i: 17}) MATCH p = shortestPath((a)-[:T*..10]->(b)) RETURN length(p) AS l", {"l"},
       shortest(0, 17, 10, false)},
      {"all", "walker::shortest_path.found",
       "MATCH (a:P {i: 0}), (b:P {i: 17}) MATCH p = allShortestPaths((a)-[:T*..10]->(b)) RETURN count(p) AS n",
       {"n"}, shortest(0, 17, 10, true)},
  };
}

using core::testing::events;

using EnvSwitch = core::testing::ScopedEnv;

// Must be constructed before the statement it is meant to affect and outlive it, because the
// setting is read at each call. A null value stands for the variable being unset.
class SkipSwitch : public EnvSwitch {
 public:
  explicit SkipSwitch(const char* value) : EnvSwitch("VELKOR_SKIP_PATHS", value) {}
};

class SpecialPathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = testing::open_memory_database("special-paths-");
    ASSERT_NE(db_, nullptr);
    // Has to build the same graph as group_of, score_of and relationships(), since the expected
    // tables never look at the database. Cypher's range includes its end, so 0 to 43 makes 44
    // nodes.
    ASSERT_TRUE(testing::build_graph(
        *db_, {"CREATE CONSTRAINT FOR (p:P) REQUIRE p.k IS UNIQUE",
               "UNWIND range(0, 43) AS i CREATE (:P {i: i, k: 'k' + toString(i), g: i % 4, s: i * 1.5})",
               "MATCH (a:P), (b:P) WHERE a.i < 40 AND (b.i = (7 * a.i + 1) % 40 OR b.i = (a.i + 3) % 40) "
               "CREATE (a)-[:T]->(b)",
               "MATCH (a:P), (b:P) WHERE a.i >= 40 AND b.i > a.i CREATE (a)-[:T]->(b)"}));
    // The database assigns the ids, so they are looked up once the graph exists. The three nodes
    // are those the id-list case expects.
    auto ids = run("MATCH (n:P) WHERE n.i IN [2, 9, 41] RETURN id(n) AS id");
    ASSERT_TRUE(ids.ok());
    core::RuntimeList list;
    for (const Row& row : ids.value().rows) list.push_back(row.at("id"));
    params_["ids"] = RuntimeValue(std::move(list));
    // k5 twice and k99 without a node: IN must still give one row for node 5 and none for the
    // missing key.
    params_["ks"] = RuntimeValue(core::RuntimeList{RuntimeValue(std::string("k3")), RuntimeValue(std::string("k5")),
                                                   RuntimeValue(std::string("k5")), RuntimeValue(std::string("k99"))});
    params_["x"] = RuntimeValue(30.0);
  }

  StatementOutcome run(const std::string& text) { return run_cypher(*db_, text, params_); }

  // The rows of `c` as a table (sorted unless the statement orders them)
  // and how many times its event was recorded.
  std::pair<Table, uint64_t> answer(const Case& c) {
    // The count is compared with its earlier value, so events recorded by previous statements do
    // not matter.
    const uint64_t before = events(c.event);
    auto outcome = run(c.text);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return void and this function
    // returns a value. The empty table handed back after an error lets the caller's loop go on.
    EXPECT_TRUE(outcome.ok()) << c.text << ": " << (outcome.ok() ? "" : outcome.error().message);
    if (!outcome.ok()) return {{}, 0};
    Table table;
    for (const Row& row : outcome.value().rows) {
      std::vector<int64_t> values;
      for (const std::string& column : c.columns) {
        const int64_t* value = row.at(column).get_if<int64_t>();
        EXPECT_NE(value, nullptr) << c.text << ": " << column;
        // -1 keeps the row at full width when a value is not an int64; no expected table contains
        // it.
        values.push_back(value ? *value : -1);
      }
      table.push_back(std::move(values));
    }
    if (!c.ordered) std::sort(table.begin(), table.end());
    return {std::move(table), events(c.event) - before};
  }

  std::shared_ptr<storage::Database> db_;
  Params params_;
};

// The fused operators of the physical plan, by the switch's name.
const std::map<std::string, std::string>& fused_operator_names() {
  // Cases without an entry here, cycle_count and clique_count, are checked by their event alone.
  static const std::map<std::string, std::string> names = {{"scan_aggregate", "ScanAggregate"},
                                                           {"scan_top_n", "ScanTopN"},
                                                           {"expand_projection", "ExpandProjection"},
                                                           {"column_filtered_scan", "ColumnFilteredScan"},
                                                           {"unwind_fold", "UnwindFold"},
                                                           {"expand_count", "ExpandCount"},
                                                           {"expand_group_count", "ExpandGroupCount"},
                                                           {"path_count", "PathCount"}};
  return names;
}

TEST_F(SpecialPathsTest, EachPathRunsWhenOnAndIsLeftToTheOperatorsWhenSkipped) {
  for (const Case& c : cases()) {
    ASSERT_FALSE(c.expected.empty() && !c.ordered) << c.text << ": a case whose answer is empty proves little";
    // The cast gives the list one element type, as a bare nullptr next to char pointers would not
    // deduce. NONE_OF_THEM is an unknown name and so must behave like the unset variable.
    for (const char* setting : {static_cast<const char*>(nullptr), "all", c.path.c_str(), "NONE_OF_THEM"}) {
      SkipSwitch skip(setting);
      const bool skipped = setting != nullptr && std::string(setting) != "NONE_OF_THEM";
      auto [rows, ran] = answer(c);
      const std::string where = c.text + " with VELKOR_SKIP_PATHS=" + (setting ? setting : "(unset)");
      EXPECT_EQ(rows, c.expected) << where;
      if (skipped) {
        EXPECT_EQ(ran, 0u) << where;
      } else {
        EXPECT_GE(ran, 1u) << where;
      }
      // A fused operator is chosen in the plan, which EXPLAIN shows.
      auto fused = fused_operator_names().find(c.path);
      if (fused != fused_operator_names().end()) {
        // Runs while `skip` is still in scope, so the plan is made under the same setting as the
        // answer.
        auto explained = run("EXPLAIN " + c.text);
        ASSERT_TRUE(explained.ok()) << where;
        bool shown = false;
        for (const Row& row : explained.value().rows) {
          const std::string* op = row.at("operator").get_if<std::string>();
          shown = shown || (op != nullptr && *op == fused->second);
        }
        // Checked both ways: the fused operator must be in the plan when the path is on and absent
        // when it is skipped.
        EXPECT_EQ(shown, !skipped) << where;
      }
    }
  }
}

// Lists of ids and of unique values are the optimiser's seeks (with it
// off, the scan and the Filter): no special path stands in for them.
TEST_F(SpecialPathsTest, ListsOfIdsAndUniqueValuesAreAnsweredByTheGeneralOperators) {
  // Path and event stay empty because only the rows are compared below.
  const Case lists[] = {
      {"", "", "MATCH (n:P) WHERE id(n) IN $ids RETURN n.i AS i", {"i"}, nodes_in({2, 9, 41})},
      {"", "", "MATCH (n:P) WHERE n.k IN $ks RETURN n.i AS i", {"i"}, nodes_in({3, 5, 99})},
  };
  for (const Case& c : lists) {
    // Two optimiser settings times two switch settings make four runs per list, all with the same
    // answer.
    for (const char* optimise : {static_cast<const char*>(nullptr), "off"}) {
      EnvSwitch optimiser("VELKOR_OPTIMIZE", optimise);
      for (const char* setting : {static_cast<const char*>(nullptr), "all"}) {
        SkipSwitch skip(setting);
        EXPECT_EQ(answer(c).first, c.expected) << c.text << (optimise ? " unoptimised" : "");
      }
    }
  }
}

TEST_F(SpecialPathsTest, ShortestPathSearchRunsWhateverIsSkipped) {
  for (const Case& c : searches()) {
    for (const char* setting : {static_cast<const char*>(nullptr), "all", "NONE_OF_THEM"}) {
      SkipSwitch skip(setting);
      auto [rows, ran] = answer(c);
      const std::string where = c.text + " with VELKOR_SKIP_PATHS=" + (setting ? setting : "(unset)");
      EXPECT_EQ(rows, c.expected) << where;
      // Expected under "all" as well, unlike the special paths, whose event count must then be 0.
      EXPECT_GE(ran, 1u) << where;
    }
  }
}

TEST(SpecialPathSwitch, ReadsNamesCaseInsensitivelyBetweenCommasAndSpaces) {
  struct Setting {
    const char* value;
    std::vector<std::string_view> off;
  };
  // An empty value skips nothing, and stray spaces or a trailing comma name nothing. The last
  // entry shows that whole names are matched: neither a longer word nor a mere prefix of
  // scan_top_n turns it off.
  for (const Setting& s : std::vector<Setting>{{nullptr, {}},
                                               {"", {}},
                                               {"all", {kSpecialPaths.begin(), kSpecialPaths.end()}},
                                               {"ALL", {kSpecialPaths.begin(), kSpecialPaths.end()}},
                                               {"scan_top_n", {"scan_top_n"}},
                                               {" Path_Count , unwind_fold,", {"path_count", "unwind_fold"}},
                                               {"scan_top_nx scan", {}}}) {
    SkipSwitch skip(s.value);
    // Goes through all the names, so a setting that switches off more than it lists fails as well.
    for (std::string_view name : kSpecialPaths) {
      const bool off = std::find(s.off.begin(), s.off.end(), name) != s.off.end();
      EXPECT_EQ(special_path_on(name), !off) << (s.value ? s.value : "(unset)") << ": " << name;
    }
  }
}

}  // namespace
}  // namespace velkor::query::walker
