// The multiway join over real in-memory databases, against a brute-force
// count over every assignment of nodes to the variables. Each graph is read
// twice: from the memtable, and after a flush (partner lists then come from
// the CSR blocks).
#include "query/exec/factor/multiway_join.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <tuple>

#include "query/exec/limits.h"
#include "query/testing/memory_database.h"
#include "storage/database/database.h"
#include "storage/read/read_test_support.h"
#include "storage/read/snapshot.h"

namespace velkor::query::walker {
namespace {

using core::NodeId;
using plan::Direction;
using plan::MultiwayRelation;
using plan::MultiwayVar;

// The same number gives the same id in load and in the joined rows. tuples reads the number back
// from byte 15 of the id, so the number has to end up in that byte.
NodeId id_of(uint8_t n) { return storage::testing::nid(n, 0x02); }

// Ends are node numbers, not ids. load turns them into ids with id_of, while brute_force compares
// the bare numbers.
struct Edge {
  std::string type;
  uint8_t src;
  uint8_t dst;
};

// One description feeds both sides of a comparison: load writes it to the database and brute_force
// counts on it directly. A node without an entry in `weight` is stored without the property, and
// brute_force hands its predicates a null value to match.
struct Graph {
  std::map<uint8_t, std::vector<std::string>> nodes;  // number -> labels
  std::map<uint8_t, int64_t> weight;                  // property "w"
  std::vector<Edge> edges;                            // keyed by (type, src, dst): repeats collapse
};

// Relations name their ends by index into `vars`, and `ordering` lists such indices in the order
// the join binds them, so {0, 2, 1} binds the third variable second. The test cases fill the
// members by position, so their order here matters.
struct Pattern {
  std::vector<MultiwayVar> vars;
  std::vector<MultiwayRelation> relations;
  std::vector<uint32_t> ordering;
};

// Passing std::nullopt as the label lets the variable range over nodes of any label; leaving the
// argument out asks for L.
MultiwayVar var(std::string name, std::optional<std::string> label = "L") {
  return MultiwayVar{std::move(name), std::move(label), {}};
}

// An empty `types` is still a list that is present, and it matches no edge. brute_force
// dereferences the list without a check, so a relation for it must always carry one.
MultiwayRelation rel(uint32_t from, uint32_t to, std::vector<std::string> types = {"K"},
                     Direction direction = Direction::kOutgoing) {
  return MultiwayRelation{std::move(types), from, to, direction};
}

// Every tuple of node numbers (in `vars` order) with its number of edge
// combinations, found by trying every assignment.
std::map<std::vector<uint8_t>, uint64_t> brute_force(const Graph& g, const Pattern& p) {
  // The set drops repeated edges, as the database does when the same key is upserted twice.
  // Without it the repeated K edge 1 -> 2 of small_graph would be harmless only because count
  // below gives 0 or 1.
  std::set<std::tuple<std::string, uint8_t, uint8_t>> edges;
  for (const Edge& e : g.edges) edges.emplace(e.type, e.src, e.dst);
  std::vector<uint8_t> numbers;
  for (const auto& [n, labels] : g.nodes) numbers.push_back(n);
  std::map<std::vector<uint8_t>, uint64_t> out;
  std::vector<uint8_t> tuple(p.vars.size());
  // Recursion by depth: level v tries the nodes for variable v, and a full tuple is scored at the
  // bottom. The lambda calls itself through the std::function, which is why it captures by
  // reference. Nothing stops two variables from taking the same node, so the self-loop on 4 makes
  // (4, 4, 4) a triangle.
  std::function<void(size_t)> assign = [&](size_t v) {
    if (v == p.vars.size()) {
      // The product of the matching edges of the relations. For "triangle of two types" with a=1,
      // b=2, c=3, the relation 3 -> 1 has a K and a J edge, 2 -> 3 has both as well, and 1 -> 2 is
      // asked for K alone, so the tuple counts 2 * 2 * 1 = 4. A pattern without relations keeps
      // the 1.
      uint64_t multiplicity = 1;
      for (const MultiwayRelation& r : p.relations) {
        uint64_t count = 0;
        for (const std::string& type : *r.types) {
          uint8_t s = tuple[r.from], d = tuple[r.to];
          // An incoming relation is stored from `to` to `from`, so rel(0, 2) read as incoming
          // looks up the same edge as rel(2, 0) read as outgoing.
          if (r.direction == Direction::kIncoming) std::swap(s, d);
          count += edges.count({type, s, d});
        }
        multiplicity *= count;
      }
      // Tuples with a missing edge are left out instead of stored as 0, because tuples() has no
      // entry for them either and the maps are compared whole.
      if (multiplicity > 0) out[tuple] = multiplicity;
      return;
    }
    for (uint8_t n : numbers) {
      const auto& labels = g.nodes.at(n);
      const auto& label = p.vars[v].label;
      if (label && std::find(labels.begin(), labels.end(), *label) == labels.end()) continue;
      bool pass = true;
      for (const storage::PropertyPredicate& pred : p.vars[v].predicates) {
        auto w = g.weight.find(n);
        // `value` has to outlive the predicate call, which takes its address. Only a node that has
        // a weight passes that address on.
        core::PropertyValue value = w == g.weight.end() ? core::PropertyValue() : core::PropertyValue(w->second);
        pass = pass && storage::predicate_matches(pred, w == g.weight.end() ? nullptr : &value);
      }
      if (!pass) continue;
      // No undo is needed after the recursive call: the next node overwrites this slot, and the
      // tuple is read only when all its slots are set.
      tuple[v] = n;
      assign(v + 1);
    }
  };
  assign(0);
  return out;
}

// The parameter tells load whether to flush, so each test body runs once per storage form with the
// same expectations.
class MultiwayJoinTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    db_ = query::testing::open_memory_database("multiway-join-test-");
    ASSERT_NE(db_, nullptr);
  }

  // Nodes and edges are staged in one batch and become visible with a single commit. The flush has
  // to follow that commit for the committed edges to be what the partner lists read from the
  // blocks.
  void load(const Graph& g) {
    db_->with_session([&](storage::WriterSession& s) {
      for (const auto& [n, labels] : g.nodes) {
        core::PropertyMap props;
        if (auto w = g.weight.find(n); w != g.weight.end()) props["w"] = core::PropertyValue(w->second);
        ASSERT_TRUE(s.stage_node_upsert(labels, id_of(n), storage::WriteInput{std::move(props), 0}).ok());
      }
      for (const Edge& e : g.edges) {
        ASSERT_TRUE(s.stage_edge_upsert(e.type, id_of(e.src), id_of(e.dst), storage::WriteInput{}).ok());
      }
      ASSERT_TRUE(s.commit_batch().ok());
      if (GetParam()) {
        ASSERT_TRUE(s.flush_memtable(s.manifest().manifest.schema).ok());
      }
    });
  }

  // Hands an error back untouched, so that the tests of refused plans and limits can examine its
  // text. tuples and counted are the callers that treat an error as a test failure.
  core::Result<FactorizedTable, ExecError> join(const Pattern& p) {
    return db_->with_committed_snapshot([&](const storage::Snapshot& snapshot) {
      return execute_multiway_join_factor(p.vars, p.relations, p.ordering, snapshot);
    });
  }

  // The join's rows counted without keeping them.
  uint64_t counted(const Pattern& p) {
    // Returns the sum of the multiplicities, not the number of distinct tuples. After an error the
    // test is already marked failed and 0 is returned so that it can go on.
    auto result = db_->with_committed_snapshot([&](const storage::Snapshot& snapshot) {
      return count_multiway_join(p.vars, p.relations, p.ordering, snapshot, {});
    });
    EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().text());
    return result.ok() ? result.value() : 0;
  }

  // The join's tuples (in `vars` order) with the number of leaves of each.
  std::map<std::vector<uint8_t>, uint64_t> tuples(const Pattern& p) {
    auto result = join(p);
    EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().text());
    std::map<std::vector<uint8_t>, uint64_t> out;
    if (!result.ok()) return out;
    // Flattening gives one row per leaf, so a tuple with multiplicity 4 comes out as four equal
    // rows and the counter below reaches 4, the figure brute_force computes as a product.
    for (const Row& row : FactorizedTable::flatten(result.value())) {
      std::vector<uint8_t> tuple;
      for (const MultiwayVar& v : p.vars) {
        const auto* node = row.at(v.name).get_if<core::NodeValue>();
        EXPECT_NE(node, nullptr);
        // A variable that holds no node is entered as 0. The graphs number their nodes from 1, so
        // such a tuple cannot match an expected one.
        tuple.push_back(node == nullptr ? 0 : node->id.data()[15]);
      }
      ++out[tuple];
    }
    return out;
  }

  std::shared_ptr<storage::Database> db_;
};

// Small enough to follow by hand, yet it has loops, opposite edges, parallel types and overlapping
// cycles. Changing its K edges also changes the count of 15 expected in
// RefusedPlansAndAnUnlabelledOuterVariable.
Graph small_graph() {
  Graph g;
  for (uint8_t n = 1; n <= 7; ++n) g.nodes[n] = {"L"};
  g.nodes[8] = {"M"};  // no label L: skipped where L is asked for
  g.nodes[9] = {"L", "M"};
  for (uint8_t n = 1; n <= 9; ++n) g.weight[n] = n;
  g.edges = {
      {"K", 1, 2}, {"K", 2, 3}, {"K", 3, 1},                 // a directed triangle
      {"K", 1, 3}, {"K", 3, 4}, {"K", 4, 1},                 // a second one sharing 1-3 backwards
      {"K", 4, 4},                                           // a self-loop
      {"K", 2, 1},                                           // both directions between 1 and 2
      {"K", 5, 6}, {"K", 6, 7}, {"K", 7, 5}, {"K", 5, 7},    // 4-cycle material
      {"K", 7, 8}, {"K", 8, 5},                              // a triangle through the unlabelled 8
      {"K", 9, 1}, {"K", 2, 9},                              // one through 9 (labels L and M)
      {"J", 3, 1}, {"J", 1, 2}, {"J", 2, 3},                 // parallel edges of another type
      {"K", 1, 2},                                           // a repeated edge: one edge
  };
  return g;
}

TEST_P(MultiwayJoinTest, MatchesBruteForce) {
  Graph g = small_graph();
  load(g);
  // Weights equal the node numbers, so `w >= 3` keeps nodes 3 to 9 for `a`. Nodes 1 and 2 can
  // still be bound to `b` and `c`, which carry no predicate.
  storage::PropertyPredicate heavy{storage::PropertyPredicate::Op::kGe, "w", storage::PredicateScalar::int64(3), {}};
  MultiwayVar a_heavy = var("a");
  a_heavy.predicates = {heavy};
  const std::vector<std::pair<std::string, Pattern>> cases = {
      {"triangle", {{var("a"), var("b"), var("c")}, {rel(2, 0), rel(1, 2), rel(0, 1)}, {0, 1, 2}}},
      {"triangle, other ordering", {{var("a"), var("b"), var("c")}, {rel(2, 0), rel(1, 2), rel(0, 1)}, {0, 2, 1}}},
      {"triangle, incoming relation",
       {{var("a"), var("b"), var("c")}, {rel(0, 2, {"K"}, Direction::kIncoming), rel(1, 2), rel(0, 1)}, {0, 1, 2}}},
      {"triangle of two types",
       {{var("a"), var("b"), var("c")}, {rel(2, 0, {"K", "J"}), rel(1, 2, {"J", "K"}), rel(0, 1)}, {0, 1, 2}}},
      {"unlabelled middle",
       {{var("a"), var("b", std::nullopt), var("c")}, {rel(2, 0), rel(1, 2), rel(0, 1)}, {0, 1, 2}}},
      {"label M", {{var("a", "M"), var("b"), var("c")}, {rel(2, 0), rel(1, 2), rel(0, 1)}, {0, 1, 2}}},
      {"predicate on the head", {{a_heavy, var("b"), var("c")}, {rel(2, 0), rel(1, 2), rel(0, 1)}, {0, 1, 2}}},
      {"4-cycle",
       {{var("a"), var("b"), var("c"), var("d")}, {rel(3, 0), rel(2, 3), rel(1, 2), rel(0, 1)}, {0, 1, 2, 3}}},
      {"4-clique (a level reuses the one above)",
       {{var("a"), var("b"), var("c"), var("d")},
        {rel(0, 1), rel(0, 2), rel(0, 3), rel(1, 2), rel(1, 3), rel(2, 3)},
        {0, 1, 2, 3}}},
      {"4-clique, the reused lists of two types",
       {{var("a"), var("b"), var("c"), var("d")},
        {rel(0, 1), rel(0, 2, {"K", "J"}), rel(0, 3, {"K", "J"}), rel(1, 2), rel(1, 3), rel(2, 3, {"J"})},
        {0, 1, 2, 3}}},
      {"both directions", {{var("a"), var("b")}, {rel(1, 0), rel(0, 1)}, {0, 1}}},
      {"same relation twice", {{var("a"), var("b")}, {rel(0, 1), rel(0, 1)}, {0, 1}}},
      {"self-loop", {{var("a")}, {rel(0, 0)}, {0}}},
      {"self-loop on a cycle", {{var("a"), var("b")}, {rel(0, 0), rel(0, 1), rel(1, 0)}, {0, 1}}},
      {"empty type list", {{var("a"), var("b")}, {rel(0, 1, {}), rel(1, 0)}, {0, 1}}},
      {"unknown type", {{var("a"), var("b")}, {rel(0, 1, {"Z"}), rel(1, 0)}, {0, 1}}},
  };
  for (const auto& [name, pattern] : cases) {
    const std::map<std::vector<uint8_t>, uint64_t> expected = brute_force(g, pattern);
    EXPECT_EQ(tuples(pattern), expected) << name;
    uint64_t rows = 0;
    // The counting join reports leaves, so the expected multiplicities are added up: two tuples
    // with multiplicities 4 and 1 make 5 rows.
    for (const auto& [tuple, multiplicity] : expected) rows += multiplicity;
    EXPECT_EQ(counted(pattern), rows) << name;
  }
}

TEST_P(MultiwayJoinTest, TrianglesOnRandomSkewedGraph) {
  Graph g;
  // The seed is fixed and the standard defines the output of mt19937, so the graph is the same on
  // each run.
  std::mt19937 rng(11);
  for (uint8_t n = 1; n <= 30; ++n) g.nodes[n] = {"L"};
  // Taking the smaller of two draws favours low sources: node 1 is picked with chance 59/900 and
  // node 30 with 1/900, while destinations stay uniform. Repeated pairs collapse, so the graph can
  // hold fewer than 200 edges.
  for (int i = 0; i < 200; ++i) {
    // Skewed: low numbers are hubs.
    uint8_t s = static_cast<uint8_t>(1 + std::min<uint32_t>(rng() % 30, rng() % 30));
    uint8_t d = static_cast<uint8_t>(1 + rng() % 30);
    g.edges.push_back({"K", s, d});
  }
  load(g);
  const Pattern triangle{{var("a"), var("b"), var("c")}, {rel(2, 0), rel(1, 2), rel(0, 1)}, {0, 1, 2}};
  const Pattern cycle4{
      {var("a"), var("b"), var("c"), var("d")}, {rel(3, 0), rel(2, 3), rel(1, 2), rel(0, 1)}, {0, 1, 2, 3}};
  auto expected = brute_force(g, triangle);
  // Two empty results would compare equal, so this makes sure that the random graph has triangles
  // to find.
  EXPECT_FALSE(expected.empty());
  EXPECT_EQ(tuples(triangle), expected);
  EXPECT_EQ(tuples(cycle4), brute_force(g, cycle4));
  const Pattern clique{{var("a"), var("b"), var("c"), var("d")},
                       {rel(0, 1), rel(0, 2), rel(0, 3), rel(1, 2), rel(1, 3), rel(2, 3)},
                       {0, 1, 2, 3}};
  auto cliques = brute_force(g, clique);
  EXPECT_FALSE(cliques.empty());
  EXPECT_EQ(tuples(clique), cliques);
}

TEST_P(MultiwayJoinTest, RefusedPlansAndAnUnlabelledOuterVariable) {
  load(small_graph());
  // A plan that is accepted yields "ok", which contains none of the expected fragments, so the
  // checks below then fail.
  auto message = [&](const Pattern& p) {
    auto result = join(p);
    return result.ok() ? std::string("ok") : result.error().text();
  };
  // With no variables there is exactly one assignment, the empty one, and it has multiplicity 1.
  EXPECT_EQ(tuples(Pattern{}), (std::map<std::vector<uint8_t>, uint64_t>{{{}, 1}}));
  EXPECT_NE(message({{var("a"), var("b")}, {rel(0, 1)}, {0}}).find("ordering length 1 does not match vars length 2"),
            std::string::npos);
  // The length is right here, so this gets past the length check: 0 appears twice and 1 is
  // missing.
  EXPECT_NE(message({{var("a"), var("b")}, {rel(0, 1)}, {0, 0}}).find("not a permutation"), std::string::npos);
  EXPECT_NE(message({{var("a"), var("b")}, {rel(0, 5)}, {0, 1}}).find("outside the join"), std::string::npos);
  // An outer variable without a label ranges over every node: the K edges
  // into L nodes, 8 -> 5 from the node without L included.
  uint64_t from_any = 0;
  // Leaves are added up, not tuples. Each tuple is one distinct K edge here, since a single type
  // and a single relation give multiplicity 1.
  for (const auto& [ids, times] : tuples(Pattern{{var("a", std::nullopt), var("b")}, {rel(0, 1)}, {0, 1}})) {
    from_any += times;
  }
  // small_graph has 16 distinct K edges, and only 7 -> 8 ends in a node without L, which leaves
  // 15.
  EXPECT_EQ(from_any, 15u);
  // Levels count from 0 along the ordering, so level 1 binds `c`. Its only relation leads to `b`,
  // which is bound later, so no partner list of an earlier variable could narrow it.
  EXPECT_NE(message({{var("a"), var("b"), var("c")}, {rel(0, 1), rel(1, 2)}, {0, 2, 1}})
                .find("variable `c` at level 1 has no edge to a prior variable"),
            std::string::npos);
  EXPECT_NE(message({{var("a"), var("b")}, {rel(0, 1, {"K"}, Direction::kBoth)}, {0, 1}}).find("undirected edges"),
            std::string::npos);
}

// The graph has all 30 * 30 edges, self-loops included, so any three nodes form a triangle and the
// join has 30 * 30 * 30 = 27000 rows. Each limit gets a block of its own, so that its scope ends
// before the next one starts.
TEST_P(MultiwayJoinTest, LimitsStopTheJoinInsideItsLoops) {
  Graph g;
  for (uint8_t n = 1; n <= 30; ++n) g.nodes[n] = {"L"};
  for (uint8_t s = 1; s <= 30; ++s) {
    for (uint8_t d = 1; d <= 30; ++d) g.edges.push_back({"K", s, d});
  }
  load(g);
  const Pattern triangle{{var("a"), var("b"), var("c")}, {rel(2, 0), rel(1, 2), rel(0, 1)}, {0, 1, 2}};
  {
    QueryLimits limits;
    limits.row_cap = 100;
    LimitsScope scope(limits);
    auto result = join(triangle);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().text(), ExecError::row_cap(100).text());
  }
  {
    QueryLimits limits;
    // 65536 bytes cannot hold the result: its 27000 leaf numbers alone take 108000 bytes at four
    // bytes each.
    limits.memory_guard_bytes = 64 * 1024;
    LimitsScope scope(limits);
    auto result = join(triangle);
    ASSERT_FALSE(result.ok());
    EXPECT_NE(result.error().text().find("memory guard"), std::string::npos);
    // Counted, the same join keeps no tuple and stays within the guard
    // (and makes one row, so no row cap applies).
    EXPECT_EQ(counted(triangle), 27000u);
  }
  {
    QueryLimits limits;
    // The deadline is set before the join starts, so whenever the join first looks at the clock
    // the time is already up, however fast the machine is.
    limits.deadline = storage::ReadClock::now();  // already passed
    LimitsScope scope(limits);
    auto result = join(triangle);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().text(), ExecError::timeout().text());
  }
  // With the scopes closed the same join runs to its end, which shows that the failures above came
  // from the limits and that none of them outlives its block.
  EXPECT_EQ(FactorizedTable::flatten(join(triangle).value()).size(), 27000u);
}

// Bool() supplies false and true, and the lambda turns them into readable test name suffixes.
INSTANTIATE_TEST_SUITE_P(MemtableAndFlushed, MultiwayJoinTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "flushed" : "memtable"; });

}  // namespace
}  // namespace velkor::query::walker
