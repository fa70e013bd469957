// Pipelines under a small memory guard: shapes whose expansions hold far
// more rows than the guard allows, answered by streaming them through the
// chain into the top, checked against a plain enumeration of the same
// generated graph. A shape whose top must hold every row still fails with
// the memory guard's error.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "query/exec/limits.h"
#include "query/runner/run_cypher.h"
#include "query/testing/memory_database.h"

namespace velkor::query {
namespace {

constexpr int kNodes = 240;
// Far below what the three-hop expansions would hold as rows.
constexpr uint64_t kGuard = 24ull << 20;

int64_t as_int(const Row& row, const std::string& name) { return *row.at(name).get_if<int64_t>(); }

class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = testing::open_memory_database("pipeline-");
    ASSERT_NE(db_, nullptr);
    // Node i: group i % 5, weight i % 7. Out-degrees skewed towards a few
    // hubs, no parallel relationships, self-loops allowed.
    std::mt19937 random(32);
    std::set<std::pair<int, int>> seen;
    for (int a = 0; a < kNodes; ++a) {
      const int degree = a % 40 == 0 ? 60 : 2 + static_cast<int>(random() % 10);
      for (int k = 0; k < degree; ++k) {
        const int b = random() % 3 == 0 ? static_cast<int>(random() % 12) : static_cast<int>(random() % kNodes);
        if (seen.insert({a, b}).second) edges_.emplace_back(a, b);
      }
    }
    out_.resize(kNodes);
    for (size_t e = 0; e < edges_.size(); ++e) out_[edges_[e].first].push_back(e);
    auto created = run_cypher(*db_, "UNWIND range(0, " + std::to_string(kNodes - 1) +
                                         ") AS i CREATE (:V {i: i, g: i % 5, w: i % 7})",
                              {});
    ASSERT_TRUE(created.ok()) << created.error().message;
    core::RuntimeList pairs;
    for (const auto& [a, b] : edges_) pairs.push_back(core::RuntimeList{int64_t{a}, int64_t{b}});
    Params params{{"pairs", core::RuntimeValue(std::move(pairs))}};
    auto linked = run_cypher(*db_,
                             "MATCH (n:V) WITH collect(n) AS nodes UNWIND $pairs AS p "
                             "WITH nodes[p[0]] AS a, nodes[p[1]] AS b CREATE (a)-[:E]->(b)",
                             params);
    ASSERT_TRUE(linked.ok()) << linked.error().message;
  }

  // Every a-b-c-d walk of three distinct relationships, as (a, b, c, d).
  std::vector<std::tuple<int, int, int, int>> three_hop_walks() const {
    std::vector<std::tuple<int, int, int, int>> walks;
    for (size_t e1 = 0; e1 < edges_.size(); ++e1) {
      const auto [a, b] = edges_[e1];
      for (size_t e2 : out_[b]) {
        if (e2 == e1) continue;
        const int c = edges_[e2].second;
        for (size_t e3 : out_[c]) {
          if (e3 == e1 || e3 == e2) continue;
          walks.emplace_back(a, b, c, edges_[e3].second);
        }
      }
    }
    return walks;
  }

  StatementOutcome guarded(const std::string& text) {
    QueryLimits limits;
    limits.memory_guard_bytes = kGuard;
    return run_cypher(*db_, text, {}, limits);
  }

  std::shared_ptr<storage::Database> db_;
  std::vector<std::pair<int, int>> edges_;
  std::vector<std::vector<size_t>> out_;
};

const char* const kThreeHops = "MATCH (a:V)-[:E]->(b:V)-[:E]->(c:V)-[:E]->(d:V) ";

TEST_F(PipelineTest, GroupedAggregateOverThreeHopsWithAFilterOnAnInnerNode) {
  const auto walks = three_hop_walks();
  ASSERT_GT(walks.size(), 100'000u);  // some 200 MB of rows held whole
  auto result = guarded(std::string(kThreeHops) +
                        "WHERE b.w > 2 AND c.i <> a.i RETURN a.g AS g, count(*) AS n, sum(d.i) AS s, "
                        "max(c.w) AS m, count(DISTINCT d.g) AS dg");
  ASSERT_TRUE(result.ok()) << result.error().message;
  struct Group {
    int64_t n = 0, s = 0, m = -1;
    std::set<int> dg;
  };
  std::map<int64_t, Group> expected;
  for (const auto& [a, b, c, d] : walks) {
    if (b % 7 <= 2 || c == a) continue;
    Group& group = expected[a % 5];
    ++group.n;
    group.s += d;
    group.m = std::max<int64_t>(group.m, c % 7);
    group.dg.insert(d % 5);
  }
  ASSERT_EQ(result.value().rows.size(), expected.size());
  for (const Row& row : result.value().rows) {
    const Group& group = expected.at(as_int(row, "g"));
    EXPECT_EQ(as_int(row, "n"), group.n);
    EXPECT_EQ(as_int(row, "s"), group.s);
    EXPECT_EQ(as_int(row, "m"), group.m);
    EXPECT_EQ(as_int(row, "dg"), static_cast<int64_t>(group.dg.size()));
  }
}

// A pattern predicate between the walk's ends, answered by a lookup per
// row, filters the rows as they stream instead of holding its input; the
// distinct ends are the same whether the repeated rows are dropped early
// (DISTINCT) or counted (count).
TEST_F(PipelineTest, PatternPredicateOverThreeHopsStreams) {
  std::set<std::pair<int, int>> linked(edges_.begin(), edges_.end());
  std::map<int, std::set<int>> ends;
  std::map<int, int64_t> walks;
  for (const auto& [a, b, c, d] : three_hop_walks()) {
    if (a == d || linked.contains({a, d})) continue;
    ends[a].insert(d);
    ++walks[a];
  }
  auto result = guarded(std::string(kThreeHops) +
                        "WHERE NOT (a)-[:E]->(d) AND a <> d "
                        "RETURN a.i AS a, count(DISTINCT d.i) AS n, count(d) AS walks, min(d.i) AS lo");
  ASSERT_TRUE(result.ok()) << result.error().message;
  ASSERT_EQ(result.value().rows.size(), ends.size());
  for (const Row& row : result.value().rows) {
    const int a = static_cast<int>(as_int(row, "a"));
    EXPECT_EQ(as_int(row, "n"), static_cast<int64_t>(ends.at(a).size())) << a;
    EXPECT_EQ(as_int(row, "walks"), walks.at(a)) << a;
    EXPECT_EQ(as_int(row, "lo"), *ends.at(a).begin()) << a;
  }
  // Only distinct ends: the repeated rows are dropped as they are made.
  auto distinct = guarded(std::string(kThreeHops) +
                          "WHERE NOT (a)-[:E]->(d) AND a <> d RETURN a.i AS a, count(DISTINCT d.i) AS n, max(d.w) AS w");
  ASSERT_TRUE(distinct.ok()) << distinct.error().message;
  ASSERT_EQ(distinct.value().rows.size(), ends.size());
  for (const Row& row : distinct.value().rows) {
    const int a = static_cast<int>(as_int(row, "a"));
    int64_t w = -1;
    for (int d : ends.at(a)) w = std::max<int64_t>(w, d % 7);
    EXPECT_EQ(as_int(row, "n"), static_cast<int64_t>(ends.at(a).size())) << a;
    EXPECT_EQ(as_int(row, "w"), w) << a;
  }
}

TEST_F(PipelineTest, LimitStopsAHugeExpansion) {
  std::set<std::pair<int, int>> ends;
  std::set<std::pair<int, int>> filtered_ends;
  for (const auto& [a, b, c, d] : three_hop_walks()) {
    ends.insert({a, d});
    if (c % 7 == 3) filtered_ends.insert({a, d});
  }
  for (const auto& [where, allowed] : std::vector<std::pair<std::string, const std::set<std::pair<int, int>>*>>{
           {"", &ends}, {"WHERE c.w = 3 ", &filtered_ends}}) {
    auto result = guarded(std::string(kThreeHops) + where + "RETURN a.i AS a, d.i AS d SKIP 2 LIMIT 5");
    ASSERT_TRUE(result.ok()) << where << result.error().message;
    ASSERT_EQ(result.value().rows.size(), 5u) << where;
    for (const Row& row : result.value().rows) {
      EXPECT_TRUE(allowed->contains({as_int(row, "a"), as_int(row, "d")})) << where;
    }
  }
}

TEST_F(PipelineTest, OrderedTopRowsAndDistinctOverThreeHops) {
  const auto walks = three_hop_walks();
  std::vector<std::pair<int, int>> ordered;
  std::set<std::pair<int, int>> distinct;
  for (const auto& [a, b, c, d] : walks) {
    ordered.emplace_back(a + b, d);
    distinct.insert({a % 5, d % 7});
  }
  std::sort(ordered.begin(), ordered.end(), [](auto x, auto y) {
    return x.first != y.first ? x.first > y.first : x.second < y.second;
  });
  auto top = guarded(std::string(kThreeHops) + "RETURN a.i + b.i AS x, d.i AS y ORDER BY x DESC, y LIMIT 9");
  ASSERT_TRUE(top.ok()) << top.error().message;
  ASSERT_EQ(top.value().rows.size(), 9u);
  for (size_t k = 0; k < 9; ++k) {
    EXPECT_EQ(as_int(top.value().rows[k], "x"), ordered[k].first) << k;
    EXPECT_EQ(as_int(top.value().rows[k], "y"), ordered[k].second) << k;
  }
  auto unique = guarded(std::string(kThreeHops) + "RETURN DISTINCT a.g AS g, d.w AS w");
  ASSERT_TRUE(unique.ok()) << unique.error().message;
  std::set<std::pair<int, int>> got;
  for (const Row& row : unique.value().rows) got.insert({as_int(row, "g"), as_int(row, "w")});
  EXPECT_EQ(got, distinct);
  EXPECT_EQ(unique.value().rows.size(), distinct.size());
}

TEST_F(PipelineTest, UnwoundRowsStreamIntoTheCount) {
  auto counted = guarded("UNWIND range(1, 1000000) AS x WITH x WHERE x % 3 = 0 RETURN count(*) AS n, sum(x) AS s");
  ASSERT_TRUE(counted.ok()) << counted.error().message;
  int64_t n = 0, s = 0;
  for (int64_t x = 1; x <= 1000000; ++x) {
    if (x % 3 == 0) ++n, s += x;
  }
  EXPECT_EQ(as_int(counted.value().rows[0], "n"), n);
  EXPECT_EQ(as_int(counted.value().rows[0], "s"), s);
}

// OPTIONAL MATCH with a WHERE: the walks of each source pass through the
// optional match into the groups, a source whose walks all fail is kept
// with a null; the subplan's rows count against the row cap per source,
// as it runs once per source.
TEST_F(PipelineTest, OptionalWalksStreamIntoTheGroups) {
  std::map<int64_t, int64_t> expected;  // group of a -> walks of two or three hops ending on w = 3
  for (int a = 0; a < kNodes; ++a) expected[a % 5] += 0;
  for (const auto& [a, b, c, d] : three_hop_walks()) {
    if (d % 7 == 3) ++expected[a % 5];
  }
  for (size_t e1 = 0; e1 < edges_.size(); ++e1) {
    const auto [a, b] = edges_[e1];
    for (size_t e2 : out_[b]) {
      if (e2 != e1 && edges_[e2].second % 7 == 3) ++expected[a % 5];
    }
  }
  auto grouped = guarded("MATCH (a:V) OPTIONAL MATCH (a)-[:E*2..3]->(d:V) WHERE d.w = 3 "
                         "RETURN a.g AS g, count(d) AS n");
  ASSERT_TRUE(grouped.ok()) << grouped.error().message;
  std::map<int64_t, int64_t> got;
  for (const Row& row : grouped.value().rows) got[as_int(row, "g")] = as_int(row, "n");
  EXPECT_EQ(got, expected);

  // One-hop ends on node 0, tested on each row made: far fewer than the
  // relationships walked, which the cap counts per source.
  int64_t into_zero = 0;
  size_t widest = 0;
  for (const auto& [a, b] : edges_) into_zero += b == 0;
  for (const auto& listed : out_) widest = std::max(widest, listed.size());
  const uint64_t cap = kNodes + static_cast<uint64_t>(into_zero);
  ASSERT_GT(edges_.size(), cap);
  ASSERT_LT(widest, cap);
  QueryLimits limits;
  limits.memory_guard_bytes = kGuard;
  limits.row_cap = cap;
  auto capped = run_cypher(*db_, "MATCH (a:V) OPTIONAL MATCH (a)-[:E]->(b:V) WHERE b.i * 1 = 0 RETURN count(b) AS n", {},
                           limits);
  ASSERT_TRUE(capped.ok()) << capped.error().message;
  EXPECT_EQ(as_int(capped.value().rows[0], "n"), into_zero);
}

TEST_F(PipelineTest, AHeldResultPastTheGuardFailsAndTheNextStatementRuns) {
  for (const std::string& ret : {"RETURN a, b, c, d ORDER BY a.i", "RETURN a, b, c, d"}) {
    auto held = guarded(std::string(kThreeHops) + ret);
    ASSERT_FALSE(held.ok()) << ret;
    EXPECT_NE(held.error().message.find("query exceeded its memory guard of " + std::to_string(kGuard) + " bytes (`"),
              std::string::npos)
        << held.error().message;
  }
  auto after = guarded("MATCH (a:V)-[:E]->(b:V) WHERE a.i = 0 RETURN count(*) AS n");
  ASSERT_TRUE(after.ok()) << after.error().message;
  EXPECT_EQ(as_int(after.value().rows[0], "n"), static_cast<int64_t>(out_[0].size()));
}

}  // namespace
}  // namespace velkor::query
